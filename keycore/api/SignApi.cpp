// The token API's signing and verification: KQAsymSign with its steps (the
// module's preparation, the ordinary signature, the trade and its
// signature), the device-key signature, and KQAsymVerify. The definitions
// take their C linkage and visibility from keycore/keycore.h.
//
// Every signature buffer is bounded twice: by the caller's room and by the
// signature's length for the algorithm. Module slots write into buffers of
// the largest answer a key can give, and only what fits both bounds reaches
// the caller. Trace lines carry the data signed and the signatures; PINs
// never.
#include "keycore/api/SignApi.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/ApduSender.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/CryptoCommands.h"
#include "keycore/card/FileCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/ApduLimits.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/keycore.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/pin/ProtectedPIN.h"
#include "keycore/reg/ModuleInterface.h"
#include "keycore/reg/SlotCall.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using kq::api::HandleValue;
using kq::api::RunTokenCall;
using kq::api::TokenCall;
using kq::device::HandleLease;

namespace {

/// An SM2 public-key file: a 2-byte prefix, X, a 2-byte prefix, Y.
constexpr unsigned long kSm2PublicFileBytes = 68;
constexpr size_t kSm2XOffset = 2;
constexpr size_t kSm2YOffset = 36;
constexpr unsigned long kSm2CoordinateBytes = 32;
/// The identity digest (Z) and the SM2 digest a key signs or verifies.
constexpr unsigned long kSm2DigestBytes = 32;
/// The device's SM2 public key among the key's device objects.
constexpr unsigned long kDeviceSm2PublicKey = 25;
/// Device-key signature: P1 for SM2 and for any other algorithm.
constexpr unsigned char kDevSignSm2 = 0x0B;
constexpr unsigned char kDevSignOther = 0x0C;
/// The extended length field of the device-key signature: 00 Lh Ll.
constexpr size_t kDevSignHeaderBytes = 7;
/// A hash handed for an RSA block must be shorter than this.
constexpr unsigned long kMaxRsaHashBytes = 513;
/// The largest digest the algorithm library makes (SHA-512).
constexpr size_t kMaxDigestBytes = 64;
/// The longest RSA block (4096-bit keys).
constexpr unsigned long kMaxRsaBlockBytes = 512;

bool IsRsa(unsigned int id)
{
    return id == KQA_ASYM_RSA1024 || id == KQA_ASYM_RSA2048 || id == KQA_ASYM_RSA4096;
}

bool IsEcc(unsigned int id)
{
    return id == KQA_ASYM_ECC256 || id == KQA_ASYM_ECC384 || id == KQA_ASYM_ECC521;
}

unsigned char KeyIdOf(unsigned long fid)
{
    return static_cast<unsigned char>(fid & 0xFF);
}

unsigned long LengthOf(const unsigned long* len)
{
    return len != nullptr ? *len : 0UL;
}

/// @p data with @p len for a "%B" conversion: nothing unless @p shown.
struct ShownBytes {
    const unsigned char* data;
    int len;
};

ShownBytes Shown(bool shown, const unsigned char* data, unsigned long len)
{
    if (!shown || data == nullptr)
        return {nullptr, 0};
    return {data, static_cast<int>(std::min<unsigned long>(len, INT_MAX))};
}

/// The bound module's device slot @p member for a leased handle's record,
/// or null when the module lacks it.
template <typename Fn>
Fn DeviceSlotOf(const _SlotInfo* slot, Fn DevRefFunctionTable::*member)
{
    const DevRefFunctionTable* row = slot->pDevRefRow;
    if (row == nullptr || !IsSlotSupported(row->*member))
        return nullptr;
    return row->*member;
}

/**
 * Hands a signature that came into @p answer to the caller, bounded by the
 * caller's room *len and by @p signatureBytes.
 * @return 0x9000 copied (*len its length); 0x30 longer than either bound.
 */
unsigned long DeliverSignature(const unsigned char* answer, unsigned long answerLen,
                               unsigned long signatureBytes, unsigned char* out,
                               unsigned long* len)
{
    if (answerLen > signatureBytes || answerLen > *len)
        return KC_RV_DEVICE_ERROR;
    std::memcpy(out, answer, answerLen);
    *len = answerLen;
    return KC_SW_OK;
}

/// The size query and the room check of a signature of @p signatureBytes:
/// true when the call is answered here (*answer set).
bool AnsweredBySize(unsigned long signatureBytes, const unsigned char* pbSignature,
                    unsigned long* pdwSignatureLen, unsigned long* answer)
{
    if (pbSignature == nullptr) {
        *pdwSignatureLen = signatureBytes;
        *answer = KC_RV_OK;
        return true;
    }
    if (*pdwSignatureLen < signatureBytes) {
        *pdwSignatureLen = signatureBytes;
        *answer = KC_RV_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

/// The SM2 identity digest Z of public key (@p x, @p y) with the default
/// identity. @return false when the algorithm library could not make it.
bool IdentityDigest(const unsigned char* x, const unsigned char* y, unsigned char* z)
{
    unsigned long zLen = 0;
    return KQA_SM3ZA != nullptr &&
           KQA_SM3ZA(x, kSm2CoordinateBytes, y, kSm2CoordinateBytes, z, &zLen) != 0 &&
           zLen == kSm2DigestBytes;
}

/// The digest of @p len bytes with hash @p hash into @p out (room
/// kMaxDigestBytes). @return its length, 0 when it could not be made.
unsigned long Digest(unsigned int hash, const unsigned char* data, unsigned long len,
                     unsigned char* out)
{
    if (KQA_Hash == nullptr || KQA_GetHashValueSize == nullptr || len > INT_MAX)
        return 0;
    const int size = KQA_GetHashValueSize(static_cast<int>(hash));
    if (size <= 0 || static_cast<size_t>(size) > kMaxDigestBytes)
        return 0;
    const int made = KQA_Hash(static_cast<int>(hash), data, static_cast<int>(len), out);
    return made == size ? static_cast<unsigned long>(made) : 0;
}

/// The refusal of a call on a leased handle: 7 / 0x32, or 0.
unsigned long StepRefusal(const HandleLease& lease, bool argumentsOk)
{
    return kq::api::RefusalOf(lease, argumentsOk);
}

/// A buffer for the prepared data, or 2 when there is no memory for it.
unsigned long AllocatePrepared(std::vector<unsigned char>& buffer, unsigned long len)
{
    try {
        // Never empty: a null buffer would only ask for the length again.
        buffer.assign(std::max<unsigned long>(len, 1), 0);
    } catch (const std::bad_alloc&) {
        return KC_RV_TOO_LONG;
    }
    return KC_RV_OK;
}

/// The longest prepared data a module can hand back for @p dwDataLen bytes
/// of input: the input itself, an RSA block, or a trade with its identity
/// digest in front.
unsigned long PreparedLimit(unsigned long dwDataLen)
{
    if (dwDataLen > ULONG_MAX - kMaxRsaBlockBytes - kSm2DigestBytes)
        return ULONG_MAX;
    return std::max(dwDataLen, kMaxRsaBlockBytes) + kSm2DigestBytes;
}

/// Text for a "%s" conversion: the tips as given, or "NULL".
std::string TipsText(const unsigned char* pbTips, unsigned long dwTipsLen)
{
    if (pbTips == nullptr)
        return "NULL";
    const char* text = reinterpret_cast<const char*>(pbTips);
    return std::string(text, strnlen(text, dwTipsLen));
}

} // namespace

unsigned long SignatureBytesOf(unsigned int AsymAlg)
{
    if (AsymAlg == KQA_ASYM_SM2)
        return 2 * kSm2CoordinateBytes;
    if (KQA_GetAsymKeyBits == nullptr)
        return 0;
    const int bits = KQA_GetAsymKeyBits(static_cast<int>(AsymAlg));
    if (bits <= 0)
        return 0;
    if (IsRsa(AsymAlg))
        return static_cast<unsigned long>(bits) / 8;
    // ECC: r || s, each as long as the key.
    return IsEcc(AsymAlg) ? 2 * ((static_cast<unsigned long>(bits) + 7) / 8) : 0;
}

// --- Device key ----------------------------------------------------------------------

unsigned long SCardDevSign(long hDev, KQA_HashAID HashAlg, KQA_AsymAID AsymAlg,
                           unsigned char* pbData, unsigned long dwDataLen,
                           unsigned char* pbSignature, unsigned long* pdwSignatureLen)
{
    const HandleLease lease(hDev);
    if (const unsigned long refused =
            StepRefusal(lease, pdwSignatureLen != nullptr && (pbData != nullptr || dwDataLen == 0)))
        return refused;
    const unsigned long signatureBytes = SignatureBytesOf(AsymAlg);
    if (signatureBytes == 0)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long answered = 0;
    if (AnsweredBySize(signatureBytes, pbSignature, pdwSignatureLen, &answered))
        return answered;

    std::vector<unsigned char> data;
    unsigned char p1 = kDevSignOther;
    if (AsymAlg == KQA_ASYM_SM2) {
        unsigned char pub[kSm2PublicFileBytes] = {};
        unsigned long pubLen = sizeof pub;
        const unsigned long read = KQReadFileFromContainer(hDev, 0, kDeviceSm2PublicKey, pub, &pubLen);
        if (read != KC_RV_OK)
            return read;
        if (pubLen != kSm2PublicFileBytes)
            return KC_RV_FILE_READ_FAILED;
        unsigned char z[kSm2DigestBytes];
        if (!IdentityDigest(pub + kSm2XOffset, pub + kSm2YOffset, z))
            return KC_RV_GENERAL_ERROR;
        data.assign(z, z + sizeof z);
        p1 = kDevSignSm2;
    }
    if (dwDataLen > kMaxCommandLen - kDevSignHeaderBytes - data.size())
        return KC_RV_ARGUMENTS_BAD;
    data.insert(data.end(), pbData, pbData + dwDataLen);

    const unsigned long pin = SCardVerifyPIN_Proc(hDev, ROLE_USER, nullptr, nullptr, 1);
    if (pin != KC_SW_OK)
        return pin;

    // The key hashes the data itself: the hash id goes in P2's high half.
    kq::card::Apdu cmd(0x80, 0x9D, p1, static_cast<unsigned char>((HashAlg & 0x0F) << 4));
    const unsigned char length[3] = {0x00, static_cast<unsigned char>(data.size() >> 8),
                                     static_cast<unsigned char>(data.size())};
    cmd.append(length, sizeof length).append(data.data(), data.size());
    kq::card::AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw =
        kq::card::CardSender(hDev).exchange(cmd, answer.data(), answer.size(), &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    return DeliverSignature(answer.data(), answerLen, signatureBytes, pbSignature, pdwSignatureLen);
}

// --- The steps of a signature ----------------------------------------------------------

unsigned long AsymSign_Prepare(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                               unsigned int CharSet, unsigned int Language, unsigned int CertUsage,
                               unsigned long dwPriKeyFID, unsigned char* pbPIN,
                               unsigned long dwPINLen, unsigned int DataType,
                               unsigned char* pbCachedPubKey, unsigned long dwCachedPubKeyLen,
                               unsigned char* pbData, unsigned long dwDataLen,
                               unsigned char* pbDataForSign, unsigned long* pdwDataForSignLen,
                               short* pbIsTradeData)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        _SlotInfo* slot = nullptr;
        const HandleLease lease(hDev, &slot);
        if (const unsigned long refused =
                StepRefusal(lease, pdwDataForSignLen != nullptr && pbIsTradeData != nullptr))
            return refused;
        const auto prepare = DeviceSlotOf(slot, &DevRefFunctionTable::AsymSign_Prepare);
        if (prepare == nullptr)
            return KC_RV_NOT_SUPPORTED;
        CProtectedPIN pin(pbPIN, pbPIN != nullptr ? dwPINLen : 0);
        return TransSCardSW(prepare(hDev, HashAlg, AsymAlg, CharSet, Language, CertUsage,
                                    dwPriKeyFID, &pin, DataType, pbCachedPubKey,
                                    dwCachedPubKeyLen, pbData, dwDataLen, pbDataForSign,
                                    pdwDataForSignLen, pbIsTradeData));
    });
}

unsigned long AsymSign_ProcNormal(long hDev, unsigned int, unsigned int AsymAlg,
                                  unsigned long dwPriKeyFID, unsigned char* pbDataForSign,
                                  unsigned long dwDataForSignLen, unsigned char* pbSignature,
                                  unsigned long* pdwSignatureLen)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        {
            const HandleLease lease(hDev);
            if (const unsigned long refused = StepRefusal(lease, pdwSignatureLen != nullptr))
                return refused;
        }
        const auto alg = static_cast<KQA_AsymAID>(AsymAlg);
        if (IsEcc(AsymAlg))
            return TransSCardSW(SCardECCSign(hDev, KeyIdOf(dwPriKeyFID), alg, pbDataForSign,
                                             dwDataForSignLen, pbSignature, pdwSignatureLen));
        if (!IsRsa(AsymAlg) && AsymAlg != KQA_ASYM_SM2)
            return kSignUnknownAlgorithm;
        const unsigned long signatureBytes = SignatureBytesOf(AsymAlg);
        if (signatureBytes == 0)
            return KC_RV_GENERAL_ERROR;
        unsigned long answered = 0;
        if (AnsweredBySize(signatureBytes, pbSignature, pdwSignatureLen, &answered))
            return answered;

        unsigned long status = 0;
        if (AsymAlg == KQA_ASYM_SM2) {
            unsigned long room = signatureBytes;
            status = SCardSM2Sign(hDev, KeyIdOf(dwPriKeyFID), alg, pbDataForSign,
                                  dwDataForSignLen, pbSignature, &room);
            if (status == KC_SW_OK)
                *pdwSignatureLen = room;
        } else {
            // The module writes the whole answer: room for the largest.
            kq::card::AnswerBuffer answer;
            unsigned long answerLen = answer.size();
            status = SCardRSASign(hDev, dwPriKeyFID, alg, pbDataForSign, dwDataForSignLen,
                                  answer.data(), &answerLen);
            if (status == KC_SW_OK)
                status = DeliverSignature(answer.data(), answerLen, signatureBytes, pbSignature,
                                          pdwSignatureLen);
        }
        return TransSCardSW(status);
    });
}

unsigned long AsymSign_ProcTrade(long hDev, unsigned int AsymAlg, unsigned long dwPriKeyFID,
                                 unsigned char* pbDataForSign, unsigned long dwDataForSignLen)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        _SlotInfo* slot = nullptr;
        const HandleLease lease(hDev, &slot);
        if (const unsigned long refused = StepRefusal(lease, true))
            return refused;
        const auto trade = DeviceSlotOf(slot, &DevRefFunctionTable::AsymSign_ProcTrade);
        if (trade == nullptr)
            return KC_RV_NOT_SUPPORTED;
        return TransSCardSW(trade(hDev, AsymAlg, dwPriKeyFID, pbDataForSign, dwDataForSignLen));
    });
}

unsigned long AsymSign_GetTradeSignature(long hDev, unsigned char* pbTips, unsigned long dwTipsLen,
                                         unsigned char* pbSignature,
                                         unsigned long* pdwSignatureLen)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        _SlotInfo* slot = nullptr;
        const HandleLease lease(hDev, &slot);
        if (const unsigned long refused =
                StepRefusal(lease, pbSignature != nullptr && pdwSignatureLen != nullptr))
            return refused;
        const auto fetch = DeviceSlotOf(slot, &DevRefFunctionTable::AsymSign_GetTradeSignature);
        if (fetch == nullptr)
            return KC_RV_NOT_SUPPORTED;
        // The module copies the key's whole answer: room for the largest.
        kq::card::AnswerBuffer answer;
        unsigned long answerLen = answer.size();
        unsigned long status = fetch(hDev, pbTips, dwTipsLen, answer.data(), &answerLen);
        if (status == KC_SW_OK || status == KC_RV_OK)
            status = answerLen > answer.size()
                         ? KC_RV_DEVICE_ERROR
                         : DeliverSignature(answer.data(), answerLen, *pdwSignatureLen,
                                            pbSignature, pdwSignatureLen);
        return TransSCardSW(status);
    });
}

// --- KQAsymSign --------------------------------------------------------------------------

unsigned long KQAsymSign(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                         unsigned int CharSet, KeyLanguage Language, unsigned int CertUsage,
                         unsigned long dwPriKeyFID, unsigned int DataType,
                         unsigned char* pbCachedPubKey, unsigned long dwCachedPubKeyLen,
                         unsigned char* pbData, unsigned long dwDataLen, unsigned char* pbTips,
                         unsigned long dwTipsLen, unsigned char* pbSignature,
                         unsigned long* pdwSignatureLen)
{
    return RunTokenCall("KQAsymSign", hDev, [&](TokenCall& call) {
        const std::string tips = TipsText(pbTips, dwTipsLen);
        const ShownBytes cached = Shown(true, pbCachedPubKey, dwCachedPubKeyLen);
        const ShownBytes data = Shown(true, pbData, dwDataLen);
        call.enter(" hDev=0x%lx,HashAlg=0x%x,AsymAlg=0x%x,CharSet=0x%x,Language=0x%x,"
                   "CertUsage=0x%x,dwPriKeyFID=0x%lx,DataType=0x%x,pbCachedPubKey=%B,"
                   "dwCachedPubKeyLen=0x%lx,pbData=%B,dwDataLen=0x%lx,pbTips=%s,dwTipsLen=0x%lx",
                   HandleValue(hDev), HashAlg, AsymAlg, CharSet,
                   static_cast<unsigned int>(Language), CertUsage, dwPriKeyFID, DataType,
                   cached.data, cached.len, dwCachedPubKeyLen, data.data, data.len, dwDataLen,
                   tips.c_str(), dwTipsLen);
        // RSA signs a block, a hash or data; anything else would pad an
        // empty digest.
        const bool known = !IsRsa(AsymAlg) || DataType <= kSignInputData;
        if (const unsigned long refused = call.check(known && pdwSignatureLen != nullptr))
            return refused;

        // The key and every dialog of this signature speak the caller's
        // language; a key that cannot switch still signs.
        (void)KQSetUIAndDevLanguage(hDev, Language);

        unsigned long status = KC_RV_OK;
        // The signature's room is checked before the PIN is asked. ECC has
        // no ordinary signature: the preparation and the signing step say so.
        const unsigned long signatureBytes =
            IsRsa(AsymAlg) || AsymAlg == KQA_ASYM_SM2 ? SignatureBytesOf(AsymAlg) : 0;
        unsigned long room = LengthOf(pdwSignatureLen);
        if (CertUsage == kUsageDeviceKey) {
            status = SCardDevSign(hDev, static_cast<KQA_HashAID>(HashAlg),
                                  static_cast<KQA_AsymAID>(AsymAlg), pbData, dwDataLen,
                                  pbSignature, pdwSignatureLen);
        } else if (signatureBytes != 0 &&
                   AnsweredBySize(signatureBytes, pbSignature, pdwSignatureLen, &status)) {
            // Answered by the size alone.
        } else if (pbSignature == nullptr) {
            status = IsEcc(AsymAlg) ? KC_RV_NOT_SUPPORTED : kSignUnknownAlgorithm;
        } else {
            unsigned long preparedLen = 0;
            short trade = 0;
            status = AsymSign_Prepare(hDev, HashAlg, AsymAlg, CharSet, Language, CertUsage,
                                      dwPriKeyFID, nullptr, 0, DataType, pbCachedPubKey,
                                      dwCachedPubKeyLen, pbData, dwDataLen, nullptr,
                                      &preparedLen, &trade);
            if (status != KC_RV_OK)
                return call.exit(status, " hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
            std::vector<unsigned char> prepared;
            if (preparedLen > PreparedLimit(dwDataLen))
                status = KC_RV_FUNCTION_FAILED;
            else
                status = AllocatePrepared(prepared, preparedLen);
            if (status == KC_RV_OK) {
                const unsigned long allocated = prepared.size();
                status = AsymSign_Prepare(hDev, HashAlg, AsymAlg, CharSet, Language, CertUsage,
                                          dwPriKeyFID, nullptr, 0, DataType, pbCachedPubKey,
                                          dwCachedPubKeyLen, pbData, dwDataLen, prepared.data(),
                                          &preparedLen, &trade);
                if (status == KC_RV_OK && preparedLen > allocated)
                    status = KC_RV_FUNCTION_FAILED;
            }
            if (status == KC_RV_OK && trade != 0) {
                const ShownBytes shown = Shown(true, prepared.data(), preparedLen);
                call.line("Enter AsymSign_ProcTrade hDev=0x%lx ,AsymAlg=0x%x,dwPriKeyFID=0x%lx,"
                          "DataType=0x%x,pbDataForSign=%B,dwSignatureLen=0x%lx",
                          HandleValue(hDev), AsymAlg, dwPriKeyFID, DataType, shown.data,
                          shown.len, preparedLen);
                status = AsymSign_ProcTrade(hDev, AsymAlg, dwPriKeyFID, prepared.data(),
                                            preparedLen);
                call.line("Exit  AsymSign_ProcTrade hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev),
                          status);
                if (status == KC_RV_OK) {
                    const ShownBytes shownTips = Shown(pbTips != nullptr, pbTips, dwTipsLen);
                    call.line("Enter AsymSign_GetTradeSignature hDev=0x%lx,pbTips=%s(%B),"
                              "dwTipsLen=0x%lx",
                              HandleValue(hDev), tips.c_str(), shownTips.data, shownTips.len,
                              dwTipsLen);
                    // No more than a signature's length reaches the caller.
                    unsigned long len =
                        signatureBytes != 0 ? std::min(room, signatureBytes) : room;
                    status = AsymSign_GetTradeSignature(hDev, pbTips, dwTipsLen, pbSignature, &len);
                    if (status == KC_RV_OK)
                        *pdwSignatureLen = len;
                    const ShownBytes sig = Shown(status == KC_RV_OK, pbSignature, len);
                    call.line("Exit  AsymSign_GetTradeSignature hDev=0x%lx,dwRet=0x%lx,"
                              "pbSignature=%B,pdwSignatureLen=0x%lx",
                              HandleValue(hDev), status, sig.data, sig.len,
                              LengthOf(pdwSignatureLen));
                }
            } else if (status == KC_RV_OK) {
                status = AsymSign_ProcNormal(hDev, HashAlg, AsymAlg, dwPriKeyFID, prepared.data(),
                                             preparedLen, pbSignature, pdwSignatureLen);
            }
        }
        const ShownBytes sig =
            Shown(call.result(status) == KC_RV_OK, pbSignature, LengthOf(pdwSignatureLen));
        return call.exit(status, " hDev=0x%lx,pbSignature=%B,*pdwSignatureLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), sig.data, sig.len, LengthOf(pdwSignatureLen));
    });
}

// --- Verification ------------------------------------------------------------------------

unsigned long LKQAsymVerify(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                            unsigned long dwPubKeyFID, unsigned int DataType,
                            unsigned char* pbData, unsigned long dwDataLen,
                            unsigned char* pbSignature)
{
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        const CLock_KeyCoreAPI lock(hDev);
        {
            const HandleLease lease(hDev);
            if (const unsigned long refused =
                    StepRefusal(lease, pbData != nullptr && pbSignature != nullptr))
                return refused;
        }
        const auto alg = static_cast<KQA_AsymAID>(AsymAlg);
        unsigned long status = KC_RV_GENERAL_ERROR;
        if (IsRsa(AsymAlg)) {
            std::vector<unsigned char> block;
            if (DataType == kSignInputBlock) {
                block.assign(pbData, pbData + dwDataLen);
            } else if (DataType == kSignInputHash || DataType == kSignInputData) {
                unsigned char digest[kMaxDigestBytes];
                const unsigned char* hash = pbData;
                unsigned long hashLen = dwDataLen;
                if (DataType == kSignInputHash && dwDataLen >= kMaxRsaHashBytes)
                    return KC_RV_ARGUMENTS_BAD;
                if (DataType == kSignInputData) {
                    hashLen = Digest(HashAlg, pbData, dwDataLen, digest);
                    if (hashLen == 0)
                        return KC_RV_GENERAL_ERROR;
                    hash = digest;
                }
                const unsigned long keyBytes = SignatureBytesOf(AsymAlg);
                block.assign(keyBytes, 0);
                if (keyBytes == 0 || KQA_RSA_Sign_PKCS1Padding == nullptr ||
                    KQA_RSA_Sign_PKCS1Padding(static_cast<int>(HashAlg), hash, hashLen, keyBytes,
                                              block.data()) == 0)
                    return KC_RV_GENERAL_ERROR;
            } else {
                return KC_RV_ARGUMENTS_BAD;
            }
            status = SCardRSAVerify(hDev, dwPubKeyFID, alg, block.data(), block.size(),
                                    pbSignature);
        } else if (IsEcc(AsymAlg)) {
            status = SCardECCVerify(hDev, KeyIdOf(dwPubKeyFID), alg, pbData, dwDataLen,
                                    pbSignature);
        } else if (AsymAlg == KQA_ASYM_SM2) {
            const unsigned char keyId = KeyIdOf(dwPubKeyFID);
            if (dwPubKeyFID == 0 || DataType == kSignInputBlock) {
                // The digest the key checks is 32 bytes: no fewer may be read.
                if (dwDataLen != kSm2DigestBytes)
                    return KC_RV_ARGUMENTS_BAD;
                status = SCardSM2Verify(hDev, keyId, pbData, pbSignature);
            } else if (DataType == kSignInputData) {
                unsigned char pub[kSm2PublicFileBytes] = {};
                unsigned long pubLen = sizeof pub;
                const unsigned long read = SCardReadBin(hDev, dwPubKeyFID, 0, pub, &pubLen);
                if (read != KC_SW_OK)
                    return TransSCardSW(read);
                if (pubLen != kSm2PublicFileBytes)
                    return KC_RV_FILE_READ_FAILED;
                std::vector<unsigned char> joined(kSm2DigestBytes + dwDataLen);
                if (!IdentityDigest(pub + kSm2XOffset, pub + kSm2YOffset, joined.data()))
                    return KC_RV_GENERAL_ERROR;
                std::copy(pbData, pbData + dwDataLen, joined.begin() + kSm2DigestBytes);
                unsigned char digest[kMaxDigestBytes];
                const unsigned long digestLen = Digest(HashAlg, joined.data(), joined.size(), digest);
                if (digestLen == 0)
                    return KC_RV_GENERAL_ERROR;
                if (digestLen != kSm2DigestBytes)
                    return KC_RV_ARGUMENTS_BAD;
                status = SCardSM2Verify(hDev, keyId, digest, pbSignature);
            } else {
                return KC_RV_ARGUMENTS_BAD;
            }
        }
        return TransSCardSW(status);
    });
}

unsigned long KQAsymVerify(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                           unsigned long dwPubKeyFID, unsigned int DataType, unsigned char* pbData,
                           unsigned long dwDataLen, unsigned char* pbSignature)
{
    return RunTokenCall("KQAsymVerify", hDev, [&](TokenCall& call) {
        const ShownBytes data = Shown(true, pbData, dwDataLen);
        call.enter(" hDev=0x%lx,HashAlg=0x%x,AsymAlg=0x%x,dwPubKeyFID=0x%lx,DataType=0x%x,"
                   "pbData=%B,dwDataLen=0x%lx",
                   HandleValue(hDev), HashAlg, AsymAlg, dwPubKeyFID, DataType, data.data,
                   data.len, dwDataLen);
        if (const unsigned long refused = call.check(pbData != nullptr && pbSignature != nullptr))
            return refused;
        const unsigned long ret =
            LKQAsymVerify(hDev, HashAlg, AsymAlg, dwPubKeyFID, DataType, pbData, dwDataLen,
                          pbSignature);
        return call.exit(ret, " hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
