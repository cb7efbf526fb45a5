// The token API's asymmetric keys and session keys: key pair generation,
// en/decryption with card keys, key pair and session key import, session
// key export and the SM2 key exchange. Each chooses the card command by the
// algorithm id and runs in the token API frame; the card work is done by
// the cryptographic and key commands (keycore/card/) or the bound module's
// device table. The definitions take their C linkage and visibility from
// keycore/keycore.h.
//
// Trace lines carry ids, lengths, public keys and cipher texts; plain
// texts, key material and session keys never.
#include "keycore/keycore.h"

#include "common/ExportList.h"
#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"
#include "keycore/card/CryptoCommands.h"
#include "keycore/card/KeyCommands.h"
#include "keycore/card/StatusWordTable.h"
#include "keycore/device/SlotInfo.h"
#include "keycore/pin/PinProcedures.h"
#include "keycore/reg/ModuleInterface.h"
#include "keycore/reg/SlotCall.h"

using kq::api::HandleValue;
using kq::api::RunTokenCall;
using kq::api::TokenCall;

namespace {

// Puts the card's asymmetric key work behind one fixed sequence. Apart from
// AsymGenerateKeyPair_Prepare, the exported functions hand RunTokenCall a lambda that traces its
// arguments with enter(), stops on a non-zero answer from check(), picks a card command and leaves
// through exit(). The small id predicates serve twice: they decide which algorithm ids pass
// check(), and then which branch runs, so a newly accepted id needs a branch as well. RSA key
// import calls the bound module's device table directly through DeviceSlot, while the other card
// work goes through the SCard functions.
bool IsRsa(unsigned int id)
{
    return id == KQA_ASYM_RSA1024 || id == KQA_ASYM_RSA2048 || id == KQA_ASYM_RSA4096;
}

// Narrower than IsRsa: RSA 4096 is left out, so that id can generate a key pair but is refused by
// encryption, decryption and both key pair imports.
bool IsRsaCipher(unsigned int id)
{
    return id == KQA_ASYM_RSA1024 || id == KQA_ASYM_RSA2048;
}

// Used by key generation alone; the other functions here refuse these ids or, for a session key
// import, pass the id on without testing it.
bool IsEcc(unsigned int id)
{
    return id == KQA_ASYM_ECC256 || id == KQA_ASYM_ECC384 || id == KQA_ASYM_ECC521;
}

/// The card key id of an SM2 key named by a file id.
unsigned char KeyIdOf(unsigned long fid)
{
    // Keeps the low byte and drops the rest: file id 0x2F03 gives key id 0x03. File ids that
    // differ only above the low byte therefore name the same key.
    return static_cast<unsigned char>(fid & 0xFF);
}

/// The bound module's device slot @p member, or null when the key's module
/// lacks it. Only after a passed check().
template <typename Fn>
Fn DeviceSlot(const TokenCall& call, Fn DevRefFunctionTable::*member)
{
    // The row belongs to the module bound to this handle, so it is looked up for the current call
    // and not kept between calls.
    const DevRefFunctionTable* row = call.record()->pDevRefRow;
    // The row test must come first, since the member pointer is applied to the row. A slot can
    // also be present in the table and still count as unsupported, which IsSlotSupported decides.
    if (row == nullptr || !IsSlotSupported(row->*member))
        return nullptr;
    // The result has the slot's own function type, so callers can test it in an if condition and
    // then call it with checked argument types.
    return row->*member;
}

/// @p data with @p len for a "%B" conversion: nothing unless @p shown.
struct ShownBytes {
    // The two members are passed to exit() side by side, pointer first, because one "%B" consumes
    // both.
    const unsigned char* data;
    int len;
};

// The length comes by pointer so that it is read after the command has run and holds what the
// command left there, not the size the caller passed in.
ShownBytes Shown(bool shown, const unsigned char* data, const unsigned long* len)
{
    // Testing shown first means that neither the buffer nor its length is looked at after a failed
    // command, when the buffer may hold nothing meaningful.
    if (!shown || data == nullptr || len == nullptr)
        return {nullptr, 0};
    return {data, static_cast<int>(*len)};
}

// Lets a trace line print an optional length. The enter() lines run before check(), so a null
// pointer can still arrive there; it prints as 0.
unsigned long LengthOf(const unsigned long* len)
{
    return len != nullptr ? *len : 0UL;
}

} // namespace

// Creates a key pair on the card and returns the public half in pbPubKey. RSA commands take the
// whole file id, while ECC and SM2 take its low byte as the key id.
unsigned long KQAsymGenerateKeyPair(long hDev, unsigned int AsymAlgType, unsigned int CertUsageType,
                                    unsigned long dwPriKeyFID, unsigned char* pbPubKey,
                                    unsigned long* pdwPubKeyLen, short bUseUI)
{
    return RunTokenCall("KQAsymGenerateKeyPair", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgType=0x%x,CertUsageType=0x%x,dwPriKeyFID=0x%lx,bUseUI=%d",
                   HandleValue(hDev), AsymAlgType, CertUsageType, dwPriKeyFID,
                   static_cast<int>(bUseUI));
        // Seven ids pass: three RSA sizes, three ECC curves and SM2. The final else below relies
        // on this, as it treats whatever is neither RSA nor ECC as SM2.
        const bool known = IsRsa(AsymAlgType) || IsEcc(AsymAlgType) || AsymAlgType == KQA_ASYM_SM2;
        if (const unsigned long refused = call.check(known))
            return refused;
        // The cast comes after the check, so the enum value is one of the ids accepted above.
        const auto alg = static_cast<KQA_AsymAID>(AsymAlgType);
        unsigned long status = KC_RV_NOT_SUPPORTED;
        if (IsRsa(AsymAlgType)) {
            status = SCardGenerateRSAKey(hDev, dwPriKeyFID, alg, CertUsageType, pbPubKey,
                                         pdwPubKeyLen, bUseUI);
        } else if (IsEcc(AsymAlgType)) {
            status = SCardGenerateECCKey(hDev, KeyIdOf(dwPriKeyFID), alg, CertUsageType, pbPubKey,
                                         pdwPubKeyLen, bUseUI);
        } else {
            // Key id 0 asks for a temporary key pair, which never shows UI.
            status = SCardGenerateSM2Key(hDev, KeyIdOf(dwPriKeyFID), alg, CertUsageType, pbPubKey,
                                         pdwPubKeyLen, dwPriKeyFID != 0 ? bUseUI : 0);
            // An extra trace line for the SM2 path, written before exit() and carrying the status
            // as the command gave it.
            call.line("Exit SCardGenerateSM2Key, dwStatus=0x%lx", status);
        }
        // The public key may be logged, but only once result() reports success for this status;
        // otherwise Shown yields no bytes and "%B" prints none.
        const ShownBytes pub = Shown(call.result(status) == KC_RV_OK, pbPubKey, pdwPubKeyLen);
        // The format has one conversion more than the arguments given here: exit() supplies the
        // value for the closing dwRet itself. Keep dwRet last in these formats and do not pass it.
        return call.exit(status, " hDev=0x%lx,pbPubKey=%B,*pdwPubKeyLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), pub.data, pub.len, LengthOf(pdwPubKeyLen));
    });
}

// Passes a preparation request to the bound module, with dwParam handed on unchanged. The
// algorithm id is not tested here, so judging it is left to the module.
unsigned long AsymGenerateKeyPair_Prepare(long hDev, unsigned int AsymAlgType,
                                          unsigned int CertUsageType, unsigned long dwParam)
{
    // Outside the frame: no transaction and no trace lines.
    return kq::exportCall(KC_RV_GENERAL_ERROR, [&]() -> unsigned long {
        _SlotInfo* slot = nullptr;
        // The lease fills slot and must stay in scope until the device call returns. Its result is
        // tested before slot is used, since slot starts out null.
        const kq::device::HandleLease lease(hDev, &slot, KC_RV_ARGUMENTS_BAD);
        if (lease.result() != KC_RV_OK)
            return lease.result();
        // A handle whose slot has no device table row cannot be asked at all, so this answers
        // before CallSlot would read the row.
        if (slot->pDevRefRow == nullptr)
            return KC_RV_NOT_SUPPORTED;
        // There is no TokenCall here to finish the call, so the module's answer is put through
        // TransSCardSW directly.
        return TransSCardSW(CallSlot(slot->pDevRefRow->SCardGenerateKeyPair_Prepare, hDev,
                                     static_cast<KQA_AsymAID>(AsymAlgType), CertUsageType,
                                     dwParam));
    });
}

// Encrypts with a public key on the card: SM2 by key id, RSA by full file id. pdwEncryptedDataLen
// is both read, for the entry trace, and traced again afterwards as the resulting length.
unsigned long KQAsymEncrypt(long hDev, unsigned int AsymAlgId, unsigned long dwPubKeyFID,
                            unsigned char* pbData, unsigned long dwDataLen,
                            unsigned char* pbEncryptedData, unsigned long* pdwEncryptedDataLen)
{
    return RunTokenCall("KQAsymEncrypt", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgId=0x%x,dwPubKeyFID=0x%lx,dwDataLen=0x%lx,"
                   "*pdwEncryptedDataLen=0x%lx",
                   HandleValue(hDev), AsymAlgId, dwPubKeyFID, dwDataLen,
                   LengthOf(pdwEncryptedDataLen));
        const bool known = IsRsaCipher(AsymAlgId) || AsymAlgId == KQA_ASYM_SM2;
        // The input and the length pointer are required, but a null pbEncryptedData is let through
        // to the command, and Shown copes with it when tracing.
        if (const unsigned long refused =
                call.check(known && pbData != nullptr && pdwEncryptedDataLen != nullptr))
            return refused;
        const unsigned long status =
            AsymAlgId == KQA_ASYM_SM2
                ? SCardSM2PubKeyEnc(hDev, KeyIdOf(dwPubKeyFID), pbData, dwDataLen, pbEncryptedData,
                                    pdwEncryptedDataLen)
                : SCardRSAEnc(hDev, dwPubKeyFID, static_cast<KQA_AsymAID>(AsymAlgId), pbData,
                              dwDataLen, pbEncryptedData, pdwEncryptedDataLen);
        const ShownBytes out =
            Shown(call.result(status) == KC_RV_OK, pbEncryptedData, pdwEncryptedDataLen);
        // After a failure the cipher text is left out, yet the length is still traced as it stands
        // then.
        return call.exit(status,
                         "  hDev=0x%lx,pbEncryptedData=%B,*pdwEncryptedDataLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), out.data, out.len, LengthOf(pdwEncryptedDataLen));
    });
}

// Mirrors KQAsymEncrypt with the private key, taking the same ids and choosing between SM2 and RSA
// in the same way. It differs in its trace, so do not copy the "%B" output over from there.
unsigned long KQAsymDecrypt(long hDev, unsigned int AsymAlgId, unsigned long dwPriKeyFID,
                            unsigned char* pbEncryptedData, unsigned long dwEncryptedDataLen,
                            unsigned char* pbDecryptedData, unsigned long* pdwDecryptedDataLen)
{
    return RunTokenCall("KQAsymDecrypt", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgId=0x%x,dwPriKeyFID=0x%lx,dwEncryptedDataLen=0x%lx,"
                   "*pdwDecryptedDataLen=0x%lx",
                   HandleValue(hDev), AsymAlgId, dwPriKeyFID, dwEncryptedDataLen,
                   LengthOf(pdwDecryptedDataLen));
        const bool known = IsRsaCipher(AsymAlgId) || AsymAlgId == KQA_ASYM_SM2;
        if (const unsigned long refused =
                call.check(known && pbEncryptedData != nullptr && pdwDecryptedDataLen != nullptr))
            return refused;
        const unsigned long status =
            AsymAlgId == KQA_ASYM_SM2
                ? SCardSM2PriKeyDec(hDev, KeyIdOf(dwPriKeyFID), pbEncryptedData,
                                    dwEncryptedDataLen, pbDecryptedData, pdwDecryptedDataLen)
                : SCardRSADec(hDev, dwPriKeyFID, static_cast<KQA_AsymAID>(AsymAlgId),
                              pbEncryptedData, dwEncryptedDataLen, pbDecryptedData,
                              pdwDecryptedDataLen);
        // The plain text is a secret: its length only.
        return call.exit(status, "  hDev=0x%lx,*pdwDecryptedDataLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), LengthOf(pdwDecryptedDataLen));
    });
}

// Imports a key pair without naming a session key or a symmetric algorithm, which KQAsymImportKey
// takes in addition. Here both SM2 and RSA use the low byte of the file id.
unsigned long KQAsymImportKeyNoSymmParam(long hDev, unsigned int AsymAlgId,
                                         unsigned long dwPriKeyFID, unsigned char bType,
                                         unsigned char* pbKeyData, unsigned long dwKeyDataLen)
{
    return RunTokenCall("KQAsymImportKeyNoSymmParam", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgId=0x%x,dwPriKeyFID=0x%lx,bType=0x%x,dwKeyDataLen=0x%lx",
                   HandleValue(hDev), AsymAlgId, dwPriKeyFID, static_cast<unsigned>(bType),
                   dwKeyDataLen);
        const bool known = IsRsaCipher(AsymAlgId) || AsymAlgId == KQA_ASYM_SM2;
        // Imports also insist on a non-zero length, unlike encryption and decryption, which pass a
        // zero length on to the command.
        if (const unsigned long refused =
                call.check(known && pbKeyData != nullptr && dwKeyDataLen != 0))
            return refused;
        // This value stands when the id is RSA but the module has no such slot: neither branch
        // runs, nothing is sent, and the caller gets "not supported".
        unsigned long status = KC_RV_NOT_SUPPORTED;
        if (AsymAlgId == KQA_ASYM_SM2) {
            status = SCardImportSM2AysKeyNoSymmParam(hDev, KeyIdOf(dwPriKeyFID), bType, pbKeyData,
                                                     dwKeyDataLen);
        } else if (const auto slot =
                       DeviceSlot(call, &DevRefFunctionTable::SCardImportRSAKeysNoSymmParam)) {
            status = slot(hDev, KeyIdOf(dwPriKeyFID), bType, pbKeyData, dwKeyDataLen);
        }
        return call.exit(status, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Imports a key pair by one of three routes: a temporary SM2 key, an SM2 key stored under a key
// id, or an RSA key through the module's own slot.
unsigned long KQAsymImportKey(long hDev, unsigned char bSessionKeyID, unsigned int AsymAlgId,
                              unsigned int SymmAlgId, unsigned long dwPriKeyFID,
                              unsigned char bType, unsigned char* pbKeyData,
                              unsigned long dwKeyDataLen, unsigned char bDataType)
{
    return RunTokenCall("KQAsymImportKey", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bSessionKeyID=0x%x,AsymAlgId=0x%x,SymmAlgId=0x%x,"
                   "dwPriKeyFID=0x%lx,bType=0x%x,dwKeyDataLen=0x%lx,bDataType=0x%x",
                   HandleValue(hDev), static_cast<unsigned>(bSessionKeyID), AsymAlgId, SymmAlgId,
                   dwPriKeyFID, static_cast<unsigned>(bType), dwKeyDataLen,
                   static_cast<unsigned>(bDataType));
        const bool known = IsRsaCipher(AsymAlgId) || AsymAlgId == KQA_ASYM_SM2;
        if (const unsigned long refused =
                call.check(known && pbKeyData != nullptr && dwKeyDataLen != 0))
            return refused;
        const auto symm = static_cast<KQA_SymmAID>(SymmAlgId);
        unsigned long status = KC_RV_NOT_SUPPORTED;
        // Must stay ahead of the general SM2 branch, which would otherwise take file id 0 and
        // import under key id 0. The temporary route uses neither the session key id, the
        // symmetric algorithm nor bDataType. The test is for SM2 alone, so RSA with file id 0
        // still goes to the device slot.
        if (AsymAlgId == KQA_ASYM_SM2 && dwPriKeyFID == 0) {
            // No key id: the key is a temporary one.
            status = SCardImportAysTempKey(hDev, bType, pbKeyData, dwKeyDataLen);
        } else if (AsymAlgId == KQA_ASYM_SM2) {
            status = SCardImportSM2AysKey(hDev, bSessionKeyID, symm, KeyIdOf(dwPriKeyFID), bType,
                                          pbKeyData, dwKeyDataLen, bDataType);
        } else if (const auto slot = DeviceSlot(call, &DevRefFunctionTable::SCardImportRSAKeys)) {
            // Reached with an RSA id and a slot that DeviceSlot found supported; a missing slot
            // leaves the "not supported" status from above.
            status = slot(hDev, bSessionKeyID, symm, KeyIdOf(dwPriKeyFID), bType, pbKeyData,
                          dwKeyDataLen, bDataType);
        }
        return call.exit(status, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Brings a session key onto the card under bSessionKeyID, using the private key named by the low
// byte of dwPriKeyFID. The PIN verification has to come before the import.
unsigned long KQImportSessionKey(long hDev, unsigned char bSessionKeyID,
                                 unsigned int PriKeyAsymAlgId, unsigned long dwPriKeyFID,
                                 unsigned char* pbKeyData, unsigned long dwKeyDataLen)
{
    return RunTokenCall("KQImportSessionKey", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bSessionKeyID=0x%x,PriKeyAsymAlgId=0x%x,dwPriKeyFID=0x%lx,"
                   "dwKeyDataLen=0x%lx",
                   HandleValue(hDev), static_cast<unsigned>(bSessionKeyID), PriKeyAsymAlgId,
                   dwPriKeyFID, dwKeyDataLen);
        // Only the key data is tested here; PriKeyAsymAlgId goes on to the import command as
        // given.
        if (const unsigned long refused = call.check(pbKeyData != nullptr && dwKeyDataLen != 0))
            return refused;
        // The key refuses the import without the user PIN; it answers for
        // itself, so this verification's result is not looked at.
        SCardVerifyPIN_Proc(hDev, ROLE_USER, nullptr, nullptr, 1);
        // The status reported to the caller is the import's own, so a failed verification shows up
        // only through the import's answer.
        const unsigned long status =
            SCardImportSessionKey(hDev, bSessionKeyID, static_cast<KQA_AsymAID>(PriKeyAsymAlgId),
                                  KeyIdOf(dwPriKeyFID), pbKeyData, dwKeyDataLen);
        return call.exit(status, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Exports session key bSessionKeyID under the public key bPubKeyFID. Both are already single
// bytes, so KeyIdOf is not needed.
unsigned long KQExportSessionKey(long hDev, unsigned char bPubKeyFID, unsigned char bSessionKeyID,
                                 unsigned char* pbKeyData, unsigned long* pdwKeyDataLen)
{
    return RunTokenCall("KQExportSessionKey", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,bPubKeyFID=0x%x,bSessionKeyID=0x%x,*pdwKeyDataLen=0x%lx",
                   HandleValue(hDev), static_cast<unsigned>(bPubKeyFID),
                   static_cast<unsigned>(bSessionKeyID), LengthOf(pdwKeyDataLen));
        // The length pointer is the one required argument; pbKeyData may be null and is passed on
        // as it is.
        if (const unsigned long refused = call.check(pdwKeyDataLen != nullptr))
            return refused;
        const unsigned long status =
            SCardExportSessionKey(hDev, bPubKeyFID, bSessionKeyID, pbKeyData, pdwKeyDataLen);
        // The session key's data stays out of the log: its length only.
        return call.exit(status, "  hDev=0x%lx,*pdwKeyDataLen=0x%lx,dwRet=0x%lx",
                         HandleValue(hDev), LengthOf(pdwKeyDataLen));
    });
}

// Keeps the entry point callable although it has no card work to do. The two buffer parameters are
// unnamed because they are never touched, and no path returns success.
unsigned long KQAsymExportKey(long hDev, unsigned int AsymAlgId, unsigned long dwPriKeyFID,
                              unsigned char*, unsigned long dwPubKeyDataLen, unsigned char*,
                              unsigned long dwPriKeyDataLen)
{
    return RunTokenCall("KQAsymExportKey", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgId=0x%x,dwPriKeyFID=0x%lx,dwPubKeyDataLen=0x%lx,"
                   "dwPriKeyDataLen=0x%lx",
                   HandleValue(hDev), AsymAlgId, dwPriKeyFID, dwPubKeyDataLen, dwPriKeyDataLen);
        // Separates the two refusals: an id other than SM2 gets the answer of check(), while SM2
        // passes and gets "not supported" below.
        if (const unsigned long refused = call.check(AsymAlgId == KQA_ASYM_SM2))
            return refused;
        // No key exports a key pair: nothing is sent and nothing written.
        return call.exit(KC_RV_NOT_SUPPORTED, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Runs the SM2 key exchange with both parties' ids and data blocks, which go to the command in the
// order given. bSessionKeyID is passed along as the last argument.
unsigned long KQAsymExchange(long hDev, unsigned int AsymAlgId, unsigned int exchparam,
                             unsigned char* pbId1, unsigned long dwId1Len, unsigned char* pbId2,
                             unsigned long dwId2Len, unsigned char* pbBlockA,
                             unsigned long dwBlockALen, unsigned char* pbBlockB,
                             unsigned long dwBlockBLen, unsigned char bSessionKeyID)
{
    return RunTokenCall("KQAsymExchange", hDev, [&](TokenCall& call) {
        call.enter(" hDev=0x%lx,AsymAlgId=0x%x,exchparam=0x%x,dwId1Len=0x%lx,dwId2Len=0x%lx,"
                   "dwBlockALen=0x%lx,dwBlockBLen=0x%lx,bSessionKeyID=0x%x",
                   HandleValue(hDev), AsymAlgId, exchparam & 0xFFFF, dwId1Len, dwId2Len,
                   dwBlockALen, dwBlockBLen, static_cast<unsigned>(bSessionKeyID));
        if (const unsigned long refused = call.check(AsymAlgId == KQA_ASYM_SM2))
            return refused;
        // exchparam packs two bytes: the key id is the low one and the initiator value the next.
        // For example, 0x0102 gives key id 0x02 and initiator 0x01. Higher bits are ignored, and
        // the entry trace masks them off too.
        const auto keyId = static_cast<unsigned char>(exchparam & 0xFF);
        const auto initiator = static_cast<unsigned char>((exchparam >> 8) & 0xFF);
        const unsigned long status =
            SCardSM2KeyExchange(hDev, keyId, initiator, pbId1, dwId1Len, pbId2, dwId2Len, pbBlockA,
                                dwBlockALen, pbBlockB, dwBlockBLen, bSessionKeyID);
        return call.exit(status, "  hDev=0x%lx,dwRet=0x%lx", HandleValue(hDev));
    });
}

// Every definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "keycore/keycore.def"
