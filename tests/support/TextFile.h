// The whole content of a text file, for tests (empty when it cannot be read).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kqtest {

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kqtest
