/*
 * Generates test certificates with the openssl tool in one scratch directory and reads their
 * fields back through the same tool as reference values. Each CertSet getter hands lazy() a
 * recipe, which runs on first request; later requests get the stored result. Several recipes
 * borrow the RSA-1024 key, so asking for one of them may first create that certificate.
 */
#include "tests/bankapi/cert/CertFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace certtest {

using pftest::openssl;
using pftest::readFile;
using pftest::run;

namespace {

// Null until scratch() is first called. The paths kept in the Cert objects point into this
// directory, so it is held until the program exits.
std::unique_ptr<pftest::ScratchDir> g_dir;

/// A self-signed certificate of a new key; @p keyArgs are openssl req's
/// -newkey arguments or "-key FILE".
Cert make(const std::string& name, const std::string& keyArgs, const std::string& subject,
          const std::string& extra)
{
    const pftest::ScratchDir& dir = scratch();
    Cert cert;
    cert.pem = dir / (name + ".pem");
    cert.keyPem = dir / (name + ".key");
    std::string key = keyArgs;
    // A new key is written unencrypted (-nodes), so later commands need no passphrase. With "-key
    // FILE" nothing is written to cert.keyPem, although the path is set.
    if (key.rfind("-key ", 0) != 0)
        key = "-newkey " + keyArgs + " -nodes -keyout " + cert.keyPem;
    // The subject stands in single quotes on the command line and must not contain one; -utf8
    // makes openssl read it as UTF-8.
    run(openssl() + " req -x509 -new " + key + " -utf8 -subj '" + subject + "' " + extra +
        " -out " + cert.pem + " 2>/dev/null");
    run(openssl() + " x509 -in " + cert.pem + " -outform DER -out " + (dir / (name + ".der")));
    cert.der = readFile(dir / (name + ".der"));
    return cert;
}

std::string repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

} // namespace

const pftest::ScratchDir& scratch()
{
    if (!g_dir)
        g_dir = std::make_unique<pftest::ScratchDir>();
    return *g_dir;
}

const CertSet& certs()
{
    static const CertSet set;
    scratch();
    return set;
}

const Cert& CertSet::lazy(const std::string& name, const std::function<Cert()>& make) const
{
    auto found = m_made.find(name);
    // The parameter make hides the function of that name. It runs before the insertion and may
    // itself call lazy(), as the recipes using rsa1024() do; found is then replaced by the
    // iterator of the new entry.
    if (found == m_made.end())
        found = m_made.emplace(name, make()).first;
    return found->second;
}

namespace {
const std::string kDays = "-days 30";

// Gives "/OU=U1/OU=U2" and so on up to "/OU=U19", to be appended to a subject.
std::string units19()
{
    std::string units;
    for (int i = 1; i <= 19; ++i)
        units += "/OU=U" + std::to_string(i);
    return units;
}
} // namespace

const Cert& CertSet::rsa1024() const
{
    return lazy("rsa1024", [] {
        return make(
            "rsa1024", "rsa:1024", "/C=CN/O=Bank/CN=Alice", kDays + " -set_serial 0x0123456789");
    });
}

const Cert& CertSet::rsa2048() const
{
    return lazy(
        "rsa2048", [] { return make("rsa2048", "rsa:2048", "/C=CN/OU=X/OU=Y/CN=A", kDays); });
}

const Cert& CertSet::rsa4096() const
{
    return lazy(
        "rsa4096", [] { return make("rsa4096", "rsa:4096", "/C=CN/OU=X/OU=Y/OU=Z/CN=A", kDays); });
}

const Cert& CertSet::sm2() const
{
    return lazy("sm2", [] {
        const std::string key = scratch() / "sm2.key";
        // The key is made beforehand because the curve is chosen through a genpkey option; make()
        // then gets it as an existing key and signs with SM3.
        run(openssl() + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " + key);
        Cert cert = make("sm2", "-key " + key, "/C=CN/O=Bank/CN=Alice/emailAddress=alice@bank.cn",
                         kDays + " -sm3");
        cert.keyPem = key;
        return cert;
    });
}

// The certificates below reuse the RSA-1024 key: only their names, serials
// and dates matter.
const Cert& CertSet::utf8() const
{
    // Valid until 2059: notAfter is a GeneralizedTime.
    return lazy("utf8", [this] {
        // openssl receives A\/B, where the backslash stops the slash from starting a new entry:
        // the organisation is "A/B".
        return make("utf8", "-key " + rsa1024().keyPem, "/C=CN/O=A\\/B/CN=张三", "-days 12000");
    });
}

const Cert& CertSet::serial63() const
{
    // 63 octets of value, but 64 in the DER INTEGER: 0xAB has its top bit set, so a zero octet
    // precedes it.
    return lazy("serial63", [this] {
        return make("serial63", "-key " + rsa1024().keyPem, "/C=CN/O=Bank",
                    kDays + " -set_serial 0x" + repeat("AB", 63));
    });
}

const Cert& CertSet::serial64() const
{
    // One octet more than serial63: 64 of value, 65 in the DER INTEGER.
    return lazy("serial64", [this] {
        return make("serial64", "-key " + rsa1024().keyPem, "/C=CN/O=Bank/CN=S",
                    kDays + " -set_serial 0x" + repeat("AB", 64));
    });
}

const Cert& CertSet::serialZero() const
{
    return lazy("serialZero", [this] {
        return make("serialZero", "-key " + rsa1024().keyPem, "/CN=Z", kDays + " -set_serial 0");
    });
}

const Cert& CertSet::serialNegative() const
{
    // DER stores -5 in two's complement, as the single octet 0xFB.
    return lazy("serialNegative", [this] {
        return make(
            "serialNegative", "-key " + rsa1024().keyPem, "/CN=N", kDays + " -set_serial -5");
    });
}

const Cert& CertSet::entries20() const
{
    // The country and 19 units make 20 name entries.
    return lazy("entries20", [this] {
        return make("entries20", "-key " + rsa1024().keyPem, "/C=CN" + units19(), kDays);
    });
}

const Cert& CertSet::entries21() const
{
    // The closing CN is entry 21, so code that stops after 20 entries misses it.
    return lazy("entries21", [this] {
        return make("entries21", "-key " + rsa1024().keyPem, "/C=CN" + units19() + "/CN=A", kDays);
    });
}

const Cert& CertSet::item511() const
{
    // "description=" has 12 characters, and 12 + 499 = 511.
    return lazy("item511", [this] {
        return make(
            "item511", "-key " + rsa1024().keyPem, "/C=CN/description=" + repeat("d", 499), kDays);
    });
}

const Cert& CertSet::item512() const
{
    // One character longer than item511: 12 + 500 = 512.
    return lazy("item512", [this] {
        return make(
            "item512", "-key " + rsa1024().keyPem, "/C=CN/description=" + repeat("d", 500), kDays);
    });
}

std::string x509Text(const Cert& cert, const std::string& options)
{
    return run(openssl() + " x509 -in " + cert.pem + " -noout " + options);
}

// Returns the text after the first "name=" up to the end of its line, or an empty string if there
// is none. From "subject=CN=Alice,O=Bank,C=CN", the name "subject" yields "CN=Alice,O=Bank,C=CN";
// RFC2253 lists entries in reverse order.
std::string x509Field(const Cert& cert, const std::string& option, const std::string& name)
{
    const std::string text = x509Text(cert, option + " -nameopt RFC2253");
    const std::string key = name + "=";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    std::string value;
    for (size_t i = at + key.size(); i < text.size() && text[i] != '\n'; ++i) {
        // Other backslashes, such as those of RFC2253 escapes, stay in the value.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i; // a long value continues on the next line
            continue;
        }
        value += text[i];
    }
    return value;
}

// Reads dates as openssl prints them, such as "Jan  2 03:04:05 2030 GMT". Unreadable text fails
// the running test, yet a value is still returned.
time_t gmtDate(const std::string& text)
{
    struct tm fields;
    // strptime sets just the fields it parses, so the rest must start at zero.
    std::memset(&fields, 0, sizeof fields);
    if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &fields) == nullptr)
        ADD_FAILURE() << "not a date: " << text;
    // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
    return timegm(&fields);
}

} // namespace certtest
