// The program's event log (--log FILE).
#pragma once

#include <cstdio>
#include <string>

namespace keysim {

/**
 * @brief One timestamped line per event, appended to a file.
 *
 * Lines never carry command or answer data: only headers, status words and
 * lengths (later keys carry PINs and keys). Without a file, lines go nowhere.
 */
class EventLog
{
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    /// Opens @p path for appending; false with @p error set on failure.
    bool open(const std::string& path, std::string& error);
    void write(const std::string& line);

private:
    std::FILE* m_file = nullptr;
};

} // namespace keysim
