#include "bankapi/info/InfoVersion.h"

#include <cstring>

namespace bankapi {
namespace {

enum class LineRead { Line, End };

/// Reads one line without its line feed into @p line, at most
/// kInfoMaxLineLength characters; a longer one, like the end of the file,
/// gives End.
LineRead readLine(std::FILE* file, std::string& line)
{
    line.clear();
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF)
            return line.empty() ? LineRead::End : LineRead::Line;
        if (c == '\n')
            return LineRead::Line;
        if (line.size() == kInfoMaxLineLength)
            return LineRead::End;
        line.push_back(static_cast<char>(c));
    }
}

} // namespace

bool readInfoVersion(std::FILE* file, std::string& version)
{
    std::string line;
    while (readLine(file, line) == LineRead::Line) {
        // The line is a text: a NUL ends it.
        line.resize(strnlen(line.data(), line.size()));
        if (line.find("version") == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        const size_t open = line.find('"', colon + 1);
        if (open == std::string::npos)
            return false;
        const size_t close = line.find('"', open + 1);
        if (close == std::string::npos)
            return false;
        version = line.substr(open + 1, close - open - 1);
        return true;
    }
    return false;
}

} // namespace bankapi
