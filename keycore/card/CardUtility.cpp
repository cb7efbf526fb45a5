// The utility commands of the card operating system.
#include "keycore/card/CardUtility.h"

#include "common/algfun.h"
#include "keycore/ResultCodes.h"
#include "keycore/card/CardSender.h"
#include "keycore/card/ExternAuth.h"
#include "keycore/device/HandleRegistry.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

using kq::card::AnswerBuffer;
using kq::card::Apdu;
using kq::card::CardSender;

namespace {

// The algorithm ids the COS configuration takes, with the key's code for
// each. 202 has no name in the algorithm library's list.
struct CosAlgorithm {
    // Matched against `__s_COSConfig::SymmAlgId` in SCardSetCosConfig; an id without a row is
    // refused before a command is built.
    int32_t symmAlgId;
    // Sent as the fourth data byte of the configuration command, in place of the id itself.
    unsigned char code;
};
constexpr CosAlgorithm kCosAlgorithms[] = {
    {KQA_SYMM_AES, 1},
    {KQA_SYMM_SM4, 2},
    {202, 0},
};

// A command whose answer goes to a caller's field (ApduSender::sendAndCopy),
// for a live handle only: a bad handle is answered without an exchange.
unsigned long CheckedSendAndCopy(long hDev, const Apdu& cmd, unsigned char* out,
                                 unsigned long* len, unsigned long defaultRoom)
{
    // The lease is a named local so that it lasts until sendAndCopy has returned; a temporary
    // would end before the exchange began.
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    return CardSender(hDev).sendAndCopy(cmd, out, len, defaultRoom);
}

} // namespace

unsigned long SCardGetFIPSMode(long hDev, unsigned char* mode, unsigned char* second,
                               unsigned char* role)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    // A key without FIPS support answers success with no exchange and leaves the outputs as they
    // were, so callers set their variables before the call.
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = CardSender(hDev).exchange(Apdu(0x80, 0x8A, 0x00, 0x00).length(5),
                                                       answer.data(), answer.size(), &answerLen);
    if (sw != KC_SW_OK)
        return sw;
    // The answer must be exactly 5 bytes, although only the first three are handed out. A shorter
    // or longer one becomes KC_RV_FUNCTION_FAILED even under status 0x9000.
    if (answerLen != 5)
        return KC_RV_FUNCTION_FAILED;
    // Each output is optional: the two callers below pass null for the values they do not need.
    if (mode != nullptr)
        *mode = answer.data()[0];
    if (second != nullptr)
        *second = answer.data()[1];
    if (role != nullptr)
        *role = answer.data()[2];
    return sw;
}

unsigned long SCardGotoFIPSMode(long hDev)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    // The mode is read first, so a key already in mode 2 gets no switch command. SCardGetFIPSMode
    // takes its own lease on the same handle while this one is held, so leases have to nest.
    unsigned char mode = 0;
    const unsigned long sw = SCardGetFIPSMode(hDev, &mode, nullptr, nullptr);
    if (sw != KC_SW_OK)
        return sw;
    if (mode == 2)
        return KC_SW_OK;
    return CardSender(hDev).send(Apdu(0x80, 0x8C, 0x00, 0x00).length(0));
}

unsigned long SCardGotoFIPSRole(long hDev)
{
    _SlotInfo* slot = nullptr;
    const kq::device::HandleLease lease(hDev, &slot);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (slot->sFIPSCapable == 0)
        return KC_SW_OK;
    unsigned char role = 0;
    const unsigned long sw = SCardGetFIPSMode(hDev, nullptr, nullptr, &role);
    if (sw != KC_SW_OK)
        return sw;
    // Role 8 alone leads to the external authentication, whose result then becomes the result of
    // this call. With another role the function reports success and sends nothing after the query.
    if (role == 8)
        return SCardExternAuth(hDev, 0);
    return KC_SW_OK;
}

unsigned long SCardReset(long hDev, unsigned char* atr, unsigned long* len)
{
    // The pointers are not examined here; they go to sendAndCopy together with kSlotAtrSize as the
    // default room.
    return CheckedSendAndCopy(hDev, Apdu(0x00, 0x12, 0x00, 0x00).length(0), atr, len,
                              kSlotAtrSize);
}

unsigned long SCardGetATR(long hDev, unsigned char* atr, unsigned long* len)
{
    // The ATR is not taken from a stored copy: this sends the same command as SCardReset, so treat
    // the call as a reset and not as a passive query.
    return SCardReset(hDev, atr, len);
}

unsigned long SCardGetChallenge(long hDev, unsigned long dwLen, unsigned char* pbOut)
{
    // The handle is judged before the arguments here, so a bad handle with a null buffer gives the
    // handle's error. SCardGetSN and its neighbours test the arguments first and would give 7.
    const kq::device::HandleLease lease(hDev);
    const unsigned long check = lease.result();
    if (check != KC_RV_OK)
        return check;
    if (pbOut == nullptr || dwLen == 0 || dwLen > kMaxAnswerData)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    const unsigned long sw = CardSender(hDev).exchange(Apdu(0x00, 0x84, 0x00, 0x00).length(dwLen),
                                                       answer.data(), answer.size(), &answerLen);
    if (answerLen <= dwLen)
        std::memcpy(pbOut, answer.data(), answerLen);
    return sw;
}

unsigned long SCardGetSN(long hDev, unsigned char* sn, unsigned long* len)
{
    // On entry len holds the capacity of the field, so it is needed as much as the field itself.
    if (sn == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return CheckedSendAndCopy(hDev, Apdu(0x80, 0x7C, 0x00, 0x00).length(0), sn, len, 0);
}

unsigned long SCardSetSN(long hDev, unsigned char* sn, unsigned long len)
{
    if (sn == nullptr || len == 0 || len > kMaxCommandLen - 7)
        return KC_RV_ARGUMENTS_BAD;
    // The command has no answer field for the caller: the output is null, and this zero merely
    // gives sendAndCopy a length to work on.
    unsigned long answerLen = 0;
    return CheckedSendAndCopy(hDev, Apdu(0x80, 0x7C, 0x01, 0x00).data(sn, len), nullptr,
                              &answerLen, 0);
}

unsigned long SCardGetFreeSpace(long hDev, short, unsigned long* pdwFree)
{
    if (pdwFree == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    AnswerBuffer answer;
    // Set to the full buffer size because sendAndCopy takes the length as capacity on entry and
    // returns the answer's length through it.
    unsigned long answerLen = answer.size();
    const unsigned long sw = CheckedSendAndCopy(hDev, Apdu(0x80, 0x0E, 0x00, 0x00).length(4),
                                                answer.data(), &answerLen, 0);
    if (sw == KC_SW_OK) {
        // Four bytes are needed for the number below; with fewer, the rest of the buffer would be
        // read as if the card had sent it. pdwFree stays unchanged on this and other failures.
        if (answerLen < 4)
            return KC_RV_FUNCTION_FAILED;
        const unsigned char* b = answer.data();
        // The bytes are big-endian: 00 01 F4 00 gives 0x0001F400, or 128000. The cast of each byte
        // to uint32_t comes before the shift so that a first byte of 0x80 or more does not shift
        // into the sign of an int.
        const auto value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 |
                                                static_cast<uint32_t>(b[1]) << 16 |
                                                static_cast<uint32_t>(b[2]) << 8 | b[3]);
        *pdwFree = static_cast<unsigned long>(static_cast<long>(value));
    }
    return sw;
}

unsigned long SCardGetCosInfo(long hDev, unsigned char* info, unsigned long* len)
{
    if (info == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    return CheckedSendAndCopy(hDev, Apdu(0x80, 0x76, 0x00, 0x00).length(0), info, len, 0);
}

unsigned long SCardGetDevInfo(long hDev, unsigned char* info, unsigned long* len)
{
    if (info == nullptr || len == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // Held until the line key is stored in the record.
    const kq::device::HandleLease lease(hDev);
    // This lease spans both exchanges and the write to the record. CheckedSendAndCopy leases the
    // handle again inside it.
    if (lease.result() != KC_RV_OK)
        return lease.result();
    unsigned long sw =
        CheckedSendAndCopy(hDev, Apdu(0x80, 0x19, 0x00, 0x00).length(0), info, len, 0);
    if (sw != KC_SW_OK)
        return sw;
    // Built from the returned length, so the card's text needs no terminator and may contain zero
    // bytes. The search accepts the model mark at any position.
    const std::string model(reinterpret_cast<const char*>(info), *len);
    if (model.find("F71") == std::string::npos)
        return sw;

    // A key with a protected line: its line key comes with the open.
    AnswerBuffer answer;
    unsigned long answerLen = 0;
    // From here the status of this second exchange is what the caller gets: if it fails, the call
    // fails although info and len are already filled.
    sw = CardSender(hDev).exchange(Apdu(0x80, 0xEF, 0x00, 0x00).data({0x04, 0x08}),
                                   answer.data(), answer.size(), &answerLen);
    if (sw == KC_SW_OK) {
        // The handle is the address of the slot record, which makes the cast valid once the lease
        // has confirmed it. The key is stored before the mode is set, so the mode is not on while
        // the old key is in place.
        auto* slot = reinterpret_cast<_SlotInfo*>(hDev);
        const unsigned long n = answerLen < kSlotLineKeySize ? answerLen : kSlotLineKeySize;
        std::memcpy(slot->bLineKey, answer.data(), n);
        slot->ullLineProtectMode = 1;
    }
    return sw;
}

unsigned long SCardGetLifeCycle(long hDev, unsigned char* state)
{
    if (state == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    // One byte is both the length asked of the card and the capacity of state.
    unsigned long len = 1;
    return CheckedSendAndCopy(hDev, Apdu(0x80, 0x85, 0x00, 0x00).length(1), state, &len, 0);
}

unsigned long SCardSetLifeCycle(long hDev, unsigned char state)
{
    // The new state travels in P2 of the instruction that SCardGetLifeCycle uses with P2 zero, so
    // a state of 0 would send the parameters of the query.
    if (state != 1 && state != 2)
        return KC_RV_ARGUMENTS_BAD;
    unsigned long len = 0;
    return CheckedSendAndCopy(hDev, Apdu(0x80, 0x85, 0x00, state).length(0), nullptr, &len, 0);
}

unsigned long SCardSetCosConfig(long hDev, __s_COSConfig* config)
{
    if (config == nullptr)
        return KC_RV_ARGUMENTS_BAD;
    const CosAlgorithm* algorithm = std::find_if(
        std::begin(kCosAlgorithms), std::end(kCosAlgorithms),
        [config](const CosAlgorithm& a) { return a.symmAlgId == config->SymmAlgId; });
    if (algorithm == std::end(kCosAlgorithms))
        return KC_RV_ARGUMENTS_BAD;
    // The three switches share one byte, and any nonzero field counts as on: secure boot with line
    // protection gives 0x80 | 0x01 = 0x81.
    unsigned char flags = 0;
    if (config->sSecureBoot != 0)
        flags |= 0x80;
    if (config->sSecureMessage != 0)
        flags |= 0x02;
    if (config->sLineProtect != 0)
        flags |= 0x01;
    unsigned long len = 0;
    // The order on the wire is minimum, maximum, flags, algorithm code, retries, which is not the
    // order of the structure. Each number is sent as its low byte, so callers must keep them
    // within 0 to 255.
    return CheckedSendAndCopy(hDev,
                              Apdu(0x80, 0xCA, 0x01, 0x01)
                                  .data({static_cast<unsigned char>(config->ullPinMinLen & 0xFF),
                                         static_cast<unsigned char>(config->ullPinMaxLen & 0xFF),
                                         flags, algorithm->code,
                                         static_cast<unsigned char>(config->ullPinMaxRetry &
                                                                    0xFF)}),
                              nullptr, &len, 0);
}

unsigned long SCardGetCosConfig(long, __s_COSConfig*)
{
    // Answered without looking at the handle or the structure, which stays unfilled.
    return KC_RV_NOT_SUPPORTED;
}
