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
