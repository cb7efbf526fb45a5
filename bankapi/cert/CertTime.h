// Certificate times: their digits as calendar fields, and as time_t the way
// the key management tool shows them (the digits taken as local time). The
// key management tool compiles this unit too.
#pragma once

#include <ctime>

#include <openssl/asn1.h>

/**
 * @brief The digits of a certificate time as calendar fields (tm_year from
 *        1900, tm_mon from 0, tm_isdst 0).
 *
 * UTCTime: the year is 1900 + its two digits, + 100 below 70 (00 to 69 are
 * 2000 to 2069). GeneralizedTime: the four first digits are the year. Any
 * other string type gives the year 1900 and reads the fields from its first
 * octet. Month, day, hour, minute and second follow as two digits each;
 * fractions and the zone suffix are not read.
 *
 * @retval true  @p fields written
 * @retval false a null time, a string too short for its fields or a field
 *               that is not two decimal digits; @p fields untouched
 */
bool CertTimeFields(const ASN1_TIME* time, struct tm* fields);

/**
 * @brief The digits of a certificate time as a local time.
 *
 * UTCTime: the year is 1900 + its two digits, + 100 below 70 (00 to 69 are
 * 2000 to 2069). GeneralizedTime: the four first digits are the year. Any
 * other string type gives the year 1900 and reads the fields from its first
 * octet. Month, day, hour, minute and second follow as two digits each;
 * fractions and the zone suffix are not read. The fields go through mktime
 * as local time with daylight saving off, so localtime of the result shows
 * the certificate's own digits.
 *
 * @param[in] time the time (null allowed)
 * @return the time, or (time_t)-1 for a null time, a string too short for
 *         its fields or a field that is not two decimal digits
 */
time_t ASN1_GetTimeT(const ASN1_TIME* time);
