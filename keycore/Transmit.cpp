// The APDU exchange: every command reaches the key through NDTransmit, which
// wraps it in a card transaction, applies the bound module's line
// protection, fetches a pending answer and logs the exchange.
#include "DeviceLayer.h"

#include "BindingUnits.h"
#include "CardCommands.h"
#include "HandleRegistry.h"
#include "ResultCodes.h"
#include "SlotCall.h"

#include <cstdio>
#include <cstring>

namespace {

// Sends one command to the key and hands back the answer's data and status word. NDTransmit
// supplies a fixed answer room to NDTransmitBounded, which checks the arguments, logs, and holds
// the card transaction around one or two runs of __Transmit. __Transmit does a single exchange and
// asks the bound module, through the LineProtect functions, about encryption and timeout. Whether
// a command is secret is decided once, from its plain bytes, and governs every log line of the
// call, the fetched answer's included.
const char kTag[] = "KeyCore";
const char kApduTag[] = "APDULOG";

// A count, so that nested scopes work: logging opens up again when the outermost one ends. Per
// thread, so a scope must end on the thread that began it.
thread_local int t_secretScopes = 0;

// Takes the handle as a record pointer without checking it; NDTransmitBounded has passed it
// through CheckDeviceHandle first. Null means no module is bound yet.
const DevRefFunctionTable* BoundRow(long hDev)
{
    return reinterpret_cast<const _SlotInfo*>(hDev)->pDevRefRow;
}

// Bytes of a command that may be logged: all of it, or its header alone.
unsigned long LoggableCommandLen(bool secret, unsigned long len)
{
    // A secret command of 21 bytes gives 4: CLA, INS, P1 and P2 are shown, the length byte and
    // data are not.
    return secret && len > 4 ? 4 : len;
}

void LogCommand(bool secret, const unsigned char* cmd, unsigned long len)
{
    // Two digits a byte and the final zero. The length check in NDTransmitBounded has to run
    // before this, or a long command would overrun the array.
    char hex[2 * kMaxCommandLen + 1];
    AscToHex(hex, const_cast<unsigned char*>(cmd),
             static_cast<int>(LoggableCommandLen(secret, len)));
    if (secret)
        LogA(kTag, 0, 0, "APDU -> %s (%lu bytes)", hex, len);
    else
        LogA(kTag, 0, 0, "APDU -> %s", hex);
}

void LogAnswer(bool secret, const unsigned char* data, unsigned long len, unsigned long sw)
{
    char hex[2 * kMaxAnswerData + 1];
    hex[0] = '\0';
    if (!secret)
        AscToHex(hex, const_cast<unsigned char*>(data), static_cast<int>(len));
    char swText[16];
    std::snprintf(swText, sizeof(swText), "%04lX", sw & 0xFFFF);
    if (secret)
        LogA(kTag, 0, 0, "APDU <- (%lu bytes)%s", len, swText);
    else
        LogA(kTag, 0, 0, "APDU <- %s%s", hex, swText);
}

} // namespace

ApduLogSecretScope::ApduLogSecretScope()
{
    ++t_secretScopes;
}

ApduLogSecretScope::~ApduLogSecretScope()
{
    --t_secretScopes;
}

// Looks at the instruction byte alone, whatever the class: 00 20 and 80 20 are both secret. An
// open ApduLogSecretScope makes any command secret, for cases its bytes do not reveal.
bool IsSecretApdu(const unsigned char* apdu, unsigned long len)
{
    if (t_secretScopes > 0)
        return true;
    if (apdu == nullptr || len < 2)
        return false;
    switch (apdu[1]) {
    case 0x20: // VERIFY: a PIN
    case 0x24: // CHANGE REFERENCE DATA: PINs
    case 0x2C: // RESET RETRY COUNTER: PINs
    case 0x2A: // PERFORM SECURITY OPERATION: decrypted data
    case 0x82: // EXTERNAL AUTHENTICATE: the challenge's answer
    case 0x88: // INTERNAL AUTHENTICATE
    case 0x4C: // session key export
    case 0x9E: // key import
    case 0xD4: // key writing
    case 0xEF: // line key negotiation
        return true;
    default:
        return false;
    }
}

// Like the other wrappers here, answers "not supported" while no module is bound. Callers read any
// value but 0 as a no.
unsigned long LineProtect_Init(long hDev)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->LineProtect_Init, hDev);
}

unsigned long LineProtect_EncAPDU(long hDev, const unsigned char* in, unsigned long len,
                                  unsigned char* out, short direction)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED
                          : CallSlot(row->LineProtect_EncAPDU, hDev, in, len, out, direction);
}

unsigned long LineProtect_Release(long hDev)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED : CallSlot(row->LineProtect_Release, hDev);
}

unsigned long LineProtect_NeedEncrypt(long hDev, const unsigned char* apdu, unsigned long len)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    return row == nullptr ? KC_RV_NOT_SUPPORTED
                          : CallSlot(row->LineProtect_NeedEncrypt, hDev, apdu, len);
}

unsigned long LineProtect_APDUOverTime(long hDev, const unsigned char* apdu, unsigned long len,
                                       unsigned long* timeout)
{
    const DevRefFunctionTable* row = BoundRow(hDev);
    if (row == nullptr) {
        // Commands before a module is bound (the open's device information).
        *timeout = 3;
        return 0;
    }
    return CallSlot(row->LineProtect_APDUOverTime, hDev, apdu, len, timeout);
}

// One exchange, without validating the record or pointers. Returns the 16-bit status word, or a
// token manager or service code when the exchange fails; *pdwRespLen is written only when the data
// was copied.
unsigned long __Transmit(_SlotInfo* hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long dwRespCapacity,
                         unsigned long* pdwRespLen)
{
    unsigned char command[kMaxCommandLen] = {};
    unsigned char answer[kAnswerCapacity] = {};
    const long handle = reinterpret_cast<long>(hDev);
    unsigned long timeout = 0;
    short retry = 1;

    if (dwCommLen > kMaxCommandLen)
        return KC_RV_ARGUMENTS_BAD;
    // Here 0 means yes, so a missing module or slot leaves the command plain.
    const bool protect = LineProtect_NeedEncrypt(handle, pbComm, dwCommLen) == 0;
    // A module that gives no timeout also turns the retry off.
    if (LineProtect_APDUOverTime(handle, pbComm, dwCommLen, &timeout) != 0)
        retry = 0;
    // Needs both the key's protection mode and the module's consent for this command. The same
    // decision serves the answer, so the two directions cannot differ.
    const bool lineProtected = hDev->ullLineProtectMode != 0 && protect;
    if (lineProtected)
        LineProtect_EncAPDU(handle, pbComm, dwCommLen, command, 1);
    else
        std::memcpy(command, pbComm, dwCommLen);

    if (KQK_TransmitAPDUwithRetryMech == nullptr)
        return KC_RV_DEVICE_ERROR;
    int answerLen = 0;
    const unsigned long svc =
        KQK_TransmitAPDUwithRetryMech(hDev->hToken, command, static_cast<int>(dwCommLen), answer,
                                      &answerLen, timeout, retry);
    // explicit_bzero, because a plain memset of a buffer not read again may be optimised away.
    explicit_bzero(command, sizeof(command));
    if (svc == KC_ERR_APDU_RETRY)
        return KC_ERR_APDU_RETRY;
    // The test for less than 2 also catches negative lengths before the cast would turn them into
    // huge ones.
    if (svc != 0 || answerLen < 2 || static_cast<size_t>(answerLen) > sizeof(answer))
        return KC_RV_DEVICE_ERROR;
    const auto length = static_cast<unsigned long>(answerLen);
    // Works in place over the status word too, so it must come before the status is read. The
    // length stays as received.
    if (lineProtected)
        LineProtect_EncAPDU(handle, answer, length, answer, 0);

    // The last two bytes, high one first: 90 00 gives 0x9000, and the data length is the total
    // less 2.
    const unsigned long sw = answer[length - 2] * 256UL + answer[length - 1];
    const unsigned long dataLen = length - 2;
    unsigned long ret = sw;
    if (dataLen > dwRespCapacity) {
        LogA(kTag, 0, 0, "APDU answer of 0x%lx bytes exceeds 0x%lx", dataLen, dwRespCapacity);
        ret = KC_RV_DEVICE_ERROR;
    } else {
        std::memcpy(pbResp, answer, dataLen);
        *pdwRespLen = dataLen;
    }
    explicit_bzero(answer, sizeof(answer));
    return ret;
}

unsigned long NDTransmitBounded(long hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                                unsigned char* pbResp, unsigned long dwRespCapacity,
                                unsigned long* pdwRespLen)
{
    const bool secret = IsSecretApdu(pbComm, dwCommLen);
    LogA(kApduTag, 0, 0, "Enter NDTransmit hDev=0x%lx,pbComm=%B,dwCommLen=0x%lx",
         static_cast<unsigned long>(hDev), pbComm,
         static_cast<int>(pbComm != nullptr ? LoggableCommandLen(secret, dwCommLen) : 0UL),
         dwCommLen);

    _SlotInfo* slot = nullptr;
    unsigned long sw = KC_RV_ARGUMENTS_BAD;
    // A bad argument leaves slot null with sw preset, so it shares the exit below with a refused
    // handle.
    if (pbComm != nullptr && dwCommLen != 0 && pbResp != nullptr && pdwRespLen != nullptr)
        sw = CheckDeviceHandle(hDev, &slot);
    if (slot == nullptr) {
        LogA(kApduTag, 0, 0, "Exit  NDTransmit hDev=0x%lx,dwRet=0x%lx",
             static_cast<unsigned long>(hDev), sw);
        return sw;
    }
    if (dwCommLen > kMaxCommandLen) {
        LogA(kApduTag, 0, 0, "Exit  NDTransmit hDev=0x%lx,dwCommLen=0x%lx too long,dwRet=0x%lx",
             static_cast<unsigned long>(hDev), dwCommLen, KC_RV_ARGUMENTS_BAD);
        return KC_RV_ARGUMENTS_BAD;
    }

    LogCommand(secret, pbComm, dwCommLen);
    *pdwRespLen = 0;
    // The transaction spans the follow-up as well: a command from elsewhere in between could lose
    // the pending answer.
    sw = NDBeginTransaction(hDev);
    if (sw == KC_RV_OK) {
        sw = __Transmit(slot, pbComm, dwCommLen, pbResp, dwRespCapacity, pdwRespLen);
        unsigned char getResponse[7] = {0x00, 0xC0, 0x00, 0x00};
        unsigned long getResponseLen = 0;
        // Both forms announce waiting data: 0x1234 asks for 0x234 bytes, with the length encoded
        // by SetApduLC; 0x6110 asks for 0x10 with the command 00 C0 00 00 10. The bound of 0x10000
        // keeps wider result codes from being taken for a status word.
        if ((sw & 0xF000) == 0x1000 && sw < 0x10000) {
            getResponseLen = SetApduLC(getResponse + 4, sw & 0xFFF);
        } else if ((sw & 0xFF00) == 0x6100 && sw < 0x10000) {
            getResponse[4] = static_cast<unsigned char>(sw & 0xFF);
            getResponseLen = 5;
        }
        if (getResponseLen != 0) {
            *pdwRespLen = 0;
            // Writes from the start of pbResp, replacing data from the first answer. This is done
            // once; a further 61xx goes to the caller as it is.
            sw = __Transmit(slot, getResponse, getResponseLen, pbResp, dwRespCapacity,
                            pdwRespLen);
        }
        NDEndTransaction(hDev);
    }
    // Only card status words are logged as answers. Codes such as 0x30 lie below 0x200 and service
    // codes above 0xFFFF.
    if (sw < 0x10000 && sw >= 0x200)
        LogAnswer(secret, pbResp, *pdwRespLen, sw);
    LogA(kApduTag, 0, 0, "Exit  NDTransmit hDev=0x%lx,pbResp=%B,*pdwRespLen=0x%lx,dwRet=0x%lx",
         static_cast<unsigned long>(hDev), pbResp, static_cast<int>(secret ? 0UL : *pdwRespLen),
         *pdwRespLen, sw);
    return sw;
}

// No room is passed in, so pbResp must hold kMaxAnswerData bytes; callers with a smaller buffer
// need NDTransmitBounded.
unsigned long NDTransmit(long hDev, unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long* pdwRespLen)
{
    return NDTransmitBounded(hDev, pbComm, dwCommLen, pbResp, kMaxAnswerData, pdwRespLen);
}
