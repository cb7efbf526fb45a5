// RSA and SM2 key commands of v3.4 keys (device slots 15 to 27): key pair
// generation, the private- and public-key operations and key import.
//
// A 2048-bit block does not fit a short command: keys with the big-chunk
// flag take it in one extended-length command, the others in a chain of 240
// and 16 bytes (ISO/IEC 7816-4 chaining: class 90 on every command but the
// last, which the key answers). Every answer arrives in a scratch buffer of
// the full answer size and reaches the caller only when it is no longer
// than what the operation yields; a longer one is refused with 5.
//
// Decrypted data, session keys and imported keys travel only in commands
// and answer buffers that are wiped when they go; no log line carries the
// data of a command or an answer.
#include "regkeycore_v34/KeyCommands.h"

#include "bankapi/der/BerCodec.h"
#include "common/loglibfun.h"
#include "common/uilibfun.h"
#include "regkeycore_v34/DeviceHandle.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/ModuleState.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/Transmit.h"

#include <algorithm>
#include <cstring>

namespace kq::v34 {

namespace {

using kq::card::AnswerBuffer;
using kq::card::Apdu;
using kq::card::ApduSender;

constexpr unsigned char kCla = 0x80;
constexpr unsigned char kChainCla = 0x90;

constexpr unsigned char kInsGenerateRsa = 0xCE;
constexpr unsigned char kInsGenerateSm2 = 0x4E;
constexpr unsigned char kInsRsaSign = 0xC2;
constexpr unsigned char kInsRsaVerify = 0xC4;
constexpr unsigned char kInsRsaEncrypt = 0xC6;
constexpr unsigned char kInsRsaDecrypt = 0xC8;
constexpr unsigned char kInsSm2Encrypt = 0x56;
constexpr unsigned char kInsSm2Decrypt = 0x54;
constexpr unsigned char kInsImportKey = 0x4A;
constexpr unsigned char kInsImportSm2Plain = 0x4D;
constexpr unsigned char kInsImportSessionKey = 0x98;

/// The first part of a 2048-bit block that goes without extended length.
constexpr unsigned long kChainFirstPart = 240;

/// SM2 cipher text: x and y of C1 and C3 (32 bytes each), then C2 as long
/// as the plain text.
constexpr unsigned long kSm2CipherOverhead = 96;
/// SM2 encryption goes in blocks from this input length on.
constexpr unsigned long kSm2BlockedFrom = 160;
constexpr unsigned long kSm2EncryptBlock = 128;

/// Public keys as the key's public-key file holds them, every field after
/// its 2-byte length: e and n of RSA (the key length + 7), X and Y of SM2.
constexpr unsigned long kRsa1024PublicKeyLength = 128 + 7;
constexpr unsigned long kRsa2048PublicKeyLength = 256 + 7;
constexpr unsigned long kSm2PublicKeyLength = 68;

/// What an unbound UI library answers: the exchange failed.
constexpr unsigned long kUiUnbound = UI_COMM_FAILED;

/// Waiting dialog type shown while the key generates.
constexpr unsigned long kWaitingKeyGeneration = 0;

/// Wrapping algorithm 211 (a KQA_SymmAID the algorithm library does not
/// name): the key imports nothing under it.
constexpr int kSymmNotImportable = 211;
/// bDataType of an RSA import that the key does not take: answered 1.
constexpr ImportDataType kDataTypeNotImported = 2;
constexpr unsigned long kNotImported = 1;

/// Plain SM2 import: the key as a DER OCTET STRING 04 81 L, L at least 96:
/// X and Y (64 bytes), then d (32 bytes) at its end or before further bytes.
constexpr AsymKeyImportType kSm2KeyOctetString = 9;
constexpr unsigned long kSm2PointLength = 64;
constexpr unsigned long kSm2PrivateLength = 32;
constexpr unsigned long kSm2MinKeyLength = kSm2PointLength + kSm2PrivateLength;
/// The key data of a plain SM2 import is not accepted.
constexpr unsigned long kKeyDataRefused = 0x110;

/// RSA decryption whose block carries no valid padding.
constexpr unsigned long kSwBadPadding = 0x6B00;

/// The RSA block length of @p alg; 0 for any other algorithm.
unsigned long rsaBlockLength(KQA_AsymAID alg)
{
    switch (alg) {
    case KQA_ASYM_RSA1024:
        return 128;
    case KQA_ASYM_RSA2048:
        return 256;
    default:
        return 0;
    }
}

/// The key's usage code of a key pair's usage; 0 for an unknown usage.
unsigned char usageCode(UsageOfKeyPair usage)
{
    switch (usage) {
    case 1:
        return 6;
    case 2:
        return 5;
    case 3:
        return 4;
    default:
        return 0;
    }
}

/// The card's key id: the low byte of a key file id.
unsigned char keyIdOf(unsigned long fid)
{
    return static_cast<unsigned char>(fid & 0xFF);
}

/// Hands an answer of 0x9000 to the caller when it is at most @p limit
/// bytes: the data to @p out, its length to *@p outLen when given.
unsigned long deliver(AnswerBuffer& answer, unsigned long answerLen, unsigned long limit,
                      unsigned char* out, unsigned long* outLen)
{
    if (answerLen > limit)
        return KC_RV_GENERAL_ERROR;
    std::memcpy(out, answer.data(), answerLen);
    if (outLen != nullptr)
        *outLen = answerLen;
    return KC_SW_OK;
}

/// The UI session of a key generation, with its waiting dialog when asked:
/// once begun, the dialog is finished and the session ended on every
/// return path.
class GenerationUi
{
public:
    GenerationUi() = default;
    GenerationUi(const GenerationUi&) = delete;
    GenerationUi& operator=(const GenerationUi&) = delete;

    ~GenerationUi()
    {
        if (m_shown && UI_Waiting_Finish != nullptr)
            UI_Waiting_Finish();
        if (m_session && UI_EndSession != nullptr)
            UI_EndSession();
    }

    /// @return 0 begun (and shown), or KC_RV_UI_FAILED.
    unsigned long begin(const _SlotInfo& slot, bool showWaiting)
    {
        const unsigned long begun =
            UI_BeginSession != nullptr ? UI_BeginSession(slot.dwSlotID, 0) : kUiUnbound;
        if (begun != 0) {
            LogA(kModuleLogTag, 0, 0, "SCardGenerateKey: UI_BeginSession = 0x%lx", begun);
            return KC_RV_UI_FAILED;
        }
        m_session = true;
        if (!showWaiting)
            return KC_RV_OK;
        const unsigned long shown = UI_Waiting_Show != nullptr
                                        ? UI_Waiting_Show(kWaitingKeyGeneration, nullptr, 0)
                                        : kUiUnbound;
        if (shown != 0) {
            LogA(kModuleLogTag, 0, 0, "SCardGenerateKey: UI_Waiting_Show = 0x%lx", shown);
            return KC_RV_UI_FAILED;
        }
        m_shown = true;
        return KC_RV_OK;
    }

private:
    bool m_session = false;
    bool m_shown = false;
};

/// After a generation: the public key's length to *pdwPubKeyLen, and its
/// bytes, read from the file after the private key's, to pbPubKey (each
/// when given).
unsigned long readPublicKey(long hDev, unsigned char keyId, unsigned long length,
                            unsigned char* pbPubKey, unsigned long* pdwPubKeyLen)
{
    if (pdwPubKeyLen != nullptr)
        *pdwPubKeyLen = length;
    if (pbPubKey == nullptr)
        return KC_SW_OK;
    const PFN_CB_SCardReadBin readBin = g_callbackFunction.SCardReadBin;
    unsigned long read = length;
    const unsigned long sw =
        readBin != nullptr ? readBin(hDev, keyId + 1UL, 0, pbPubKey, &read) : KC_RV_FUNCTION_FAILED;
    // A file shorter than the key's form holds no whole public key.
    if (sw != KC_SW_OK || read != length) {
        LogA(kModuleLogTag, 0, 0, "SCardGenerateKey: public key 0x%lx not read, 0x%lx",
             keyId + 1UL, sw);
        return KC_RV_FILE_READ_FAILED;
    }
    return KC_SW_OK;
}

/**
 * Sends @p len bytes of block data as one RSA command in the form that the
 * algorithm and the key ask for; the key's answer to the last command sent
 * goes to @p answer.
 */
unsigned long sendRsaCommand(long hDev, const _SlotInfo& slot, unsigned char ins,
                             KQA_AsymAID alg, unsigned char keyId, const unsigned char* data,
                             unsigned long len, AnswerBuffer& answer, unsigned long* answerLen)
{
    const ApduSender sender = SenderFor(hDev);
    const bool bigChunk = slot.sBigChunk != 0;
    if (alg == KQA_ASYM_RSA1024
        || (ins == kInsRsaEncrypt && !bigChunk && len <= kChainFirstPart)) {
        Apdu command(kCla, ins, 0x00, keyId);
        command.data(data, len);
        return sender.exchange(command, answer.data(), answer.size(), answerLen);
    }
    if (bigChunk) {
        // Extended length whatever the block's length: 00 Lc1 Lc2.
        const unsigned char lc[3] = {0x00, static_cast<unsigned char>(len >> 8),
                                     static_cast<unsigned char>(len)};
        Apdu command(kCla, ins, 0x00, keyId);
        command.append(lc, sizeof lc).append(data, len);
        return sender.exchange(command, answer.data(), answer.size(), answerLen);
    }
    Apdu first(kChainCla, ins, 0x00, keyId);
    first.data(data, kChainFirstPart);
    const unsigned long sw = sender.exchange(first, answer.data(), answer.size(), answerLen);
    if (sw != KC_SW_OK)
        return sw;
    Apdu last(kCla, ins, 0x00, keyId);
    last.data(data + kChainFirstPart, len - kChainFirstPart);
    return sender.exchange(last, answer.data(), answer.size(), answerLen);
}

/// P1 of a wrapped import: @p base plus the offset of the wrapping
/// algorithm. @return 0, 0x54 (211) or 7 (any other algorithm).
unsigned long wrappedImportP1(unsigned char base, KQA_SymmAID symm, unsigned char* p1)
{
    switch (static_cast<int>(symm)) {
    case KQA_SYMM_SM1:
        *p1 = base;
        return KC_RV_OK;
    case KQA_SYMM_SSF33:
        *p1 = base + 4;
        return KC_RV_OK;
    case KQA_SYMM_DES3:
        *p1 = base + 8;
        return KC_RV_OK;
    case KQA_SYMM_SM4:
        *p1 = base + 12;
        return KC_RV_OK;
    case kSymmNotImportable:
        return KC_RV_NOT_SUPPORTED;
    default:
        return KC_RV_ARGUMENTS_BAD;
    }
}

} // namespace

// --- Helpers ------------------------------------------------------------------

unsigned long SCardImportAysKey(long hDev, unsigned char p1, unsigned char keyId,
                                const unsigned char* pbData, unsigned long dwLen)
{
    if (slotOf(hDev) == nullptr || pbData == nullptr || dwLen > kMaxImportLength)
        return KC_RV_ARGUMENTS_BAD;
    const ApduSender sender = SenderFor(hDev);
    unsigned char number = 0;
    for (unsigned long at = 0; at < dwLen; at += kImportBlockLength) {
        const unsigned long rest = dwLen - at;
        const unsigned long n = std::min(rest, kImportBlockLength);
        ++number;
        Apdu command(rest > kImportBlockLength ? kChainCla : kCla, kInsImportKey, p1, 0xFF);
        command.length(n + 3);
        const unsigned char head[3] = {0x00, keyId, number};
        command.append(head, sizeof head).append(pbData + at, n);
        const unsigned long sw = sender.send(command);
        if (sw != KC_SW_OK)
            return sw;
    }
    return KC_SW_OK;
}

int RemovePadding(const unsigned char* block, unsigned long len, unsigned char* out,
                  unsigned long* pdwOutLen)
{
    // 00, the type, at least eight padding bytes, then (types 1 and 2) 00.
    constexpr unsigned long kPaddingEnd = 10;
    if (block == nullptr || out == nullptr || pdwOutLen == nullptr || len <= kPaddingEnd
        || block[0] != 0x00)
        return 0;
    unsigned long start = 0;
    switch (block[1]) {
    case 0x00: {
        for (unsigned long i = 0; i <= kPaddingEnd; ++i)
            if (block[i] != 0x00)
                return 0;
        start = kPaddingEnd + 1;
        while (start < len && block[start] == 0x00)
            ++start;
        break;
    }
    case 0x01:
    case 0x02: {
        for (unsigned long i = 2; i < kPaddingEnd; ++i)
            if (block[1] == 0x01 ? block[i] != 0xFF : block[i] == 0x00)
                return 0;
        unsigned long zero = kPaddingEnd;
        while (zero < len && block[zero] != 0x00)
            ++zero;
        start = zero + 1;
        break;
    }
    default:
        return 0;
    }
    if (start >= len)
        return 0;
    *pdwOutLen = len - start;
    std::memmove(out, block + start, len - start);
    return 1;
}

// --- Key pair generation --------------------------------------------------------

unsigned long generateRsaKey(long hDev, unsigned long dwPriKeyFID, KQA_AsymAID AsymAlg,
                             UsageOfKeyPair Usage, unsigned char* pbPubKey,
                             unsigned long* pdwPubKeyLen, short bUseUI)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    GenerationUi ui;
    const unsigned long uiResult = ui.begin(*slot, bUseUI != 0);
    if (uiResult != KC_RV_OK)
        return uiResult;

    unsigned char p1 = 0;
    unsigned long publicLength = 0;
    if (AsymAlg == KQA_ASYM_RSA1024) {
        p1 = 0x00;
        publicLength = kRsa1024PublicKeyLength;
    } else if (AsymAlg == KQA_ASYM_RSA2048) {
        p1 = 0x01;
        publicLength = kRsa2048PublicKeyLength;
    } else {
        return KC_RV_GENERAL_ERROR;
    }
    const unsigned char code = usageCode(Usage);
    if (code == 0)
        return KC_RV_GENERAL_ERROR;
    const unsigned char keyId = keyIdOf(dwPriKeyFID);
    const unsigned long sw =
        SenderFor(hDev).send(Apdu(kCla, kInsGenerateRsa, p1, keyId).data({code}));
    if (sw != KC_SW_OK)
        return sw;
    return readPublicKey(hDev, keyId, publicLength, pbPubKey, pdwPubKeyLen);
}

unsigned long generateSm2Key(long hDev, unsigned char bKeyID, KQA_AsymAID /*AsymAlg*/,
                             UsageOfKeyPair Usage, unsigned char* pbPubKey,
                             unsigned long* pdwPubKeyLen, short bUseUI)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    GenerationUi ui;
    const unsigned long uiResult = ui.begin(*slot, bUseUI != 0);
    if (uiResult != KC_RV_OK)
        return uiResult;

    const ApduSender sender = SenderFor(hDev);
    if (bKeyID == 0) {
        // A temporary key pair: the key answers its public key at once.
        AnswerBuffer answer;
        unsigned long answerLen = 0;
        const unsigned long sw = sender.exchange(Apdu(kCla, kInsGenerateSm2, 0x00, 0x00).length(0),
                                                 answer.data(), answer.size(), &answerLen);
        if (sw != KC_SW_OK || pbPubKey == nullptr || pdwPubKeyLen == nullptr)
            return sw;
        return deliver(answer, answerLen, kSm2PublicKeyLength, pbPubKey, pdwPubKeyLen);
    }
    const unsigned char code = usageCode(Usage);
    if (code == 0)
        return KC_RV_GENERAL_ERROR;
    const unsigned long sw = sender.send(Apdu(kCla, kInsGenerateSm2, 0x00, bKeyID).data({code}));
    if (sw != KC_SW_OK)
        return sw;
    return readPublicKey(hDev, bKeyID, kSm2PublicKeyLength, pbPubKey, pdwPubKeyLen);
}

// --- RSA --------------------------------------------------------------------------

unsigned long rsaSign(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                      unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                      unsigned long* pdwOutLen)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pbIn == nullptr || pbOut == nullptr || pdwOutLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long block = rsaBlockLength(AsymAlg);
    if (block == 0)
        return KC_RV_GENERAL_ERROR;
    // The key signs the whole padded block: never read past the caller's data.
    if (dwInLen < block)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = sendRsaCommand(hDev, *slot, kInsRsaSign, AsymAlg, keyIdOf(dwKeyFID),
                                            pbIn, block, answer, &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    return deliver(answer, answerLen, block, pbOut, pdwOutLen);
}

unsigned long rsaVerify(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                        unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbSignature)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pbData == nullptr || pbSignature == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long block = rsaBlockLength(AsymAlg);
    if (block == 0)
        return KC_RV_GENERAL_ERROR;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = sendRsaCommand(hDev, *slot, kInsRsaVerify, AsymAlg,
                                            keyIdOf(dwKeyFID), pbSignature, block, answer,
                                            &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    if (answerLen > block || answerLen != dwDataLen
        || std::memcmp(answer.data(), pbData, answerLen) != 0)
        return KC_RV_GENERAL_ERROR;
    return KC_SW_OK;
}

unsigned long rsaEnc(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg, unsigned char* pbIn,
                     unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pbIn == nullptr || pbOut == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long block = rsaBlockLength(AsymAlg);
    if (block == 0)
        return KC_RV_GENERAL_ERROR;
    if (dwInLen == 0 || dwInLen > block)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = sendRsaCommand(hDev, *slot, kInsRsaEncrypt, AsymAlg,
                                            keyIdOf(dwKeyFID), pbIn, dwInLen, answer, &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    return deliver(answer, answerLen, block, pbOut, pdwOutLen);
}

unsigned long rsaDec(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg, unsigned char* pbIn,
                     unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen)
{
    const _SlotInfo* slot = slotOf(hDev);
    if (slot == nullptr || pbIn == nullptr || pbOut == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const unsigned long block = rsaBlockLength(AsymAlg);
    if (block == 0)
        return KC_RV_GENERAL_ERROR;
    // One extended command carries the input as it is; the other forms carry
    // one whole block of it.
    const bool asGiven = AsymAlg == KQA_ASYM_RSA2048 && slot->sBigChunk != 0;
    const unsigned long sendLen = asGiven ? dwInLen : block;
    if (sendLen == 0 || sendLen > dwInLen || sendLen > block)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = sendRsaCommand(hDev, *slot, kInsRsaDecrypt, AsymAlg,
                                            keyIdOf(dwKeyFID), pbIn, sendLen, answer, &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    if (answerLen != block)
        return deliver(answer, answerLen, block, pbOut, pdwOutLen);
    // A whole block still carries its PKCS#1 padding.
    unsigned long outLen = 0;
    if (RemovePadding(answer.data(), answerLen, pbOut, &outLen) == 0)
        return kSwBadPadding;
    if (pdwOutLen != nullptr)
        *pdwOutLen = outLen;
    return KC_SW_OK;
}

// --- SM2 --------------------------------------------------------------------------

unsigned long sm2PubKeyEnc(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                           unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen)
{
    if (slotOf(hDev) == nullptr || pbIn == nullptr || pbOut == nullptr || pdwOutLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const ApduSender sender = SenderFor(hDev);
    const unsigned long limit = dwInLen + kSm2CipherOverhead;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    if (dwInLen < kSm2BlockedFrom) {
        const unsigned long sw =
            sender.exchange(Apdu(kCla, kInsSm2Encrypt, 0x00, bKeyID).data(pbIn, dwInLen),
                            answer.data(), answer.size(), &answerLen);
        if (sw != KC_SW_OK)
            return sw;
        return deliver(answer, answerLen, limit, pbOut, pdwOutLen);
    }
    // Chained blocks; the key answers the cipher text of the whole input,
    // gathered at the caller's output as it comes.
    *pdwOutLen = 0;
    for (unsigned long at = 0; at < dwInLen; at += kSm2EncryptBlock) {
        const unsigned long rest = dwInLen - at;
        const unsigned long n = std::min(rest, kSm2EncryptBlock);
        const unsigned char cla = rest > kSm2EncryptBlock ? kChainCla : kCla;
        const unsigned long sw =
            sender.exchange(Apdu(cla, kInsSm2Encrypt, 0x00, bKeyID).data(pbIn + at, n),
                            answer.data(), answer.size(), &answerLen);
        if (sw != KC_SW_OK)
            return sw;
        if (answerLen > limit - *pdwOutLen)
            return KC_RV_GENERAL_ERROR;
        std::memcpy(pbOut + *pdwOutLen, answer.data(), answerLen);
        *pdwOutLen += answerLen;
    }
    return KC_SW_OK;
}

unsigned long sm2PriKeyDec(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                           unsigned long dwInLen, unsigned char* pbOut, unsigned long* pdwOutLen)
{
    if (slotOf(hDev) == nullptr || pbIn == nullptr || pbOut == nullptr || pdwOutLen == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Header and a three-byte length: the input must fit one command.
    if (dwInLen > kMaxCommandLen - 7)
        return KC_RV_ARGUMENTS_BAD;
    // From 256 bytes on the length goes as 00 Lc1 Lc2 (extended length).
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw =
        SenderFor(hDev).exchange(Apdu(kCla, kInsSm2Decrypt, 0x00, bKeyID).data(pbIn, dwInLen),
                                 answer.data(), answer.size(), &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    const unsigned long limit = dwInLen > kSm2CipherOverhead ? dwInLen - kSm2CipherOverhead : 0;
    return deliver(answer, answerLen, limit, pbOut, pdwOutLen);
}

// --- Key import -------------------------------------------------------------------

unsigned long importRsaKeys(long hDev, SymmKeyID /*bSessionKeyID*/, KQA_SymmAID SymmAlgId,
                            unsigned char bPriKeyFID, AsymKeyImportType bType,
                            unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                            ImportDataType bDataType)
{
    if (slotOf(hDev) == nullptr || pbKeyData == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char base = 0;
    switch (bType) {
    case 1:
    case 2:
        base = 0x11;
        break;
    case 3:
    case 4:
        base = 0x12;
        break;
    case 5:
    case 6:
        base = 0x13;
        break;
    default:
        return KC_RV_ARGUMENTS_BAD;
    }
    if (bDataType == kDataTypeNotImported)
        return kNotImported;
    unsigned char p1 = 0;
    const unsigned long wrapping = wrappedImportP1(base, SymmAlgId, &p1);
    if (wrapping != KC_RV_OK)
        return wrapping;
    return TransSCardSW(SCardImportAysKey(hDev, p1, bPriKeyFID, pbKeyData, dwKeyDataLen));
}

unsigned long importRsaKeysNoSymmParam(long /*hDev*/, unsigned char /*bKeyID*/,
                                       AsymKeyImportType /*bType*/, unsigned char* /*pbKeyData*/,
                                       unsigned long /*dwKeyDataLen*/)
{
    // v3.4 keys take RSA keys only wrapped under a session key.
    return KC_RV_NOT_SUPPORTED;
}

unsigned long importSm2Keys(long hDev, SymmKeyID /*bSessionKeyID*/, KQA_SymmAID SymmAlgId,
                            unsigned char bPriKeyFID, AsymKeyImportType bType,
                            unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                            ImportDataType /*bDataType*/)
{
    if (slotOf(hDev) == nullptr || pbKeyData == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    if (bType < 1 || bType > 6)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char p1 = 0;
    const unsigned long wrapping = wrappedImportP1(0x10, SymmAlgId, &p1);
    if (wrapping != KC_RV_OK)
        return wrapping;
    return TransSCardSW(SCardImportAysKey(hDev, p1, bPriKeyFID, pbKeyData, dwKeyDataLen));
}

unsigned long importSm2KeysNoSymmParam(long hDev, unsigned char bKeyID, AsymKeyImportType bType,
                                       unsigned char* pbKeyData, unsigned long dwKeyDataLen)
{
    if (slotOf(hDev) == nullptr || pbKeyData == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Only the DER form: another form would have the module follow a
    // pointer taken from the caller's data.
    if (bType != kSm2KeyOctetString)
        return kKeyDataRefused;
    // An OCTET STRING with one length octet after 81.
    BerElement octets;
    if (ber_decode_OCTET_STRING(pbKeyData, dwKeyDataLen, &octets) != 0 || pbKeyData[1] != 0x81)
        return kKeyDataRefused;
    const unsigned long keyLen = static_cast<unsigned long>(octets.contentLen);
    if (keyLen < kSm2MinKeyLength)
        return kKeyDataRefused;
    // The key takes X|Y, then whatever follows d, then d.
    const unsigned char* key = octets.content;
    Apdu command(kCla, kInsImportSm2Plain, 0x00, bKeyID);
    command.length(keyLen);
    command.append(key, kSm2PointLength)
        .append(key + kSm2MinKeyLength, keyLen - kSm2MinKeyLength)
        .append(key + kSm2PointLength, kSm2PrivateLength);
    return SenderFor(hDev).send(command);
}

unsigned long importSessionKey(long hDev, SymmKeyID /*bSessionKeyID*/,
                               KQA_AsymAID PriKeyAsymAlgId, unsigned char bPriKeyFID,
                               unsigned char* pbKeyData, unsigned long dwKeyDataLen)
{
    if (slotOf(hDev) == nullptr || pbKeyData == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const ApduSender sender = SenderFor(hDev);
    switch (PriKeyAsymAlgId) {
    case KQA_ASYM_RSA1024:
        if (dwKeyDataLen < 128)
            return KC_RV_ARGUMENTS_BAD;
        return sender.send(Apdu(0x81, kInsImportSessionKey, 0x00, bPriKeyFID).data(pbKeyData, 128));
    case KQA_ASYM_RSA2048: {
        if (dwKeyDataLen < 256)
            return KC_RV_ARGUMENTS_BAD;
        const unsigned long sw = sender.send(
            Apdu(0x92, kInsImportSessionKey, 0x00, bPriKeyFID).data(pbKeyData, kChainFirstPart));
        if (sw != KC_SW_OK)
            return sw;
        return sender.send(Apdu(0x82, kInsImportSessionKey, 0x00, bPriKeyFID)
                               .data(pbKeyData + kChainFirstPart, 256 - kChainFirstPart));
    }
    case KQA_ASYM_SM2:
        // The cipher text of a session key: one short command.
        if (dwKeyDataLen == 0 || dwKeyDataLen > 255)
            return KC_RV_ARGUMENTS_BAD;
        return sender.send(
            Apdu(kCla, kInsImportSessionKey, 0x00, bPriKeyFID).data(pbKeyData, dwKeyDataLen));
    default:
        return KC_RV_ARGUMENTS_BAD;
    }
}

} // namespace kq::v34
