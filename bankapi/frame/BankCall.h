// The frame every export of the bank interface library runs in: the
// process-wide lock, the last status, the initialisation on first use, and
// the translation of the last status into the bank code the caller sees. No
// exception leaves it.
//
//     int GetLabel(char* szPrintNumber, char* pszLabel, int* pnLabelLen)
//     {
//         return bankapi::runExport(bankapi::kStatusNoKey,
//                                   [&] { return getLabel(szPrintNumber, pszLabel, pnLabelLen); });
//     }
//
// The body returns its maker status, which becomes the last status.
#pragma once

#include "bankapi/BankState.h"
#include "bankapi/ErrorMessages.h"

namespace bankapi {

// Maker codes every export uses (translated by Err_KQ2JT).
constexpr int kStatusOk = 0;
/// No key with the serial number (also the default of the exports that
/// work on one key).
constexpr int kStatusNoKey = 106;
/// An argument outside its range.
constexpr int kStatusBadArgument = 108;
/// An output buffer too small.
constexpr int kStatusBufferTooSmall = 140;
/// The operation is not supported (not built yet, or an unknown type).
constexpr int kStatusNotSupported = 144;
/// A required pointer argument is NULL.
constexpr int kStatusNullArgument = 1001;
/// The external authentication of the found key failed.
constexpr int kStatusAuthFailed = 3001;
/// What an exception inside an export leaves as the last status (the token
/// manager's general error).
constexpr int kStatusInternalError = 5;

/// Bank code of Initialize when a required library is in neither directory.
constexpr int kBankLoadLibError = -101;

/**
 * @brief Initialize's work: loads the libraries and opens the shared context.
 * @return 0, -101 (nothing else changed), or the bank code of the context's
 *         failure. Callers hold g_CS_Set.
 */
int initializeLibrary();

/// Finalize's work: releases the shared context, unloads the libraries.
/// Callers hold g_CS_Set.
void finalizeLibrary();

/**
 * @brief Step 2 of the prologue: initialises the library when Initialize has
 *        not run, and opens the shared context again when an earlier attempt
 *        failed.
 * @return 0 ready; otherwise the status the export ends with (-101, or the
 *         token manager's code of the failed context).
 * Callers hold g_CS_Set.
 */
int prepareLibrary();

/**
 * @brief Runs an export body under g_CS_Set: the last status becomes
 *        @p defaultStatus, the library is prepared (prepareLibrary), then
 *        @p body runs and its maker status becomes the last status.
 * @return the bank code of the last status. An exception leaves
 *         kStatusInternalError.
 */
template <typename Body>
int runExport(int defaultStatus, Body&& body) noexcept
{
    try {
        CAutoCriticalSection hold(&g_CS_Set);
        g_nRet = defaultStatus;
        const int prepared = prepareLibrary();
        if (prepared != 0)
            g_nRet = prepared;
        else
            g_nRet = body();
        return Err_KQ2JT(g_nRet);
    } catch (...) {
    }
    try {
        CAutoCriticalSection hold(&g_CS_Set);
        g_nRet = kStatusInternalError;
        return Err_KQ2JT(g_nRet);
    } catch (...) {
        return -300;
    }
}

/**
 * @brief Lets go of g_CS_Set for the life of the object, inside a body that
 *        runExport holds it for: for a blocking wait that must not stop
 *        every other export (the key-event wait). The lock is taken again
 *        when the object goes.
 */
class UnlockedScope
{
public:
    UnlockedScope() { g_CS_Set.Unlock(); }
    ~UnlockedScope() { g_CS_Set.Lock(); }
    UnlockedScope(const UnlockedScope&) = delete;
    UnlockedScope& operator=(const UnlockedScope&) = delete;
};

/// Runs @p body (no result) and swallows any exception.
template <typename Body>
void runExportVoid(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

} // namespace bankapi
