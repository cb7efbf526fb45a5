// The token API frame on simulated keys: the call's card transaction, the
// argument and handle checks, the trace lines, the status mapping, and the
// functions that leave the frame.
#include "tests/keycore/DeviceLayerFixture.h"

#include "keycore/ResultCodes.h"
#include "keycore/api/TokenCall.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kctest {
namespace {

using kq::api::RunTokenCall;
using kq::api::TokenCall;

// A function of the token API that keeps the whole frame.
const char kPlain[] = "KQFrameTestCall";

/// The lines of the tag "KeyCore" that name @p function.
std::vector<std::string> LinesOf(const std::string& function)
{
    std::vector<std::string> out;
    for (const std::string& line : LoggedLines()) {
        if (line.rfind("KeyCore|", 0) == 0 && line.find(" " + function) != std::string::npos)
            out.push_back(line.substr(std::strlen("KeyCore|")));
    }
    return out;
}

/// What one framed call saw.
struct Seen {
    bool ran = false;                 ///< the body ran
    int depthInside = -1;             ///< transactions open on the key in the body
    unsigned long check = ~0UL;       ///< check()'s answer
    unsigned long result = ~0UL;      ///< the call's result
};

class TokenCallTest : public DeviceLayerTest
{
protected:
    void TearDown() override
    {
        for (long hDev : m_opened)
            NDClose(hDev);  // 7 for those the test closed itself
        DeviceLayerTest::TearDown();
    }

    long Open()
    {
        m_opened.push_back(OpenKey());
        return m_opened.back();
    }

    /// Runs @p function on @p hDev: the body checks (@p argumentsOk) and,
    /// when that passes, ends with the status @p status.
    Seen Run(const char* function, long hDev, bool argumentsOk = true,
             unsigned long status = 0x6A82)
    {
        Seen seen;
        seen.result = RunTokenCall(function, hDev, [&](TokenCall& call) {
            seen.ran = true;
            seen.depthInside = service.transactionDepth;
            call.enter(" hDev=0x%lx", static_cast<unsigned long>(hDev));
            seen.check = call.check(argumentsOk);
            if (seen.check != KC_RV_OK)
                return seen.check;
            return call.exit(status, " hDev=0x%lx,dwRet=0x%lx", static_cast<unsigned long>(hDev));
        });
        return seen;
    }

    /// A value that was a handle: a second key opened and closed again
    /// (while the first stays open, so that no later open reuses it).
    long ClosedHandle()
    {
        const long hDev = Open();
        EXPECT_EQ(NDClose(hDev), KC_RV_OK);
        LoggedLines().clear();
        return hDev;
    }

private:
    std::vector<long> m_opened;
};

TEST_F(TokenCallTest, ChecksRefuseWithoutAnExitLine)
{
    const long live = Open();
    const long closed = ClosedHandle();
    struct Case {
        const char* what;
        long hDev;
        bool argumentsOk;
        unsigned long expected;
    };
    const Case cases[] = {
        {"handle 0", 0, true, KC_RV_ARGUMENTS_BAD},
        {"handle all ones", -1, true, KC_RV_ARGUMENTS_BAD},
        {"closed handle", closed, true, KC_RV_DEVICE_REMOVED},
        {"closed handle, null pointer", closed, false, KC_RV_ARGUMENTS_BAD},
        {"null required pointer", live, false, KC_RV_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoggedLines().clear();
        service.sent.clear();
        const Seen seen = Run(kPlain, c.hDev, c.argumentsOk);
        EXPECT_EQ(seen.result, c.expected);
        const auto lines = LinesOf(kPlain);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Enter KQFrameTestCall hDev=", 0), 0u) << lines[0];
        EXPECT_TRUE(service.sent.empty());
        EXPECT_EQ(service.transactionDepth, 0) << "the transaction ends on a refusal too";
    }
}

TEST_F(TokenCallTest, StatusIsMappedAndLoggedAsTheResult)
{
    const long hDev = Open();
    struct Case {
        unsigned long status;
        unsigned long result;
    };
    const Case cases[] = {{0x9000, 0}, {0x6A82, 0x90006A82}, {0x63C2, 0xA0}, {0x6A84, 0x31},
                          {KC_RV_NOT_SUPPORTED, KC_RV_NOT_SUPPORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LoggedLines().clear();
        const Seen seen = Run(kPlain, hDev, true, c.status);
        EXPECT_EQ(seen.result, c.result);
        const auto lines = LinesOf(kPlain);
        ASSERT_EQ(lines.size(), 2u);
        char exitLine[128];
        std::snprintf(exitLine, sizeof exitLine, "Exit  KQFrameTestCall hDev=0x%lx,dwRet=0x%lx",
                      static_cast<unsigned long>(hDev), c.result);
        EXPECT_EQ(lines[1], exitLine);
    }
}

TEST_F(TokenCallTest, OneTransactionSpansTheCallAndNestedCallsJoinIt)
{
    const long hDev = Open();
    int depthInInner = -1;
    const unsigned long ret = RunTokenCall(kPlain, hDev, [&](TokenCall& call) {
        call.enter("");
        if (const unsigned long refused = call.check())
            return refused;
        unsigned long sw = 0;
        // A second token API call from inside the first.
        RunTokenCall("KQFrameTestInner", hDev, [&](TokenCall& inner) {
            inner.enter("");
            inner.check();
            depthInInner = service.transactionDepth;
            unsigned char challenge[8];
            sw = SCardGetChallenge(hDev, sizeof challenge, challenge);
            return inner.exit(sw, " dwRet=0x%lx");
        });
        unsigned char challenge[8];
        sw = SCardGetChallenge(hDev, sizeof challenge, challenge);
        return call.exit(sw, " dwRet=0x%lx");
    });
    EXPECT_EQ(ret, KC_RV_OK);
    EXPECT_EQ(depthInInner, 2);
    ASSERT_EQ(service.sent.size(), 2u);
    // Each APDU takes one more level inside what the calls hold.
    EXPECT_EQ(service.sent[0].transactionDepth, 3);
    EXPECT_EQ(service.sent[1].transactionDepth, 2);
    EXPECT_EQ(service.transactionDepth, 0);
}

TEST_F(TokenCallTest, AnExceptionAnswers5AndEndsTheTransaction)
{
    const long hDev = Open();
    const unsigned long ret = RunTokenCall(kPlain, hDev, [&](TokenCall& call) -> unsigned long {
        call.enter(" hDev=0x%lx", static_cast<unsigned long>(hDev));
        if (const unsigned long refused = call.check())
            return refused;
        throw std::runtime_error("inside the call");
    });
    EXPECT_EQ(ret, KC_RV_GENERAL_ERROR);
    EXPECT_EQ(service.transactionDepth, 0);
    const auto lines = LinesOf(kPlain);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Exit  KQFrameTestCall left by an exception");
    // The handle is usable again: its lease ended with the call.
    EXPECT_EQ(NDClose(hDev), KC_RV_OK);
}

// The functions that leave the frame, each with what it does instead.
struct DepartureCase {
    const char* function;
    bool transaction;        ///< the frame takes the card transaction
    bool logged;             ///< entry and exit lines
    bool refusesBadEarly;    ///< hDev 0: 7 before the transaction, the body never runs
    bool checksHandle;       ///< a closed handle: 0x32 from the frame's check
    bool mapsStatus;         ///< 0x6A82 is mapped to 0x90006A82
};

const DepartureCase kDepartureCases[] = {
    {"KQClearPINCache", false, true, false, false, false},
    {"KQClearGlobalPINCache", false, true, false, false, false},
    {"KQSetCachePinFlag", false, true, false, false, false},
    {"KQGetCachePinFlag", false, true, false, false, false},
    {"KQInitMF", false, false, false, true, true},
    {"KQGetProviderName", false, true, false, true, true},
    {"KQWriteSN", true, true, true, true, true},
    {"KQGetATR", true, true, true, true, true},
    {"KQReadTokenInfo", false, true, false, true, true},
    {"KQDeleteFile", true, true, false, false, true},
    {"KQSymmInitKey", true, true, false, false, true},
    {"KQSymmEncrypt", true, true, false, false, true},
    {"KQSymmDecrypt", true, true, false, false, true},
    {"KQPrepareBinFile", true, true, false, true, false},
    {"KQRegisterDataObject", true, true, false, true, false},
    {"KQGetDestinationFIDInContainer", true, true, false, true, false},
    {"KQGetRelativeFIDInContainer", true, true, false, true, false},
    {"KQGetFreePriKeyFID", true, true, false, true, false},
    {"KQGetDevType", true, true, false, true, false},
    // Any other function keeps the whole frame.
    {kPlain, true, true, false, true, true},
};

TEST_F(TokenCallTest, DeparturesFromTheFrame)
{
    const long hDev = Open();
    const long closed = ClosedHandle();
    for (const DepartureCase& c : kDepartureCases) {
        SCOPED_TRACE(c.function);
        LoggedLines().clear();
        const Seen live = Run(c.function, hDev);
        EXPECT_EQ(live.depthInside, c.transaction ? 1 : 0);
        EXPECT_EQ(live.result, c.mapsStatus ? 0x90006A82UL : 0x6A82UL);
        EXPECT_EQ(LinesOf(c.function).size(), c.logged ? 2u : 0u);
        EXPECT_EQ(service.transactionDepth, 0);

        const Seen zero = Run(c.function, 0);
        EXPECT_EQ(zero.result, KC_RV_ARGUMENTS_BAD);
        EXPECT_EQ(zero.ran, !c.refusesBadEarly);

        const Seen gone = Run(c.function, closed);
        EXPECT_EQ(gone.check, c.checksHandle ? KC_RV_DEVICE_REMOVED : KC_RV_OK);
    }
    // Every row of the frame's table is in the cases above.
    for (size_t i = 0; i < kq::api::kFrameDepartureCount; ++i) {
        const char* name = kq::api::kFrameDepartures[i].function;
        EXPECT_TRUE(std::any_of(std::begin(kDepartureCases), std::end(kDepartureCases),
                                [&](const DepartureCase& c) { return std::strcmp(c.function, name) == 0; }))
            << name;
    }
}

} // namespace
} // namespace kctest
