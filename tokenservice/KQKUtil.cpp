/*
 * Converts result codes, bytes and times to text and supplies the millisecond clock for intervals;
 * the functions share no state.
 */
#include "tokenservice/KQKUtil.h"

#include "tokenservice/KQKResult.h"

#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <ctime>

std::string TranslateErrorCode(unsigned long code)
{
    switch (code) {
#define KQK_TEXT_CASE(name, value, text) \
    case value:                          \
        return text;
        // One case per table row, so two rows with the same code fail to compile.
        KQK_RESULT_CODES(KQK_TEXT_CASE)
#undef KQK_TEXT_CASE
    default:
        return KQK_UNKNOWN_ERROR_TEXT;
    }
}

void bytes2hexstr(const unsigned char* bytes, size_t len, char* out)
{
    if (out == nullptr)
        return;
    static const char digits[] = "0123456789ABCDEF";
    char* p = out;
    // The bytes 3A 0F become "3A 0F ": six characters including a trailing space, then the NUL, 7
    // in all.
    for (size_t i = 0; i < len; ++i) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
        *p++ = ' ';
    }
    *p = '\0';
}

std::string strToLower(const std::string& text)
{
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

uint64_t GetTickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345; the fraction is cut, not rounded.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string getcurrenttime()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%03u", static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                  static_cast<unsigned>(tv.tv_usec / 1000));
    return text;
}
