// The UI pointers bound to a scripted user in this process (InProcessUi.h).
#include "tests/keycore/pin/InProcessUi.h"

#include "common/uilibfun.h"
#include "tests/clientlibs/TestSupport.h"

#include <cstdint>
#include <vector>

namespace kctest {
namespace {

using kqtest::PinDialogUser;
using kqtest::UiReply;
using kqtest::UiRequest;

// Borrowed from the caller of BindInProcessUi and dereferenced only while g_connected is true, so
// it must outlive each open session.
PinDialogUser* g_user = nullptr;
int g_connection = 0;
bool g_connected = false;
// Keeps the last PIN answer alive after FakeGetPin returns, because the caller receives pointers
// into this buffer. They hold until the next successful answer replaces its contents.
std::vector<char> g_pinAnswer;

// With no open session the user sees no request and the caller gets UI_COMM_FAILED. A reply marked
// closeAfter is still returned, but each later call fails that way until the next FakeBegin.
UiReply Ask(uint32_t code, const std::vector<uint8_t>& data = {})
{
    if (!g_connected)
        return UiReply::result(UI_COMM_FAILED);
    UiRequest request;
    request.code = code;
    request.data = data;
    request.connection = g_connection;
    UiReply reply = (*g_user)(request);
    if (reply.closeAfter)
        g_connected = false;
    return reply;
}

/// Asks again while the user has not answered.
unsigned long AskUntilAnswered(uint32_t code, const std::vector<uint8_t>& data = {})
{
    // There is no limit on the rounds, so a user that keeps answering UI_NOT_READY would hang the
    // test.
    for (;;) {
        const UiReply reply = Ask(code, data);
        if (reply.code != UI_NOT_READY)
            return reply.code;
    }
}

std::vector<uint8_t> U32(uint32_t v)
{
    std::vector<uint8_t> out;
    kqtest::putLe32(out, v);
    return out;
}

unsigned long FakeBegin(unsigned long keyId, unsigned short flag)
{
    ++g_connection;
    // Must be set before Ask, which would otherwise refuse the begin request itself; a refused
    // begin takes it back below.
    g_connected = true;
    std::vector<uint8_t> data;
    // The flag comes first in two bytes, then the key id in four, both little-endian: flag 1 and
    // id 0x01020304 give 01 00 04 03 02 01.
    kqtest::putLe16(data, flag);
    kqtest::putLe32(data, static_cast<uint32_t>(keyId));
    const unsigned long rc = Ask(REQ_BeginSession, data).code;
    if (rc != UI_SUCCESS)
        g_connected = false;
    return rc;
}

unsigned long FakeEnd()
{
    Ask(REQ_EndSession);
    g_connected = false;
    return UI_SUCCESS;
}

unsigned long FakePinShow(unsigned long type)
{
    return Ask(REQ_PIN_Show, U32(static_cast<uint32_t>(type))).code;
}

unsigned long FakeGetPin(char** pin1, unsigned long* len1, char** pin2, unsigned long* len2)
{
    UiReply reply;
    do {
        reply = Ask(REQ_PIN_GetPIN);
    } while (reply.code == UI_NOT_READY);
    if (reply.code != UI_SUCCESS)
        return reply.code;
    g_pinAnswer.assign(reply.data.begin(), reply.data.end());
    // The answer is length, PIN, length, PIN. With a first PIN of 6 characters, pin1 starts at 4,
    // the second length at 10 and pin2 at 14.
    const uint32_t n1 = kqtest::le32(reinterpret_cast<uint8_t*>(g_pinAnswer.data()));
    const uint32_t n2 = kqtest::le32(reinterpret_cast<uint8_t*>(g_pinAnswer.data()) + 4 + n1);
    // An empty PIN leaves the caller's pointer and length untouched, so the caller must have
    // initialised them.
    if (n1 != 0) {
        *pin1 = g_pinAnswer.data() + 4;
        *len1 = n1;
    }
    if (n2 != 0) {
        *pin2 = g_pinAnswer.data() + 8 + n1;
        *len2 = n2;
    }
    return UI_SUCCESS;
}

unsigned long FakeRetry(unsigned long tries)
{
    return AskUntilAnswered(REQ_PIN_Retry, U32(static_cast<uint32_t>(tries)));
}

unsigned long FakeFinish(unsigned long outcome)
{
    return AskUntilAnswered(REQ_PIN_Finish, U32(static_cast<uint32_t>(outcome)));
}

unsigned long FakeWaitingShow(unsigned long type, const void* data, unsigned long len)
{
    std::vector<uint8_t> request = U32(static_cast<uint32_t>(type));
    if (data != nullptr && len != 0)
        request.insert(request.end(), static_cast<const uint8_t*>(data),
                       static_cast<const uint8_t*>(data) + len);
    return Ask(REQ_Waiting_Show, request).code;
}

unsigned long FakeWaitingFinish()
{
    return Ask(REQ_Waiting_Finish).code;
}

} // namespace

void BindInProcessUi(PinDialogUser* user)
{
    g_user = user;
    // The first session after binding is therefore connection 1.
    g_connection = 0;
    g_connected = false;
    UI_BeginSession = FakeBegin;
    UI_EndSession = FakeEnd;
    UI_PIN_Show = FakePinShow;
    UI_PIN_GetPIN = FakeGetPin;
    UI_PIN_Retry = FakeRetry;
    UI_PIN_Finish = FakeFinish;
    UI_Waiting_Show = FakeWaitingShow;
    UI_Waiting_Finish = FakeWaitingFinish;
}

void UnbindUi()
{
    UI_BeginSession = nullptr;
    UI_EndSession = nullptr;
    UI_PIN_Show = nullptr;
    UI_PIN_GetPIN = nullptr;
    UI_PIN_Retry = nullptr;
    UI_PIN_Finish = nullptr;
    UI_Waiting_Show = nullptr;
    UI_Waiting_Finish = nullptr;
    g_user = nullptr;
    g_connected = false;
}

} // namespace kctest
