// The entry file of the bank interface library: every export, each a thin
// call into the frame (frame/BankCall.h) and the code of its family. No
// exception leaves an export.
#include "bankapi/bank_api.h"

#include "bankapi/BankState.h"
#include "bankapi/ErrorMessages.h"
#include "bankapi/frame/BankCall.h"
#include "bankapi/info/DeviceInfo.h"
#include "bankapi/install/ServiceChecks.h"
#include "common/ExportList.h"

using bankapi::kStatusBadArgument;
using bankapi::kStatusAuthFailed;
using bankapi::kStatusNoKey;
using bankapi::kStatusOk;
using bankapi::runExport;

namespace {

/// The answer of an export whose work is not in this build.
int notSupported()
{
    // One shared work function. The exports that use it hand it to runExport in place of a lambda,
    // so they still go through the frame like the others, but their arguments are not read and
    // their output buffers are not written.
    return bankapi::kStatusNotSupported;
}

} // namespace

// --- Start-up and status ---------------------------------------------------------

int Initialize(void)
{
    // No frame surrounds this call, so the catch itself keeps an exception from crossing the C
    // interface and answers with a fixed code.
    try {
        // Held across the whole initialisation, so two threads calling at once run it one after
        // the other.
        CAutoCriticalSection hold(&g_CS_Set);
        return bankapi::initializeLibrary();
    } catch (...) {
        return bankapi::kBankLoadLibError;
    }
}

void Finalize(void)
{
    // This export has no result to return, so it uses the void form of the frame.
    bankapi::runExportVoid([] {
        // Initialize and GetLastErrCode take the same lock, so closing down cannot overlap with an
        // initialisation they have started.
        CAutoCriticalSection hold(&g_CS_Set);
        bankapi::finalizeLibrary();
    });
}

void GetLastErrCode(int* pnErrCode)
{
    bankapi::runExportVoid([&] {
        // One lock covers reading, initialising, restoring and translating g_nRet, so no other
        // holder of it can replace the status halfway.
        CAutoCriticalSection hold(&g_CS_Set);
        if (initialized != 1) {
            // Initialising clears the last status; the caller asks for the
            // one the export before left (a missing info file, say).
            const int last = g_nRet;
            // Example: an export left 140 and the library is not initialised. If initialisation
            // returns 0, g_nRet becomes 140 again and, with g_bKQErroMode 0, the caller gets -404;
            // if it fails, its own code takes the place of the 140.
            const int rv = bankapi::initializeLibrary();
            g_nRet = rv != 0 ? rv : last;
        }
        // With a null pointer the initialisation above still takes place; just the store is
        // skipped.
        if (pnErrCode != nullptr)
            *pnErrCode = Err_KQ2JT(g_nRet);
    });
}

int GetErrorMsg(int nErrCode, char* pszErrMsg, int* pnErrMsgLen)
{
    // Stays outside the frame: getErrorMsg already answers with bank codes, which need no
    // translation, and g_nRet must not change when an application asks for a text.
    try {
        return bankapi::getErrorMsg(nErrCode, pszErrMsg, pnErrMsgLen);
    } catch (...) {
        return -300;
    }
}

// --- Versions, vendor and device information, charset and language ---------------

int GetDriverVersion(char* pszVersion, int* pnVersionLen)
{
    // Runs its own frame: the version file is opened before the library is
    // initialised.
    return bankapi::getDriverVersion(pszVersion, pnVersionLen);
}

// The buffer and length pointers go on unchanged, null included, as in the information exports
// below; this layer tests nothing.
int GetDllVersion(char* pszVersion, int* pnVersionLen)
{
    return runExport(kStatusOk, [&] { return bankapi::getDllVersion(pszVersion, pnVersionLen); });
}

int GetVidAndPid(char* pszVidPid, int* pnVidPidLen)
{
    return runExport(kStatusOk, [&] { return bankapi::getVidAndPid(pszVidPid, pnVidPidLen); });
}

int GetPrintNumber(char* pszPrintNumber, int* pnPrintNumberLen)
{
    return runExport(kStatusOk,
                     [&] { return bankapi::getPrintNumber(pszPrintNumber, pnPrintNumberLen); });
}

int SetCharset(char* szPrintNumber, char* szCharset)
{
    // The status passed first differs even between similar exports: kStatusBadArgument here,
    // kStatusNoKey in SetLanguage. Do not unify them without checking what runExport does with it.
    return runExport(kStatusBadArgument,
                     [&] { return bankapi::setCharset(szPrintNumber, szCharset); });
}

int SetLanguage(char* szPrintNumber, char* szLanguage)
{
    return runExport(kStatusNoKey, [&] { return bankapi::setLanguage(szPrintNumber, szLanguage); });
}

int GetVendorInfo(int nIndex, char* pszVendorInfo, int* pnVendorInfoLen)
{
    return runExport(kStatusOk,
                     [&] { return bankapi::getVendorInfo(nIndex, pszVendorInfo, pnVendorInfoLen); });
}

int GetFirewareData(char* szPrintNumber, int nFlag, char* pszData, int* pnDataLen)
{
    return runExport(kStatusNoKey, [&] {
        return bankapi::getFirewareData(szPrintNumber, nFlag, pszData, pnDataLen);
    });
}

// --- PIN, label and PIN cache --------------------------------------------------------

int ChangePin(char*)
{
    // The parameter is unnamed because notSupported takes none. Its type must stay, since it is
    // part of the exported signature that bank_api.def lists.
    return runExport(kStatusNoKey, notSupported);
}

int GetLabel(char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int SetLabel(char*, char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int VerifyPIN(char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GetPinInfo(char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int RemovePinCache(void)
{
    return runExport(kStatusOk, notSupported);
}

int SetCachePinFlag(char*, int)
{
    return runExport(kStatusNoKey, notSupported);
}

// --- Data area -----------------------------------------------------------------------

int SetData(char*, int, char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GetData(char*, int, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

// --- Key events ------------------------------------------------------------------------

int WaitForKeyEvent(int*, char*, int*)
{
    // The one export here that passes kStatusAuthFailed to the frame.
    return runExport(kStatusAuthFailed, notSupported);
}

int StopDetectUKey(void)
{
    return runExport(kStatusOk, notSupported);
}

// --- Enrolment and certificate import ----------------------------------------------------

int InitUKey(char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GenerateCertRequest(char*, char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int ImportX509Cert(char*, char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int Batch_InitAndGenerateCertRequest(char*, int, char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int DelCertAndTempKey(char*, int, int)
{
    return runExport(kStatusNoKey, notSupported);
}

int ImportEncX509Cert(char*, char*, char*)
{
    return runExport(kStatusNoKey, notSupported);
}

int Batch_ImportX509Cert(char*, char*)
{
    return runExport(kStatusNoKey, notSupported);
}

// --- Decryption --------------------------------------------------------------------------

int AsymDec(char*, int, int, char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

// --- Installation ----------------------------------------------------------------------------

int CheckDriverIntegrity(int nType, char* pszResult, int* pnResultLen)
{
    return runExport(kStatusOk,
                     [&] { return bankapi::checkDriverIntegrity(nType, pszResult, pnResultLen); });
}

int RepairDriver(void)
{
    return runExport(kStatusOk, [] { return bankapi::repairDriver(); });
}

int RegisterCert(void)
{
    // Returns 0 at once, without the frame: no lock is taken, nothing is initialised and g_nRet
    // keeps its value. UnregisterCert does the same.
    return 0;
}

int UnregisterCert(void)
{
    return 0;
}

// --- Certificates ----------------------------------------------------------------------------

int GetCert(char*, int, int, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GetCertDN(char*, int, int, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GetCertInfo(char*, int*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int GetRemainValidityOfCert(char*, int, int, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

// --- Signing ---------------------------------------------------------------------------------

int Sign(char*, int, int, char*, char*, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int SignHash(char*, int, int, char*, int, char*, int*)
{
    return runExport(kStatusNoKey, notSupported);
}

int Batch_Sign(int, char*, int, int, char*, char*, char*, int, int, char*, int, char*, int*)
{
    // Passes kStatusOk, unlike Sign and SignHash above, which pass kStatusNoKey.
    return runExport(kStatusOk, notSupported);
}

// Each definition has the type its list entry gives.
#define KQ_FUNCTION KQ_CHECK_EXPORT
#include "bankapi/bank_api.def"
