// Loading of the libraries, Initialize, Finalize and the last status, with
// the library build whose two directories the test fills per case. Each case
// runs in a child process, so every one starts from a library never loaded.
#include "tests/bankapi/BankLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace banktest;

namespace {

// Answered by Initialize and by the exports that initialise themselves when a required library
// cannot be loaded.
constexpr int kLoadLibError = -101;

// A file that does not exist gives an empty list, so a case in which nothing was ever loaded
// compares equal to {}.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/// Records the double's load and unload lines into a fresh file.
struct LifecycleRecord
{
    std::string path = std::string(BANKAPI_DIRS) + "events.txt";
    LifecycleRecord()
    {
        // The file name is the same for every case, so lines left by an earlier child have to go
        // first.
        std::remove(path.c_str());
        // The double must find the variable when it is loaded, which is why tests create the
        // record before the BankLibrary.
        setenv("KCD_EVENTS_FILE", path.c_str(), 1);
    }
    ~LifecycleRecord() { unsetenv("KCD_EVENTS_FILE"); }
    // Reads the file anew at each call, so a test can look at the events up to that point and
    // again later.
    std::vector<std::string> lines() const { return readLines(path); }
};

// The directory is joined as it is, so it must end with a slash.
std::string loaded(const std::string& dir) { return "load " + dir + "libkeycore.so"; }
std::string unloaded(const std::string& dir) { return "unload " + dir + "libkeycore.so"; }

} // namespace

// Which copy of the token manager the library binds, and what becomes of a
// copy it refuses.
TEST(BankLoading, DirectoriesInOrder)
{
    struct Case {
        const char* name;
        // The libraries placed in the product directory and, in the next field, in the second one,
        // as flags joined with "|"; 0 places none.
        unsigned product;
        unsigned second;
        int initialize;
        std::vector<std::string> events;
    };
    const std::string p = productDir(), s = secondDir();
    // A refused copy is unloaded before the next directory is tried: with the last name missing
    // from the product copy, the events are load p, unload p, load s. Each library is looked for
    // on its own, so a set split over both directories still succeeds.
    const Case cases[] = {
        {"complete product directory", KeyCore | OtherLibs | CaptureLog, KeyCore | OtherLibs, 0,
         {loaded(p)}},
        {"product copy lacks the last name", KeyCoreNoLast | OtherLibs, KeyCore | OtherLibs, 0,
         {loaded(p), unloaded(p), loaded(s)}},
        {"product copy lacks the first name", KeyCoreNoFirst | OtherLibs, KeyCore | OtherLibs, 0,
         {loaded(p), unloaded(p), loaded(s)}},
        {"only the install root has the libraries", 0, KeyCore | OtherLibs, 0, {loaded(s)}},
        {"libraries split over both directories", KeyCore | AlgLib, AuxLib | UiLib, 0, {loaded(p)}},
        {"no token manager anywhere", OtherLibs, OtherLibs, kLoadLibError, {}},
        {"both copies incomplete", KeyCoreNoLast | OtherLibs, KeyCoreNoFirst, kLoadLibError,
         {loaded(p), unloaded(p), loaded(s), unloaded(s)}},
        // The token manager loaded is unloaded again when a later library fails.
        {"no UI library", KeyCore | AlgLib | AuxLib, 0, kLoadLibError, {loaded(p), unloaded(p)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepareDirs(c.product, c.second);
        inChild([&] {
            LifecycleRecord record;
            BankLibrary bank(variantLibrary());
            ASSERT_TRUE(bank.loaded());
            // The first parentheses fetch the export, the second call it.
            EXPECT_EQ(bank.Initialize()(), c.initialize);
            // The flag follows the status here because the failures in this table are all failures
            // to load. A context that cannot be opened leaves it at 1, as
            // FailedContextIsOpenedByTheNextExport shows.
            EXPECT_EQ(bank.data<uint8_t>("initialized"), c.initialize == 0 ? 1 : 0);
            // Read while the bank library is still open, so that the list covers Initialize and
            // nothing later.
            EXPECT_EQ(record.lines(), c.events);
        });
    }
}

TEST(BankLoading, WithoutRequiredLibraryEveryExportAnswersLoadLibError)
{
    // The other libraries are in both directories, so the token manager is the one required
    // library that is missing.
    prepareDirs(OtherLibs | CaptureLog, OtherLibs);
    inChild([] {
        BankLibrary bank(variantLibrary());
        ASSERT_TRUE(bank.loaded());
        EXPECT_EQ(bank.Initialize()(), kLoadLibError);
        EXPECT_EQ(bank.lastError(), kLoadLibError);

        // Every export that initialises itself tries again, and fails the same way.
        char text[64] = {};
        // One set of arguments serves all the calls, since the expected answer is the loading
        // failure whatever is passed.
        int length = sizeof text;
        int number = 0;
        // The exports differ in their parameters, so each is wrapped in a lambda without any; the
        // loop can then treat them alike and name the one that fails.
        const std::vector<std::pair<const char*, std::function<int()>>> exports = {
            {"GetDriverVersion", [&] { return bank.GetDriverVersion()(text, &length); }},
            {"GetDllVersion", [&] { return bank.GetDllVersion()(text, &length); }},
            {"GetVidAndPid", [&] { return bank.GetVidAndPid()(text, &length); }},
            {"GetPrintNumber", [&] { return bank.GetPrintNumber()(text, &length); }},
            {"SetCharset", [&] { return bank.SetCharset()(text, text); }},
            {"SetLanguage", [&] { return bank.SetLanguage()(text, text); }},
            {"GetVendorInfo", [&] { return bank.GetVendorInfo()(0, text, &length); }},
            {"GetFirewareData", [&] { return bank.GetFirewareData()(text, 0, text, &length); }},
            {"ChangePin", [&] { return bank.ChangePin()(text); }},
            {"GetLabel", [&] { return bank.GetLabel()(text, text, &length); }},
            {"SetLabel", [&] { return bank.SetLabel()(text, text); }},
            {"VerifyPIN", [&] { return bank.VerifyPIN()(text); }},
            {"GetPinInfo", [&] { return bank.GetPinInfo()(text, text, &length); }},
            {"RemovePinCache", [&] { return bank.RemovePinCache()(); }},
            {"SetCachePinFlag", [&] { return bank.SetCachePinFlag()(text, 1); }},
            {"SetData", [&] { return bank.SetData()(text, 1, text); }},
            {"GetData", [&] { return bank.GetData()(text, 1, text, &length); }},
            {"WaitForKeyEvent", [&] { return bank.WaitForKeyEvent()(&number, text, &length); }},
            {"StopDetectUKey", [&] { return bank.StopDetectUKey()(); }},
            {"InitUKey", [&] { return bank.InitUKey()(text); }},
            {"GenerateCertRequest", [&] { return bank.GenerateCertRequest()(text, text, text, &length); }},
            {"ImportX509Cert", [&] { return bank.ImportX509Cert()(text, text); }},
            {"Batch_InitAndGenerateCertRequest",
             [&] { return bank.Batch_InitAndGenerateCertRequest()(text, 0, text, text, &length); }},
            {"DelCertAndTempKey", [&] { return bank.DelCertAndTempKey()(text, 1, 1); }},
            {"ImportEncX509Cert", [&] { return bank.ImportEncX509Cert()(text, text, text); }},
            {"Batch_ImportX509Cert", [&] { return bank.Batch_ImportX509Cert()(text, text); }},
            {"AsymDec", [&] { return bank.AsymDec()(text, 1, 1, text, text, &length); }},
            {"CheckDriverIntegrity", [&] { return bank.CheckDriverIntegrity()(1, text, &length); }},
            {"RepairDriver", [&] { return bank.RepairDriver()(); }},
            {"GetCert", [&] { return bank.GetCert()(text, 1, 1, text, &length); }},
            {"GetCertDN", [&] { return bank.GetCertDN()(text, 1, 1, text, &length); }},
            {"GetCertInfo", [&] { return bank.GetCertInfo()(text, &number, text, &length); }},
            {"GetRemainValidityOfCert", [&] { return bank.GetRemainValidityOfCert()(text, 1, 1, &number); }},
            {"Sign", [&] { return bank.Sign()(text, 1, 1, text, text, text, &length); }},
            {"SignHash", [&] { return bank.SignHash()(text, 1, 1, text, 1, text, &length); }},
            {"Batch_Sign",
             [&] {
                 return bank.Batch_Sign()(1, text, 1, 1, text, text, text, 1, 1, text, 1, text, &length);
             }},
        };
        for (const auto& [name, call] : exports) {
            SCOPED_TRACE(name);
            EXPECT_EQ(call(), kLoadLibError);
            EXPECT_EQ(bank.lastError(), kLoadLibError);
            // Must stay 0 after each failure: it is what makes the next export try to load again
            // instead of going on without a token manager.
            EXPECT_EQ(bank.data<uint8_t>("initialized"), 0);
        }
        // The exports that never initialise the library.
        EXPECT_EQ(bank.RegisterCert()(), 0);
        EXPECT_EQ(bank.UnregisterCert()(), 0);
    });
}

TEST(BankLoading, MissingLogLibraryIsNoFailure)
{
    // Neither directory gets CaptureLog. Unlike the libraries in OtherLibs, the log library is
    // optional, and its absence does not show in the last status either.
    prepareDirs(KeyCore | OtherLibs, KeyCore | OtherLibs);
    inChild([] {
        BankLibrary bank(variantLibrary());
        EXPECT_EQ(bank.Initialize()(), 0);
        EXPECT_EQ(bank.lastError(), 0);
    });
}

TEST(BankLoading, InitializeTwiceKeepsTheContext)
{
    // The second directory stays empty, so every load line must name the product directory.
    prepareDirs(KeyCore | OtherLibs, 0);
    inChild([] {
        LifecycleRecord record;
        BankLibrary bank(variantLibrary());
        ASSERT_EQ(bank.Initialize()(), 0);
        const unsigned long context = bank.data<unsigned long>("g_hContext");
        EXPECT_NE(context, 0u);
        ASSERT_EQ(bank.Initialize()(), 0);
        EXPECT_EQ(bank.data<unsigned long>("g_hContext"), context);
        // An equal context value alone would not rule out a second opening. The journal does:
        // after two calls of Initialize it holds one NDEstablishContext.
        EXPECT_EQ(KeyCoreDouble(productDir()).journal(),
                  std::vector<std::string>{"NDEstablishContext"});
        EXPECT_EQ(record.lines(), std::vector<std::string>{loaded(productDir())});
    });
}

TEST(BankLoading, ExportAfterFinalizeLoadsAndOpensAgain)
{
    prepareDirs(KeyCore | OtherLibs, 0);
    inChild([] {
        LifecycleRecord record;
        BankLibrary bank(variantLibrary());
        ASSERT_EQ(bank.Initialize()(), 0);
        bank.Finalize()();
        // Finalize has to clear both the flag and the context. A context left over would belong to
        // a token manager that is already unloaded, and the next export would take it for an open
        // one.
        EXPECT_EQ(bank.data<uint8_t>("initialized"), 0);
        EXPECT_EQ(bank.data<unsigned long>("g_hContext"), 0u);
        EXPECT_EQ(record.lines(),
                  (std::vector<std::string>{loaded(productDir()), unloaded(productDir())}));

        // Any export initialises the library again (one not built yet answers -400).
        EXPECT_EQ(bank.RemovePinCache()(), -400);
        EXPECT_EQ(bank.data<uint8_t>("initialized"), 1);
        EXPECT_NE(bank.data<unsigned long>("g_hContext"), 0u);
        // The context has been opened twice by now, yet the journal shows one entry: the first
        // went with the copy that Finalize unloaded, and the newly loaded copy starts an empty
        // one.
        EXPECT_EQ(KeyCoreDouble(productDir()).journal(),
                  std::vector<std::string>{"NDEstablishContext"});
        // Load, unload, and the load caused by RemovePinCache.
        EXPECT_EQ(record.lines().size(), 3u);
    });
}

TEST(BankLoading, FirstCallOfGetLastErrCodeInitializes)
{
    prepareDirs(KeyCore | OtherLibs, 0);
    inChild([] {
        BankLibrary bank(variantLibrary());
        // Has to be the first call on the library: the two checks after it show that asking for
        // the last status is enough to load the libraries and open the context.
        EXPECT_EQ(bank.lastError(), 0);
        EXPECT_EQ(bank.data<uint8_t>("initialized"), 1);
        EXPECT_NE(bank.data<unsigned long>("g_hContext"), 0u);
    });
}

// The token service was down when the library started: the context is
// opened by the next export rather than never.
TEST(BankLoading, FailedContextIsOpenedByTheNextExport)
{
    prepareDirs(KeyCore | OtherLibs | CaptureLog, 0);
    inChild([] {
        // Opened before the bank library, so that the forced result is already in place when
        // Initialize asks for a context.
        KeyCoreDouble double_(productDir(), true);
        ASSERT_TRUE(double_.present());
        double_.forceResult("NDEstablishContext", 0x30);
        BankLibrary bank(variantLibrary());

        // The exact status is not fixed here; it is kept so that the last status and the next
        // export can be compared with it.
        const int failed = bank.Initialize()();
        EXPECT_NE(failed, 0);
        // The flag says only that the libraries are loaded. The context still being 0 is what
        // tells the next export to open it, so the two must not be treated as one state.
        EXPECT_EQ(bank.data<uint8_t>("initialized"), 1);
        EXPECT_EQ(bank.data<unsigned long>("g_hContext"), 0u);
        EXPECT_EQ(bank.lastError(), failed);
        const auto log = capturedLog(productDir());
        EXPECT_NE(std::find(log.begin(), log.end(), "NPAPI|NDEstablishContext return 0x30"), log.end());

        // Still failing: the export ends with the context's failure.
        EXPECT_EQ(bank.RemovePinCache()(), failed);
        EXPECT_EQ(bank.data<unsigned long>("g_hContext"), 0u);

        // Forcing 0 lets the call succeed again. The next export must then get past the context
        // and reach its own answer, -400, without another Initialize.
        double_.forceResult("NDEstablishContext", 0);
        EXPECT_EQ(bank.RemovePinCache()(), -400);
        EXPECT_NE(bank.data<unsigned long>("g_hContext"), 0u);
        // The last status follows the latest export, so the earlier failure is no longer reported.
        EXPECT_EQ(bank.lastError(), -400);
    });
}

// First calls from several threads at once load the libraries and open the
// context once.
TEST(BankLoading, ParallelFirstCallsInitializeOnce)
{
    prepareDirs(KeyCore | OtherLibs, 0);
    inChild([] {
        LifecycleRecord record;
        BankLibrary bank(variantLibrary());
        std::vector<std::thread> threads;
        // Sized before the threads start and never resized, so each thread can write its own
        // element without a lock.
        std::vector<int> results(8, 0);
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = bank.RemovePinCache()(); });
        for (auto& t : threads)
            t.join();
        // Every thread must get the export's own answer. A thread that went ahead while another
        // was still loading would return something else or crash.
        EXPECT_EQ(results, std::vector<int>(8, -400));
        // Eight first calls leave one load line and, below, one opened context, so loading and
        // opening must happen under one shared guard.
        EXPECT_EQ(record.lines(), std::vector<std::string>{loaded(productDir())});
        EXPECT_EQ(KeyCoreDouble(productDir()).journal(),
                  std::vector<std::string>{"NDEstablishContext"});
    });
}

// The library's binder pointers bear the token manager's names; being hidden,
// they never stand in for the token manager's functions in the global scope.
TEST(BankLoading, GlobalScopeBesideTheTokenManager)
{
    prepareDirs(KeyCore | OtherLibs, 0);
    inChild([] {
        // RTLD_GLOBAL puts the bank library's visible symbols in the scope that RTLD_DEFAULT
        // searches, ahead of the token manager, which is opened globally only afterwards. A
        // visible binder pointer would therefore be found first.
        BankLibrary bank(variantLibrary(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_EQ(bank.Initialize()(), 0);
        // The copy is already in the process through Initialize; opening it again with RTLD_GLOBAL
        // adds its symbols to the global scope.
        void* keycore = dlopen((productDir() + "libkeycore.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(keycore, nullptr);
        using Establish = unsigned long (*)(unsigned long*);
        auto global = reinterpret_cast<Establish>(dlsym(RTLD_DEFAULT, "NDEstablishContext"));
        // Were the pointer variable visible, the lookup would give the address of that variable,
        // and calling it as a function would run data.
        EXPECT_EQ(reinterpret_cast<void*>(global), dlsym(keycore, "NDEstablishContext"));
        unsigned long context = 0;
        ASSERT_NE(global, nullptr);
        EXPECT_EQ(global(&context), 0u);
        EXPECT_NE(context, 0u);
        // The bank library still reaches the token manager through its own pointers with both in
        // the global scope.
        EXPECT_EQ(bank.RemovePinCache()(), -400);
        EXPECT_EQ(bank.lastError(), -400);
        dlclose(keycore);
    });
}
