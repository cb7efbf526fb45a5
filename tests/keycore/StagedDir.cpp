#include "StagedDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kctest {

const std::vector<std::string> kStartupLibraries = {
    "libkqkapi.so", "libkqalg.so", "libaux.so", "libkquiapi.so", "libKQUKToolEvent.so",
};

bool ProbeRun::has(const std::string& line) const
{
    return indexOf(line) >= 0;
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
    link("libkeycore.so", stageLib() + "libkeycore.so");
}

void StagedDir::link(const std::string& name, const std::string& target) const
{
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
    link("libregkeycore_" + (name.empty() ? variant : name) + ".so", moduleFixture(variant));
}

ProbeRun StagedDir::run(const std::vector<std::string>& options) const
{
    std::string command = KC_PROBE;
    for (const std::string& option : options)
        command += " '" + option + "'";
    command += " '" + path() + "' 2>&1";

    ProbeRun result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        result.lines.push_back(line);
    }
    const int status = pclose(pipe);
    if (status != 0)
        result.lines.push_back("probe status " + std::to_string(status));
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

std::string stageLib()
{
    return KQ_STAGE_LIB_DIR "/";
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

} // namespace kctest
