// The staged tree seen through links, with a log setting of its own: the
// libraries loaded from libDir() log to log() instead of wherever the
// staged tree says. The token service daemon still runs from the staged
// tree (its directory is linked, and the client resolves the link).
#pragma once

#include "tests/support/StagedTree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kqtest {

class LoggingTree
{
public:
    LoggingTree()
    {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/kq-logging-tree-XXXXXX";
        m_root = ::mkdtemp(pattern);
        fs::create_directories(m_root + "/files/lib");
        for (const auto& entry : fs::directory_iterator(StagedTree::libDir())) {
            if (entry.path().filename() != "log.ini")
                fs::create_symlink(entry.path(),
                                   m_root + "/files/lib/" + entry.path().filename().string());
        }
        fs::create_directory_symlink(fs::canonical(StagedTree::pcscDir()), m_root + "/files/pcsc");
        std::ofstream(libDir() + "log.ini") << "file = " << log() << "\n";
    }
    ~LoggingTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    LoggingTree(const LoggingTree&) = delete;
    LoggingTree& operator=(const LoggingTree&) = delete;

    std::string libDir() const { return m_root + "/files/lib/"; }
    /// The tree's own directory, for files a test keeps beside it.
    std::string root() const { return m_root + "/"; }
    /// Creates the tools directory (files/tools/) beside the libraries,
    /// where the UI client looks for its server and the script that starts
    /// it; a tree has none unless asked.
    std::string makeToolsDir() const
    {
        std::filesystem::create_directories(m_root + "/files/tools");
        return m_root + "/files/tools/";
    }
    /// Replaces the link to the staged library directory's @p name by a file
    /// of this tree holding @p text (a settings file of its own).
    void replaceLibFile(const std::string& name, const std::string& text) const
    {
        std::filesystem::remove(libDir() + name);
        std::ofstream(libDir() + name) << text;
    }
    std::string log() const { return m_root + "/keycore.log"; }
    /// What the libraries logged so far.
    std::string logText() const
    {
        std::ifstream in(log());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string m_root;
};

} // namespace kqtest
