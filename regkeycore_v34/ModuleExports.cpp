// The module's exports but the load-time pair (ModuleStartup.cpp): each runs
// its body (ModuleCalls.h) in the export frame. The definitions take their C
// linkage and visibility from ModuleExports.h; what each does is stated in
// regkeycore_v34.def.
#include "regkeycore_v34/ModuleExports.h"

#include "common/ExportFrame.h"
#include "common/ExportList.h"
#include "regkeycore_v34/ModuleCalls.h"
#include "regkeycore_v34/StatusWords.h"
#include "regkeycore_v34/container/Containers.h"

using namespace kq::v34;

namespace {

// The frame of the exports whose result is a status: the body's own result passes through, and
// KC_RV_GENERAL_ERROR stands in when the body fails to give one. It is noexcept because the
// callers bind the exports as plain C functions; an exception that got past exportCall would end
// the process instead of unwinding into them.
template <typename Body>
unsigned long framed(Body&& body) noexcept
{
    // The lambdas passed in capture the export's parameters by reference. That holds because the
    // body has finished when the result is returned; a frame that kept the lambda for later would
    // read parameters that no longer exist.
    return kq::exportCall(KC_RV_GENERAL_ERROR, std::forward<Body>(body));
}

/// A probe that fails does not serve the device.
constexpr unsigned long kProbeFailed = 0;

/// __LineProtect_NeedEncrypt's answer for a command to protect.
constexpr unsigned long kProtectCommand = 0;

} // namespace

// Registration ----------------------------------------------------------------

unsigned long __ProbeDevEnumFilter(char* pszFilter)
{
    return framed([&] { return probeDevEnumFilter(pszFilter); });
}

unsigned long __SetCallBackFunction(KeyCoreCallbackTable* pTable)
{
    // pTable is handed on as received, and so are the pointers of the exports below: what a null
    // means is decided in the body, not here.
    return framed([&] { return setCallBackFunction(pTable); });
}

unsigned long __ProbeDevRef(long hDev)
{
    // Not framed(): its KC_RV_GENERAL_ERROR is a status, while the caller of a probe reads the
    // result as an answer. The failure value has to be one that turns the device down.
    return kq::exportCall(kProbeFailed, [&] { return probeDevRef(hDev); });
}

unsigned long __ProbeContainer(long hDev)
{
    // Shares the failure value of __ProbeDevRef, so an error in either probe reads the same to the
    // caller.
    return kq::exportCall(kProbeFailed, [&] { return probeContainer(hDev); });
}

// Line protection -------------------------------------------------------------

unsigned long __LineProtect_Init(long hDev)
{
    // A failure here is a status again, not an answer as in the probes above, hence the return to
    // framed().
    return framed([&] { return lineProtectInit(hDev); });
}

unsigned long __LineProtect_EncAPDU(long hDev, const unsigned char* in, unsigned long len,
                                   unsigned char* out, short direction)
{
    // The call has room neither for the capacity of out nor for the length written to it, so the
    // caller must know both from len and direction.
    return framed([&] { return lineProtectEncApdu(hDev, in, len, out, direction); });
}

unsigned long __LineProtect_Release(long hDev)
{
    return framed([&] { return lineProtectRelease(hDev); });
}

unsigned long __LineProtect_NeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len)
{
    // A failure protects the command rather than sending it in clear.
    return kq::exportCall(kProtectCommand, [&] { return lineProtectNeedEncrypt(hDev, apdu, len); });
}

// Device settings -------------------------------------------------------------

unsigned long SetConfigIni(long hDev)
{
    // SetConfigIni has no leading underscores, unlike the table slots, which are exported as __
    // and the slot's name. The token manager binds by name, so adding them would make it another
    // symbol.
    return framed([&] { return setConfigIni(hDev); });
}

unsigned long PushShowInfomation(long hDev, int item, const char* value)
{
    // The spelling Infomation is part of the exported name; correcting it here alone would break
    // the match with the export list and with whoever binds it.
    return framed([&] { return pushShowInfomation(hDev, item, value); });
}

// Card commands ---------------------------------------------------------------

unsigned long __SCardExternAuth(long hDev, unsigned char* key)
{
    // key is a bare pointer without a length, so how many bytes are read from it is settled by the
    // body alone.
    return framed([&] { return externAuth(hDev, key); });
}

unsigned long __SCardVerifyPIN(long hDev, unsigned char role, CProtectedPIN* pin)
{
    // The PIN stays inside its CProtectedPIN on the way through; no plain copy is made in this
    // layer.
    return framed([&] { return verifyPin(hDev, role, pin); });
}

unsigned long __SCardChangePIN(long hDev, unsigned char role, CProtectedPIN* oldPin,
                               CProtectedPIN* newPin)
{
    // Here and in the body the order is old, then new. Exchanging them would still compile, and
    // the card would be asked to check the new PIN as the current one.
    return framed([&] { return changePin(hDev, role, oldPin, newPin); });
}

unsigned long __SCardUnlockPIN(long hDev, unsigned char roleToUnlock,
                               unsigned char authorisingRole, CProtectedPIN* soPin,
                               CProtectedPIN* newPin)
{
    // Two neighbouring pairs share a type here, the roles and the PINs. Neither the compiler nor
    // the list check at the end of the file sees an exchange inside this call, since they compare
    // signatures, not arguments.
    return framed(
        [&] { return unlockPin(hDev, roleToUnlock, authorisingRole, soPin, newPin); });
}

unsigned long __SCardGetPINStatus(long hDev, unsigned char role, unsigned char* status)
{
    // When the body fails the caller gets KC_RV_GENERAL_ERROR and nothing is written to status
    // here, so status is worth reading only after a successful return.
    return framed([&] { return getPinStatus(hDev, role, status); });
}

unsigned long __SCardInitADF(long hDev, const char* szLabel, unsigned char bCosKeyID,
                             const unsigned char* lpUserPin, unsigned long dwUserPinLen,
                             unsigned char cbUserPinRetryCount, const unsigned char* lpSOPin,
                             unsigned long dwSOPinLen, unsigned char cbSOPinRetryCount)
{
    return framed([&] {
        // The arguments form two groups of PIN, length and retry count, the user's first and the
        // security officer's second. Both groups have the same types, so exchanging them would
        // compile and initialise the token with the two PINs reversed.
        return initAdf(hDev, szLabel, bCosKeyID, lpUserPin, dwUserPinLen, cbUserPinRetryCount,
                       lpSOPin, dwSOPinLen, cbSOPinRetryCount);
    });
}

unsigned long __SCardSelectFile(long hDev, unsigned long dwFID, unsigned long* pdwFileSize)
{
    // The size comes back through pdwFileSize, which leaves the return value free for the status.
    return framed([&] { return selectFile(hDev, dwFID, pdwFileSize); });
}

unsigned long __PrepareBinFile(long hDev, unsigned long dwFID, unsigned long dwSize)
{
    // dwFID and dwSize are both unsigned long, so their order is held by position alone.
    return framed([&] { return prepareBinFile(hDev, dwFID, dwSize); });
}

unsigned long __SCardCreateFile(long hDev, unsigned long dwFID, unsigned char* pbTemplate,
                                unsigned long dwTemplateLen)
{
    // dwTemplateLen is the only bound on pbTemplate that the body receives.
    return framed([&] { return createFile(hDev, dwFID, pbTemplate, dwTemplateLen); });
}

// Key commands ----------------------------------------------------------------

unsigned long __SCardImportRSAKeys(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                                   unsigned char bPriKeyFID, AsymKeyImportType bType,
                                   unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                                   ImportDataType bDataType)
{
    return framed([&] {
        // importRsaKeys and importSm2Keys take identical lists, so a copy of this call with the
        // wrong name would compile; the export and its body have to be matched by eye.
        return importRsaKeys(hDev, bSessionKeyID, SymmAlgId, bPriKeyFID, bType, pbKeyData,
                             dwKeyDataLen, bDataType);
    });
}

unsigned long __SCardImportRSAKeysNoSymmParam(long hDev, unsigned char bKeyID,
                                              AsymKeyImportType bType, unsigned char* pbKeyData,
                                              unsigned long dwKeyDataLen)
{
    // Calls its own body instead of filling in defaults for importRsaKeys, so what the absent
    // arguments stand for is decided there.
    return framed(
        [&] { return importRsaKeysNoSymmParam(hDev, bKeyID, bType, pbKeyData, dwKeyDataLen); });
}

unsigned long __SCardImportSM2Keys(long hDev, SymmKeyID bSessionKeyID, KQA_SymmAID SymmAlgId,
                                   unsigned char bPriKeyFID, AsymKeyImportType bType,
                                   unsigned char* pbKeyData, unsigned long dwKeyDataLen,
                                   ImportDataType bDataType)
{
    return framed([&] {
        // SymmAlgId and bType are passed in the order of the export's list; this forwarding
        // neither converts nor checks the enumerations.
        return importSm2Keys(hDev, bSessionKeyID, SymmAlgId, bPriKeyFID, bType, pbKeyData,
                             dwKeyDataLen, bDataType);
    });
}

unsigned long __SCardImportSM2KeysNoSymmParam(long hDev, unsigned char bKeyID,
                                              AsymKeyImportType bType, unsigned char* pbKeyData,
                                              unsigned long dwKeyDataLen)
{
    // bKeyID takes the place that bPriKeyFID has in the longer form, after the two arguments left
    // out.
    return framed(
        [&] { return importSm2KeysNoSymmParam(hDev, bKeyID, bType, pbKeyData, dwKeyDataLen); });
}

unsigned long __SCardImportSessionKey(long hDev, SymmKeyID bSessionKeyID,
                                      KQA_AsymAID PriKeyAsymAlgId, unsigned char bPriKeyFID,
                                      unsigned char* pbKeyData, unsigned long dwKeyDataLen)
{
    return framed([&] {
        // PriKeyAsymAlgId describes the private key bPriKeyFID, not the session key being
        // imported; bSessionKeyID says where that one goes.
        return importSessionKey(hDev, bSessionKeyID, PriKeyAsymAlgId, bPriKeyFID, pbKeyData,
                                dwKeyDataLen);
    });
}

unsigned long __SCardGenerateRSAKey(long hDev, unsigned long dwPriKeyFID, KQA_AsymAID AsymAlg,
                                    UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                    unsigned long* pdwPubKeyLen, short bUseUI)
{
    return framed([&] {
        // dwPriKeyFID keeps its full width here, whereas the SM2 counterpart below names its key
        // by one byte.
        return generateRsaKey(hDev, dwPriKeyFID, AsymAlg, Usage, pbPubKey, pdwPubKeyLen, bUseUI);
    });
}

unsigned long __SCardGenerateSM2Key(long hDev, unsigned char bKeyID, KQA_AsymAID AsymAlg,
                                    UsageOfKeyPair Usage, unsigned char* pbPubKey,
                                    unsigned long* pdwPubKeyLen, short bUseUI)
{
    return framed([&] {
        // Usage and AsymAlg are passed on unaltered, so a combination that does not suit SM2 is
        // for the body to answer.
        return generateSm2Key(hDev, bKeyID, AsymAlg, Usage, pbPubKey, pdwPubKeyLen, bUseUI);
    });
}

unsigned long __SCardRSADec(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                            unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                            unsigned long* pdwOutLen)
{
    // rsaDec and rsaEnc have the same signature; calling the wrong one would go unnoticed until
    // the output is compared.
    return framed([&] { return rsaDec(hDev, dwKeyFID, AsymAlg, pbIn, dwInLen, pbOut, pdwOutLen); });
}

unsigned long __SCardRSAEnc(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                            unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                            unsigned long* pdwOutLen)
{
    // pdwOutLen is a pointer, while dwInLen goes by value: the body can report a length for pbOut
    // but cannot change the caller's input length.
    return framed([&] { return rsaEnc(hDev, dwKeyFID, AsymAlg, pbIn, dwInLen, pbOut, pdwOutLen); });
}

unsigned long __SCardRSAVerify(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                               unsigned char* pbData, unsigned long dwDataLen,
                               unsigned char* pbSignature)
{
    // Verification has no output buffer. Its outcome is the returned status, so a failure inside
    // the frame, KC_RV_GENERAL_ERROR, cannot be taken for a match as long as callers accept only
    // the success value.
    return framed(
        [&] { return rsaVerify(hDev, dwKeyFID, AsymAlg, pbData, dwDataLen, pbSignature); });
}

unsigned long __SCardRSASign(long hDev, unsigned long dwKeyFID, KQA_AsymAID AsymAlg,
                             unsigned char* pbIn, unsigned long dwInLen, unsigned char* pbOut,
                             unsigned long* pdwOutLen)
{
    // Unlike rsaVerify it has an output length, because the signature is produced here and the
    // caller has to learn its size.
    return framed(
        [&] { return rsaSign(hDev, dwKeyFID, AsymAlg, pbIn, dwInLen, pbOut, pdwOutLen); });
}

unsigned long __SCardSM2PubKeyEnc(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                  unsigned long dwInLen, unsigned char* pbOut,
                                  unsigned long* pdwOutLen)
{
    // No algorithm argument is passed: the choice of SM2 lies in the function called, and bKeyID
    // only picks the key.
    return framed([&] { return sm2PubKeyEnc(hDev, bKeyID, pbIn, dwInLen, pbOut, pdwOutLen); });
}

unsigned long __SCardSM2PriKeyDec(long hDev, unsigned char bKeyID, unsigned char* pbIn,
                                  unsigned long dwInLen, unsigned char* pbOut,
                                  unsigned long* pdwOutLen)
{
    // Same list as sm2PubKeyEnc. bKeyID is a byte in both, so no narrowing takes place between
    // export and body.
    return framed([&] { return sm2PriKeyDec(hDev, bKeyID, pbIn, dwInLen, pbOut, pdwOutLen); });
}

// Signatures and trades -------------------------------------------------------

unsigned long __AsymSign_Prepare(long hDev, unsigned int HashAlg, unsigned int AsymAlg,
                                 unsigned int CharSet, unsigned int Language,
                                 unsigned int CertUsage, unsigned long dwPriKeyFID,
                                 CProtectedPIN* pin, TypeOfSignInputData DataType,
                                 unsigned char* pbCachedPubKey, unsigned long dwCachedPubKeyLen,
                                 unsigned char* pbData, unsigned long dwDataLen,
                                 unsigned char* pbOut, unsigned long* pdwOutLen,
                                 short* pbIsTradeData)
{
    return framed([&] {
        // The five values from HashAlg to CertUsage are all unsigned int, not enumerations, so the
        // compiler cannot tell them apart. Keep this list in step with the body's declaration
        // whenever either of them changes.
        return asymSignPrepare(hDev, HashAlg, AsymAlg, CharSet, Language, CertUsage, dwPriKeyFID,
                               pin, DataType, pbCachedPubKey, dwCachedPubKeyLen, pbData,
                               dwDataLen, pbOut, pdwOutLen, pbIsTradeData);
    });
}

unsigned long __AsymSign_ProcTrade(long hDev, unsigned int AsymAlg, unsigned long dwPriKeyFID,
                                   unsigned char* pbData, unsigned long dwLen)
{
    // pbData and dwLen are what the body calls pbTrade and dwTradeLen; the names differ, the
    // positions agree.
    return framed([&] { return asymSignProcTrade(hDev, AsymAlg, dwPriKeyFID, pbData, dwLen); });
}

unsigned long __AsymSign_GetTradeSignature(long hDev, unsigned char* pbTips,
                                           unsigned long dwTipsLen, unsigned char* pbSignature,
                                           unsigned long* pdwSignatureLen)
{
    return framed([&] {
        // pbTips with dwTipsLen is input and pbSignature with pdwSignatureLen is output, though
        // both buffers have the same pointer type; the length passed by pointer marks the output.
        return asymSignGetTradeSignature(hDev, pbTips, dwTipsLen, pbSignature, pdwSignatureLen);
    });
}

unsigned long SCardSetLanguage(long hDev, unsigned long dwLanguage)
{
    // Exported without underscores, and dwLanguage is an unsigned long, while __AsymSign_Prepare
    // takes its Language as an unsigned int.
    return framed([&] { return setLanguage(hDev, dwLanguage); });
}

// Containers ------------------------------------------------------------------

unsigned long __NewContainer(long hDev, const char* szName, unsigned long bSilent,
                             unsigned long* pdwIndex)
{
    // The container bodies are not declared in ModuleCalls.h but come from container/Containers.h.
    // The using directive makes both sets visible, so the calls look alike.
    return framed([&] { return newContainer(hDev, szName, bSilent, pdwIndex); });
}

unsigned long __OpenContainer(long hDev, const char* szName, unsigned long* pdwIndex)
{
    return framed([&] { return openContainer(hDev, szName, pdwIndex); });
}

unsigned long __EnumContainer(long hDev, unsigned long dwContainerType, unsigned long bFirstFlag,
                              unsigned long dwReserved, unsigned long* pdwIndex, char* szName)
{
    return framed([&] {
        // bFirstFlag and dwReserved lie between the container type and the outputs; all three
        // inputs are unsigned long, so only their position identifies them.
        return enumContainer(hDev, dwContainerType, bFirstFlag, dwReserved, pdwIndex, szName);
    });
}

unsigned long __DelContainer(long hDev, unsigned long dwIndex)
{
    return framed([&] { return delContainer(hDev, dwIndex); });
}

unsigned long __DeleteFileInContainer(long hDev, unsigned long dwIndex, unsigned long dwFileType)
{
    // The index comes before the file type here; __GetDestinationFIDInContainer below has its two
    // selectors the other way round.
    return framed([&] { return deleteFileInContainer(hDev, dwIndex, dwFileType); });
}

unsigned long __GetContainerInfo(long hDev, unsigned long dwIndex, _KQContainerInfo* pInfo)
{
    return framed([&] { return getContainerInfo(hDev, dwIndex, pInfo); });
}

unsigned long __BindPriKeyToContainer(long hDev, unsigned long dwIndex, unsigned long dwPriKeyFID,
                                      UsageOfKeyPair Usage, KQA_AsymAID Type)
{
    // Usage comes before Type here, but after it in __GetFreePriKeyFID. They are distinct types,
    // so an exchange does not compile if they are enumerations.
    return framed([&] { return bindPriKeyToContainer(hDev, dwIndex, dwPriKeyFID, Usage, Type); });
}

unsigned long __GetFreePriKeyFID(long hDev, KQA_AsymAID Type, UsageOfKeyPair Usage,
                                 unsigned char* pbKeyID)
{
    return framed([&] { return getFreePriKeyFID(hDev, Type, Usage, pbKeyID); });
}

unsigned long __WriteFileToContainer(long hDev, unsigned long dwIndex, unsigned long dwFileType,
                                     unsigned char* pbData, unsigned long dwDataLen)
{
    // Writing takes the length by value and reading, below, by pointer, since only a read has a
    // length to give back.
    return framed(
        [&] { return writeFileToContainer(hDev, dwIndex, dwFileType, pbData, dwDataLen); });
}

unsigned long __ReadFileFromContainer(long hDev, unsigned long dwIndex, unsigned long dwFileType,
                                      unsigned char* pbData, unsigned long* pdwDataLen)
{
    return framed(
        [&] { return readFileFromContainer(hDev, dwIndex, dwFileType, pbData, pdwDataLen); });
}

unsigned long __GetContainerName(long hDev, unsigned long dwIndex, char* szName)
{
    // szName comes without a capacity, so the caller has to provide room for the longest name a
    // container can have.
    return framed([&] { return getContainerName(hDev, dwIndex, szName); });
}

unsigned long __DelIncompleteContainers(long hDev, KQA_AsymAID AsymAID)
{
    return framed([&] { return delIncompleteContainers(hDev, AsymAID); });
}

unsigned long __GetDestinationFIDInContainer(long hDev, unsigned long DestinationType,
                                             unsigned long dwIndex,
                                             unsigned long* pdwDestinationFID)
{
    return framed([&] {
        // The destination type precedes the index, and both are unsigned long: copying the
        // argument order of the neighbouring container calls would compile and look up the wrong
        // container.
        return getDestinationFIDInContainer(hDev, DestinationType, dwIndex, pdwDestinationFID);
    });
}

// Helpers -----------------------------------------------------------------------

// strupr is the token manager's copy (keycore/card/CardBasics.cpp), linked in.

int HexToAsc(unsigned char* out, const char* hex, int len)
{
    // The literal 0 is the failure result and keeps the return type int; framed() would put a
    // status word where callers expect the helper's own result.
    return kq::exportCall(0, [&] { return hexToAsc(out, hex, len); });
}

// Every definition has the type its list entry gives: its own signature, or
// its slot's.
#define KQ_FUNCTION KQ_CHECK_EXPORT
// ModuleExports.h expanded the same list into declarations; giving the three macros a checking
// meaning and including it again turns each entry into a compile-time test.
#define KQ_DEVICE_SLOT_EXPORT KQ_CHECK_DEVICE_SLOT_EXPORT
#define KQ_CONTAINER_SLOT_EXPORT KQ_CHECK_CONTAINER_SLOT_EXPORT
#include "regkeycore_v34/regkeycore_v34.def"

// The two registration functions have the types the token manager binds them as.
static_assert(std::is_same_v<decltype(&::__ProbeDevEnumFilter), PFN_ProbeDevEnumFilter>);
// C linkage leaves the parameter types out of the symbol, so a changed signature would still bind
// at run time and be called wrongly. The assertion turns that into a build error.
static_assert(std::is_same_v<decltype(&::__SetCallBackFunction), PFN_SetCallBackFunction>);
