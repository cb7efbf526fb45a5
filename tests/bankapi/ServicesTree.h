// A throw-away installation tree for the driver and process checks: a
// temporary directory removed with everything in it.
#pragma once

#include <string>

namespace kqtest {

class TempTree
{
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    /// The root, without a trailing "/".
    const std::string& root() const { return m_root; }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }

    /// Writes @p text to @p relative (directories made), with mode @p mode.
    bool write(const std::string& relative, const std::string& text, unsigned mode = 0644) const;
    /// Every file of the installed file table.
    bool writeInstallation() const;
    bool remove(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::string m_root;
};

} // namespace kqtest
