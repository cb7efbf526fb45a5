// The APDU exchange: every command reaches the key through NDTransmitBounded
// (NDTransmit's body, and the card commands' sender), which wraps it in a
// card transaction, applies the bound module's line protection, fetches a
// pending answer and logs the exchange under NDTransmit's name.
#include "keycore/device/Transmit.h"

#include "common/CallTrace.h"
#include "common/kqkapi_fun.h"
#include "common/loglibfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardBasics.h"
#include "keycore/device/ApduLog.h"
#include "keycore/device/DeviceLayer.h"
#include "keycore/device/HandleRegistry.h"
#include "keycore/device/LineProtect.h"

#include <cstring>

namespace {

const char kTag[] = "KeyCore";
const char kApduTag[] = "APDULOG";

/// Whether the bound module protects this command on the line: the handle
/// has a line-protection mode and the module does not send it in clear.
bool IsLineProtected(_SlotInfo* slot, const unsigned char* command, unsigned long len)
{
    return slot->ullLineProtectMode != 0
           && LineProtect_NeedEncrypt(reinterpret_cast<long>(slot), command, len) == 0;
}

/// Wipes a buffer when the scope ends.
class WipeOnExit
{
public:
    WipeOnExit(unsigned char* data, size_t size) : m_data(data), m_size(size) {}
    ~WipeOnExit() { explicit_bzero(m_data, m_size); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    unsigned char* m_data;
    size_t m_size;
};

} // namespace

// Besides the exchange's answers, a protected command gives 5 when the
// module has no line key for it and 0x30 when it fails to protect it
// otherwise (nothing is sent in either case) or to decipher its answer.
unsigned long __Transmit(_SlotInfo* hDev, const unsigned char* pbComm, unsigned long dwCommLen,
                         unsigned char* pbResp, unsigned long dwRespCapacity,
                         unsigned long* pdwRespLen)
{
    unsigned char command[kMaxCommandLen] = {};
    unsigned char answer[kAnswerCapacity] = {};
    // Both may hold a PIN, key material or protected bytes: wiped on every
    // way out.
    const WipeOnExit wipeCommand(command, sizeof command);
    const WipeOnExit wipeAnswer(answer, sizeof answer);
    const long handle = reinterpret_cast<long>(hDev);
    unsigned long timeout = 0;
    short retry = 1;

    if (dwCommLen > kMaxCommandLen)
        return KC_RV_ARGUMENTS_BAD;
    const bool lineProtected = IsLineProtected(hDev, pbComm, dwCommLen);
    if (LineProtect_APDUOverTime(handle, pbComm, dwCommLen, &timeout) != 0)
        retry = 0;
    if (lineProtected) {
        // A command the module could not protect is not sent at all: in
        // clear it would give away what the line protects.
        const unsigned long enc = LineProtect_EncAPDU(handle, pbComm, dwCommLen, command, 1);
        if (enc != KC_RV_OK) {
            explicit_bzero(command, sizeof(command));
            LogA(kTag, 0, 0, "APDU not sent: line protection answered 0x%lx", enc);
            return enc == KC_RV_GENERAL_ERROR ? KC_RV_GENERAL_ERROR : KC_RV_DEVICE_ERROR;
        }
    } else {
        std::memcpy(command, pbComm, dwCommLen);
    }

    if (KQK_TransmitAPDUwithRetryMech == nullptr)
        return KC_RV_DEVICE_ERROR;
    int answerLen = 0;
    const unsigned long svc =
        KQK_TransmitAPDUwithRetryMech(hDev->hToken, command, static_cast<int>(dwCommLen), answer,
                                      &answerLen, timeout, retry);
    explicit_bzero(command, sizeof(command));
    if (svc == KC_ERR_APDU_RETRY)
        return KC_ERR_APDU_RETRY;
    if (svc != 0 || answerLen < 2 || static_cast<size_t>(answerLen) > sizeof(answer))
        return KC_RV_DEVICE_ERROR;
    const auto length = static_cast<unsigned long>(answerLen);
    if (lineProtected && LineProtect_EncAPDU(handle, answer, length, answer, 0) != KC_RV_OK) {
        // Bytes still enciphered say nothing: no status word is read from them.
        explicit_bzero(answer, sizeof(answer));
        LogA(kTag, 0, 0, "APDU answer of 0x%lx bytes not deciphered", length);
        return KC_RV_DEVICE_ERROR;
    }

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
    _SlotInfo* slot = nullptr;
    const bool argumentsGiven =
        pbComm != nullptr && dwCommLen != 0 && pbResp != nullptr && pdwRespLen != nullptr;
    // Held to the end of the exchange: a close on another thread waits for it.
    const kq::device::HandleLease lease(argumentsGiven ? hDev : 0, &slot);
    // What goes protected on the line stays out of the log as well: header,
    // lengths and status word only, for the command and for its answer.
    const bool secret = IsSecretApdu(pbComm, dwCommLen)
                        || (slot != nullptr && dwCommLen <= kMaxCommandLen
                            && IsLineProtected(slot, pbComm, dwCommLen));
    kq::CallTrace trace(kApduTag, "NDTransmit");
    trace.enter(" hDev=0x%lx,pbComm=%B,dwCommLen=0x%lx", static_cast<unsigned long>(hDev), pbComm,
                static_cast<int>(pbComm != nullptr ? LoggableCommandLen(secret, dwCommLen) : 0UL),
                dwCommLen);
    unsigned long sw = lease.result();
    if (slot == nullptr) {
        trace.exit(" hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev), sw);
        return sw;
    }
    if (dwCommLen > kMaxCommandLen) {
        trace.exit(" hDev=0x%lx,dwCommLen=0x%lx too long,dwRet=0x%lx",
                   static_cast<unsigned long>(hDev), dwCommLen, KC_RV_ARGUMENTS_BAD);
        return KC_RV_ARGUMENTS_BAD;
    }

    LogCommand(secret, pbComm, dwCommLen);
    *pdwRespLen = 0;
    sw = NDBeginTransaction(hDev);
    if (sw == KC_RV_OK) {
        sw = __Transmit(slot, pbComm, dwCommLen, pbResp, dwRespCapacity, pdwRespLen);
        unsigned char getResponse[7] = {0x00, 0xC0, 0x00, 0x00};
        unsigned long getResponseLen = 0;
        if ((sw & 0xF000) == 0x1000 && sw < 0x10000) {
            getResponseLen = SetApduLC(getResponse + 4, sw & 0xFFF);
        } else if ((sw & 0xFF00) == 0x6100 && sw < 0x10000) {
            getResponse[4] = static_cast<unsigned char>(sw & 0xFF);
            getResponseLen = 5;
        }
        if (getResponseLen != 0) {
            *pdwRespLen = 0;
            sw = __Transmit(slot, getResponse, getResponseLen, pbResp, dwRespCapacity,
                            pdwRespLen);
        }
        NDEndTransaction(hDev);
    }
    if (sw < 0x10000 && sw >= 0x200)
        LogAnswer(secret, pbResp, *pdwRespLen, sw);
    trace.exit(" hDev=0x%lx,pbResp=%B,*pdwRespLen=0x%lx,dwRet=0x%lx",
               static_cast<unsigned long>(hDev), pbResp,
               static_cast<int>(secret ? 0UL : *pdwRespLen), *pdwRespLen, sw);
    return sw;
}
