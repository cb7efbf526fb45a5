// The bank library's certificate readers and DN functions on arbitrary
// input: the first two octets (big-endian) give the length of a DN text that
// follows them, the rest is taken as a DER certificate. Every reader runs
// on copies of exactly the input's size, so a read past them is caught;
// the results must agree with one another and outputs stay in their rooms.
#include "bankapi/cert/CertNames.h"
#include "bankapi/cert/CertReader.h"
#include "bankapi/cert/CertTime.h"
#include "bankapi/cert/CertUtilities.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/x509.h>

namespace {

constexpr time_t kNow = 1800000000; // 2027-01-15

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

/// True when the octets after @p used in @p room are still @p fill.
bool untouchedAfter(const unsigned char* out, size_t used, size_t room, unsigned char fill)
{
    for (size_t i = used; i < room; ++i)
        if (out[i] != fill)
            return false;
    return true;
}

void readCertificate(const std::vector<unsigned char>& der, const std::vector<char>& dn)
{
    const unsigned short len16 = static_cast<unsigned short>(der.size());
    const int len = static_cast<int>(der.size());
    const unsigned char* p = der.empty() ? nullptr : der.data();

    const int valid = isValidCert(p, len16);
    int keyLen = -1;
    check(_parseCert(p, len16, nullptr, 0, &keyLen) == valid);
    if (valid == 1) {
        check(keyLen >= 0);
        std::vector<unsigned char> key(static_cast<size_t>(keyLen) + 1, 0xA5);
        int got = -1;
        check(_parseCert(p, len16, key.data(), keyLen, &got) == 1 && got == keyLen);
        if (keyLen > 0)
            check(_parseCert(p, len16, key.data(), keyLen - 1, &got) == 0);
        check(key[static_cast<size_t>(keyLen)] == 0xA5);
    }

    unsigned char raw[257];
    std::memset(raw, 0xA5, sizeof raw);
    int rawLen = -1;
    const int pubResult = GetPubKeyFromCert(p, len, raw, 256, &rawLen);
    check(pubResult == (valid == 1 ? 0 : 1));
    if (pubResult == 0)
        check(rawLen == 0 || rawLen == 64 || rawLen == 128 || rawLen == 256);
    check(raw[256] == 0xA5);

    if (valid == 1) {
        // Only certificates that parse: a failure prints on standard output.
        char serial[129], cn[257], from[65], to[65];
        std::memset(serial, 0x7F, sizeof serial);
        std::memset(cn, 0x7F, sizeof cn);
        std::memset(from, 0x7F, sizeof from);
        std::memset(to, 0x7F, sizeof to);
        if (GetInfoFromCert(p, len, serial, 128, cn, 256, from, 64, to, 64) == 0) {
            check(std::memchr(serial, 0, 128) != nullptr);
            check(std::memchr(from, 0, 64) != nullptr && std::memchr(to, 0, 64) != nullptr);
        }
        check(serial[128] == 0x7F && cn[256] == 0x7F && from[64] == 0x7F && to[64] == 0x7F);

        const unsigned char* q = p;
        X509* cert = d2i_X509(nullptr, &q, len);
        check(cert != nullptr);
        ASN1_GetTimeT(X509_get0_notBefore(cert));
        ASN1_GetTimeT(X509_get0_notAfter(cert));
        X509_free(cert);
    }

    int toStart = 12345;
    int left = 12345;
    const int days = GetValidDaysFromCertAt(p, len, kNow, &toStart, &left);
    check(days == 0 || days == 1);
    if (days == 0)
        check(toStart == 12345 || toStart <= 0);

    std::vector<char> text(bankcert::kMaxDnItems * (bankcert::kMaxDnItemLen + 1) + 1, 0x7F);
    int textLen = -1;
    const int room = static_cast<int>(text.size()) - 1;
    if (_getdn_xz(p, len16, text.data(), room, &textLen) == 0) {
        check(valid == 1 && textLen > 0 && textLen <= room);
        check(untouchedAfter(reinterpret_cast<unsigned char*>(text.data()),
            static_cast<size_t>(textLen), text.size(), 0x7F));
        // Its own DN text, in a buffer of exactly its size.
        const std::vector<char> own(text.begin(), text.begin() + textLen);
        _compareDN_xz(p, len16, own.data(), textLen);
        std::vector<char> shorter(static_cast<size_t>(textLen));
        int shortLen = -1;
        check(_getdn_xz(p, len16, shorter.data(), textLen - 1, &shortLen) == 1 && shortLen == -1);
    }
    const int compared
        = _compareDN_xz(p, len16, dn.empty() ? nullptr : dn.data(), static_cast<int>(dn.size()));
    check(compared == 0 || compared == 1);
    if (compared == 0)
        check(valid == 1);

    int bits = 0;
    std::vector<unsigned char> rsaKey(2048);
    int rsaKeyLen = -1;
    int dnLen = -1;
    if (_parseCert_openssl(p, len, &bits, rsaKey.data(), static_cast<int>(rsaKey.size()),
            &rsaKeyLen, text.data(), room, &dnLen)
        == 1)
        check(valid == 1 && rsaKeyLen > 0 && dnLen > 0 && dnLen <= room);
}

void readDnText(const std::vector<char>& dn)
{
    X509_NAME* name
        = _DNString2X509_NAME(dn.empty() ? nullptr : dn.data(), static_cast<int>(dn.size()));
    if (name == nullptr)
        return;
    char text[bankcert::kMaxDnItems * (bankcert::kMaxDnItemLen + 1)];
    int len = -1;
    if (_X509_NAME2DNString(name, text, sizeof text, &len) == 0)
        check(len > 0 && len <= static_cast<int>(sizeof text));
    _X509_NAME2DNItemString(name, text, sizeof text, &len);
    X509_NAME_free(name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0xFFFF)
        return 0;
    size_t dnLen = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (dnLen > size - 2)
        dnLen = size - 2;
    const std::vector<char> dn(data + 2, data + 2 + dnLen);
    const std::vector<unsigned char> der(data + 2 + dnLen, data + size);
    readCertificate(der, dn);
    readDnText(dn);
    return 0;
}
