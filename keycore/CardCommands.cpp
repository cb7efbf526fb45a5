// The utility commands of the card operating system.
#include "CardCommands.h"

#include "DeviceLayer.h"
#include "HandleRegistry.h"
#include "ResultCodes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sends one command with an answer of at most @p capacity bytes.
unsigned long Send(long hDev, const std::vector<unsigned char>& cmd, unsigned char* answer,
                   unsigned long capacity, unsigned long* answerLen)
{
    // The handle is not checked here; each caller in this unit has run CheckDeviceHandle first,
    // directly or through SendAndCopy.
    return NDTransmitBounded(hDev, cmd.data(), cmd.size(), answer, capacity, answerLen);
}

// Sends a command whose answer is copied to a caller's field of @p *len
// bytes on 0x9000 (@p out may be null: nothing copied).
unsigned long SendAndCopy(long hDev, const std::vector<unsigned char>& cmd, unsigned char* out,
                          unsigned long* len, unsigned long defaultCapacity)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    std::vector<unsigned char> answer(kMaxAnswerData);
    unsigned long answerLen = 0;
    const unsigned long sw = Send(hDev, cmd, answer.data(), answer.size(), &answerLen);
    // Any other status goes back raw, with out and *len untouched. Callers can therefore see card
    // status words as well as KC_RV_ codes.
    if (sw != KC_SW_OK)
        return sw;
    // *len is read as the capacity before it is overwritten with the answer's length below.
    // Without len, the caller's field must hold defaultCapacity bytes.
    const unsigned long capacity = len != nullptr ? *len : defaultCapacity;
    if (out != nullptr) {
        // An answer that does not fit is refused whole rather than cut, and *len keeps the
        // capacity. The card has already carried out the command by then.
        if (answerLen > capacity)
            return KC_RV_DEVICE_ERROR;
        std::memcpy(out, answer.data(), answerLen);
    }
    if (len != nullptr)
        *len = answerLen;
    return sw;
}

} // namespace

unsigned long SCardGetFIPSMode(long hDev, unsigned char* mode, unsigned char* second,
                               unsigned char* role)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    // A device without FIPS support reports success without being asked, and none of the outputs
    // is written.
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    const unsigned long sw = Send(hDev, {0x80, 0x8A, 0x00, 0x00, 0x05}, answer, sizeof(answer),
                                  &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    // The command asks for five bytes (its last byte), so any other length is refused before the
    // first three are handed out.
    if (answerLen != 5)
        return KC_RV_FUNCTION_FAILED;
    if (mode != nullptr)
        *mode = answer[0];
    if (second != nullptr)
        *second = answer[1];
    if (role != nullptr)
        *role = answer[2];
    return sw;
}

unsigned long SCardGotoFIPSMode(long hDev)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    unsigned char mode = 0;
    const unsigned long sw = SCardGetFIPSMode(hDev, &mode, nullptr, nullptr);
    if (sw != KC_SW_OK)
        return sw;
    // The current mode is read first, so a card already in mode 2 is not sent the switch command
    // again.
    if (mode == 2)
        return KC_SW_OK;
    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    return Send(hDev, {0x80, 0x8C, 0x00, 0x00, 0x00}, answer, sizeof(answer), &answerLen);
}

unsigned long SCardGotoFIPSRole(long hDev)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    unsigned char role = 0;
    const unsigned long sw = SCardGetFIPSMode(hDev, nullptr, nullptr, &role);
    if (sw != KC_SW_OK)
        return sw;
    // Only role 8 leads to an authentication. Any other role needs no further command and returns
    // KC_RV_OK, not the KC_SW_OK of the branch above.
    if (role == 8)
        return SCardExternAuth(hDev, 0);
    return KC_SW_OK;
}

unsigned long SCardReset(long hDev, unsigned char* atr, unsigned long* len)
{
    // len may be null here; atr must then have room for kSlotAtrSize bytes.
    return SendAndCopy(hDev, {0x00, 0x12, 0x00, 0x00, 0x00}, atr, len, kSlotAtrSize);
}

unsigned long SCardGetATR(long hDev, unsigned char* atr, unsigned long* len)
{
    // This sends the same command as SCardReset rather than returning a stored value, so whatever
    // that command does to the card happens here too.
    return SCardReset(hDev, atr, len);
}

unsigned long SCardGetChallenge(long hDev, unsigned long dwLen, unsigned char* pbOut)
{
    _SlotInfo* slot = nullptr;
    const unsigned long check = CheckDeviceHandle(hDev, &slot);
    if (check != KC_RV_OK)
        return check;
    // The upper limit keeps the requested length within the answer buffer below.
    if (pbOut == nullptr || dwLen == 0 || dwLen > kMaxAnswerData)
        return KC_RV_ARGUMENTS_BAD;
    // Three spare bytes leave room for the longest length field, and the resize cuts off what is
    // unused: 8 gives 00 84 00 00 08, while 300 gives 00 84 00 00 00 01 2C.
    std::vector<unsigned char> cmd = {0x00, 0x84, 0x00, 0x00, 0, 0, 0};
    cmd.resize(SetApduLC(&cmd[4], dwLen));
    std::vector<unsigned char> answer(kMaxAnswerData);
    unsigned long answerLen = 0;
    const unsigned long sw = Send(hDev, cmd, answer.data(), answer.size(), &answerLen);
    if (answerLen <= dwLen)
        std::memcpy(pbOut, answer.data(), answerLen);
    // A plain memset just before the buffer is freed could be optimised away; explicit_bzero is
    // not. It runs whatever the status was.
    explicit_bzero(answer.data(), answer.size());
    return sw;
}

unsigned long SCardGetSN(long hDev, unsigned char* sn, unsigned long* len)
{
    // len is required, unlike in SCardReset, because the default capacity passed below is 0.
    if (sn == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return SendAndCopy(hDev, {0x80, 0x7C, 0x00, 0x00, 0x00}, sn, len, 0);
}

unsigned long SCardSetSN(long hDev, unsigned char* sn, unsigned long len)
{
    // The 7 is the longest header SetApduLC can produce, so header and data together stay within
    // kMaxCommandLen.
    if (sn == nullptr || len == 0 || len > kMaxCommandLen - 7)
        return KC_RV_ARGUMENTS_BAD;
    std::vector<unsigned char> cmd = {0x80, 0x7C, 0x01, 0x00, 0, 0, 0};
    // The header must be cut to size before the data is appended, or unused length bytes would
    // stand between them. 16 data bytes give a 5-byte header and a command of 21 bytes.
    cmd.resize(SetApduLC(&cmd[4], len));
    cmd.insert(cmd.end(), sn, sn + len);
    unsigned long answerLen = 0;
    return SendAndCopy(hDev, cmd, nullptr, &answerLen, 0);
}

unsigned long SCardGetFreeSpace(long hDev, short, unsigned long* pdwFree)
{
    if (pdwFree == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char answer[kMaxAnswerData];
    // Goes in as the capacity of answer and comes back as the number of bytes received.
    unsigned long answerLen = sizeof(answer);
    const unsigned long sw =
        SendAndCopy(hDev, {0x80, 0x0E, 0x00, 0x00, 0x04}, answer, &answerLen, 0);
    if (sw == KC_SW_OK) {
        if (answerLen < 4)
            return KC_RV_FUNCTION_FAILED;
        // The first four bytes are a signed big-endian number: 00 01 00 00 gives 65536. The sign
        // is extended, so FF FF FF FF becomes the largest unsigned long; further bytes are
        // ignored.
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(answer[0]) << 24 |
                                                static_cast<uint32_t>(answer[1]) << 16 |
                                                static_cast<uint32_t>(answer[2]) << 8 | answer[3]);
        *pdwFree = static_cast<unsigned long>(static_cast<long>(value));
    }
    return sw;
}

unsigned long SCardGetCosInfo(long hDev, unsigned char* info, unsigned long* len)
{
    if (info == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return SendAndCopy(hDev, {0x80, 0x76, 0x00, 0x00, 0x00}, info, len, 0);
}

unsigned long SCardGetDevInfo(long hDev, unsigned char* info, unsigned long* len)
{
    if (info == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long sw = SendAndCopy(hDev, {0x80, 0x19, 0x00, 0x00, 0x00}, info, len, 0);
    if (sw != KC_SW_OK)
        return sw;
    // SendAndCopy has replaced *len with the answer's real length, so the text needs no
    // terminator.
    const std::string model(reinterpret_cast<const char*>(info), *len);
    if (model.find("F71") == std::string::npos)
        return sw;

    unsigned char answer[kMaxAnswerData];
    unsigned long answerLen = 0;
    // Models containing "F71" get a second command, with 02 as the length of the data bytes 04 08.
    // Its status becomes the result, while info and *len already hold the first answer.
    sw = Send(hDev, {0x80, 0xEF, 0x00, 0x00, 0x02, 0x04, 0x08}, answer, sizeof(answer),
              &answerLen);
    if (sw == KC_SW_OK) {
        // The handle is the slot's address; SendAndCopy has checked it above.
        auto* slot = reinterpret_cast<_SlotInfo*>(hDev);
        // The copy is limited to the size of bLineKey, so a longer answer cannot overrun it. Key
        // and mode change only when the command succeeds.
        const unsigned long n = answerLen < kSlotLineKeySize ? answerLen : kSlotLineKeySize;
        std::memcpy(slot->bLineKey, answer, n);
        slot->ullLineProtectMode = 1;
    }
    // Outside the branch, so the answer is wiped after a failed command too.
    explicit_bzero(answer, sizeof(answer));
    return sw;
}

unsigned long SCardGetLifeCycle(long hDev, unsigned char* state)
{
    if (state == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Capacity of the single byte at state: a longer answer gives KC_RV_DEVICE_ERROR instead of
    // writing past it.
    unsigned long len = 1;
    return SendAndCopy(hDev, {0x80, 0x85, 0x00, 0x00, 0x01}, state, &len, 0);
}

unsigned long SCardSetLifeCycle(long hDev, unsigned char state)
{
    // The state travels in the fourth command byte, where SCardGetLifeCycle sends 0 to read, so 0
    // must not get through as a state.
    if (state != 1 && state != 2)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long len = 0;
    return SendAndCopy(hDev, {0x80, 0x85, 0x00, state, 0x00}, nullptr, &len, 0);
}

unsigned long SCardSetCosConfig(long hDev, __s_COSConfig* config)
{
    if (config == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    unsigned char algorithm = 0;
    // The identifier is translated to the card's own code, and an unknown one is refused before
    // anything is sent. 202 needs its own case although it yields the initial 0, since the default
    // rejects.
    switch (config->SymmAlgId) {
    case 203: algorithm = 1; break;
    case 208: algorithm = 2; break;
    case 202: algorithm = 0; break;
    default: return KC_RV_ARGUMENTS_BAD;
    }
    unsigned char flags = 0;
    // Each setting has its own bit, and any non-zero value sets it: secure boot with line
    // protection gives 0x81, all three give 0x83.
    if (config->sSecureBoot != 0)
        flags |= 0x80;
    if (config->sSecureMessage != 0)
        flags |= 0x02;
    if (config->sLineProtect != 0)
        flags |= 0x01;
    unsigned long len = 0;
    // The five data bytes go in the order shortest PIN, longest PIN, flags, algorithm, retry
    // limit. Only the low byte of each PIN value is sent, so these must be 255 or less.
    return SendAndCopy(hDev,
                       {0x80, 0xCA, 0x01, 0x01, 0x05,
                        static_cast<unsigned char>(config->ullPinMinLen & 0xFF),
                        static_cast<unsigned char>(config->ullPinMaxLen & 0xFF), flags, algorithm,
                        static_cast<unsigned char>(config->ullPinMaxRetry & 0xFF)},
                       nullptr, &len, 0);
}

unsigned long SCardGetCosConfig(long, __s_COSConfig*)
{
    // Neither argument is looked at, so config is left as it was.
    return KC_RV_NOT_SUPPORTED;
}
