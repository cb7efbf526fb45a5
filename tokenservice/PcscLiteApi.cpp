#include "tokenservice/PcscLiteApi.h"

#include <mutex>
#include <shared_mutex>

namespace {

// The pcsc-lite client library keeps one process-wide list of contexts and
// their card handles and walks it without a lock in several calls (a
// SCardDisconnect can read a context that another thread's
// SCardReleaseContext is freeing). Calls that add, remove or walk contexts
// and handles therefore run one at a time; transmits, which can take
// seconds on a slow key, only exclude those. The status-change wait takes
// no lock: it lasts up to its time-out and touches only its own context.
// This lock is innermost: nothing else is taken while it is held.
std::shared_mutex& pcscClientLock()
{
    static auto* lock = new std::shared_mutex; // never destroyed: used until exit
    return *lock;
}

using Exclusive = std::unique_lock<std::shared_mutex>;
using Shared = std::shared_lock<std::shared_mutex>;

} // namespace

LONG PcscLiteApi::EstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    Exclusive guard(pcscClientLock());
    return SCardEstablishContext(scope, nullptr, nullptr, context);
}

LONG PcscLiteApi::IsValidContext(SCARDCONTEXT context)
{
    Exclusive guard(pcscClientLock());
    return SCardIsValidContext(context);
}

LONG PcscLiteApi::ReleaseContext(SCARDCONTEXT context)
{
    Exclusive guard(pcscClientLock());
    return SCardReleaseContext(context);
}

LONG PcscLiteApi::ListReaders(SCARDCONTEXT context, char* names, DWORD* length)
{
    Exclusive guard(pcscClientLock());
    return SCardListReaders(context, nullptr, names, length);
}

LONG PcscLiteApi::GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                                  DWORD count)
{
    return SCardGetStatusChange(context, timeoutMs, states, count);
}

LONG PcscLiteApi::Cancel(SCARDCONTEXT context)
{
    return SCardCancel(context);
}

LONG PcscLiteApi::Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                          DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol)
{
    Exclusive guard(pcscClientLock());
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

LONG PcscLiteApi::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                           DWORD commandLength, BYTE* answer, DWORD* answerLength)
{
    Shared guard(pcscClientLock());
    return SCardTransmit(card, sendPci, command, commandLength, nullptr, answer, answerLength);
}

LONG PcscLiteApi::Disconnect(SCARDHANDLE card, DWORD disposition)
{
    Exclusive guard(pcscClientLock());
    return SCardDisconnect(card, disposition);
}
