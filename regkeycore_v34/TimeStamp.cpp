/*
 * Reads the time through a replaceable clock, and separately packs a given time as local date and
 * time digits, printed as text and then turned into bytes by hexToAsc.
 */
#include "regkeycore_v34/TimeStamp.h"

#include "regkeycore_v34/ModuleCalls.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kq::v34 {

namespace {

std::time_t systemNow()
{
    return std::time(nullptr);
}

// Never null, since setModuleClock swaps null for systemNow; moduleNow can therefore call it
// unchecked.
std::atomic<ClockFunction> g_clock{systemNow};

constexpr int kDigits = 2 * static_cast<int>(kTimeStampLength);

} // namespace

void setModuleClock(ClockFunction clock)
{
    g_clock.store(clock != nullptr ? clock : systemNow);
}

std::time_t moduleNow()
{
    return g_clock.load()();
}

bool packTimeStamp(std::time_t t, unsigned char out[kTimeStampLength])
{
    // Cleared before the checks, so the early false returns leave zeros.
    std::memset(out, 0, kTimeStampLength);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return false;
    const int year = local.tm_year + 1900;
    if (year < 0 || year > 9999)
        return false;
    // Room for any int in every field; a valid time fills exactly 14 digits.
    char text[64] = {};
    const int written = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year,
                                      local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec);
    if (written != kDigits)
        return false;
    // Decimal digits read as hex give packed decimal: "2024" becomes 0x20 0x24.
    return hexToAsc(out, text, kDigits) == static_cast<int>(kTimeStampLength);
}

} // namespace kq::v34
