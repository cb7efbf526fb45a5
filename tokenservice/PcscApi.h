// The PC/SC calls the token service makes, behind one interface: the daemon
// forwards them to pcsc-lite, tests put a simulated service behind it.
#pragma once

#include <winscard.h>

class PcscApi
{
public:
    virtual ~PcscApi() = default;

    virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG IsValidContext(SCARDCONTEXT context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
    /// Multi-string of reader names into @p names (room: *@p length bytes).
    virtual LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* length) = 0;
    virtual LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                                 DWORD count) = 0;
    /// Ends a GetStatusChange that another thread is waiting in.
    virtual LONG Cancel(SCARDCONTEXT context) = 0;
    virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                         DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol) = 0;
    virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                          DWORD commandLength, BYTE* answer, DWORD* answerLength) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
};
