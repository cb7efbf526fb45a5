// Line negotiation (device slots 1 and 3), the process line identity and the
// line-key store. Nothing here logs a session key, a key value or a line
// key: log lines carry status words and line ids only.
#include "regkeycore_v34/line/LineNegotiation.h"

#include "common/algfun.h"
#include "common/loglibfun.h"
#include "keycore/card/CardBasics.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/Transmit.h"
#include "regkeycore_v34/container/V3Directory.h"
#include "regkeycore_v34/line/LineCipher.h"

#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kq::v34 {

// Zero means that no identity has been made yet, which is what __LineProtect_GenProcID and
// lineProtectInit test for. Once set, the value stays as it is, because the key is given the same
// four bytes again when the line is released.
uint64_t g_LineProtect_ProcID = 0;
CCriticalSection cs_LineProtect;
// Keyed by getATRWithLineID. An entry holds the session key enciphered under key value 2 of the
// device, so protectNegotiated must fetch that key value again before it can use the entry, and
// refCount tells how many handles share the line.
std::map<std::string, SLineKey> LineKey_map;

// Runs for the temporary entry in negotiateNewLine as well as for an entry erased from the map, so
// neither leaves its enciphered key in freed memory.
SLineKey::~SLineKey()
{
    explicit_bzero(encSessionKey, sizeof encSessionKey);
}

namespace {

constexpr uint64_t kModeNone = 0;
constexpr uint64_t kModeNegotiated = 2;
constexpr unsigned long kLineKeyValueId = 2;
constexpr size_t kKeyValueLen = 16;
constexpr size_t kBlobHeaderLen = 20; // BLOBHEADER, "RSA1", bit length, exponent
// The bytes under the check code: line id, four process id bytes, then the session key in clear, 1
// + 4 + 16 = 21.
constexpr size_t kCheckedBytes = 1 + 4 + kSessionKeyLen;

struct LineModeMarker {
    const char* marker;
    uint64_t mode;
};
// Searched from top to bottom with the first hit winning, so order matters for a model that holds
// two markers. Markers must be upper case because LineModeOfModel raises the model name before it
// compares.
const LineModeMarker kLineModes[] = {
    {"G72", 2},
    {"F71", 1},
    {"D71", 4},
    {"H71", 4},
};

/// Wipes a local secret when it goes.
class Wipe
{
public:
    // Keeps a bare pointer, so the object must be declared after the buffer it covers and in the
    // same scope; it then goes first and the wipe still hits live memory, on early returns too.
    Wipe(void* p, size_t n) : m_p(p), m_n(n) {}
    ~Wipe() { explicit_bzero(m_p, m_n); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* m_p;
    size_t m_n;
};

bool isHandleValue(long hDev)
{
    return hDev != 0 && hDev != -1;
}

// Writes the low 32 bits, least significant byte first: 0x1234ABCD becomes CD AB 34 12. Higher
// bits of the value are dropped.
void putLe32(unsigned char* out, uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t getLe32(const unsigned char* in)
{
    // Each byte is widened before the shift; a plain unsigned char would become a signed int, and
    // a top byte of 0x80 or more would shift into its sign bit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8
           | static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

/// Sends @p command; on 0x9000 copies an answer of at most @p room bytes.
/// @return 1 copied, 0 otherwise.
int fetchInto(long hDev, const kq::card::Apdu& command, unsigned char* buf, unsigned long room)
{
    // The answer lands in a buffer of its own first, so buf stays untouched when the status is
    // wrong or the answer exceeds room. A shorter answer still counts as copied, and the rest of
    // buf keeps the caller's bytes.
    kq::card::AnswerBuffer answer;
    unsigned long len = 0;
    const unsigned long sw = SenderFor(hDev).exchange(command, answer.data(), answer.size(), &len);
    if (sw != KC_SW_OK || len > room)
        return 0;
    std::memcpy(buf, answer.data(), len);
    return 1;
}

/// A negotiation that failed leaves the handle without protection.
unsigned long refuseLine(_SlotInfo& slot)
{
    slot.ullLineProtectMode = kModeNone;
    slot.bLineID = 0;
    return KC_RV_GENERAL_ERROR;
}

/// Steps of a new line after the key assigned it (lock held): genuineness,
/// session key to the key, and the store entry.
unsigned long negotiateNewLine(long hDev, _SlotInfo& slot,
                               const unsigned char sessionKey[kSessionKeyLen])
{
    // The order below matters: the public key is read, its signature checked, and then the session
    // key is enciphered under it. Enciphering before the check would hand the session key to a
    // device that has not proved itself genuine.
    unsigned char pubKey[kSessionPubKeyLen] = {};
    unsigned char signature[kSignatureLen] = {};
    if (SCardGetSessionPubKey(hDev, pubKey, sizeof pubKey) != 1) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: session public key not read");
        return refuseLine(slot);
    }
    if (SCardGetPubKeySignature(hDev, signature, sizeof signature) != 1) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: public key signature not read");
        return refuseLine(slot);
    }
    // The key sends its signature least significant byte first.
    if (KQA_ReverseData == nullptr || KQA_ReverseData(signature, sizeof signature) == 0)
        return refuseLine(slot);
    const std::array<uint8_t, kPublicKeyBlobLen> genuineness =
        g_lineSettings.values.publicKeyBlob();
    if (RSAVerifySigByKQAlg(genuineness.data(), genuineness.size(), pubKey, sizeof pubKey,
                            signature, sizeof signature)
        != 1) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: the key is not genuine");
        return refuseLine(slot);
    }

    unsigned char block[kSetLineKeyBlockLen] = {};
    if (!BuildSetLineKeyBlock(slot.bLineID, g_LineProtect_ProcID, sessionKey, pubKey, block)) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: session key not enciphered");
        return refuseLine(slot);
    }
    const unsigned long sw = SCardSetLineKey(hDev, block, sizeof block);
    // Wiped before the status is looked at, so the refused and the accepted path both leave no
    // block behind.
    explicit_bzero(block, sizeof block);
    if (sw != KC_SW_OK) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: set line key answered 0x%lx", sw);
        return refuseLine(slot);
    }

    // The key holds the line from here on. Without its derived key the
    // store gets no entry: the handle keeps its mode and line id, and the
    // commands that need protection fail with 5.
    unsigned char keyValue[kKeyValueLen] = {};
    const Wipe wipeKeyValue(keyValue, sizeof keyValue);
    unsigned long keyValueLen = sizeof keyValue;
    const PFN_CB_KQGetKeyValue getKeyValue = g_callbackFunction.KQGetKeyValue;
    if (getKeyValue == nullptr || getKeyValue(hDev, kLineKeyValueId, keyValue, &keyValueLen) != 0
        || keyValueLen != kKeyValueLen) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: key value 2 not available");
        return KC_RV_GENERAL_ERROR;
    }
    SLineKey line;
    if (KQA_Encrypt == nullptr
        || KQA_Encrypt(KQA_SYMM_DES3, KQA_MODE_ECB, keyValue, sizeof keyValue, 0, nullptr,
                       sessionKey, kSessionKeyLen, line.encSessionKey)
               == 0) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: session key not stored");
        return KC_RV_GENERAL_ERROR;
    }
    line.refCount = 1;
    // slot.bLineID must already hold the id assigned by the key, since it is part of the map key.
    // Assigning through the index also replaces an entry left under the same name by an earlier
    // line.
    LineKey_map[getATRWithLineID(slot)] = line;
    return KC_RV_OK;
}

} // namespace

uint64_t LineModeOfModel(const char* model, size_t size)
{
    // strnlen bounds the copy, so a model field filled to its last byte without a terminator is
    // still read within size.
    std::string upper(model, strnlen(model, size));
    strupr(upper.data());
    for (const LineModeMarker& entry : kLineModes)
        if (upper.find(entry.marker) != std::string::npos)
            return entry.mode;
    return kModeNone;
}

// Takes the lock itself although lineProtectInit calls it with the lock held, so the lock has to
// allow the same thread to enter twice.
void __LineProtect_GenProcID()
{
    const CLock_LineProtect lock;
    if (g_LineProtect_ProcID != 0)
        return;
    unsigned char random[8] = {};
    if (KQA_Random == nullptr || KQA_Random(random, sizeof random) == 0)
        return; // tried again by the next probe or line negotiation
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof random; ++i)
        value |= static_cast<uint64_t>(random[i]) << (8 * i);
    // Process id above, 16 random bits below: process 0x1234 with random bytes CD AB first gives
    // 0x1234ABCD. The process id is not zero, so neither is the result, which keeps zero free to
    // mean unset.
    g_LineProtect_ProcID = static_cast<uint64_t>(getpid()) << 16 | (value & 0xFFFF);
}

std::string getATRWithLineID(const _SlotInfo& slot)
{
    std::string key;
    const size_t atrLen = slot.ullATRLen < kSlotAtrSize ? slot.ullATRLen : kSlotAtrSize;
    if (atrLen == 0) {
        key.assign(slot.szDevName, strnlen(slot.szDevName, kSlotDevNameSize));
    } else {
        char hex[3];
        for (size_t i = 0; i < atrLen; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", slot.bATR[i]);
            key += hex;
        }
    }
    key += ':';
    key += std::to_string(slot.bLineID);
    return key;
}

// Line commands ------------------------------------------------------------------

unsigned long SCardRequestLineID(long hDev, uint64_t procId, uint8_t* lineId, uint8_t* exists,
                                 unsigned char sessionKey[kSessionKeyLen])
{
    if (!isHandleValue(hDev) || lineId == nullptr || exists == nullptr || sessionKey == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char id[4];
    putLe32(id, procId);
    kq::card::Apdu command(0x80, 0xEF, 0x00, 0x00);
    command.data(id, sizeof id);
    kq::card::AnswerBuffer answer;
    unsigned long len = 0;
    const unsigned long sw = SenderFor(hDev).exchange(command, answer.data(), answer.size(), &len);
    if (sw != KC_SW_OK)
        return sw;
    // Two bytes are needed: byte 0 tells whether the line exists already, byte 1 is the line id.
    if (len < 2)
        return KC_RV_DEVICE_ERROR;
    // The session key is drawn into a local buffer and the three outputs are written after the
    // last step that can fail, so an error leaves them as they were. Success is reported as the
    // status word 0x9000, not as KC_RV_OK.
    unsigned char key[kSessionKeyLen] = {};
    const Wipe wipeKey(key, sizeof key);
    if (KQA_Random == nullptr || KQA_Random(key, sizeof key) == 0)
        return KC_RV_GENERAL_ERROR;
    *lineId = answer.data()[1];
    *exists = answer.data()[0] != 0 ? 1 : 0;
    std::memcpy(sessionKey, key, sizeof key);
    return KC_SW_OK;
}

int SCardGetSessionPubKey(long hDev, unsigned char* buf, unsigned long len)
{
    if (buf == nullptr || len < kSessionPubKeyLen)
        return 0;
    kq::card::Apdu command(0x80, 0xEF, 0x01, 0x00);
    command.length(kSessionPubKeyLen);
    return fetchInto(hDev, command, buf, len);
}

int SCardGetPubKeySignature(long hDev, unsigned char* buf, unsigned long len)
{
    if (buf == nullptr || len < kSignatureLen)
        return 0;
    kq::card::Apdu command(0x80, 0xEF, 0x01, 0x01);
    command.length(kSignatureLen);
    return fetchInto(hDev, command, buf, len);
}

unsigned long SCardSetLineKey(long hDev, const unsigned char* block, unsigned long len)
{
    if (!isHandleValue(hDev) || block == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    kq::card::Apdu command(0x80, 0xEF, 0x02, 0x01);
    command.length(kSetLineKeyBlockLen);
    command.append(block, len);
    return SenderFor(hDev).send(command);
}

unsigned long SCardReleaseLineID(long hDev, uint64_t procId, uint8_t lineId)
{
    if (!isHandleValue(hDev))
        return KC_RV_ARGUMENTS_BAD;
    unsigned char data[5];
    putLe32(data, procId);
    data[4] = lineId;
    // P1 03 is the INS EF command that ApduGoesInClear reports as protected. In mode 2 the
    // handle's mode, line id and store entry must therefore still be in place when it is sent.
    kq::card::Apdu command(0x80, 0xEF, 0x03, 0x00);
    command.data(data, sizeof data);
    return SenderFor(hDev).send(command);
}

// Genuineness --------------------------------------------------------------------

unsigned long KQPublicKeyBlobToAlg(const unsigned char* blob, R_RSA_PUBLIC_KEY* out)
{
    if (blob == nullptr || out == nullptr)
        return kRvBadKeyBlob;
    // Reads the bit length at offset 12 and the exponent at 16 without a length to check against;
    // the caller must make sure that the header and the whole modulus are there.
    const uint32_t bits = getLe32(blob + 12);
    // Rounds up to whole bytes: 1024 bits give 128, 1025 give 129. Widening first keeps a bit
    // length near the 32-bit limit from wrapping to a small size that would pass the next test.
    const size_t modulusLen = (static_cast<size_t>(bits) + 7) / 8;
    if (bits == 0 || modulusLen > kKqaMaxRsaModulusBytes)
        return kRvBadKeyBlob;
    const uint32_t exponent = getLe32(blob + 16);
    std::memset(out, 0, sizeof *out);
    out->bits = static_cast<unsigned short>(bits);
    // The blob holds the modulus least significant byte first.
    for (size_t i = 0; i < modulusLen; ++i)
        out->modulus[kKqaMaxRsaModulusBytes - 1 - i] = blob[kBlobHeaderLen + i];
    // Same right alignment, most significant byte first: exponent 65537 ends the array with 00 01
    // 00 01.
    for (size_t i = 0; i < 4; ++i)
        out->exponent[kKqaMaxRsaModulusBytes - 1 - i] =
            static_cast<unsigned char>(exponent >> (8 * i));
    return 0;
}

int RSAVerifySigByKQAlg(const unsigned char* blob, unsigned long blobLen,
                        const unsigned char* data, unsigned long dataLen,
                        const unsigned char* sig, unsigned long sigLen)
{
    if (blob == nullptr || data == nullptr || sig == nullptr || blobLen < kBlobHeaderLen
        || dataLen == 0 || sigLen == 0 || KQA_RSA_Verify_RSAEuro == nullptr)
        return 0;
    const std::vector<unsigned char> copy(blob, blob + blobLen);
    const size_t modulusLen = (static_cast<size_t>(getLe32(copy.data() + 12)) + 7) / 8;
    // Must come before KQPublicKeyBlobToAlg, which trusts the bit length in the blob. A 1024-bit
    // key needs 20 + 128 = 148 bytes.
    if (blobLen < kBlobHeaderLen + modulusLen)
        return 0;
    R_RSA_PUBLIC_KEY key;
    if (KQPublicKeyBlobToAlg(copy.data(), &key) != 0)
        return 0;
    // The library call answers 0 for a valid signature; this turns it into 1, so that 0 stands for
    // a failed check and for unusable arguments alike.
    return KQA_RSA_Verify_RSAEuro(&key, KQA_HASH_SHA1, data, dataLen, KQA_VERIFY_MESSAGE, sig,
                                  sigLen)
                   == 0
               ? 1
               : 0;
}

// Lays out the block as line id at 0, process id at 1 to 4, the enciphered session key from 5, and
// the check code at 133 and 134, which leaves 128 bytes for the encipherment.
bool BuildSetLineKeyBlock(uint8_t lineId, uint64_t procId,
                          const unsigned char sessionKey[kSessionKeyLen],
                          const unsigned char sessionPubKey[kSessionPubKeyLen],
                          unsigned char block[kSetLineKeyBlockLen])
{
    std::memset(block, 0, kSetLineKeyBlockLen);
    block[0] = lineId;
    putLe32(block + 1, procId);
    // The check code covers the session key in clear, which then makes way
    // for its encipherment.
    std::memcpy(block + 5, sessionKey, kSessionKeyLen);
    const uint16_t check = line::CalCheCodeCRC(block, static_cast<int>(kCheckedBytes));
    // Cleared right after the check code is taken, so the clear key is gone from the block even if
    // the encipherment then fails or writes nothing.
    explicit_bzero(block + 5, kSessionKeyLen);
    unsigned long encLen = kSignatureLen;
    if (KQA_RSA_PubKey_Encrypt_KQKey == nullptr
        || KQA_RSA_PubKey_Encrypt_KQKey(sessionPubKey, kSessionPubKeyLen, sessionKey,
                                        kSessionKeyLen, block + 5, &encLen, KQA_RSA_PKCS1)
               == 0
        || encLen != kSignatureLen) {
        explicit_bzero(block, kSetLineKeyBlockLen);
        return false;
    }
    // High byte first, unlike the process id: a check code of 0x1234 is stored as 12 34.
    block[133] = static_cast<unsigned char>(check >> 8);
    block[134] = static_cast<unsigned char>(check);
    return true;
}

// Device slots 1 and 3 -------------------------------------------------------------

unsigned long lineProtectInit(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const CLock_LineProtect lock;
    const uint64_t mode = LineModeOfModel(slot->szModel, kSlotModelSize);
    // Set before the checks that follow; each refusal below goes through refuseLine, which puts it
    // back to none.
    slot->ullLineProtectMode = mode;
    if (mode == kModeNone)
        return KC_RV_OK;
    if (!g_lineSettings.loaded) {
        LogA(kModuleLogTag, 0, 0,
             "__LineProtect_Init: line protection mode %lu without its settings (%s)",
             static_cast<unsigned long>(mode), kLineProtectSettingsFile);
        return refuseLine(*slot);
    }
    // Modes 1 and 4 exchange nothing with the key here: protectScrambled derives their state for
    // each APDU from the settings and the handle's line key bytes.
    if (mode != kModeNegotiated)
        return KC_RV_OK;

    __LineProtect_GenProcID();
    if (g_LineProtect_ProcID == 0) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: no process line identity");
        return refuseLine(*slot);
    }
    unsigned char sessionKey[kSessionKeyLen] = {};
    const Wipe wipeSessionKey(sessionKey, sizeof sessionKey);
    uint8_t exists = 0;
    const unsigned long sw =
        SCardRequestLineID(hDev, g_LineProtect_ProcID, &slot->bLineID, &exists, sessionKey);
    if (sw != KC_SW_OK) {
        LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: line request answered 0x%lx", sw);
        return refuseLine(*slot);
    }
    if (exists != 0) {
        // Another handle of this process holds the line already.
        const auto it = LineKey_map.find(getATRWithLineID(*slot));
        if (it == LineKey_map.end()) {
            LogA(kModuleLogTag, 0, 0, "__LineProtect_Init: line %u unknown to this process",
                 static_cast<unsigned>(slot->bLineID));
            return refuseLine(*slot);
        }
        // The session key just drawn is dropped and wiped; this handle uses the one already
        // stored. The count must match the number of handles, or the line would be released while
        // another still needs it.
        ++it->second.refCount;
        return KC_RV_OK;
    }
    return negotiateNewLine(hDev, *slot, sessionKey);
}

unsigned long lineProtectRelease(long hDev)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const CLock_LineProtect lock;
    // Taken before bLineID is cleared at the end, since the line id is part of the key.
    const std::string key = getATRWithLineID(*slot);
    auto it = LineKey_map.find(key);
    if (it != LineKey_map.end()) {
        // With three handles the first two releases just count down, 3 to 2 to 1, without a
        // command; the third finds 1 and asks the key to give up the line.
        if (it->second.refCount > 1) {
            --it->second.refCount;
        } else {
            // The last handle: the key gives the line up. The command goes
            // out protected (the handle's mode is still set).
            const unsigned long sw =
                SCardReleaseLineID(hDev, g_LineProtect_ProcID, slot->bLineID);
            // Erased after the exchange and not before, because protecting the release command in
            // mode 2 needs the session key in this entry. If the key refuses, the entry stays, yet
            // the handle is still reset and KC_RV_OK returned.
            if (sw == KC_SW_OK)
                LineKey_map.erase(key);
            else
                LogA(kModuleLogTag, 0, 0, "__LineProtect_Release: release answered 0x%lx", sw);
        }
    }
    slot->bLineID = 0;
    slot->ullLineProtectMode = kModeNone;
    // The handle is closed after this: its object records go with it.
    releaseObjectCache(hDev);
    return KC_RV_OK;
}

} // namespace kq::v34
