// The module's clock and the time stamps its PIN and initialisation commands
// carry. Every reading goes through one seam, so a test can fix the time.
#pragma once

#include <ctime>

namespace kq::v34 {

/// Length of a packed time stamp: YYYYMMDDhhmmss, two digits to a byte.
constexpr unsigned long kTimeStampLength = 7;

/// A source of the current time (seconds since 1970-01-01 00:00:00 UTC).
using ClockFunction = std::time_t (*)();

/// Makes @p clock the module's clock; null puts the system clock back.
void setModuleClock(ClockFunction clock);

/// One reading of the module's clock.
std::time_t moduleNow();

/**
 * @brief The local time at @p t as "%04d%02d%02d%02d%02d%02d", packed two
 *        digits to a byte (the first digit high) into @p out.
 * @return false when @p t has no local time with a four-digit year
 *         (@p out is zeroed then).
 */
bool packTimeStamp(std::time_t t, unsigned char out[kTimeStampLength]);

} // namespace kq::v34
