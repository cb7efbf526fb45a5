// The tool-event client library against the event service double. The
// service name is fixed, so the program moves into a network namespace of
// its own when it can (abstract socket names live per namespace); ctest also
// keeps these tests from running side by side.
#include "tests/clientlibs/TestSupport.h"
#include "tests/clientlibs/ToolEventDouble.h"

#include "common/kquktooleventlibfun.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using kqtest::ToolEventDouble;
using kqtest::ToolEventReply;

namespace {

// unshare moves only the calling thread, and threads started later inherit its namespace. It
// therefore has to run before any double starts its thread, which holds because environments are
// set up ahead of the first test. The call usually needs privileges; without them the tests go on
// in the shared namespace.
class PrivateNetwork : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (unshare(CLONE_NEWNET) != 0)
            std::fprintf(stderr, "note: no private network namespace, sharing the host's\n");
    }
};

// Initialised before main, so the environment is registered without a main of our own. googletest
// owns and deletes the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same on
// every call, so only a comparison of two counts means anything.
int openDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Turns a number into its four wire bytes, the reverse of kqtest::le32.
std::vector<uint8_t> le32(uint32_t v)
{
    std::vector<uint8_t> out;
    kqtest::putLe32(out, v);
    return out;
}

class ToolEvents : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_lib = dlopen(KQUKTOOLEVENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_lib) << dlerror();
        resolve(DeviceInited, "KQUKTOOL_Device_Inited");
        resolve(LabelChanged, "KQUKTOOL_Device_Label_Changed");
        resolve(CertUpdated, "KQUKTOOL_Cert_Updated");
        resolve(CertRemoved, "KQUKTOOL_Cert_Removed");
        resolve(CertRemovedByKey, "KQUKTOOL_Cert_Removed_By_PriKeyID");
        resolve(PinInfoChanged, "KQUKTOOL_Device_PINInfo_Changed");
    }

    // Also runs when SetUp stopped at a failed dlopen, hence the null check.
    void TearDown() override
    {
        if (m_lib)
            dlclose(m_lib);
    }

    // A fatal assertion in here leaves only this helper, so SetUp goes on to the next name.
    // googletest still skips the test body after such a failure.
    template <typename F>
    void resolve(F& fn, const char* name)
    {
        fn = reinterpret_cast<F>(dlsym(m_lib, name));
        ASSERT_NE(nullptr, fn) << name;
    }

    void* m_lib = nullptr;
    PFN_KQUKTOOL_Device_Inited DeviceInited = nullptr;
    PFN_KQUKTOOL_Device_Label_Changed LabelChanged = nullptr;
    PFN_KQUKTOOL_Cert_Updated CertUpdated = nullptr;
    PFN_KQUKTOOL_Cert_Removed CertRemoved = nullptr;
    PFN_KQUKTOOL_Cert_Removed_By_PriKeyID CertRemovedByKey = nullptr;
    PFN_KQUKTOOL_Device_PINInfo_Changed PinInfoChanged = nullptr;
};

TEST_F(ToolEvents, EachEventReachesTheToolWithItsCodeAndData)
{
    // The byte pattern wraps at 256 (index 37 gives 259, stored as 3), so shifted or cut data
    // shows up in the comparison.
    std::vector<uint8_t> cert(1200);
    for (size_t i = 0; i < cert.size(); ++i)
        cert[i] = static_cast<uint8_t>(i * 7);
    char label[] = "LABEL";
    char empty[] = "";

    // Each row pairs a call with the slot, event code and data bytes expected on the wire. Slot
    // 0x100000007 arrives as 7 because only the low 32 bits travel, and labels are sent without
    // their terminator.
    struct Row {
        const char* what;
        std::function<unsigned long()> call;
        uint32_t slot;
        uint32_t event;
        std::vector<uint8_t> data;
    } rows[] = {
        {"device initialised", [&] { return DeviceInited(0x100000007ul, label, 10, 6); }, 7, 0,
         {0x0A, 0x06, 'L', 'A', 'B', 'E', 'L'}},
        {"label changed to empty", [&] { return LabelChanged(3, empty); }, 3, 1, {}},
        {"certificate updated", [&] { return CertUpdated(5, 0x21, 1, 0x10000000Aul, cert.data(), cert.size()); },
         5, 4, [&] {
             // Two little-endian words, one key-id byte and the certificate: 4 + 4 + 1 + 1200 =
             // 1209 bytes.
             auto d = le32(1);
             auto t = le32(10); // low 32 bits of the container type
             d.insert(d.end(), t.begin(), t.end());
             d.push_back(0x21);
             d.insert(d.end(), cert.begin(), cert.end());
             return d;
         }()},
        {"certificate removed", [&] { return CertRemoved(5, 2, 8); }, 5, 3,
         {2, 0, 0, 0, 8, 0, 0, 0}},
        {"removed by key id", [&] { return CertRemovedByKey(5, 0x22); }, 5, 6, {0x22}},
        {"PIN info changed", [&] { return PinInfoChanged(5, 2, 9); }, 5, 5, {2, 9}},
    };

    ToolEventDouble tool;
    ASSERT_TRUE(tool.listening());
    // Taken once the double is listening, so its socket is in both counts and a difference points
    // to a descriptor left open by the calls.
    const int descriptors = openDescriptors();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(0u, row.call());
        ++n;
        // No wait is needed, as the double stores a request before it answers and the call returns
        // only after the answer.
        ASSERT_EQ(static_cast<size_t>(n), tool.requests().size());
        const auto req = tool.requests().back();
        EXPECT_EQ(row.slot, req.slotID);
        EXPECT_EQ(row.event, req.event);
        EXPECT_EQ(row.data, req.data);
        EXPECT_EQ(10 + row.data.size(), req.wireBytes);
        EXPECT_TRUE(tool.waitClosedByClient(n, 2000)) << "one connection per event, closed after the answer";
    }
    EXPECT_EQ(n, tool.connections());
    EXPECT_EQ(descriptors, openDescriptors());
}

TEST_F(ToolEvents, ToolAnswersOtherThanTaken)
{
    // A code sent by the tool is handed through unchanged, here 2; a missing, malformed or late
    // answer becomes 1.
    struct Row {
        const char* what;
        ToolEventReply reply;
        unsigned long expected;
    } rows[] = {
        {"certificate not taken", ToolEventReply::answer(2), 2},
        {"tool closes without answer", {ToolEventReply::Kind::CloseSilently, 0, 0}, 1},
        {"answer longer than the buffer", {ToolEventReply::Kind::LengthBeyondBuffer, 0, 0}, 1},
        {"answer after the one-second time-out", {ToolEventReply::Kind::Late, 0, 1600}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new double for each row. It is destroyed at the end of the pass, which frees the fixed
        // name for the next one to bind.
        ToolEventDouble tool([&](const kqtest::ToolEventRequest&) { return row.reply; });
        ASSERT_TRUE(tool.listening());
        unsigned char cert[3] = {1, 2, 3};
        EXPECT_EQ(row.expected, CertUpdated(1, 1, 1, 2, cert, sizeof cert));
    }
}

TEST_F(ToolEvents, NoToolRunningDropsEveryEventPromptly)
{
    char label[] = "L";
    unsigned char cert[1] = {0};
    // With no listener a connect to a local socket fails at once, so all six calls together must
    // fit in half a second. A tool already running in a shared namespace would upset this test.
    const long long start = kqtest::nowMs();
    EXPECT_EQ(1u, DeviceInited(1, label, 1, 1));
    EXPECT_EQ(1u, LabelChanged(1, label));
    EXPECT_EQ(1u, CertUpdated(1, 1, 1, 1, cert, 1));
    EXPECT_EQ(1u, CertRemoved(1, 1, 1));
    EXPECT_EQ(1u, CertRemovedByKey(1, 1));
    EXPECT_EQ(1u, PinInfoChanged(1, 1, 1));
    EXPECT_LT(kqtest::nowMs() - start, 500);
}

TEST_F(ToolEvents, OversizePayloadIsRefusedBeforeSending)
{
    ToolEventDouble tool;
    ASSERT_TRUE(tool.listening());
    // CertUpdated puts nine bytes before the certificate, so 10232 makes 10241, one over the
    // limit.
    std::vector<uint8_t> cert(10232, 0x30);
    EXPECT_EQ(1u, CertUpdated(1, 1, 1, 1, cert.data(), cert.size()));
    // DeviceInited adds two bytes before the label: 2 + 10239 is again 10241.
    std::string label(10239, 'l');
    EXPECT_EQ(1u, DeviceInited(1, label.data(), 1, 1));
    label.push_back('l'); // 10240 + 0
    label.push_back('l');
    EXPECT_EQ(1u, LabelChanged(1, label.data()));
    EXPECT_EQ(1u, CertUpdated(1, 1, 1, 1, nullptr, 5)) << "no certificate bytes to send";
    EXPECT_EQ(0, tool.connections());

    // The largest payloads that fit still go out whole.
    cert.resize(10231);
    // 9 + 10231 is exactly 10240.
    EXPECT_EQ(0u, CertUpdated(1, 1, 1, 1, cert.data(), cert.size()));
    // A changed label has no bytes in front of it, so it may fill all 10240 itself; the resize
    // drops the one character too many.
    label.resize(10240);
    EXPECT_EQ(0u, LabelChanged(1, label.data()));
    EXPECT_EQ(0u, LabelChanged(1, nullptr)) << "a null label is an empty one";
    const auto reqs = tool.requests();
    // Just the three accepted calls were recorded, in the order they were made.
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ(10240u, reqs[0].data.size());
    EXPECT_EQ(10240u, reqs[1].data.size());
    EXPECT_EQ(0u, reqs[2].data.size());
}

} // namespace
