// Certificates and keys made once per test program with the openssl tool,
// and the tool's own reading of them, which the tests take as the reference.
#pragma once

#include "tests/platform/PlatformTestSupport.h"

#include <ctime>
#include <functional>
#include <map>
#include <string>

namespace certtest {

using pftest::Bytes;

/// One certificate made by the openssl tool.
struct Cert {
    std::string pem;  ///< its file
    Bytes der;
    std::string keyPem; ///< its private key's file
};

/// The certificates of the tests, each made on its first use (ctest runs
/// every test in a process of its own, so a test pays only for what it
/// reads). Subjects in the order written (first entry first).
class CertSet
{
public:
    const Cert& rsa1024() const;   ///< C=CN, O=Bank, CN=Alice; serial 0x0123456789
    const Cert& rsa2048() const;   ///< C=CN, OU=X, OU=Y, CN=A
    const Cert& rsa4096() const;   ///< C=CN, OU=X, OU=Y, OU=Z, CN=A
    const Cert& sm2() const;       ///< C=CN, O=Bank, CN=Alice, emailAddress=alice@bank.cn
    const Cert& utf8() const;      ///< C=CN, O=A/B, CN=张三 (UTF8String); valid until 2059
    const Cert& serial63() const;  ///< a serial of 63 octets (126 hex digits); no commonName
    const Cert& serial64() const;  ///< a serial of 64 octets (128 hex digits)
    const Cert& serialZero() const; ///< serial 0
    const Cert& serialNegative() const; ///< serial -5
    const Cert& entries20() const; ///< 20 entries: C=CN, then OU=U1 .. OU=U19
    const Cert& entries21() const; ///< 21 entries: those and CN=A
    const Cert& item511() const;   ///< C=CN, description= 499 octets (an item of 511)
    const Cert& item512() const;   ///< C=CN, description= 500 octets (an item of 512)

private:
    const Cert& lazy(const std::string& name, const std::function<Cert()>& make) const;
    mutable std::map<std::string, Cert> m_made;
};

/// The set, whose files live in a scratch directory until the program ends.
const CertSet& certs();

/// The scratch directory of certs(), for files of a test.
const pftest::ScratchDir& scratch();

/// `openssl x509 -noout <options>` of a certificate.
std::string x509Text(const Cert& cert, const std::string& options);

/// The value of "<name>=" in the output of `openssl x509 -noout <option>
/// -nameopt RFC2253` (e.g. "-startdate", "notBefore"), continuation lines
/// joined.
std::string x509Field(const Cert& cert, const std::string& option, const std::string& name);

/// A date of `openssl x509 -dates` ("Dec 18 13:04:29 2026 GMT") as time_t.
time_t gmtDate(const std::string& text);

} // namespace certtest
