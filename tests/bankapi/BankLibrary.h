// The bank interface library as a test loads it (dlopen), the directories of
// its test build, the token-manager double's controls and the captured log.
#pragma once

#include "common/ExportList.h"

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

namespace banktest {

// PFN_Initialize, PFN_GetErrorMsg, ...: the exports' pointer types.
#define KQ_FUNCTION KQ_DECLARE_PFN
#include "bankapi/bank_api.def"

/// The staged library (the production build's directories).
std::string stagedLibrary();
/// The build with the test directories dirs/product/ and dirs/root/files/lib/.
std::string variantLibrary();

/// One dlopen of a bank library, closed when the object goes.
class BankLibrary
{
public:
    explicit BankLibrary(const std::string& path, int flags = RTLD_NOW | RTLD_LOCAL);
    ~BankLibrary();
    BankLibrary(const BankLibrary&) = delete;
    BankLibrary& operator=(const BankLibrary&) = delete;

    bool loaded() const { return m_handle != nullptr; }
    /// dlsym of @p name; null when it is not exported.
    void* symbol(const char* name) const;
    /// An exported data symbol.
    template <typename T>
    T& data(const char* name) const
    {
        return *static_cast<T*>(symbol(name));
    }

    // Initialize(), GetLastErrCode(), ...: the export's pointer.
#define KQ_FUNCTION(r, n, a) \
    PFN_##n n() const { return reinterpret_cast<PFN_##n>(symbol(#n)); }
#include "bankapi/bank_api.def"

    /// GetLastErrCode's answer.
    int lastError() const;

private:
    void* m_handle = nullptr;
};

/// What a test directory of the variant holds (each a link to a build file).
enum DirEntry : unsigned {
    KeyCore = 1u << 0,        ///< the token-manager double
    KeyCoreNoFirst = 1u << 1, ///< the double without NDEstablishContext
    KeyCoreNoLast = 1u << 2,  ///< the double without KQSetUIAndDevLanguage
    AlgLib = 1u << 3,         ///< the staged libkqalg.so
    AuxLib = 1u << 4,         ///< the staged libaux.so
    UiLib = 1u << 5,          ///< the staged libkquiapi.so
    CaptureLog = 1u << 6,     ///< log.so keeping its lines
    OtherLibs = AlgLib | AuxLib | UiLib,
};

/// Empties the variant's two directories and fills them.
void prepareDirs(unsigned product, unsigned second);
std::string productDir();
std::string secondDir();

/// The controls of the double the running library loaded (see
/// doubles/KeyCoreDouble.h); @p dir is the directory it was loaded from.
class KeyCoreDouble
{
public:
    /// @p preload: load it now (and keep it loaded while this object
    /// lives), so it can be scripted before the library under test loads it.
    explicit KeyCoreDouble(const std::string& dir, bool preload = false);
    ~KeyCoreDouble();
    bool present() const { return m_handle != nullptr; }

    void reset() const;
    void addKey(unsigned long slot, const char* serial, unsigned long externAuthResult = 0,
                unsigned long devType = 0) const;
    void forceResult(const char* function, unsigned long result) const;
    /// The calls since the last clearJournal, one per entry.
    std::vector<std::string> journal() const;
    void clearJournal() const;
    int openHandles() const;

private:
    void* fn(const char* name) const;
    void* m_handle = nullptr;
};

/// The lines LogA wrote to the captured log.so in @p dir ("tag|text").
std::vector<std::string> capturedLog(const std::string& dir);

/**
 * @brief Runs @p body in a child process (a fresh copy of every library's
 *        state) and expects it to end without a failed expectation; the
 *        child's failures are printed where the test's are.
 */
void inChild(const std::function<void()>& body);

} // namespace banktest
