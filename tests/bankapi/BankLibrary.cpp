/*
 * Opens the libraries under test with dlopen, lays out as symbolic links the directories they are
 * looked up in, and reads back what the doubles recorded. A test calls prepareDirs first, since
 * links changed later do not affect a library already mapped. KeyCoreDouble and capturedLog then
 * attach by path to a copy in the process, so they see the state the tested library works on.
 * inChild runs a body in a forked process, where whatever the parent has not loaded starts fresh.
 */
#include "tests/bankapi/BankLibrary.h"

#include "tests/support/StagedTree.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace banktest {

std::string stagedLibrary()
{
    return BANKAPI_STAGED_LIBRARY;
}

std::string variantLibrary()
{
    return BANKAPI_VARIANT_LIBRARY;
}

// A failed dlopen is only recorded as a test failure; the object is still built with a null
// handle, so callers check loaded() before they call an export.
BankLibrary::BankLibrary(const std::string& path, int flags)
    : m_handle(dlopen(path.c_str(), flags))
{
    if (m_handle == nullptr)
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
}

BankLibrary::~BankLibrary()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
}

void* BankLibrary::symbol(const char* name) const
{
    // A null handle must not reach dlsym: with glibc it equals RTLD_DEFAULT and would search the
    // whole process.
    return m_handle ? dlsym(m_handle, name) : nullptr;
}

int BankLibrary::lastError() const
{
    // No test expects 12345, so an export that writes nothing shows as a mismatch instead of
    // passing as 0.
    int code = 12345;
    GetLastErrCode()(&code);
    return code;
}

std::string productDir()
{
    return std::string(BANKAPI_DIRS) + "product/";
}

std::string secondDir()
{
    return std::string(BANKAPI_DIRS) + "root/files/lib/";
}

namespace {

void fillDir(const std::string& dir, unsigned entries)
{
    // create_symlink throws when the name exists, so old links must go first. For the same reason
    // only one of the three KeyCore entries can be asked for at a time: they share a link name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fixtures = BANKAPI_FIXTURES;
    const std::string staged = kqtest::StagedTree::libDir();
    auto link = [&](const std::string& target, const char* name) {
        fs::create_symlink(target, dir + name);
    };
    if (entries & KeyCore)
        link(fixtures + "keycore/libkeycore.so", "libkeycore.so");
    if (entries & KeyCoreNoFirst)
        link(fixtures + "keycore-nofirst/libkeycore.so", "libkeycore.so");
    if (entries & KeyCoreNoLast)
        link(fixtures + "keycore-nolast/libkeycore.so", "libkeycore.so");
    if (entries & AlgLib)
        link(staged + "libkqalg.so", "libkqalg.so");
    if (entries & AuxLib)
        link(staged + "libaux.so", "libaux.so");
    if (entries & UiLib)
        link(staged + "libkquiapi.so", "libkquiapi.so");
    if (entries & CaptureLog)
        link(fixtures + "log/log.so", "log.so");
}

} // namespace

void prepareDirs(unsigned product, unsigned second)
{
    fillDir(productDir(), product);
    fillDir(secondDir(), second);
}

// Without preload, RTLD_NOLOAD gives a handle only if the library is already in the process;
// otherwise present() is false.
KeyCoreDouble::KeyCoreDouble(const std::string& dir, bool preload)
    : m_handle(dlopen((dir + "libkeycore.so").c_str(), RTLD_LAZY | (preload ? 0 : RTLD_NOLOAD)))
{
}

KeyCoreDouble::~KeyCoreDouble()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
}

void* KeyCoreDouble::fn(const char* name) const
{
    void* f = m_handle ? dlsym(m_handle, name) : nullptr;
    if (f == nullptr)
        ADD_FAILURE() << "the token-manager double is not loaded (" << name << ")";
    return f;
}

void KeyCoreDouble::reset() const
{
    if (auto f = reinterpret_cast<void (*)()>(fn("kcd_reset")))
        f();
}

void KeyCoreDouble::addKey(unsigned long slot, const char* serial, unsigned long externAuthResult,
                           unsigned long devType) const
{
    using Fn = void (*)(unsigned long, const char*, unsigned long, unsigned long);
    if (auto f = reinterpret_cast<Fn>(fn("kcd_add_key")))
        f(slot, serial, externAuthResult, devType);
}

void KeyCoreDouble::forceResult(const char* function, unsigned long result) const
{
    if (auto f = reinterpret_cast<void (*)(const char*, unsigned long)>(fn("kcd_force_result")))
        f(function, result);
}

std::vector<std::string> KeyCoreDouble::journal() const
{
    std::vector<std::string> lines;
    auto f = reinterpret_cast<void (*)(char*, size_t)>(fn("kcd_journal"));
    if (f == nullptr)
        return lines;
    // The buffer starts as zeros and c_str() stops at the first NUL, so the unused rest does not
    // end up in the last line.
    std::string text(1 << 16, '\0');
    f(text.data(), text.size());
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void KeyCoreDouble::clearJournal() const
{
    if (auto f = reinterpret_cast<void (*)()>(fn("kcd_clear_journal")))
        f();
}

int KeyCoreDouble::openHandles() const
{
    auto f = reinterpret_cast<int (*)()>(fn("kcd_open_handles"));
    // A count of -1 makes a check for 0 open handles fail when the control is missing.
    return f ? f() : -1;
}

std::vector<std::string> capturedLog(const std::string& dir)
{
    std::vector<std::string> lines;
    void* h = dlopen((dir + "log.so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr)
        return lines;
    auto count = reinterpret_cast<size_t (*)()>(dlsym(h, "capture_log_count"));
    auto line = reinterpret_cast<void (*)(size_t, char*, size_t)>(dlsym(h, "capture_log_line"));
    if (count && line) {
        char text[2048];
        for (size_t i = 0, n = count(); i < n; ++i) {
            line(i, text, sizeof text);
            lines.push_back(text);
        }
    }
    // RTLD_NOLOAD took a reference too, which is given back here.
    dlclose(h);
    return lines;
}

void inChild(const std::function<void()>& body)
{
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork";
    if (pid == 0) {
        // A failed ASSERT inside body returns from body only, so the count below still runs.
        body();
        // Only what the body reported counts: the parent's earlier failures
        // are in the copy of the test's result as well.
        bool failed = false;
        for (int i = partsBefore; i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        std::fflush(stdout);
        std::fflush(stderr);
        // Returning instead would let the child run the remaining tests as well.
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's expectations failed (see above)";
}

} // namespace banktest
