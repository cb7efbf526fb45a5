// Signature preparation and trade signing of v3.4 keys (device slots 11 to
// 13).
//
// Preparation turns the caller's data into what the key signs: the PKCS#1
// v1.5 block for RSA, SM3(Z || M) for SM2, the data as it is for ECC and for
// ready blocks. On a key with a display, an XML transaction whose first
// element is a "stream" is a trade instead: the key shows it to its owner
// and signs only once the owner confirms with the key's button. The trade
// header goes to the key in the preparation, the trade itself in numbered
// blocks in the second call, and the third call polls for the signature
// while the UI server shows a waiting dialog.
//
// Every preparation verifies the user PIN through the token manager's PIN
// procedure, after consulting the trade-sign PIN counter: a trade may use
// the cached PIN only while the counter allows it; for ordinary data the
// counter asking for the PIN clears the cache, so the PIN dialog comes up.
//
// Outputs are bounded by the room the caller gives: *pdwOutLen and
// *pdwSigLen hold it on entry. No PIN passes through this file; trade text
// and tips are what the key's owner sees and may be logged.
#include "regkeycore_v34/SignCommands.h"

#include "common/algfun.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/Transmit.h"
#include "regkeycore_v34/WipedBytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kq::v34 {

namespace {

using kq::card::AnswerBuffer;
using kq::card::Apdu;
using kq::card::ApduSender;

constexpr unsigned char kCla = 0x80;
constexpr unsigned char kInsTrade = 0x2A;
constexpr unsigned char kP1Trade = 0x9E;
constexpr unsigned char kP2Trade = 0xEE;

/// Tags of the trade commands' data.
constexpr unsigned char kTagHeader = 0x06;
constexpr unsigned char kTagBlock = 0x08;
constexpr unsigned char kTagPoll = 0x09;
/// The fixed value of the trade header after the algorithm code.
constexpr unsigned int kTradeHeaderValue = 300;
constexpr size_t kTradeHeaderData = 13;

/// Data types of a preparation.
constexpr TypeOfSignInputData kDataIsBlock = 0;
constexpr TypeOfSignInputData kDataIsDigest = 1;
constexpr TypeOfSignInputData kDataToHash = 2;
/// A ready block or an RSA digest is shorter than this.
constexpr unsigned long kMaxBlockOrDigest = 512;

/// The SM2 public-key file (2-byte prefix, X, 2-byte prefix, Y) and a
/// cached public key (04, X, Y).
constexpr unsigned long kSm2PublicKeyFileLength = 68;
constexpr size_t kFileXAt = 2;
constexpr size_t kFileYAt = 36;
constexpr unsigned long kCachedPointLength = 65;
constexpr size_t kCachedXAt = 1;
constexpr size_t kCachedYAt = 33;
constexpr unsigned long kCoordinateLength = 32;
constexpr unsigned long kZLength = 32;
constexpr size_t kMaxDigestLength = 64;

/// The host could not hold the data to hash.
constexpr unsigned long kNoHostMemory = 2;

/// Answers of the trade-sign PIN counter and the cache it governs.
constexpr unsigned long kCounterCacheUsable = 0;
constexpr unsigned long kCounterPinNeeded = 0x80000602;

/// Poll answers of the key.
constexpr unsigned long kSwWaiting = 0xD100;
constexpr unsigned long kSwWaitingButton = 0xD101;
constexpr unsigned long kSwWaitingShown = 0xD105;

/// What an unbound UI library answers: the exchange failed.
constexpr unsigned long kUiUnbound = UI_COMM_FAILED;
/// Waiting dialogs: a long trade going to the key, and the trade on the key.
constexpr unsigned long kWaitingTradeSending = 1;
constexpr unsigned long kWaitingTradeConfirm = 5;

bool isRsa(unsigned int alg)
{
    return alg == KQA_ASYM_RSA1024 || alg == KQA_ASYM_RSA2048 || alg == KQA_ASYM_RSA4096;
}

bool isEcc(unsigned int alg)
{
    return alg == KQA_ASYM_ECC256 || alg == KQA_ASYM_ECC384 || alg == KQA_ASYM_ECC521;
}

unsigned char keyIdOf(unsigned long fid)
{
    return static_cast<unsigned char>(fid & 0xFF);
}

unsigned long tradeBlockSize(const _SlotInfo& slot)
{
    return slot.sBigChunk != 0 ? kTradeBlockBig : kTradeBlockSmall;
}

/**
 * The length the output needs goes to *@p pdwOutLen; with a null @p pbOut
 * that is all (0, go no further), else the room *@p pdwOutLen gave on entry
 * must hold it.
 * @return 0 and *proceed true to go on; else the answer.
 */
unsigned long claimOutput(unsigned long needed, const unsigned char* pbOut,
                          unsigned long* pdwOutLen, bool* proceed)
{
    const unsigned long room = *pdwOutLen;
    *pdwOutLen = needed;
    *proceed = false;
    if (pbOut == nullptr)
        return KC_RV_OK;
    if (room < needed) {
        LogA(kModuleLogTag, 0, 0, "__AsymSign_Prepare: room 0x%lx below 0x%lx", room, needed);
        return KC_RV_BUFFER_TOO_SMALL;
    }
    *proceed = true;
    return KC_RV_OK;
}

/// Reads the 68-byte SM2 public-key file of the private key @p priKeyFid.
/// @return 0x9000 read whole; else the failure (a short file: 0x80000215).
unsigned long readSm2PublicKey(long hDev, unsigned long priKeyFid, unsigned char* file)
{
    const PFN_CB_SCardReadBin readBin = g_callbackFunction.SCardReadBin;
    if (readBin == nullptr)
        return KC_RV_FUNCTION_FAILED;
    unsigned long read = kSm2PublicKeyFileLength;
    const unsigned long sw = readBin(hDev, keyIdOf(priKeyFid) + 1UL, 0, file, &read);
    if (sw != KC_SW_OK)
        return sw;
    return read == kSm2PublicKeyFileLength ? KC_SW_OK : KC_RV_FILE_READ_FAILED;
}

/// Z of the SM2 key with the default identity into @p z (32 bytes).
bool sm2Z(const unsigned char* x, const unsigned char* y, unsigned char* z)
{
    if (KQA_SM3ZA == nullptr)
        return false;
    unsigned long zLen = kZLength;
    return KQA_SM3ZA(x, kCoordinateLength, y, kCoordinateLength, z, &zLen) != 0
           && zLen == kZLength;
}

/**
 * The trade-sign PIN counter, then the user PIN through the token manager's
 * procedure (the dialog, the cache and the confirmation on the key are its
 * business).
 * @param trade on the trade road the cache may serve only when the counter
 *        allows it; otherwise a counter that asks for the PIN clears the
 *        cache.
 * @return 0 verified; the procedure's answer through TransSCardSW.
 */
unsigned long verifyUserPin(long hDev, bool trade)
{
    const PFN_CB_SCardVerifyPIN_Proc verify = g_callbackFunction.SCardVerifyPIN_Proc;
    const PFN_CB_NDLoopIncreamentCachePin counter = g_callbackFunction.NDLoopIncreamentCachePin;
    const PFN_CB_NDSetPINCache setCache = g_callbackFunction.NDSetPINCache;
    if (verify == nullptr || counter == nullptr || setCache == nullptr)
        return KC_RV_FUNCTION_FAILED;
    const unsigned long count = counter(hDev);
    short useCache = 1;
    if (trade) {
        useCache = count == kCounterCacheUsable ? 1 : 0;
    } else if (count == kCounterPinNeeded) {
        const unsigned long cleared = setCache(hDev, nullptr);
        if (cleared != KC_RV_OK)
            LogA(kModuleLogTag, 0, 0, "__AsymSign_Prepare: NDSetPINCache = 0x%lx", cleared);
    }
    const unsigned long sw = verify(hDev, ROLE_USER, nullptr, nullptr, useCache);
    if (sw != KC_SW_OK)
        LogA(kModuleLogTag, 0, 0, "__AsymSign_Prepare: SCardVerifyPIN_Proc = 0x%lx", sw);
    return sw == KC_SW_OK ? KC_RV_OK : TransSCardSW(sw);
}

/// The trade on the trade road: RSA the data, SM2 Z followed by the data.
unsigned long prepareTrade(long hDev, const _SlotInfo& slot, unsigned int HashAlg,
                           unsigned int AsymAlg, unsigned long dwPriKeyFID,
                           const unsigned char* pbData, unsigned long dwDataLen,
                           unsigned char* pbOut, unsigned long* pdwOutLen)
{
    unsigned char code = 0;
    unsigned long digestLen = 0;
    if (!TradeAlgorithmCode(HashAlg, AsymAlg, &code, &digestLen))
        return KC_RV_ARGUMENTS_BAD;
    const bool sm2 = AsymAlg == KQA_ASYM_SM2;
    const unsigned long prefixLen = sm2 ? digestLen : 0;
    if (dwDataLen > 0xFFFFFFFFUL - prefixLen)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long tradeLen = prefixLen + dwDataLen;
    bool proceed = false;
    const unsigned long claimed = claimOutput(tradeLen, pbOut, pdwOutLen, &proceed);
    if (!proceed)
        return claimed;

    unsigned char z[kZLength] = {};
    if (sm2) {
        unsigned char file[kSm2PublicKeyFileLength] = {};
        const unsigned long sw = readSm2PublicKey(hDev, dwPriKeyFID, file);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
        if (!sm2Z(file + kFileXAt, file + kFileYAt, z))
            return KC_RV_GENERAL_ERROR;
    }

    const unsigned long blockSize = tradeBlockSize(slot);
    const unsigned long blocks = (tradeLen + blockSize - 1) / blockSize;
    if (blocks > 0xFFFF)
        return KC_RV_ARGUMENTS_BAD;
    const int utf8 = IsTextUTF8(reinterpret_cast<const char*>(pbData), dwDataLen);

    const unsigned long verified = verifyUserPin(hDev, true);
    if (verified != KC_RV_OK)
        return verified;

    const unsigned char header[kTradeHeaderData] = {
        kTagHeader,
        0x0B,
        keyIdOf(dwPriKeyFID),
        code,
        static_cast<unsigned char>(kTradeHeaderValue >> 8),
        static_cast<unsigned char>(kTradeHeaderValue),
        static_cast<unsigned char>(blocks >> 8),
        static_cast<unsigned char>(blocks),
        static_cast<unsigned char>(tradeLen >> 24),
        static_cast<unsigned char>(tradeLen >> 16),
        static_cast<unsigned char>(tradeLen >> 8),
        static_cast<unsigned char>(tradeLen),
        static_cast<unsigned char>(utf8 != 0 ? 1 : 0),
    };
    Apdu command(kCla, kInsTrade, kP1Trade, kP2Trade);
    command.data(header, sizeof header);
    const unsigned long sw = SenderFor(hDev).send(command);
    if (prefixLen != 0)
        std::memcpy(pbOut, z, prefixLen);
    if (dwDataLen != 0)
        std::memcpy(pbOut + prefixLen, pbData, dwDataLen);
    if (sw != KC_SW_OK)
        LogA(kModuleLogTag, 0, 0, "__AsymSign_Prepare: trade header = 0x%lx", sw);
    return sw == KC_SW_OK ? KC_RV_OK : TransSCardSW(sw);
}

/// The PKCS#1 v1.5 block of an RSA signature.
unsigned long prepareRsa(unsigned int HashAlg, unsigned int AsymAlg, TypeOfSignInputData DataType,
                         const unsigned char* pbData, unsigned long dwDataLen,
                         unsigned char* pbOut, unsigned long* pdwOutLen)
{
    unsigned char digest[kMaxDigestLength] = {};
    const unsigned char* value = nullptr;
    unsigned long valueLen = 0;
    if (DataType == kDataIsDigest) {
        if (dwDataLen > kMaxBlockOrDigest)
            return KC_RV_ARGUMENTS_BAD;
        value = pbData;
        valueLen = dwDataLen;
    } else if (DataType == kDataToHash) {
        const int size = KQA_GetHashValueSize(static_cast<int>(HashAlg));
        if (dwDataLen > 0x7FFFFFFFUL)
            return KC_RV_ARGUMENTS_BAD;
        // An unknown hash leaves no digest: the padding refuses it below.
        if (size > 0 && static_cast<size_t>(size) <= sizeof digest)
            valueLen = static_cast<unsigned long>(
                KQA_Hash(static_cast<int>(HashAlg), pbData, static_cast<int>(dwDataLen), digest));
        value = digest;
    } else {
        return KC_RV_ARGUMENTS_BAD;
    }
    const int bits = KQA_GetAsymKeyBits(static_cast<int>(AsymAlg));
    const unsigned long blockLen = bits > 0 ? static_cast<unsigned long>(bits) / 8 : 0;
    bool proceed = false;
    const unsigned long claimed = claimOutput(blockLen, pbOut, pdwOutLen, &proceed);
    if (!proceed)
        return claimed;
    if (valueLen == 0
        || KQA_RSA_Sign_PKCS1Padding(static_cast<int>(HashAlg), value, valueLen, blockLen, pbOut)
               == 0) {
        LogA(kModuleLogTag, 0, 0, "__AsymSign_Prepare: KQA_RSA_Sign_PKCS1Padding failed");
        return KC_RV_GENERAL_ERROR;
    }
    return KC_RV_OK;
}

/// SM2: the digest as given, or SM3(Z || M) with Z of the cached or the
/// card's public key.
unsigned long prepareSm2(long hDev, unsigned int HashAlg, unsigned long dwPriKeyFID,
                         TypeOfSignInputData DataType, const unsigned char* pbCachedPubKey,
                         unsigned long dwCachedPubKeyLen, const unsigned char* pbData,
                         unsigned long dwDataLen, unsigned char* pbOut, unsigned long* pdwOutLen)
{
    const int size = KQA_GetHashValueSize(static_cast<int>(HashAlg));
    const unsigned long digestLen = size > 0 ? static_cast<unsigned long>(size) : 0;
    bool proceed = false;
    const unsigned long claimed = claimOutput(digestLen, pbOut, pdwOutLen, &proceed);
    if (!proceed)
        return claimed;
    if (DataType == kDataIsDigest) {
        if (dwDataLen != digestLen)
            return KC_RV_ARGUMENTS_BAD;
        if (dwDataLen != 0)
            std::memcpy(pbOut, pbData, dwDataLen);
        return KC_RV_OK;
    }
    if (DataType != kDataToHash || digestLen == 0 || digestLen > kMaxDigestLength)
        return KC_RV_ARGUMENTS_BAD;

    unsigned char z[kZLength] = {};
    if (pbCachedPubKey != nullptr && dwCachedPubKeyLen != 0) {
        if (dwCachedPubKeyLen < kCachedPointLength)
            return KC_RV_ARGUMENTS_BAD;
        LogA(kModuleLogTag, 0, 0, "KQA_SM3ZA by Cached %B", pbCachedPubKey,
             static_cast<int>(dwCachedPubKeyLen));
        if (!sm2Z(pbCachedPubKey + kCachedXAt, pbCachedPubKey + kCachedYAt, z))
            return KC_RV_GENERAL_ERROR;
    } else {
        unsigned char file[kSm2PublicKeyFileLength] = {};
        const unsigned long sw = readSm2PublicKey(hDev, dwPriKeyFID, file);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
        LogA(kModuleLogTag, 0, 0, "KQA_SM3ZA by %B", file,
             static_cast<int>(kSm2PublicKeyFileLength));
        if (!sm2Z(file + kFileXAt, file + kFileYAt, z))
            return KC_RV_GENERAL_ERROR;
    }
    if (dwDataLen > 0x7FFFFFFFUL - kZLength)
        return KC_RV_ARGUMENTS_BAD;
    std::vector<unsigned char> joined;
    try {
        joined.resize(kZLength + dwDataLen);
    } catch (const std::bad_alloc&) {
        return kNoHostMemory;
    }
    std::memcpy(joined.data(), z, kZLength);
    if (dwDataLen != 0)
        std::memcpy(joined.data() + kZLength, pbData, dwDataLen);
    const int hashed = KQA_Hash(static_cast<int>(HashAlg), joined.data(),
                                static_cast<int>(joined.size()), pbOut);
    return static_cast<unsigned long>(hashed) == digestLen ? KC_RV_OK : KC_RV_GENERAL_ERROR;
}

/// The UI session of a trade call, with its waiting dialog: once begun, the
/// dialog is finished and the session ended on every return path.
class TradeUi
{
public:
    TradeUi() = default;
    TradeUi(const TradeUi&) = delete;
    TradeUi& operator=(const TradeUi&) = delete;

    ~TradeUi()
    {
        if (m_shown && UI_Waiting_Finish != nullptr)
            UI_Waiting_Finish();
        if (m_session && UI_EndSession != nullptr)
            UI_EndSession();
    }

    /// @return true begun, the dialog shown.
    bool begin(const _SlotInfo& slot, const char* who)
    {
        const unsigned short flag = slot.config.dwUIFlag != 0 ? 1 : 0;
        const unsigned long begun =
            UI_BeginSession != nullptr ? UI_BeginSession(slot.dwSlotID, flag) : kUiUnbound;
        if (begun != 0) {
            LogA(kModuleLogTag, 0, 0, "%s: UI_BeginSession = 0x%lx", who, begun);
            return false;
        }
        m_session = true;
        return true;
    }

    bool show(unsigned long type, const void* data, unsigned long length, const char* who)
    {
        const unsigned long shown =
            UI_Waiting_Show != nullptr ? UI_Waiting_Show(type, data, length) : kUiUnbound;
        if (shown != 0) {
            LogA(kModuleLogTag, 0, 0, "%s: UI_Waiting_Show = 0x%lx", who, shown);
            return false;
        }
        m_shown = true;
        return true;
    }

private:
    bool m_session = false;
    bool m_shown = false;
};

/// Sends trade block @p number (from 1) of @p len bytes.
unsigned long sendTradeBlock(const ApduSender& sender, bool big, unsigned long number,
                             const unsigned char* block, unsigned long len)
{
    Apdu command(kCla, kInsTrade, kP1Trade, kP2Trade);
    const unsigned long withNumber = len + 2;
    const unsigned char numberBytes[2] = {static_cast<unsigned char>(number >> 8),
                                          static_cast<unsigned char>(number)};
    if (big) {
        const unsigned char head[3] = {kTagBlock, static_cast<unsigned char>(withNumber >> 8),
                                       static_cast<unsigned char>(withNumber)};
        command.length(sizeof head + sizeof numberBytes + len).append(head, sizeof head);
    } else {
        const unsigned char head[2] = {kTagBlock, static_cast<unsigned char>(withNumber)};
        command.length(sizeof head + sizeof numberBytes + len).append(head, sizeof head);
    }
    command.append(numberBytes, sizeof numberBytes).append(block, len);
    return sender.send(command);
}

/// What a poll answer means for the fetch of a trade signature.
enum class PollStep { Done, Again, Other };

PollStep classifyPoll(unsigned long sw)
{
    switch (sw) {
    case KC_SW_OK:
    case 0xD102:
    case 0xD104:
    case 0xD107:
    case 0xD109:
    case 0xD10A:
    case 0xD10B:
    case 0xD10C:
    case 0x6201:
        return PollStep::Done;
    case kSwWaiting:
    case kSwWaitingButton:
    case kSwWaitingShown:
        return PollStep::Again;
    default:
        return PollStep::Other;
    }
}

/// Transmission answers that mean the key is gone.
bool keyPulled(unsigned long sw)
{
    return sw == KC_RV_DEVICE_REMOVED || sw == KC_RV_DEVICE_ERROR;
}

} // namespace

// --- Internal steps ------------------------------------------------------------

bool TradeAlgorithmCode(unsigned int HashAlg, unsigned int AsymAlg, unsigned char* code,
                        unsigned long* digestLen)
{
    struct Row {
        unsigned int hash;
        unsigned char rsa1024;
        unsigned char other;
        unsigned long digestLen;
    };
    static constexpr Row kRows[] = {
        {KQA_HASH_MD5, 3, 6, 16},     {KQA_HASH_SHA1, 2, 5, 20},
        {KQA_HASH_SHA256, 1, 4, 32},  {KQA_HASH_SHA384, 10, 12, 48},
        {KQA_HASH_SHA512, 11, 13, 64}, {KQA_HASH_SM3, 7, 7, 32},
    };
    for (const Row& row : kRows) {
        if (row.hash == HashAlg) {
            *code = AsymAlg == KQA_ASYM_RSA1024 ? row.rsa1024 : row.other;
            *digestLen = row.digestLen;
            return true;
        }
    }
    return false;
}

short IsTradeSign(unsigned int HashAlg, unsigned int AsymAlg, unsigned int /*CertUsage*/,
                  const unsigned char* pbData, unsigned long dwDataLen, KeyLanguage* pLanguage)
{
    if (pLanguage != nullptr)
        *pLanguage = static_cast<KeyLanguage>(0);
    const bool rsa = AsymAlg >= 1 && AsymAlg <= 4;
    const bool sm2WithSm3 = AsymAlg == KQA_ASYM_SM2 && HashAlg == KQA_HASH_SM3;
    if ((!rsa && !sm2WithSm3) || pbData == nullptr)
        return 0;
    // The text ends at the first zero byte, as the key reads it.
    const std::string text(reinterpret_cast<const char*>(pbData),
                           std::find(pbData, pbData + dwDataLen, 0) - pbData);
    if (text.compare(0, 5, "<?xml") != 0) {
        LogA(kModuleLogTag, 0, 0, "LINE %d: xml parse failed,xmldata=%B", __LINE__, pbData,
             static_cast<int>(std::min<unsigned long>(dwDataLen, 0x7FFFFFFF)));
        return 0;
    }
    const size_t close = text.find('>', 5);
    if (close == std::string::npos) {
        LogA(kModuleLogTag, 0, 0, "LINE %d: xml parse failed", __LINE__);
        return 0;
    }
    const size_t open = text.find('<', close + 1);
    if (open == std::string::npos) {
        LogA(kModuleLogTag, 0, 0, "LINE %d: find stream begin failed", __LINE__);
        return 0;
    }
    const char* element = text.c_str() + open + 1;
    if (std::strncmp(element, "stream", 6) != 0) {
        LogA(kModuleLogTag, 0, 0, "LINE %d: xmlStrcmp is not stream, value=%s", __LINE__, element);
        return 0;
    }
    return 1;
}

// --- Slot bodies ----------------------------------------------------------------

unsigned long asymSignPrepare(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                              unsigned int /*CharSet*/, unsigned int /*Language*/,
                              unsigned int CertUsage, unsigned long dwPriKeyFID,
                              CProtectedPIN* /*pin*/, TypeOfSignInputData DataType,
                              unsigned char* pbCachedPubKey, unsigned long dwCachedPubKeyLen,
                              unsigned char* pbData, unsigned long dwDataLen,
                              unsigned char* pbOut, unsigned long* pdwOutLen,
                              short* pbIsTradeData)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pdwOutLen == nullptr || pbIsTradeData == nullptr
        || (pbData == nullptr && dwDataLen != 0))
        return KC_RV_ARGUMENTS_BAD;
    if (KQA_GetAsymKeyBits == nullptr || KQA_Hash == nullptr || KQA_GetHashValueSize == nullptr
        || KQA_RSA_Sign_PKCS1Padding == nullptr)
        return KC_RV_FUNCTION_FAILED;

    KeyLanguage language{};
    *pbIsTradeData = IsTradeSign(HashAlg, AsymAlg, CertUsage, pbData, dwDataLen, &language);
    if (slot->bDisplayKey == 0)
        *pbIsTradeData = 0;
    LogA(kModuleLogTag, 0, 0, "pbIsTradeData=%s", *pbIsTradeData != 0 ? "TRUE" : "FALSE");
    if (*pbIsTradeData != 0)
        return prepareTrade(hDev, *slot, HashAlg, AsymAlg, dwPriKeyFID, pbData, dwDataLen, pbOut,
                            pdwOutLen);

    unsigned long prepared = KC_RV_OK;
    if (DataType == kDataIsBlock) {
        if (dwDataLen > kMaxBlockOrDigest)
            return KC_RV_ARGUMENTS_BAD;
        bool proceed = false;
        prepared = claimOutput(dwDataLen, pbOut, pdwOutLen, &proceed);
        if (!proceed)
            return prepared;
        if (dwDataLen != 0)
            std::memcpy(pbOut, pbData, dwDataLen);
    } else if (isRsa(AsymAlg)) {
        prepared = prepareRsa(HashAlg, AsymAlg, DataType, pbData, dwDataLen, pbOut, pdwOutLen);
    } else if (isEcc(AsymAlg)) {
        bool proceed = false;
        prepared = claimOutput(dwDataLen, pbOut, pdwOutLen, &proceed);
        if (!proceed)
            return prepared;
        if (dwDataLen != 0)
            std::memcpy(pbOut, pbData, dwDataLen);
    } else if (AsymAlg == KQA_ASYM_SM2) {
        prepared = prepareSm2(hDev, HashAlg, dwPriKeyFID, DataType, pbCachedPubKey,
                              dwCachedPubKeyLen, pbData, dwDataLen, pbOut, pdwOutLen);
    }
    // Any other algorithm prepares nothing; the token manager refuses it
    // when it signs.
    if (prepared != KC_RV_OK || pbOut == nullptr)
        return prepared;
    return verifyUserPin(hDev, false);
}

unsigned long asymSignProcTrade(long hDev, unsigned int /*AsymAlg*/,
                                unsigned long /*dwPriKeyFID*/, unsigned char* pbTrade,
                                unsigned long dwTradeLen)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || (pbTrade == nullptr && dwTradeLen != 0))
        return KC_RV_ARGUMENTS_BAD;
    const bool big = slot->sBigChunk != 0;
    const unsigned long blockSize = tradeBlockSize(*slot);
    const ApduSender sender = SenderFor(hDev);
    if (dwTradeLen <= blockSize)
        return TransSCardSW(sendTradeBlock(sender, big, 1, pbTrade, dwTradeLen));

    const unsigned long blocks = (dwTradeLen + blockSize - 1) / blockSize;
    if (blocks > 0xFFFF)
        return KC_RV_ARGUMENTS_BAD;
    TradeUi ui;
    if (blocks > kTradeBlocksWithoutDialog
        && (!ui.begin(*slot, "__AsymSign_ProcTrade")
            || !ui.show(kWaitingTradeSending, nullptr, 0, "__AsymSign_ProcTrade")))
        return KC_RV_UI_FAILED;
    unsigned long sw = KC_SW_OK;
    for (unsigned long number = 1; number <= blocks && sw == KC_SW_OK; ++number) {
        const unsigned long at = (number - 1) * blockSize;
        sw = sendTradeBlock(sender, big, number, pbTrade + at,
                            std::min(blockSize, dwTradeLen - at));
    }
    if (sw != KC_SW_OK)
        LogA(kModuleLogTag, 0, 0, "__AsymSign_ProcTrade: block answered 0x%lx", sw);
    return TransSCardSW(sw);
}

unsigned long asymSignGetTradeSignature(long hDev, unsigned char* pbTips, unsigned long dwTipsLen,
                                        unsigned char* pbSig, unsigned long* pdwSigLen)
{
    _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pbSig == nullptr || pdwSigLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long tipsLen = pbTips != nullptr ? dwTipsLen : 0;
    if (tipsLen > 0x7FFFFFFFUL - kSlotShowInfoSize)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long room = *pdwSigLen;

    TradeUi ui;
    if (!ui.begin(*slot, "__AsymSign_GetTradeSignature"))
        return KC_RV_UI_FAILED;
    std::vector<unsigned char> message;
    try {
        message.resize(kSlotShowInfoSize + tipsLen);
    } catch (const std::bad_alloc&) {
        return KC_RV_UI_FAILED;
    }
    std::memcpy(message.data(), slot->szShowInfo, kSlotShowInfoSize);
    if (tipsLen != 0)
        std::memcpy(message.data() + kSlotShowInfoSize, pbTips, tipsLen);
    LogA(kModuleLogTag, 0, 0, "__AsymSign_GetTradeSignature: szMessage = %B, Len = %d",
         message.data(), static_cast<int>(message.size()), static_cast<int>(message.size()));
    if (!ui.show(kWaitingTradeConfirm, message.data(), message.size(),
                 "__AsymSign_GetTradeSignature"))
        return KC_RV_UI_FAILED;

    const ApduSender sender = SenderFor(hDev);
    AnswerBuffer answer;
    unsigned long sw = KC_SW_OK;
    int others = 0;
    for (;;) {
        Apdu poll(kCla, kInsTrade, kP1Trade, kP2Trade);
        poll.data({kTagPoll, 0x01, 0x00});
        unsigned long answerLen = 0;
        sw = sender.exchange(poll, answer.data(), answer.size(), &answerLen);
        if (keyPulled(sw)) {
            LogA(kModuleLogTag, 0, 0, "__AsymSign_GetTradeSignature: key gone, 0x%lx", sw);
            return KC_RV_DEVICE_REMOVED;
        }
        const PollStep step = classifyPoll(sw);
        if (step == PollStep::Done) {
            if (sw == KC_SW_OK) {
                if (answerLen > room) {
                    LogA(kModuleLogTag, 0, 0,
                         "__AsymSign_GetTradeSignature: signature of 0x%lx over room 0x%lx",
                         answerLen, room);
                    *pdwSigLen = answerLen;
                    return KC_RV_BUFFER_TOO_SMALL;
                }
                std::memcpy(pbSig, answer.data(), answerLen);
                *pdwSigLen = answerLen;
            }
            break;
        }
        if (step == PollStep::Other && ++others == 2)
            break;
    }
    if (sw != KC_SW_OK)
        LogA(kModuleLogTag, 0, 0, "__AsymSign_GetTradeSignature: key answered 0x%lx", sw);
    return TransSCardSW(sw);
}

// --- Display language -------------------------------------------------------------

unsigned long setLanguage(long hDev, unsigned long code)
{
    if (slotOf(hDev) == nullptr || code > 0xFF)
        return KC_RV_ARGUMENTS_BAD;
    if (code == 0) {
        // The language of the process's locale.
        const char* lang = std::getenv("LANG");
        if (lang == nullptr)
            return KC_RV_NOT_SUPPORTED;
        std::string upper(lang);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        const auto has = [&](const char* part) { return upper.find(part) != std::string::npos; };
        code = !has("ZH_") ? 2 : (has("ZH_CN") || has("ZH_HANS")) ? 1 : 3;
    }
    return SenderFor(hDev).send(
        Apdu(0x80, 0x2A, 0x9E, 0xEE).data({0x0A, 0x01, static_cast<unsigned char>(code)}));
}

} // namespace kq::v34
