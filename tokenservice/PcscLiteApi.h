// PcscApi on pcsc-lite.
#pragma once

#include "tokenservice/PcscApi.h"

// Holds no state of its own: the lock that orders the calls is process-wide, so several instances
// still exclude each other.
class PcscLiteApi : public PcscApi
{
public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG IsValidContext(SCARDCONTEXT context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* length) override;
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override;
    LONG Cancel(SCARDCONTEXT context) override;
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    // Exchanges may overlap one another, but one in progress holds up Connect, Disconnect and the
    // context calls until it ends.
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, BYTE* answer, DWORD* answerLength) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
};
