/*
 * Creates a fresh directory under /tmp with mkdtemp and joins relative paths to it for writing,
 * deleting and probing files. An empty root marks a failed mkdtemp, and the destructor then
 * deletes nothing.
 */
#include "tests/bankapi/ServicesTree.h"

#include "bankapi/install/DriverFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kqtest {

TempTree::TempTree()
{
    char dir[] = "/tmp/kqbanktreeXXXXXX";
    if (mkdtemp(dir) != nullptr)
        m_root = dir;
}

TempTree::~TempTree()
{
    std::error_code ignored;
    if (!m_root.empty())
        std::filesystem::remove_all(m_root, ignored);
}

bool TempTree::write(const std::string& relative, const std::string& text, unsigned mode) const
{
    const std::filesystem::path file = path(relative);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    {
        // The inner block closes the stream before the mode is set; a script still open for
        // writing could not be executed.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    // The stream creates files without execute bits, and chmod is not narrowed by the umask.
    return chmod(file.c_str(), mode) == 0;
}

bool TempTree::writeInstallation() const
{
    for (const char* file : bankapi::DriverFileTable)
        if (!write(file, "x"))
            return false;
    return true;
}

bool TempTree::remove(const std::string& relative) const
{
    return unlink(path(relative).c_str()) == 0;
}

bool TempTree::exists(const std::string& relative) const
{
    return access(path(relative).c_str(), F_OK) == 0;
}

} // namespace kqtest
