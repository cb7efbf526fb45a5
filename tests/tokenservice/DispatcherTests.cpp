/*
 * Passes requests straight to the server's MessageHandle() and checks the replies, from body
 * lengths and key lookup to exclusive use, the PIN cache and the trade-sign counter. The server is
 * not started here: the fixture initialises its token manager over fake readers, and the sender is
 * a plain struct handed in with each request. Time comes from TestClock, which the tests move by
 * hand to get past a grace period. Key ids follow the order of plugging, so the fixture's order
 * decides which ids the tests expect.
 */
#include "tokenservice/KQKServer.h"

#include "tests/tokenservice/FakePcsc.h"
#include "tests/tokenservice/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using tstest::Bytes;
using tstest::FakeKey;
using tstest::FakePcsc;
using tstest::keyReader;
using tstest::Request;
using tstest::TestClock;

// The id expected for the first key plugged; the following keys are 16 apart.
constexpr uint32_t kFirstId = 0x20000010;
// Must stay different from the id of any plugged key.
constexpr uint32_t kUnknownId = 0x12345670;
constexpr ConnectionId kA = 0x1111;
constexpr ConnectionId kB = 0x2222;

class DispatcherTest : public ::testing::Test
{
protected:
    /// Keys 1 and 2 in "USB CD-ROM" readers, key 3 in another kind.
    void SetUp() override
    {
        // The order fixes the ids: these two get kFirstId and kFirstId + 16, the third key
        // kFirstId + 32.
        pcsc.plug(keyReader(1));
        pcsc.plug(keyReader(2));
        pcsc.plug("KQTokenServerV5 Other (SIM0003) 02 00");
        ASSERT_TRUE(server.TokenManager().Init());
        uint64_t ids[8];
        // Waits until all three keys are listed, since the tests use their ids at once.
        ASSERT_TRUE(tstest::waitUntil(
            [&] { return server.TokenManager().getTokenList("", ids, sizeof ids) == 3; }));
    }

    // Runs one request as the given connection and returns the reply. The check of the echoed id
    // is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    COMMMESSAGE send(const Request& request, const ClientConnection& from)
    {
        COMMMESSAGE response;
        // Filled with a value no test expects, so a code or length the handler leaves unset does
        // not pass for a real one.
        response.dwCode = 0xDEADBEEF;
        response.dwDataLen = 0xDEADBEEF;
        server.MessageHandle(&request.msg, &response, from);
        EXPECT_EQ(request.msg.dwTokenID, response.dwTokenID) << "the token id is echoed";
        return response;
    }
    COMMMESSAGE send(const Request& request) { return send(request, alice); }

    // Declared before the server, which is built on it and so must be destroyed first.
    FakePcsc pcsc;
    CKQKServer server{pcsc, "/nonexistent/trace.log", nullptr, TestClock::read};
    // Alice has this process's own id; Bob differs from her in connection, process and user, so a
    // check on any of the three can tell them apart.
    const ClientConnection alice{kA, true, getpid(), 1000};
    const ClientConnection bob{kB, true, getpid() + 1, 1001};
};

// Sends each message type with body lengths on both sides of its limits. CMD_TransmitAPDU, for
// example, takes 1 to 8192 bytes, so 0 and 8193 are refused.
TEST_F(DispatcherTest, LengthChecksOfEveryType)
{
    struct Row
    {
        uint32_t type;
        // Lengths that must give KQK_ERR_BAD_REQUEST_DATA and an empty reply.
        std::vector<uint32_t> refused;
        // Lengths that must pass the length check; the request may still fail for another reason.
        std::vector<uint32_t> accepted;
    };
    // The smallest accepted lengths follow from the fields: CMD_GetPINCache needs a 4-byte process
    // id and the NUL of an empty owner, so 5; CMD_SetPINCache has one more 4-byte number, so 9.
    const Row rows[] = {
        {CMD_EstablishContext, {}, {0, 10240}},
        {CMD_ReleaseContext, {1, 10240}, {0}},
        {CMD_GetDevList, {261, 10240}, {0, 260}},
        {CMD_Connect, {1}, {0}},
        {CMD_Disconnect, {1}, {0}},
        {CMD_BeginTransaction, {1}, {0}},
        {CMD_EndTransaction, {1}, {0}},
        {CMD_TransmitAPDU, {0, 8193}, {1, 8192}},
        {CMD_IsDevPresent, {1}, {0}},
        {CMD_GetDevDescription, {4}, {0}},
        {CMD_GetPINCache, {0, 4, 10240}, {5, 10239}},
        {CMD_SetPINCache, {0, 8, 10240}, {9, 10239}},
        {CMD_SetCurrentADF, {0, 3, 5, 8}, {4}},
        {CMD_ClearADFPinCache, {0, 8, 10240}, {9, 10239}},
        {CMD_GetCurrentADF, {}, {0, 8, 10240}},
        {CMD_ClearGlobalPINCache, {}, {0, 10240}},
        {CMD_EnableTradeSignPINCounter, {0, 2}, {1}},
        {CMD_GetTradeSignPINCount, {1}, {0}},
        {CMD_IncrementTradeSignPINCount, {1}, {0}},
    };
// KQK_MESSAGE_TYPES applies the macro to each type, giving 0 +1 +1 and so on, which must come to
// the 19 rows above. A type added without a row fails here.
#define KQK_COUNT(name, code, trace) +1
    ASSERT_EQ(0 KQK_MESSAGE_TYPES(KQK_COUNT), sizeof rows / sizeof rows[0]) << "a row for every type";
#undef KQK_COUNT

    for (const Row& row : rows) {
        // Zero bytes are well-formed data for every type (empty owner names)
        // except the device list, which gets a long filter item.
        const auto request = [&](uint32_t len) {
            // CMD_EstablishContext carries the magic number in the token id field. A wrong one
            // gives the same error as a bad length and would spoil the accepted rows.
            Request r(row.type, row.type == CMD_EstablishContext ? KQK_CLIENT_MAGIC : kFirstId);
            r.length(len);
            if (row.type == CMD_GetDevList && len >= 2) {
                // Makes a well-formed item, "a:" and 258 times 'x' at 260 bytes, because an item
                // without ':' is refused as bad data too. The prefix goes in second or the fill
                // would overwrite it.
                std::memset(r.msg.byData, 'x', len);
                std::memcpy(r.msg.byData, "a:", 2);
            }
            return r;
        };
        for (uint32_t len : row.refused) {
            SCOPED_TRACE(::testing::Message() << std::hex << row.type << std::dec << " with " << len << " bytes");
            const COMMMESSAGE response = send(request(len));
            EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, response.dwCode);
            EXPECT_EQ(0u, response.dwDataLen);
        }
        for (uint32_t len : row.accepted) {
            SCOPED_TRACE(::testing::Message() << std::hex << row.type << std::dec << " with " << len << " bytes");
            // Other errors are fine here: five zero bytes for CMD_GetPINCache claim process 0 with
            // no owner, which is refused with KQK_ERR_NOT_INITIALIZED.
            EXPECT_NE(KQK_ERR_BAD_REQUEST_DATA, send(request(len)).dwCode);
        }
    }
}

TEST_F(DispatcherTest, UnknownTypesAndUnknownKeys)
{
    // The key exists, so the refusal must come from the type and not from the key lookup.
    for (uint32_t type : {0x8140u, 0x0u, 0x8011u, 0x80000106u}) {
        const COMMMESSAGE response = send(Request(type, kFirstId).u32(1));
        EXPECT_EQ(KQK_ERR_UNKNOWN_MESSAGE, response.dwCode) << std::hex << type;
        EXPECT_EQ(0u, response.dwDataLen);
    }
    // One off the magic number is enough to be refused.
    EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, send(Request(CMD_EstablishContext, KQK_CLIENT_MAGIC + 1)).dwCode);

    // These types take an empty body, so one loop serves them all. CMD_TransmitAPDU follows
    // separately because it needs at least one byte to get as far as the key lookup.
    for (uint32_t type : {CMD_Connect, CMD_Disconnect, CMD_BeginTransaction, CMD_EndTransaction,
                          CMD_IsDevPresent, CMD_GetDevDescription, CMD_GetTradeSignPINCount,
                          CMD_IncrementTradeSignPINCount}) {
        EXPECT_EQ(KQK_ERR_INVALID_TOKEN, send(Request(type, kUnknownId)).dwCode) << std::hex << type;
    }
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, send(Request(CMD_TransmitAPDU, kUnknownId).u32(0xA4)).dwCode);
    EXPECT_EQ(KQK_ERR_INVALID_TOKEN, send(Request(CMD_GetCurrentADF, kUnknownId)).dwCode);
    // The counterpart: a type refused in the loop above succeeds with a known id.
    EXPECT_EQ(KQK_OK, send(Request(CMD_IsDevPresent, kFirstId)).dwCode);
    // This type does not look up the key, so an unknown id is no error.
    EXPECT_EQ(KQK_OK, send(Request(CMD_ClearGlobalPINCache, kUnknownId).u32(5)).dwCode);
}

// A filter is a comma-separated list of items, each a label, ':' and a text sought in the reader
// name regardless of case. The label does not affect the match, and an empty text matches every
// key.
TEST_F(DispatcherTest, DeviceListFilters)
{
    const uint32_t k1 = kFirstId, k2 = kFirstId + 16, k3 = kFirstId + 32;
    struct Row
    {
        std::string filter;
        uint32_t result;
        // Compared in order and with repeats, since the reply joins the matches of each item.
        std::vector<uint32_t> ids;
    };
    // "a:usb,b:" gives k1 and k2 for the first item and all three for the second, so five ids. An
    // empty item or one without ':' spoils the whole filter, even beside a good one. The last row
    // needs its explicit length of 16 to carry the NUL; what follows the NUL is ignored.
    const Row rows[] = {
        {"", KQK_OK, {k1, k2, k3}},
        {"KEY:usb", KQK_OK, {k1, k2}},
        {"a:usb,b:", KQK_OK, {k1, k2, k1, k2, k3}},
        {"a:SIM0003,b:cd-rom", KQK_OK, {k3, k1, k2}},
        {"a:usb,", KQK_ERR_BAD_REQUEST_DATA, {}},
        {"a:usb,,b:x", KQK_ERR_BAD_REQUEST_DATA, {}},
        {"a:nothing,usb", KQK_ERR_BAD_REQUEST_DATA, {}},
        {"a:nothing", KQK_ERR_NO_TOKEN, {}},
        {"a:b:c", KQK_ERR_NO_TOKEN, {}},
        {std::string("a:sim0002\0b:junk", 16), KQK_OK, {k2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("filter \"" + row.filter + "\"");
        const COMMMESSAGE response = send(Request(CMD_GetDevList).text(row.filter, false));
        EXPECT_EQ(row.result, response.dwCode);
        EXPECT_EQ(row.ids, tstest::idsOf(response));
    }

    // 50 items matching three keys each would give 150 ids. The text is 149 bytes, within the 260
    // allowed, so it is the reply that reaches its limit.
    std::string many;
    for (int i = 0; i < 50; ++i)
        many += i ? ",a:" : "a:";
    const COMMMESSAGE full = send(Request(CMD_GetDevList).text(many, false));
    EXPECT_EQ(KQK_OK, full.dwCode);
    EXPECT_EQ(128u * 4, full.dwDataLen) << "the list stops at 128 ids";
}

// Exclusive use is counted per connection: Alice begins twice and ends once, so she still holds
// the key and Bob is refused both a transaction and an exchange.
TEST_F(DispatcherTest, ConnectionsAndExclusiveUse)
{
    EXPECT_EQ(KQK_OK, send(Request(CMD_Connect, kFirstId), alice).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_BeginTransaction, kFirstId), alice).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_BeginTransaction, kFirstId), alice).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_EndTransaction, kFirstId), alice).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, send(Request(CMD_BeginTransaction, kFirstId), bob).dwCode);
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, send(Request(CMD_TransmitAPDU, kFirstId).u32(0xA4), bob).dwCode);

    EXPECT_EQ(KQK_OK, send(Request(CMD_Disconnect, kFirstId), bob).dwCode) << "also without Connect";
    EXPECT_EQ(KQK_ERR_TOKEN_BUSY, send(Request(CMD_BeginTransaction, kFirstId), bob).dwCode)
        << "and without touching Alice's hold";
    EXPECT_EQ(KQK_OK, send(Request(CMD_Disconnect, kFirstId), alice).dwCode) << "frees at any depth";
    // Giving up the key leaves a grace period in which others are still refused; the clock has to
    // be moved past it before Bob can begin.
    TestClock::advance(301);
    EXPECT_EQ(KQK_OK, send(Request(CMD_BeginTransaction, kFirstId), bob).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_EndTransaction, kFirstId), bob).dwCode);
    // Ends the grace period Bob's own end has started, so that a refusal below could come only
    // from Alice's disconnect.
    TestClock::advance(301);
    EXPECT_EQ(KQK_OK, send(Request(CMD_Disconnect, kFirstId), alice).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_BeginTransaction, kFirstId), bob).dwCode)
        << "a disconnect by a connection that holds nothing starts no grace";
}

TEST_F(DispatcherTest, TransmitRepliesWithTheWholeAnswer)
{
    FakeKey key;
    // In ISO 7816 the status 61 10 says that 16 more bytes can be fetched. The daemon must hand it
    // on as it is and leave the fetching to the client.
    key.answer = [](const Bytes&) { return Bytes{0x01, 0x02, 0x61, 0x10}; };
    pcsc.unplug(keyReader(1));
    uint64_t left[8];
    // The old key has to leave the list before the new one is plugged under the same reader name.
    ASSERT_TRUE(tstest::waitUntil(
        [&] { return server.TokenManager().getTokenList("", left, sizeof left) == 2; }));
    pcsc.plug(keyReader(1), key);
    // The replug gives key 1 a new id: find it by its description.
    uint32_t id = 0;
    ASSERT_TRUE(tstest::waitUntil([&] {
        const COMMMESSAGE list = send(Request(CMD_GetDevList).text("x:sim0001", false));
        // front() needs at least one id, so it is called only after success; 0 keeps the wait
        // going.
        id = list.dwCode == KQK_OK ? tstest::idsOf(list).front() : 0;
        // The first three keys took the ids up to kFirstId + 32, so a larger one belongs to the
        // new key.
        return id > kFirstId + 32;
    }));
    TestClock::advance(301);
    const COMMMESSAGE answer = send(Request(CMD_TransmitAPDU, id).bytes(Bytes{0x80, 0xCA, 0x00, 0x00, 0x00}));
    EXPECT_EQ(KQK_OK, answer.dwCode);
    EXPECT_EQ((Bytes{0x01, 0x02, 0x61, 0x10}), tstest::dataOf(answer));
    EXPECT_EQ((Bytes{0x80, 0xCA, 0x00, 0x00, 0x00}), pcsc.commands(keyReader(1)).back())
        << "the daemon sends no GET RESPONSE of its own";

    // The description is the reader name, with no NUL counted in its length.
    const COMMMESSAGE name = send(Request(CMD_GetDevDescription, id));
    EXPECT_EQ(keyReader(1), std::string(name.byData, name.byData + name.dwDataLen));
}

// A PIN value is reached either by the sender's own process id with an empty owner, or by process
// id 0 with the sender's own user name. The server compares these claims with the connection's
// credentials, not with each other.
TEST_F(DispatcherTest, PinCacheAccessForms)
{
    const std::string aliceName = tstest::userName(alice.uid);
    // The owner is sent with its NUL and the value without one, so the value runs to the end of
    // the body.
    const auto setReq = [](uint32_t pid, const std::string& owner, const std::string& value) {
        return Request(CMD_SetPINCache, kFirstId).u32(pid).u32(300000).text(owner).text(value, false);
    };
    const auto getReq = [](uint32_t pid, const std::string& owner) {
        return Request(CMD_GetPINCache, kFirstId).u32(pid).text(owner);
    };
    const uint32_t pid = static_cast<uint32_t>(alice.pid);

    // The two forms the client library sends.
    EXPECT_EQ(KQK_OK, send(setReq(pid, "", "per-process")).dwCode);
    COMMMESSAGE got = send(getReq(pid, ""));
    EXPECT_EQ(KQK_OK, got.dwCode);
    EXPECT_EQ("per-process", std::string(got.byData, got.byData + got.dwDataLen));

    EXPECT_EQ(KQK_OK, send(setReq(0, aliceName, "per-user")).dwCode);
    got = send(getReq(0, aliceName));
    EXPECT_EQ(KQK_OK, got.dwCode);
    EXPECT_EQ("per-user", std::string(got.byData, got.byData + got.dwDataLen));

    // Any other pairing of process id and owner is refused.
    struct Claim { uint32_t pid; std::string owner; };
    // In turn: another process, no claim at all, the name of user 0, both forms at once, and the
    // right name in lower case. The last relies on userName() giving at least one capital letter.
    const Claim refused[] = {{pid + 1, ""}, {0, ""}, {0, tstest::userName(0)}, {pid, aliceName},
                             {0, strToLower(aliceName)}};
    for (const Claim& claim : refused) {
        SCOPED_TRACE(::testing::Message() << "pid " << claim.pid << " owner \"" << claim.owner << "\"");
        EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(getReq(claim.pid, claim.owner)).dwCode);
        // Storing is tried as well as reading; the read of "per-user" further down shows that
        // these attempts changed nothing.
        EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(setReq(claim.pid, claim.owner, "planted")).dwCode);
    }
    // The same process and user as Alice, but with credentials marked unknown even her own process
    // id is refused.
    ClientConnection unknown = alice;
    unknown.credentialsKnown = false;
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(getReq(pid, ""), unknown).dwCode);
    got = send(getReq(0, aliceName));
    EXPECT_EQ("per-user", std::string(got.byData, got.byData + got.dwDataLen)) << "nothing was planted";

    // Another user storing clears Alice's value; she reads nothing of Bob's.
    const std::string bobName = tstest::userName(bob.uid);
    EXPECT_EQ(KQK_OK, send(Request(CMD_SetPINCache, kFirstId).u32(0).u32(0).text(bobName).text("bob", false), bob).dwCode);
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(getReq(0, aliceName)).dwCode);
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(getReq(0, bobName)).dwCode) << "Bob's name is not Alice's";

    // An owner name without its NUL is malformed; a value may be empty.
    EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA, send(Request(CMD_GetPINCache, kFirstId).u32(0).text("0000", false)).dwCode);
    // 16 bytes are well above the minimum of 9, so the refusal is due to the missing NUL and not
    // to the length.
    EXPECT_EQ(KQK_ERR_BAD_REQUEST_DATA,
              send(Request(CMD_SetPINCache, kFirstId).u32(0).u32(0).text("00000000", false)).dwCode);
    // Two numbers and the NUL of an empty owner make exactly the 9 bytes required, which leaves an
    // empty value.
    EXPECT_EQ(KQK_OK, send(setReq(pid, "", "")).dwCode);
}

// A PIN value belongs to the ADF selected when it was stored: with 7 selected, clearing 8 leaves
// the value in place and clearing 7 removes it.
TEST_F(DispatcherTest, AdfSelection)
{
    const std::string owner;
    const uint32_t pid = static_cast<uint32_t>(alice.pid);
    EXPECT_EQ(KQK_OK, send(Request(CMD_SetCurrentADF, kFirstId).u32(7)).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_SetPINCache, kFirstId).u32(pid).u32(0).text(owner).text("seven", false)).dwCode);
    // The eight bytes sent along are ignored; the reply is still the selected 7.
    const COMMMESSAGE current = send(Request(CMD_GetCurrentADF, kFirstId).u32(1).u32(2));
    EXPECT_EQ(KQK_OK, current.dwCode);
    ASSERT_EQ(4u, current.dwDataLen);
    EXPECT_EQ(7u, tstest::u32At(current, 0));

    EXPECT_EQ(KQK_OK, send(Request(CMD_ClearADFPinCache, kFirstId).u32(8).u32(0).text("")).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_GetPINCache, kFirstId).u32(pid).text(owner)).dwCode);
    EXPECT_EQ(KQK_OK, send(Request(CMD_ClearADFPinCache, kFirstId).u32(7).u32(0).text("")).dwCode);
    EXPECT_EQ(KQK_ERR_NOT_INITIALIZED, send(Request(CMD_GetPINCache, kFirstId).u32(pid).text(owner)).dwCode);
}

TEST_F(DispatcherTest, TradeSignCounterReplies)
{
    // The reply is one byte telling whether the counter is on, then a 64-bit count. The count
    // starts at offset 1, so it is copied out rather than read through a cast pointer.
    const auto count = [&] {
        const COMMMESSAGE r = send(Request(CMD_GetTradeSignPINCount, kFirstId));
        EXPECT_EQ(9u, r.dwDataLen);
        uint64_t n;
        std::memcpy(&n, r.byData + 1, sizeof n);
        return std::make_pair(r.byData[0], n);
    };
    // Unlike the reply above, this one has no leading flag: the count fills all 8 bytes.
    const auto increment = [&](uint32_t expected) {
        const COMMMESSAGE r = send(Request(CMD_IncrementTradeSignPINCount, kFirstId));
        EXPECT_EQ(expected, r.dwCode);
        EXPECT_EQ(8u, r.dwDataLen) << "the count comes back also on failure";
        uint64_t n;
        std::memcpy(&n, r.byData, sizeof n);
        return n;
    };
    EXPECT_EQ(std::make_pair(uint8_t(0), uint64_t(0)), count());
    // While the counter is off an increment is refused and the count stays 0.
    EXPECT_EQ(0u, increment(KQK_ERR_TSPC_DISABLED));
    // Any non-zero byte is meant to switch the counter on; 2 is sent and the flag reads back as 1.
    const uint8_t two = 2;
    EXPECT_EQ(KQK_OK, send(Request(CMD_EnableTradeSignPINCounter, kFirstId).bytes(&two, 1)).dwCode);
    EXPECT_EQ(std::make_pair(uint8_t(1), uint64_t(0)), count());
    EXPECT_EQ(1u, increment(KQK_OK));
    {
        // The list lock is held while the token pointer is in use; the block releases it before
        // the next request is sent.
        CAutoCriticalSection guard(server.TokenManager().TokenListLock());
        // Puts the count at 4294967295 directly, since that many increments could not be sent in a
        // test.
        CTokenTestAccess::setTradeSignCount(*server.TokenManager().getTokenByID(kFirstId), 0xFFFFFFFFu);
    }
    // The counter stops at the 32-bit maximum although the reply has 64 bits: it neither wraps to
    // 0 nor moves on to 4294967296.
    EXPECT_EQ(0xFFFFFFFFu, increment(KQK_ERR_TSPC_LIMIT));
    const uint8_t zero = 0;
    // Switching the counter off also sets the count back, from 4294967295 to 0.
    EXPECT_EQ(KQK_OK, send(Request(CMD_EnableTradeSignPINCounter, kFirstId).bytes(&zero, 1)).dwCode);
    EXPECT_EQ(std::make_pair(uint8_t(0), uint64_t(0)), count());
}

} // namespace
