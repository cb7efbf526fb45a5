#include "PcscLiteApi.h"

LONG PcscLiteApi::EstablishContext(DWORD scope, SCARDCONTEXT* context)
{
    return SCardEstablishContext(scope, nullptr, nullptr, context);
}

LONG PcscLiteApi::IsValidContext(SCARDCONTEXT context)
{
    return SCardIsValidContext(context);
}

LONG PcscLiteApi::ReleaseContext(SCARDCONTEXT context)
{
    return SCardReleaseContext(context);
}

LONG PcscLiteApi::ListReaders(SCARDCONTEXT context, char* names, DWORD* length)
{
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
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

LONG PcscLiteApi::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                           DWORD commandLength, BYTE* answer, DWORD* answerLength)
{
    return SCardTransmit(card, sendPci, command, commandLength, nullptr, answer, answerLength);
}

LONG PcscLiteApi::Disconnect(SCARDHANDLE card, DWORD disposition)
{
    return SCardDisconnect(card, disposition);
}
