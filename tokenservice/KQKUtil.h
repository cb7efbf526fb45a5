// Small text and time helpers of the token service, compiled into the daemon
// and into its client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Text of a token service result code ("Unknow ErrCode" for others).
std::string TranslateErrorCode(unsigned long code);

/**
 * @brief Writes each byte as "%02X " (three characters a byte) and a NUL.
 * @param[out] out room for 3 * @p len + 1 characters; nothing happens when null.
 */
void bytes2hexstr(const unsigned char* bytes, size_t len, char* out);

/// Lower-case copy (each byte through tolower).
std::string strToLower(const std::string& text);

/**
 * @brief Milliseconds for measuring intervals (exclusive-use grace, idle
 * time, cache lifetimes, busy retry).
 *
 * Read from the monotonic clock: only differences mean anything, and setting
 * the wall clock neither shortens nor lengthens an interval.
 */
uint64_t GetTickCount();

/// Local wall-clock time as "%02u:%02u:%02u:%03u" (the trace line prefix).
std::string getcurrenttime();
