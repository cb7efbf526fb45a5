// Byte and DER helpers of the token API's rig tests: building public keys
// that the openssl command-line tool reads from the key's public-key file
// form, and the SM2 curve constants for the signer's Z value.
#pragma once

#include "tests/support/Hex.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace kqtest::rigcrypto {

using kqtest::Bytes;

inline const Bytes kRsaEncryptionOid = kqtest::fromHex("06092A864886F70D010101");
inline const Bytes kEcPublicKeyOid = kqtest::fromHex("06072A8648CE3D0201");
inline const Bytes kSm2CurveOid = kqtest::fromHex("06082A811CCF5501822D"); // 1.2.156.10197.1.301

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

inline void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes RandomBytes(size_t n)
{
    static std::mt19937 generator{std::random_device{}()};
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(generator());
    return out;
}

inline Bytes Tlv(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

/// An INTEGER of the unsigned big-endian number @p value.
inline Bytes DerInteger(const Bytes& value)
{
    auto first = std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; });
    Bytes content(first, value.end());
    if (content.empty() || (content[0] & 0x80) != 0)
        content.insert(content.begin(), 0x00);
    return Tlv(0x02, content);
}

/// The fields of the key's public-key file form (each after its 2-byte
/// big-endian length): n and e of RSA, X and Y of SM2.
inline std::vector<Bytes> PublicKeyFields(const Bytes& form)
{
    std::vector<Bytes> fields;
    for (size_t at = 0; at + 2 <= form.size();) {
        const size_t n = (size_t{form[at]} << 8) | form[at + 1];
        if (at + 2 + n > form.size())
            return {};
        fields.push_back(Slice(form, at + 2, n));
        at += 2 + n;
    }
    return fields;
}

/// SubjectPublicKeyInfo of an RSA key.
inline Bytes RsaSpki(const Bytes& n, const Bytes& e)
{
    const Bytes rsaPublicKey = Tlv(0x30, Concat({DerInteger(n), DerInteger(e)}));
    return Tlv(0x30, Concat({Tlv(0x30, Concat({kRsaEncryptionOid, {0x05, 0x00}})),
                             Tlv(0x03, Concat({{0x00}, rsaPublicKey}))}));
}

/// SubjectPublicKeyInfo of an SM2 key: the uncompressed point on the SM2 curve.
inline Bytes Sm2Spki(const Bytes& x, const Bytes& y)
{
    return Tlv(0x30, Concat({Tlv(0x30, Concat({kEcPublicKeyOid, kSm2CurveOid})),
                             Tlv(0x03, Concat({{0x00, 0x04}, x, y}))}));
}

// The SM2 curve as its standard publishes it, for the signer's Z value.
inline const Bytes kSm2A =
    kqtest::fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC");
inline const Bytes kSm2B =
    kqtest::fromHex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93");
inline const Bytes kSm2Gx =
    kqtest::fromHex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
inline const Bytes kSm2Gy =
    kqtest::fromHex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
/// The default signer identity of the SM2 standards.
inline const std::string kSm2Id = "1234567812345678";

} // namespace kqtest::rigcrypto
