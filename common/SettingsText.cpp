/*
 * Turns settings text into classified lines and reads the small files such text can come from.
 * readSmallFile fills a string, splitLines cuts a string into trimmed Line records, and the two
 * case helpers serve readers that compare keys without regard to case. No function keeps state
 * between calls, and case handling covers ASCII only, whatever the locale.
 */
#include "common/SettingsText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace kq::ini {

std::string trim(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    // Text made only of blanks must leave here, because substr throws when it starts at npos.
    if (first == std::string::npos)
        return std::string();
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string lowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool equalsIgnoreCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    // Both texts must have ended together, otherwise "ab" would equal "abc".
    return i == a.size() && b[i] == '\0';
}

std::vector<Line> splitLines(const std::string& text)
{
    std::vector<Line> out;
    std::istringstream lines(text);
    std::string raw;
    while (std::getline(lines, raw)) {
        Line line;
        line.text = trim(raw);
        if (line.text.empty() || line.text[0] == '#' || line.text[0] == ';') {
            line.kind = Line::Kind::Skip;
        } else if (line.text[0] == '[') {
            line.kind = Line::Kind::Section;
        } else {
            // Only the first '=' splits: "a = b=c" gives key "a" and value "b=c", and "=x" is an
            // Entry with an empty key.
            const auto eq = line.text.find('=');
            if (eq == std::string::npos) {
                line.kind = Line::Kind::Other;
            } else {
                line.kind = Line::Kind::Entry;
                line.key = trim(line.text.substr(0, eq));
                line.value = trim(line.text.substr(eq + 1));
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

bool readSmallFile(const std::string& path, size_t maxBytes, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
              && static_cast<size_t>(st.st_size) <= maxBytes;
    if (ok) {
        char buf[4096];
        ssize_t n = 0;
        // The file can grow after fstat, so the loop also stops when data still arrives although
        // text has passed maxBytes; n is then positive and the result false. Text the caller
        // already had in the string counts towards this limit.
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= maxBytes)
            text.append(buf, static_cast<size_t>(n));
        ok = n == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace kq::ini
