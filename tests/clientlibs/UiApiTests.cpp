// The UI client library against the UI server double. Each test loads its
// own copy of libkquiapi.so from a scratch install tree whose tools
// directory names a server unique to the test, so tests never meet.
#include "tests/clientlibs/TestSupport.h"
#include "tests/clientlibs/UiServerDouble.h"

#include "common/uilibfun.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using kqtest::ScratchDir;
using kqtest::ScriptedReplies;
using kqtest::UiReply;
using kqtest::UiRequest;
using kqtest::UiServerDouble;

namespace {

// Request codes as the double finds them in the first header word. The tests use them as script
// keys and to compare the recorded order of requests.
enum : uint32_t {
    kBegin = 1, kEnd = 2, kPinShow = 3, kGetPin = 4, kRetry = 5, kFinish = 6,
    kWaitingShow = 7, kWaitingFinish = 9, kListShow = 10, kListGetSel = 11,
    kMessageBox = 14, kLanguage = 15,
};
// What the library's functions return. kCommFailed is the library's own verdict when a request
// can't be sent or an answer is malformed, whereas kNotReady comes from the server and makes the
// library ask again.
enum : unsigned long { kSuccess = 0, kCancel = 1, kCommFailed = 2, kNotReady = 4 };

// Numbers travel least significant byte first, so u32(2) is 02 00 00 00.
std::vector<uint8_t> u32(uint32_t v)
{
    std::vector<uint8_t> out;
    kqtest::putLe32(out, v);
    return out;
}

// Takes the first part by value, so nested calls extend a copy. Read from the inside out, they
// give the parts in wire order.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The zero at the end is part of the expected request: text0("") is one zero byte, not nothing.
std::vector<uint8_t> text0(const std::string& s)
{
    std::vector<uint8_t> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

UiReply notReady()
{
    return UiReply::result(kNotReady);
}

// Fixture that holds one loaded copy of the library and the entry points found in it. The function
// pointers are good just as long as m_lib stays open. Because the loaded file is a fresh copy, the
// loader treats it as a separate library with its own static data, and no session state carries
// over from an earlier test.
class UiClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The library binds the bare "log.so"; a logging library that the
        // process already holds answers that name, as in a real binder.
        m_log = dlopen(FIXTURE_LOGCAP_LIB, RTLD_NOW);
        ASSERT_NE(nullptr, m_log) << dlerror();
        buildTree("kqui");
    }

    // The client library goes first because it binds to the logging library. The null checks cover
    // a load that failed and a test that closed m_lib itself.
    void TearDown() override
    {
        if (m_lib)
            dlclose(m_lib);
        if (m_log)
            dlclose(m_log);
    }

    /// lib/libkquiapi.so and tools/<server> under a fresh root, then load it.
    void buildTree(const std::string& label)
    {
        m_root = std::make_unique<ScratchDir>(label);
        kqtest::makeDir(*m_root / "lib");
        kqtest::makeDir(*m_root / "tools");
        kqtest::copyFile(KQUIAPI_LIBRARY, *m_root / "lib/libkquiapi.so");
        // The name serves twice: as the file in tools from which the library learns it, and as the
        // socket name under which serve() makes the double listen. Both must be the same string or
        // the client finds no server.
        m_serverName = kqtest::uniqueName("KQUIServer_t");
        kqtest::writeFile(*m_root / ("tools/" + m_serverName), "");
        // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test. The
        // handle overwrites m_lib, so whoever calls buildTree a second time closes the old one
        // first.
        m_lib = dlopen((*m_root / "lib/libkquiapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_lib) << dlerror();
        resolve(BeginSession, "UI_BeginSession");
        resolve(EndSession, "UI_EndSession");
        resolve(PinShow, "UI_PIN_Show");
        resolve(GetPin, "UI_PIN_GetPIN");
        resolve(Retry, "UI_PIN_Retry");
        resolve(Finish, "UI_PIN_Finish");
        resolve(WaitingShow, "UI_Waiting_Show");
        resolve(WaitingFinish, "UI_Waiting_Finish");
        resolve(ListShow, "UI_List_Show");
        resolve(ListGetSel, "UI_List_GetSel");
        resolve(SetLanguage, "UI_Set_Language");
        resolve(MessageBox, "UI_MessageBox");
        resolve(PlainWaitingShow, "Waiting_Show");
    }

    // F is deduced from the member passed in, so the pointer gets the type that the member was
    // declared with. dlsym can't check that type; a missing export is reported by its name.
    template <typename F>
    void resolve(F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(dlsym(m_lib, name));
        ASSERT_NE(nullptr, fn) << name;
    }

    // Start the double before BeginSession, and keep the result in a local: its destructor stops
    // the server thread and gives the name up. EXPECT is used because ASSERT can't stand in a
    // function that returns a value.
    std::unique_ptr<UiServerDouble> serve(UiServerDouble::Script script)
    {
        auto d = std::make_unique<UiServerDouble>(m_serverName, std::move(script));
        EXPECT_TRUE(d->listening());
        return d;
    }

    // Reads back what the capture library behind m_log has recorded so far, through its two
    // exported functions.
    std::vector<std::string> logLines() const
    {
        auto count = reinterpret_cast<size_t (*)()>(dlsym(m_log, "capture_log_count"));
        auto line = reinterpret_cast<void (*)(size_t, char*, size_t)>(dlsym(m_log, "capture_log_line"));
        std::vector<std::string> out;
        char buf[2048];
        for (size_t i = 0; i < count(); ++i) {
            line(i, buf, sizeof buf);
            out.emplace_back(buf);
        }
        return out;
    }

    // Compares whole lines, so the two blanks after "Exit" in the expected texts matter.
    bool logged(const std::string& l) const
    {
        for (const auto& x : logLines())
            if (x == l)
                return true;
        return false;
    }

    static std::vector<uint32_t> codes(const UiServerDouble& d)
    {
        std::vector<uint32_t> out;
        for (const auto& r : d.requests())
            out.push_back(r.code);
        return out;
    }

    void* m_log = nullptr;
    void* m_lib = nullptr;
    std::unique_ptr<ScratchDir> m_root;
    std::string m_serverName;

    PFN_UI_BeginSession BeginSession = nullptr;
    PFN_UI_EndSession EndSession = nullptr;
    PFN_UI_PIN_Show PinShow = nullptr;
    PFN_UI_PIN_GetPIN GetPin = nullptr;
    PFN_UI_PIN_Retry Retry = nullptr;
    PFN_UI_PIN_Finish Finish = nullptr;
    PFN_UI_Waiting_Show WaitingShow = nullptr;
    PFN_UI_Waiting_Finish WaitingFinish = nullptr;
    PFN_UI_List_Show ListShow = nullptr;
    PFN_UI_List_GetSel ListGetSel = nullptr;
    PFN_UI_Set_Language SetLanguage = nullptr;
    PFN_UI_MessageBox MessageBox = nullptr;
    // This export has no UI_ prefix and takes just the number. Its type is written by hand here,
    // so it must be kept in step with the library.
    unsigned long (*PlainWaitingShow)(uint32_t) = nullptr;
};

TEST_F(UiClient, WholePinSessionAndPinWipedAtNextCall)
{
    // A single GetPin call has to use up all three replies: it polls through the two not-ready
    // ones and returns with the record.
    auto server = serve(ScriptedReplies().on(
        kGetPin, {notReady(), notReady(), UiReply::result(0, kqtest::pinRecord("123456", ""))}));

    // The key id needs five bytes, so the test shows that the top one, 0x11, is dropped on the way
    // to the server.
    ASSERT_EQ(kSuccess, BeginSession(0x1122334455ul, 1));
    ASSERT_EQ(kSuccess, PinShow(0));

    char* pin1 = nullptr;
    unsigned long len1 = 0;
    // The record's second PIN is empty, and in that case the library must leave pin2 and len2 as
    // they were. The marker address and the 77 make a write to either visible.
    char untouched = 'u';
    char* pin2 = &untouched;
    unsigned long len2 = 77;
    ASSERT_EQ(kSuccess, GetPin(&pin1, &len1, &pin2, &len2));
    ASSERT_EQ(6u, len1);
    ASSERT_NE(nullptr, pin1);
    EXPECT_EQ("123456", std::string(pin1, len1));
    EXPECT_EQ(&untouched, pin2);
    EXPECT_EQ(77u, len2);

    EXPECT_EQ(kSuccess, Finish(0));
    // The record lived in the library's answer buffer; the next call wiped it.
    EXPECT_EQ(std::string(6, '\0'), std::string(pin1, 6));

    EXPECT_EQ(kSuccess, EndSession());
    // The double notices the closed connection in its own thread, a little after EndSession
    // returns, hence the wait.
    EXPECT_TRUE(server->waitEnded(1, 2000)) << "EndSession closes the connection";

    EXPECT_EQ((std::vector<uint32_t>{kBegin, kPinShow, kGetPin, kGetPin, kGetPin, kFinish, kEnd}),
              codes(*server));
    const auto reqs = server->requests();
    // u16 flag, then the low 32 bits of the key id, least significant byte first
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0x55, 0x44, 0x33, 0x22}), reqs[0].data);
    EXPECT_EQ(u32(0), reqs[1].data);
    EXPECT_TRUE(reqs[2].data.empty());
    EXPECT_EQ(u32(0), reqs[5].data);

    EXPECT_TRUE(logged("UI|g_ServerName = " + m_serverName));
    EXPECT_TRUE(logged("UI|Exit  UI_BeginSession, return UI_SUCCESS"));
    EXPECT_TRUE(logged("UI|Enter UI_PIN_GetPIN"));
    EXPECT_TRUE(logged("UI|Exit  UI_PIN_GetPIN, return 0x0"));
    // The PIN must not show up in the log, not even as part of a longer line.
    for (const auto& line : logLines())
        EXPECT_EQ(std::string::npos, line.find("123456")) << line;
}

TEST_F(UiClient, ChangePinRecordIsWipedAtEndSession)
{
    // The record is 17 bytes: length 4, "old1", length 5, "new12". The PINs differ in length so
    // that swapped outputs would show, and they are read by length because no zero follows them.
    auto server = serve(ScriptedReplies().on(
        kGetPin, {UiReply::result(0, kqtest::pinRecord("old1", "new12"))}));
    ASSERT_EQ(kSuccess, BeginSession(3, 0));
    ASSERT_EQ(kSuccess, PinShow(2));
    char* pin1 = nullptr;
    char* pin2 = nullptr;
    unsigned long len1 = 0;
    unsigned long len2 = 0;
    ASSERT_EQ(kSuccess, GetPin(&pin1, &len1, &pin2, &len2));
    ASSERT_EQ(4u, len1);
    ASSERT_EQ(5u, len2);
    EXPECT_EQ("old1", std::string(pin1, len1));
    EXPECT_EQ("new12", std::string(pin2, len2));

    EXPECT_EQ(kSuccess, EndSession());
    // Both pointers still lead into the library's answer buffer, so this checks that EndSession
    // clears both PINs and not just the first.
    EXPECT_EQ(std::string(4, '\0'), std::string(pin1, 4));
    EXPECT_EQ(std::string(5, '\0'), std::string(pin2, 5));
}

TEST_F(UiClient, CancelLeavesOutputsAndRetryAsksAgain)
{
    // The first Retry call takes two of the three retry replies, not ready and then success, and
    // the second call takes the cancel. With begin and the PIN request that makes five requests,
    // the retries at indexes 2 to 4.
    auto server = serve(ScriptedReplies()
                            .on(kGetPin, {UiReply::result(kCancel)})
                            .on(kRetry, {notReady(), UiReply::result(0), UiReply::result(kCancel)}));
    ASSERT_EQ(kSuccess, BeginSession(1, 0));
    char marker = 'm';
    char* pin1 = &marker;
    unsigned long len1 = 9;
    EXPECT_EQ(kCancel, GetPin(&pin1, &len1, nullptr, nullptr));
    EXPECT_EQ(&marker, pin1);
    EXPECT_EQ(9u, len1);

    EXPECT_EQ(kSuccess, Retry(3));
    EXPECT_EQ(kCancel, Retry(0xFFFFFFFFul));
    const auto reqs = server->requests();
    ASSERT_EQ(5u, reqs.size());
    EXPECT_EQ(u32(3), reqs[2].data);
    EXPECT_EQ(u32(3), reqs[3].data) << "the same request is sent again";
    EXPECT_EQ(u32(0xFFFFFFFF), reqs[4].data);
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, MessageBoxIsAskedUntilClosed)
{
    // One MessageBox call yields three requests, so with begin there are four, and index 3 is the
    // last repeat. Checking that one shows that the content is unchanged by the polling.
    auto server = serve(ScriptedReplies().on(kMessageBox, {notReady(), notReady(), UiReply::result(0)}));
    ASSERT_EQ(kSuccess, BeginSession(1, 0));
    EXPECT_EQ(kSuccess, MessageBox(1, nullptr, "PIN Locked"));
    const auto reqs = server->requests();
    ASSERT_EQ(4u, reqs.size());
    // a null title travels as an empty text
    EXPECT_EQ(cat(cat(u32(1), text0("")), text0("PIN Locked")), reqs[3].data);
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, WaitingDialogWithAndWithoutParameter)
{
    // With nothing scripted, the double answers each request with success and no data.
    auto server = serve(ScriptedReplies());
    ASSERT_EQ(kSuccess, BeginSession(1, 0));
    EXPECT_EQ(kSuccess, WaitingShow(2, "1=30|", 5));
    EXPECT_EQ(kSuccess, WaitingFinish());
    EXPECT_EQ(kSuccess, WaitingShow(0, nullptr, 0));
    // The length decides, not the pointer: with length 0 the text stays out, and the request is
    // the same four bytes as with a null pointer.
    EXPECT_EQ(kSuccess, WaitingShow(0, "ignored", 0));
    EXPECT_EQ(kSuccess, PlainWaitingShow(6));

    // The number takes 4 bytes, so 10236 bytes of parameter fill the data part to exactly 10240.
    // One byte more has to be refused by the library before it sends.
    const std::string biggest(10236, 'p');
    EXPECT_EQ(kSuccess, WaitingShow(5, biggest.data(), biggest.size()));
    const size_t before = server->requests().size();
    const std::string tooBig(10237, 'p');
    EXPECT_EQ(kCommFailed, WaitingShow(5, tooBig.data(), tooBig.size()));
    EXPECT_EQ(before, server->requests().size()) << "an oversize request is never sent";

    const auto reqs = server->requests();
    EXPECT_EQ(cat(u32(2), kqtest::bytes("1=30|")), reqs[1].data);
    EXPECT_EQ(kWaitingFinish, reqs[2].code);
    EXPECT_EQ(u32(0), reqs[3].data);
    EXPECT_EQ(u32(0), reqs[4].data);
    EXPECT_EQ(u32(6), reqs[5].data);
    EXPECT_EQ(10240u, reqs[6].data.size());
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, ListSelection)
{
    // The first ListGetSel takes the not-ready reply and the index 2. The second gets three bytes,
    // one short of an index.
    auto server = serve(ScriptedReplies().on(
        kListGetSel, {notReady(), UiReply::result(0, u32(2)), UiReply::result(0, {1, 0, 0})}));
    ASSERT_EQ(kSuccess, BeginSession(1, 0));
    EXPECT_EQ(kSuccess, ListShow(0, "c1\nc2\nc3\n"));
    uint32_t index = 99;
    EXPECT_EQ(kSuccess, ListGetSel(&index));
    EXPECT_EQ(2u, index);
    // A success that carries no 4-byte index must not pass as a choice.
    index = 99;
    EXPECT_EQ(kCommFailed, ListGetSel(&index));
    EXPECT_EQ(99u, index);

    // Lists have a lower limit than the waiting parameter: 4 bytes of number, 4091 of text and the
    // closing zero make 4096. With 4092 characters it would be 4097, and nothing is sent.
    EXPECT_EQ(kSuccess, ListShow(0, std::string(4091, 'x').c_str()));
    const size_t before = server->requests().size();
    EXPECT_EQ(kCommFailed, ListShow(0, std::string(4092, 'x').c_str()));
    EXPECT_EQ(before, server->requests().size());

    const auto reqs = server->requests();
    EXPECT_EQ(cat(u32(0), text0("c1\nc2\nc3\n")), reqs[1].data);
    EXPECT_EQ(4u + 4091u + 1u, reqs.back().data.size());
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, Language)
{
    // The answer depends on the request's data, which a fixed list of replies can't express, so
    // the script is a function. Language 7 is above 3 and gets kCancel, which must reach the
    // caller unchanged.
    auto server = serve([](const UiRequest& r) {
        if (r.code == kLanguage && kqtest::le32(r.data.data()) > 3)
            return UiReply::result(kCancel);
        return UiReply::result(0);
    });
    ASSERT_EQ(kSuccess, BeginSession(1, 0));
    EXPECT_EQ(kSuccess, SetLanguage(2));
    EXPECT_EQ(kCancel, SetLanguage(7));
    EXPECT_EQ(u32(2), server->requests()[1].data);
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, RequestsWithoutSessionFailAndEndSessionStillSucceeds)
{
    // No double runs here, so the failure comes from the library itself. EndSession succeeds with
    // nothing to end, so a caller may clean up without knowing how far it got.
    EXPECT_EQ(kCommFailed, PinShow(0));
    EXPECT_EQ(kSuccess, EndSession());
}

TEST_F(UiClient, MalformedAnswersFailWithoutReadingPastThem)
{
    // Builds the 8-byte answer header by hand, so that a row can announce a length that its data
    // doesn't have.
    auto header = [](uint32_t code, uint32_t len) { return cat(u32(code), u32(len)); };
    struct Row {
        const char* what;
        std::vector<uint8_t> raw;
        bool closeAfter;
        int lingerMs;
    } rows[] = {
        {"PIN 1 longer than the data", cat(cat(header(0, 7), u32(100)), kqtest::bytes("abc")), false, 0},
        {"PIN 2 longer than the data",
         cat(cat(cat(cat(header(0, 12), u32(3)), kqtest::bytes("abc")), u32(9)), kqtest::bytes("x")),
         false, 0},
        {"second length missing", cat(cat(header(0, 7), u32(3)), kqtest::bytes("abc")), false, 0},
        {"no record at all", header(0, 0), false, 0},
        {"short header, then the server goes", {0, 0, 0, 0}, true, 0},
        // Only part of the announced data comes and the server lingers: a
        // client that trusted the length would sit here for the 3 s.
        {"length beyond the buffer", cat(header(0, 10241), std::vector<uint8_t>(64, 'A')), true, 3000},
    };
    // In the first row the frame is right, 4 bytes of length plus "abc" being 7, and just the
    // inner length of 100 is wrong. In the second, 12 is 4 + 3 + 4 + 1, but PIN 2 claims 9 bytes
    // where one is left. The server of a row ends with its loop pass, which frees the name for the
    // next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UiReply reply = UiReply::rawBytes(row.raw, row.closeAfter);
        reply.lingerMs = row.lingerMs;
        auto server = serve(ScriptedReplies().on(kGetPin, {reply}));
        ASSERT_EQ(kSuccess, BeginSession(1, 0));
        char marker = 'm';
        char* pin1 = &marker;
        char* pin2 = &marker;
        unsigned long len1 = 5;
        unsigned long len2 = 6;
        const long long start = kqtest::nowMs();
        EXPECT_EQ(kCommFailed, GetPin(&pin1, &len1, &pin2, &len2));
        // The bound lies below the 3000 ms linger of the last row, so a client that waits for the
        // announced data fails here.
        EXPECT_LT(kqtest::nowMs() - start, 2000);
        EXPECT_EQ(&marker, pin1);
        EXPECT_EQ(&marker, pin2);
        EXPECT_EQ(5u, len1);
        EXPECT_EQ(6u, len2);
        EXPECT_EQ(kSuccess, EndSession());
    }
}

TEST_F(UiClient, ServerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the double as another user";

    // Through this pipe the child says that it is listening. Without it BeginSession could run too
    // early and fail for want of a server, which would prove nothing.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that the test framework and the fixture's destructors
    // don't run a second time in the copy. Codes 10 to 13 mark setup steps that failed, 1 means
    // that the client sent data, and 0 is the wanted outcome.
    if (child == 0) {
        // The impostor: listens under the server's name as user 65534 and
        // reports whether any request bytes reached it.
        close(ready[0]);
        // The group changes first, because once the user id is given up the process may no longer
        // change its group.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        const int fd = kqtest::listenAbstract(m_serverName);
        if (fd < 0)
            _exit(11);
        if (write(ready[1], "r", 1) != 1)
            _exit(12);
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            _exit(13);
        const int conn = accept(fd, nullptr, nullptr);
        char buf[16];
        pollfd cfd{conn, POLLIN, 0};
        // A readable socket from which recv gets 0 bytes means that the client hung up, which
        // counts as a pass, as does silence for 2 s.
        if (poll(&cfd, 1, 2000) > 0 && recv(conn, buf, sizeof buf, 0) > 0)
            _exit(1); // the client talked to us
        _exit(0);
    }
    // With the parent's write end closed, the read below sees end of file if the child exits
    // early, instead of blocking for ever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);

    const long long start = kqtest::nowMs();
    EXPECT_EQ(kCommFailed, BeginSession(1, 0));
    EXPECT_LT(kqtest::nowMs() - start, 2000) << "a refused server is not restarted";
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the client must send nothing to a foreign server";
}

// Start on demand: nothing listens, the tools directory holds the server
// program's name and a ui.sh that starts the double. The install root's path
// holds blanks and shell characters, which must not change the command.
TEST_F(UiClient, StartsTheServerOnDemand)
{
    // SetUp has already loaded a copy from a plain path. It is closed before buildTree replaces
    // the handle, and set to null so that TearDown can't close it twice if the new load isn't
    // reached.
    dlclose(m_lib);
    m_lib = nullptr;
    buildTree("kq root; $(false) &");

    const std::string codeLog = *m_root / "codes.log";
    // The single quotes make the shell take the root's blanks and $(false) literally. The
    // redirections and the final & let ui.sh return while the double keeps running.
    kqtest::writeFile(*m_root / "tools/ui.sh",
                      "#!/bin/sh\n'" UI_SERVER_DOUBLE "' '" + m_serverName + "' '" + codeLog +
                          "' </dev/null >/dev/null 2>&1 &\n",
                      0755);

    const long long start = kqtest::nowMs();
    ASSERT_EQ(kSuccess, BeginSession(4, 0));
    EXPECT_LT(kqtest::nowMs() - start, 10500);
    EXPECT_EQ(kSuccess, EndSession());

    char real[PATH_MAX];
    // The library logs the resolved path, so symbolic links in the scratch path have to be
    // resolved before the lines are compared.
    ASSERT_NE(nullptr, realpath(m_root->path().c_str(), real));
    EXPECT_TRUE(logged("UI|Enter system(" + std::string(real) + "/tools/ui.sh)"));

    std::string seen;
    // The double is a separate process and may write its log after EndSession has returned, so
    // this looks up to 100 times, 30 ms apart. The expected text is kBegin and then kEnd.
    for (int i = 0; i < 100 && seen != "1\n2\n"; ++i) {
        usleep(30 * 1000);
        seen = kqtest::readFile(codeLog);
    }
    EXPECT_EQ("1\n2\n", seen);
}

} // namespace
