/*
 * Converts and tests short texts in caller buffers, and summarises RSA certificates. The text
 * functions work independently of each other and keep no state between calls. _parseCert_openssl
 * builds on parseCertificate and _X509_NAME2DNString, and finishes its checks before it stores
 * anything. Success is 0 for the two wide-character functions but 1 for the hexadecimal ones and
 * the certificate summary.
 */
#include "bankapi/cert/CertUtilities.h"

#include "bankapi/cert/CertNames.h"
#include "bankapi/cert/CertReader.h"
#include "common/SettingsText.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

using kq::ini::hexDigit;

namespace {

/// Octets that follow a lead octet; -1 for 80 to BF.
int followers(unsigned char lead)
{
    // The caller has already dealt with octets below 80 and this test takes out 80 to BF, so the
    // next comparison covers C0 to DF only.
    if (lead >= 0x80 && lead <= 0xBF)
        return -1;
    if (lead <= 0xDF)
        return 1;
    if (lead <= 0xEF)
        return 2;
    if (lead <= 0xF7)
        return 3;
    if (lead == 0xFC || lead == 0xFD)
        return 5;
    return 4; // F8 to FB, FE, FF
}


constexpr int kMaxHexDigits = 260;

} // namespace

int IsWordsUTF8(const unsigned char* text, int len, int limit)
{
    if (text == nullptr || len <= 0)
        return 0;
    bool nonAscii = false;
    int characters = 0;
    int i = 0;
    while (i < len) {
        // Checked only between characters, so a sequence once begun is read to its end. For the
        // octets 61 E4 B8 AD a limit of 1 gives 0 and a limit of 2 gives 1.
        if (limit != -1 && characters >= limit)
            return nonAscii ? 1 : 0;
        const unsigned char lead = text[i++];
        ++characters;
        if (lead < 0x80)
            continue;
        nonAscii = true;
        const int more = followers(lead);
        if (more < 0)
            return 0;
        for (int k = 0; k < more; ++k) {
            if (i >= len)
                return 0; // cut by the end of the text
            if (text[i] < 0x80 || text[i] > 0xBF)
                return 0;
            ++i;
        }
    }
    return nonAscii ? 1 : 0;
}

int __mbs2wcs(const unsigned char* in, int len, wchar_t* out, int room, int* count)
{
    if (in == nullptr || out == nullptr || count == nullptr || len < 0 || len % 2 != 0 ||
        room < len / 2)
        return 1;
    for (int i = 0; i < len / 2; ++i)
        out[i] = static_cast<wchar_t>((in[2 * i] << 8) | in[2 * i + 1]);
    *count = len / 2;
    return 0;
}

int __wcs2mbs(const wchar_t* in, int count, unsigned char* out, int room, int* outLen)
{
    // Comparing with room / 2 avoids computing count * 2 first, which could overflow an int.
    if (in == nullptr || out == nullptr || outLen == nullptr || count < 0 || count > room / 2)
        return 1;
    for (int i = 0; i < count; ++i) {
        const unsigned long c = static_cast<unsigned long>(in[i]);
        out[2 * i] = static_cast<unsigned char>((c >> 8) & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(c & 0xFF);
    }
    *outLen = count * 2;
    return 0;
}

int _Byte2String(const unsigned char* in, int len, char* out, int room)
{
    // (room - 1) / 2 is the number of octets whose digits fit beside the NUL: room 7 takes 3, room
    // 6 only 2. Written this way, the test needs no 2 * len + 1, which could overflow.
    if (in == nullptr || len <= 0 || out == nullptr || room <= 0 || (room - 1) / 2 < len)
        return 0;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[2 * len] = '\0';
    return 1;
}

int _String2Byte(const char* hex, int digits, unsigned char* out, int room, int* outLen)
{
    if (hex == nullptr || out == nullptr || outLen == nullptr || digits < 0 ||
        digits > kMaxHexDigits || digits % 2 != 0 || room < digits / 2)
        return 0;
    // A full pass over the digits comes first, so a bad one at the end still leaves out untouched.
    for (int i = 0; i < digits; ++i)
        if (hexDigit(hex[i]) < 0)
            return 0;
    for (int i = 0; i < digits / 2; ++i)
        out[i] = static_cast<unsigned char>((hexDigit(hex[2 * i]) << 4) | hexDigit(hex[2 * i + 1]));
    *outLen = digits / 2;
    return 1;
}

void _delEnterLineBreak(char* text, int* len)
{
    if (text == nullptr || len == nullptr || *len <= 0)
        return;
    // kept never runs ahead of i, so the text can be compacted in its own buffer. Of A CR CR LF B
    // the first CR stays and the pair goes, and the length falls from 5 to 3. No NUL is added.
    int kept = 0;
    for (int i = 0; i < *len; ++i) {
        if (text[i] == '\r' && i + 1 < *len && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        text[kept++] = text[i];
    }
    *len = kept;
}

void _delLineBreak(char* text, int* len)
{
    if (text == nullptr || len == nullptr || *len <= 0)
        return;
    int kept = 0;
    for (int i = 0; i < *len; ++i)
        if (text[i] != '\n')
            text[kept++] = text[i];
    *len = kept;
}

void ERR_load()
{
}

int _parseCert_openssl(const unsigned char* der, int len, int* bits, unsigned char* pubKey,
                       int pubRoom, int* pubLen, char* dn, int dnRoom, int* dnLen)
{
    bankcert::X509Ptr cert = bankcert::parseCertificate(der, len);
    if (!cert)
        return 0;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return 0;
    if ((pubKey != nullptr && pubLen == nullptr) || (dn != nullptr && dnLen == nullptr))
        return 0;

    // The subjectPublicKey of an RSA certificate holds the RSAPublicKey DER.
    const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(cert.get());
    const int keyLen = keyBits != nullptr ? ASN1_STRING_length(keyBits) : 0;
    if (pubKey != nullptr && (keyLen <= 0 || pubRoom < keyLen))
        return 0;

    std::string text;
    if (dn != nullptr) {
        // Holds the longest possible text: 20 items of 511 octets and 19 commas are 10239 octets,
        // and the buffer has 20 * 512 = 10240.
        char buffer[bankcert::kMaxDnItems * (bankcert::kMaxDnItemLen + 1)];
        int textLen = 0;
        if (_X509_NAME2DNString(X509_get_subject_name(cert.get()), buffer, sizeof buffer,
                                &textLen) != 0 ||
            textLen > dnRoom)
            return 0;
        text.assign(buffer, static_cast<size_t>(textLen));
    }

    // Nothing returns 0 from here on. A new check belongs above this point, so that a refusal
    // leaves the outputs alone.
    if (bits != nullptr)
        *bits = EVP_PKEY_get_bits(key);
    if (pubKey != nullptr) {
        std::memcpy(pubKey, ASN1_STRING_get0_data(keyBits), static_cast<size_t>(keyLen));
        *pubLen = keyLen;
    }
    if (dn != nullptr) {
        if (!text.empty())
            std::memcpy(dn, text.data(), text.size());
        *dnLen = static_cast<int>(text.size());
    }
    return 1;
}
