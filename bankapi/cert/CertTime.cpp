/*
 * Turns the digits of an ASN.1 time into calendar fields, and those fields into a time_t.
 * CertTimeFields settles the year by string type, then reads the five two-digit fields after it;
 * ASN1_GetTimeT passes its result to mktime.
 */
#include "bankapi/cert/CertTime.h"

#include <cstring>

namespace {

/// The value of two decimal digits at @p at, or -1.
int twoDigits(const unsigned char* data, int len, int at)
{
    if (at < 0 || at + 2 > len)
        return -1;
    const unsigned char hi = data[at];
    const unsigned char lo = data[at + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9')
        return -1;
    return (hi - '0') * 10 + (lo - '0');
}

} // namespace

bool CertTimeFields(const ASN1_TIME* time, struct tm* out)
{
    if (time == nullptr || out == nullptr)
        return false;
    const unsigned char* data = ASN1_STRING_get0_data(time);
    const int len = ASN1_STRING_length(time);
    if (data == nullptr || len < 0)
        return false;

    int at = 0;
    int year = 1900;
    switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME: {
        const int yy = twoDigits(data, len, 0);
        if (yy < 0)
            return false;
        // 49 gives 2049 and 70 gives 1970.
        year = 1900 + yy + (yy < 70 ? 100 : 0);
        at = 2;
        break;
    }
    case V_ASN1_GENERALIZEDTIME: {
        const int century = twoDigits(data, len, 0);
        const int yy = twoDigits(data, len, 2);
        if (century < 0 || yy < 0)
            return false;
        year = century * 100 + yy;
        at = 4;
        break;
    }
    default:
        break;
    }

    // at is the offset of the month, and the loop reads up to octet at + 9, so a UTCTime needs 12
    // octets and a GeneralizedTime 14.
    int values[5];
    for (int i = 0; i < 5; ++i) {
        values[i] = twoDigits(data, len, at + 2 * i);
        if (values[i] < 0)
            return false;
    }
    struct tm fields;
    // Clears the members not set below, such as tm_wday and tm_yday.
    std::memset(&fields, 0, sizeof fields);
    fields.tm_year = year - 1900;
    fields.tm_mon = values[0] - 1;
    fields.tm_mday = values[1];
    fields.tm_hour = values[2];
    fields.tm_min = values[3];
    fields.tm_sec = values[4];
    fields.tm_isdst = 0;
    *out = fields;
    return true;
}

time_t ASN1_GetTimeT(const ASN1_TIME* time)
{
    struct tm fields;
    if (!CertTimeFields(time, &fields))
        return static_cast<time_t>(-1);
    // The result depends on the process's time zone: eight hours ahead of UTC, digits for 08:00
    // give the instant 00:00 UTC.
    return mktime(&fields);
}
