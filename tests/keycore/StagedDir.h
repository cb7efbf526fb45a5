// A token manager directory assembled for one test: libkeycore.so and the
// libraries and modules the test chooses (links to the built files), loaded
// and unloaded by keycore_probe in a process of its own.
#pragma once

#include "tests/clientlibs/TestSupport.h"

#include <string>
#include <vector>

namespace kctest {

/// What one probe run printed (standard output and error), line by line.
struct ProbeRun {
    std::vector<std::string> lines;

    bool has(const std::string& line) const;
    /// Whether some line starts with @p prefix.
    bool hasLineStartingWith(const std::string& prefix) const;
    /// Position of @p line, or -1.
    int indexOf(const std::string& line) const;
    /// The texts of the "event <prefix>..." lines, in order, without "event ".
    std::vector<std::string> events(const std::string& prefix) const;
    /// Every line, for failure messages.
    std::string text() const;
};

/// The file names of the five libraries, in start-up order.
extern const std::vector<std::string> kStartupLibraries;

class StagedDir
{
public:
    StagedDir();

    const std::string& path() const { return m_dir.path(); }
    /// path() + "/" + @p name
    std::string file(const std::string& name) const { return m_dir / name; }

    /// A link @p name to @p target.
    void link(const std::string& name, const std::string& target) const;
    /// A copy of @p source under @p name (its own file, not shared with other names).
    void copy(const std::string& name, const std::string& source) const;
    /// The test log.so that writes every LogA line to the journal.
    void addLog() const;
    /// The five libraries as test doubles that report their load and unload.
    void addStubLibraries() const;
    /// The stub module @p variant as libregkeycore_<name>.so.
    void addModule(const std::string& variant, const std::string& name = "") const;

    ProbeRun run(const std::vector<std::string>& options = {}) const;

private:
    kqtest::ScratchDir m_dir;
};

/// Built file of the stub module @p variant.
std::string moduleFixture(const std::string& variant);
/// Built stub library @p file in the fixture set @p set ("full", "alg_no_sm4mac", ...).
std::string libraryFixture(const std::string& set, const std::string& file);
bool fileExists(const std::string& path);

} // namespace kctest
