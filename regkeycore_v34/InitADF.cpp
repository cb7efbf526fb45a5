// Initialisation of a v3.4 key's application (device slot 14): the host
// authenticates to the master file and the application, raises the key's
// init counter, sets both PINs with the enciphered and MACed 84 E5 command
// and writes a fresh token information record.
//
// The PINs reach the key only as SM3 digests inside the enciphered block;
// PINs, digests, key 2 and the block live in buffers wiped on every return
// path, and no log line carries any of them.
#include "common/algfun.h"
#include "common/loglibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/InitADF.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/TimeStamp.h"
#include "regkeycore_v34/Transmit.h"
#include "regkeycore_v34/WipedBytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kq::v34 {

namespace {

using kq::card::Apdu;

constexpr char kDefaultLabel[] = "KMPV";

constexpr unsigned long kMasterFile = 0x3F00;
constexpr unsigned long kApplicationDir = 0x3F12;
/// Bytes 0 to 3: how often the key was initialised, least significant first.
constexpr unsigned long kInitCounterFile = 0x0280;
constexpr unsigned long kInitCounterLength = 4;

/// The key value that enciphers and MACs 84 E5.
constexpr unsigned long kInitKeyId = 2;
constexpr unsigned long kInitKeyLength = 16;
constexpr unsigned long kInitChallengeLength = 4;
constexpr size_t kMacChainLength = 8;
constexpr size_t kMacLength = 4;

constexpr size_t kDigestLength = 32;
/// The block of 84 E5: its length byte, both PIN digests and the time stamp.
constexpr size_t kInitBlockLength = 1 + 2 * kDigestLength + kTimeStampLength;
static_assert(kInitBlockLength % 8 == 0, "the block needs no padding for triple DES");
constexpr unsigned char kInitBlockContent = kInitBlockLength - 1;
constexpr unsigned long kInitCommandData = kInitBlockLength + kMacLength;
static_assert(kInitCommandData == 0x4C, "84 E5 carries 76 bytes");

// The token information record: the card's token information (32-bit
// words, least significant byte first) after 8 reserved bytes.
constexpr size_t kTokenInfoAt = 8;
constexpr size_t kLabelAt = kTokenInfoAt + 0;
constexpr size_t kManufacturerAt = kTokenInfoAt + 32;
constexpr size_t kFlagsAt = kTokenInfoAt + 96;
constexpr size_t kMaxPinLenAt = kTokenInfoAt + 116;
constexpr size_t kMinPinLenAt = kTokenInfoAt + 120;
constexpr size_t kHardwareVersionAt = kTokenInfoAt + 140;
constexpr size_t kFirmwareVersionAt = kTokenInfoAt + 142;
static_assert(kFlagsAt == 104 && kMaxPinLenAt == 124 && kHardwareVersionAt == 148,
              "the card record's field offsets");

/// RNG, login required, user PIN initialised, dual crypto operations, token
/// initialised, user and SO PIN to be changed.
constexpr uint32_t kFreshTokenFlags = 0x0088060D;
constexpr unsigned char kVersionMajor = 1;
constexpr unsigned char kVersionMinor = 0;

void putWord(unsigned char* at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t getWord(const unsigned char* at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

/// SM3 of @p len bytes through the algorithm library.
bool sm3Digest(const unsigned char* data, unsigned long len, unsigned char* out)
{
    return KQA_Hash != nullptr && KQA_Hash(KQA_HASH_SM3, data, static_cast<int>(len), out) != 0;
}

/// A PIN of at most kPinFieldLength bytes in its zero-filled field.
struct PinField {
    WipedBytes<kPinFieldLength> bytes;
    unsigned long length = 0;

    void take(const unsigned char* pin, unsigned long len)
    {
        std::memset(bytes.data(), 0, bytes.size());
        std::memcpy(bytes.data(), pin, len);
        length = len;
    }
};

} // namespace

unsigned long initAdfCommand(long hDev, const unsigned char* userPin, unsigned long userLen,
                             unsigned char /*userTries*/, const unsigned char* soPin,
                             unsigned long soLen, unsigned char /*soTries*/)
{
    if (slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if ((userPin == nullptr && userLen != 0) || (soPin == nullptr && soLen != 0))
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_KQGetKeyValue getKeyValue = g_callbackFunction.KQGetKeyValue;
    const PFN_CB_SCardGetChallenge getChallenge = g_callbackFunction.SCardGetChallenge;
    if (getKeyValue == nullptr || getChallenge == nullptr)
        return KC_RV_FUNCTION_FAILED;

    WipedBytes<kInitKeyLength> key;
    unsigned long keyLen = key.size();
    if (getKeyValue(hDev, kInitKeyId, key.data(), &keyLen) != KC_RV_OK
        || keyLen != kInitKeyLength)
        return KC_RV_GENERAL_ERROR;

    // The MAC chains from the key's challenge followed by four zero bytes.
    WipedBytes<kMacChainLength> chain;
    const unsigned long sw = getChallenge(hDev, kInitChallengeLength, chain.data());
    if (sw != KC_SW_OK)
        return sw;

    Apdu command(0x84, 0xE5, 0x00, 0x00);
    command.length(kInitCommandData);
    unsigned char* block = command.appendSpace(kInitBlockLength);
    block[0] = kInitBlockContent;
    if (!sm3Digest(userPin, userLen, block + 1)
        || !sm3Digest(soPin, soLen, block + 1 + kDigestLength)
        || !packTimeStamp(moduleNow(), block + 1 + 2 * kDigestLength))
        return KC_RV_GENERAL_ERROR;
    if (KQA_Encrypt == nullptr
        || KQA_Encrypt(KQA_SYMM_DES3, KQA_MODE_ECB, key.data(), key.size(), 0, nullptr, block,
                       kInitBlockLength, block)
               == 0)
        return KC_RV_GENERAL_ERROR;

    WipedBytes<kMacChainLength> mac;
    if (KQA_DesMAC == nullptr
        || KQA_DesMAC(key.data(), chain.data(), command.bytes(), static_cast<int>(command.size()),
                      mac.data())
               == 0)
        return KC_RV_GENERAL_ERROR;
    command.append(mac.data(), kMacLength);
    return SenderFor(hDev).send(command);
}

unsigned long initTokenInfo(long hDev, const char* label)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (label == nullptr)
        label = kDefaultLabel;
    const size_t labelLength = strnlen(label, kLabelFieldLength + 1);
    if (labelLength > kLabelFieldLength)
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_SCardUpdateBin updateBin = g_callbackFunction.SCardUpdateBin;
    if (updateBin == nullptr)
        return KC_RV_FUNCTION_FAILED;

    unsigned char record[kTokenInfoRecordLength] = {};
    // The terminator goes in while it fits; a full field has none.
    std::memcpy(record + kLabelAt, label, std::min(labelLength + 1, kLabelFieldLength));
    const char* maker = g_moduleSettings.manufacturer.data();
    std::memcpy(record + kManufacturerAt, maker, strnlen(maker, kManufacturerFieldLength));
    putWord(record + kFlagsAt, kFreshTokenFlags);
    putWord(record + kMaxPinLenAt, slot->config.dwMaxPinLen);
    putWord(record + kMinPinLenAt, slot->config.dwMinPinLen);
    record[kHardwareVersionAt] = kVersionMajor;
    record[kHardwareVersionAt + 1] = kVersionMinor;
    record[kFirmwareVersionAt] = kVersionMajor;
    record[kFirmwareVersionAt + 1] = kVersionMinor;
    return updateBin(hDev, kTokenInfoFile, 0, record, sizeof record);
}

unsigned long initAdf(long hDev, const char* szLabel, unsigned char /*bCosKeyID*/,
                      const unsigned char* lpUserPin, unsigned long dwUserPinLen,
                      unsigned char cbUserPinRetryCount, const unsigned char* lpSOPin,
                      unsigned long dwSOPinLen, unsigned char cbSOPinRetryCount)
{
    if (slotOf(hDev) == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (dwUserPinLen > kPinFieldLength || dwSOPinLen > kPinFieldLength
        || (szLabel != nullptr && strnlen(szLabel, kLabelFieldLength + 1) > kLabelFieldLength))
        return KC_RV_ARGUMENTS_BAD;
    const PFN_CB_SCardExternAuth externAuthTo = g_callbackFunction.SCardExternAuth;
    const PFN_CB_SCardReadBin readBin = g_callbackFunction.SCardReadBin;
    const PFN_CB_SCardUpdateBin updateBin = g_callbackFunction.SCardUpdateBin;
    if (externAuthTo == nullptr || readBin == nullptr || updateBin == nullptr)
        return KC_RV_FUNCTION_FAILED;

    // The module's defaults, each replaced by what the caller gives.
    PinField userPin;
    userPin.take(g_moduleSettings.defaultUserPin.data(), kDefaultUserPinLength);
    if (lpUserPin != nullptr && dwUserPinLen != 0)
        userPin.take(lpUserPin, dwUserPinLen);
    PinField soPin;
    soPin.take(g_moduleSettings.defaultSoPin.data(), kDefaultSoPinLength);
    if (lpSOPin != nullptr && dwSOPinLen != 0)
        soPin.take(lpSOPin, dwSOPinLen);
    const char* label = szLabel != nullptr ? szLabel : kDefaultLabel;

    for (unsigned long dir : {kMasterFile, kApplicationDir}) {
        const unsigned long sw = externAuthTo(hDev, dir);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
    }

    unsigned char counter[kInitCounterLength] = {};
    unsigned long counterLen = sizeof counter;
    unsigned long sw = readBin(hDev, kInitCounterFile, 0, counter, &counterLen);
    if (sw != KC_SW_OK) {
        std::memset(counter, 0, sizeof counter);
        counterLen = sizeof counter;
        sw = readBin(hDev, kInitCounterFile, 0, counter, &counterLen);
        if (sw != KC_SW_OK)
            return TransSCardSW(sw);
    }
    putWord(counter, getWord(counter) + 1); // wraps at 2^32

    sw = initAdfCommand(hDev, userPin.bytes.data(), userPin.length, cbUserPinRetryCount,
                        soPin.bytes.data(), soPin.length, cbSOPinRetryCount);
    LogA(kModuleLogTag, 0, 0, "SCardInitADF: dwStatus = 0x%x", static_cast<unsigned>(sw));
    if (sw != KC_SW_OK)
        return TransSCardSW(sw);

    // The key is initialised now: a failure below leaves it with the old
    // counter or the old record.
    sw = updateBin(hDev, kInitCounterFile, 0, counter, sizeof counter);
    LogA(kModuleLogTag, 0, 0, "pSCardUpdateBin: dwStatus = 0x%x", static_cast<unsigned>(sw));
    if (sw != KC_SW_OK)
        return TransSCardSW(sw);

    sw = initTokenInfo(hDev, label);
    LogA(kModuleLogTag, 0, 0, "InitTokenInfo: dwStatus = 0x%x", static_cast<unsigned>(sw));
    return sw == KC_SW_OK ? KC_RV_OK : TransSCardSW(sw);
}

} // namespace kq::v34
