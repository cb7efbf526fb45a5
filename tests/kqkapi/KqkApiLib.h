// One copy of libkqkapi.so opened with dlopen, and its 22 exports.
#pragma once

#include "kqkapi/kqkapi.h"

#include <string>

namespace kqkapitest {

/**
 * @brief The exports of the library file at a path.
 *
 * The library is never closed: a test may load several copies (each one a
 * library of its own, with state of its own, that finds the service beside
 * its own directory) and keeps them for the whole program.
 */
struct KqkApiLib
{
    /// Opens @p path; ok() tells whether it and all 22 names were found.
    explicit KqkApiLib(const std::string& path);

    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }

    decltype(&::KQK_EstablishContext) EstablishContext = nullptr;
    decltype(&::KQK_ReleaseContext) ReleaseContext = nullptr;
    decltype(&::KQK_GetDevList) GetDevList = nullptr;
    decltype(&::KQK_GetDevDescr) GetDevDescr = nullptr;
    decltype(&::KQK_WaitForDevEvent) WaitForDevEvent = nullptr;
    decltype(&::KQK_CancelWaitForDevEvent) CancelWaitForDevEvent = nullptr;
    decltype(&::KQK_Connect) Connect = nullptr;
    decltype(&::KQK_Disconnect) Disconnect = nullptr;
    decltype(&::KQK_BeginTransaction) BeginTransaction = nullptr;
    decltype(&::KQK_EndTransaction) EndTransaction = nullptr;
    decltype(&::KQK_TransmitAPDU) TransmitAPDU = nullptr;
    decltype(&::KQK_TransmitAPDUwithRetryMech) TransmitAPDUwithRetryMech = nullptr;
    decltype(&::KQK_IsDevPresent) IsDevPresent = nullptr;
    decltype(&::KQK_SetCurrentADF) SetCurrentADF = nullptr;
    decltype(&::KQK_GetCurrentADF) GetCurrentADF = nullptr;
    decltype(&::KQK_ClearADFPinCache) ClearADFPinCache = nullptr;
    decltype(&::KQK_GetPINCache) GetPINCache = nullptr;
    decltype(&::KQK_SetPINCache) SetPINCache = nullptr;
    decltype(&::KQK_ClearGlobalPINCache) ClearGlobalPINCache = nullptr;
    decltype(&::KQK_EnableTradeSignPINCounter) EnableTradeSignPINCounter = nullptr;
    decltype(&::KQK_GetTradeSignPINCount) GetTradeSignPINCount = nullptr;
    decltype(&::KQK_IncrementTradeSignPINCount) IncrementTradeSignPINCount = nullptr;

private:
    bool m_ok = false;
    std::string m_error;
};

} // namespace kqkapitest
