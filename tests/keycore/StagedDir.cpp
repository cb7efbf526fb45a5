/*
 * Fills a scratch directory with links and copies of libraries, runs the probe program on it and
 * turns the output into lines that tests can search. The constructor supplies libkeycore.so; a
 * test adds what else it needs and then calls run(). The searches compare plain text, and journal
 * entries are the lines that begin with "event ".
 */
#include "tests/keycore/StagedDir.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/StagedTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace kctest {

const std::vector<std::string> kStartupLibraries = {
    "libkqkapi.so", "libkqalg.so", "libaux.so", "libkquiapi.so", "libKQUKToolEvent.so",
};

bool ProbeRun::has(const std::string& line) const
{
    return indexOf(line) >= 0;
}

bool ProbeRun::hasLineStartingWith(const std::string& prefix) const
{
    // A line shorter than the prefix compares unequal, so it needs no length check.
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

int ProbeRun::indexOf(const std::string& line) const
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> ProbeRun::events(const std::string& prefix) const
{
    const std::string lead = "event " + prefix;
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (line.compare(0, lead.size(), lead) == 0)
            out.push_back(line.substr(6));
    // Cuts the six characters of "event " and keeps the prefix: events("open ") turns "event open
    // log.so" into "open log.so".
    return out;
}

std::string ProbeRun::text() const
{
    std::string out;
    for (const std::string& line : lines)
        out += "  " + line + "\n";
    return out;
}

StagedDir::StagedDir() : m_dir("kckeycore")
{
    link("libkeycore.so", kqtest::StagedTree::libDir() + "libkeycore.so");
}

void StagedDir::link(const std::string& name, const std::string& target) const
{
    // A name already present makes this fail and throw. A target that does not exist is not
    // noticed here; it leaves a dangling link.
    if (symlink(target.c_str(), file(name).c_str()) != 0)
        throw std::runtime_error("symlink " + name + ": " + std::strerror(errno));
}

void StagedDir::copy(const std::string& name, const std::string& source) const
{
    kqtest::copyFile(source, file(name));
}

void StagedDir::addLog() const
{
    link("log.so", KC_FIXTURE_DIR "/log/log.so");
}

void StagedDir::addStubLibraries() const
{
    for (const std::string& lib : kStartupLibraries)
        link(lib, libraryFixture("full", lib));
}

void StagedDir::addModule(const std::string& variant, const std::string& name) const
{
    // Without a name the variant serves as one, so addModule("a") creates libregkeycore_a.so.
    link("libregkeycore_" + (name.empty() ? variant : name) + ".so", moduleFixture(variant));
}

ProbeRun StagedDir::run(const std::vector<std::string>& options) const
{
    std::vector<std::string> argv = {KC_PROBE};
    argv.insert(argv.end(), options.begin(), options.end());
    // The directory goes last, after the options.
    argv.push_back(path());
    const kqtest::ProgramRun probe = kqtest::runProgram(argv);
    if (probe.status == -1)
        throw std::runtime_error(std::string("cannot run ") + KC_PROBE);

    ProbeRun result;
    std::istringstream output(probe.output);
    std::string line;
    while (std::getline(output, line)) {
        // getline() removes only the newline; a carriage return left at the end would defeat the
        // whole-line comparisons.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        result.lines.push_back(line);
    }
    // A failed exit becomes a line of its own, so tests can look for it and see it in failure
    // messages.
    if (probe.status != 0)
        result.lines.push_back("probe status " + std::to_string(probe.status));
    return result;
}

std::string moduleFixture(const std::string& variant)
{
    return KC_FIXTURE_DIR "/modules/libregkeycore_" + variant + ".so";
}

std::string libraryFixture(const std::string& set, const std::string& file)
{
    return KC_FIXTURE_DIR "/libs/" + set + "/" + file;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // stat() follows links, so a dangling link counts as absent, while a directory counts as
    // present.
    return stat(path.c_str(), &st) == 0;
}

} // namespace kctest
