// ASN1_GetTimeT: the certificate's digits as local time, in UTC and in a
// zone east of it.
#include "bankapi/cert/CertTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

struct Asn1TimeFree {
    void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};
using TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;

/// An ASN.1 time of the given string type holding @p digits as they are.
TimePtr timeOf(int type, const std::string& digits)
{
    TimePtr time(ASN1_STRING_type_new(type));
    ASN1_STRING_set(time.get(), digits.data(), static_cast<int>(digits.size()));
    return time;
}

/// Sets TZ for the test's life and puts back the previous value.
class ZoneGuard
{
public:
    explicit ZoneGuard(const char* zone)
    {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

struct TimeCase {
    const char* name;
    int type;
    const char* digits;
    time_t utc; // the digits read as UTC
};

const TimeCase kCases[] = {
    {"UTCTime 49 is 2049", V_ASN1_UTCTIME, "491231235959Z", 2524607999},
    {"UTCTime 50 is 2050", V_ASN1_UTCTIME, "500101000000Z", 2524608000},
    {"UTCTime 69 is 2069", V_ASN1_UTCTIME, "690101000000Z", 3124224000},
    {"UTCTime 70 is 1970", V_ASN1_UTCTIME, "700101000000Z", 0},
    {"UTCTime 99 is 1999", V_ASN1_UTCTIME, "991231235959Z", 946684799},
    {"GeneralizedTime", V_ASN1_GENERALIZEDTIME, "20500101000000Z", 2524608000},
    {"GeneralizedTime fraction ignored", V_ASN1_GENERALIZEDTIME, "20261218130429.75Z", 1797599069},
    {"zone suffix ignored", V_ASN1_UTCTIME, "261218130429+0800", 1797599069},
};

TEST(CertTime, ReadsDigitsAsUtcUnderUtc)
{
    ZoneGuard zone("UTC0");
    for (const TimeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ASN1_GetTimeT(timeOf(c.type, c.digits).get()), c.utc);
    }
}

TEST(CertTime, ReadsDigitsAsLocalTimeEastOfUtc)
{
    // Eight hours east of UTC without daylight saving: the same digits are
    // an instant eight hours earlier, and localtime shows them back.
    ZoneGuard zone("CST-8");
    for (const TimeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const time_t t = ASN1_GetTimeT(timeOf(c.type, c.digits).get());
        EXPECT_EQ(t, c.utc - 8 * 3600);
        struct tm shown;
        ASSERT_NE(localtime_r(&t, &shown), nullptr);
        char text[32];
        std::strftime(text, sizeof text, "%y%m%d%H%M%S", &shown);
        const std::string digits = c.type == V_ASN1_UTCTIME ? c.digits : c.digits + 2;
        EXPECT_EQ(std::string(text), digits.substr(0, 12));
    }
}

TEST(CertTime, OtherTypesCountFromYear1900)
{
    ZoneGuard zone("UTC0");
    // No year digits: 1900, and the fields are read from the first octet on.
    EXPECT_EQ(ASN1_GetTimeT(timeOf(V_ASN1_PRINTABLESTRING, "0102030405").get()),
              static_cast<time_t>(-2208891355)); // 1900-01-02 03:04:05
}

TEST(CertTime, RefusesShortOrNonDigitTimes)
{
    const TimeCase bad[] = {
        {"empty", V_ASN1_UTCTIME, "", 0},
        {"no seconds", V_ASN1_UTCTIME, "2612181304Z", 0},
        {"letter in month", V_ASN1_UTCTIME, "26A218130429Z", 0},
        {"short generalized", V_ASN1_GENERALIZEDTIME, "205001010000", 0},
    };
    for (const TimeCase& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ASN1_GetTimeT(timeOf(c.type, c.digits).get()), static_cast<time_t>(-1));
    }
    EXPECT_EQ(ASN1_GetTimeT(nullptr), static_cast<time_t>(-1));
}

} // namespace
