// What the trade and device-key tests hand to the openssl command-line tool:
// scratch files, DER for keys and signatures, and the user PIN verified the
// way the host does it.
#pragma once

#include "tests/keysim/KeyTestSupport.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>

namespace keytest {

using kqtest::Bytes;

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes slice(const Bytes& b, size_t at, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

/// Digest by OpenSSL name ("SM3", "SHA256", ...).
inline Bytes digest(const char* name, const Bytes& in)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
    EXPECT_TRUE(md && EVP_Digest(in.data(), in.size(), out.data(), &len, md.get(), nullptr) == 1);
    out.resize(len);
    return out;
}

inline Bytes der(uint8_t tag, const Bytes& content)
{
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Bytes derInteger(Bytes v)
{
    while (v.size() > 1 && v[0] == 0)
        v.erase(v.begin());
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return der(0x02, v);
}

/// r | s as the DER signature openssl verifies.
inline Bytes signatureDer(const Bytes& rs)
{
    return der(0x30, concat({derInteger(slice(rs, 0, 32)), derInteger(slice(rs, 32, 32))}));
}

/// SubjectPublicKeyInfo DER of the SM2 public-key file form (00 20 X 00 20 Y).
inline Bytes sm2PublicDer(const Bytes& file)
{
    return concat({kqtest::fromHex("3059301306072A8648CE3D020106082A811CCF5501822D03420004"), slice(file, 2, 32),
                   slice(file, 36, 32)});
}

/// RSAPublicKey DER of the RSA public-key file form (LL LL n 00 03 e).
inline Bytes rsaPublicDer(const Bytes& file)
{
    const size_t k = static_cast<size_t>(file.at(0)) << 8 | file.at(1);
    return der(0x30, concat({derInteger(slice(file, 2, k)), derInteger(slice(file, k + 4, 3))}));
}

class Shell
{
public:
    std::string file(const std::string& name) const { return m_dir.file(name); }
    void write(const std::string& name, const Bytes& b) const
    {
        std::ofstream(file(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
    }
    Bytes read(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string text(const std::string& name) const
    {
        std::ifstream in(file(name));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// Runs openssl with @p args ("@name" stands for a scratch file); its
    /// output goes to the scratch file out.txt.
    bool openssl(std::string args) const
    {
        for (size_t at = args.find('@'); at != std::string::npos; at = args.find('@', at)) {
            const size_t end = args.find(' ', at);
            const std::string name = args.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            args.replace(at, name.size() + 1, file(name));
            at += file(name).size();
        }
        return std::system(("openssl " + args + " > " + file("out.txt") + " 2>&1").c_str()) == 0;
    }

    /// openssl verifies @p sig (the key's form) over @p message with the
    /// public key @p pub (SubjectPublicKeyInfo DER for SM2, RSAPublicKey DER
    /// for RSA) and the hash @p hash ("sha256", "sm3", ...). SM2 signatures
    /// are r | s over SM3(Z | message) with the default identity.
    bool verifies(bool sm2, const Bytes& pub, const char* hash, const Bytes& message, const Bytes& sig) const
    {
        write("msg.bin", message);
        if (sm2) {
            write("pub.der", pub);
            write("sig.der", signatureDer(sig));
            return openssl("pkeyutl -verify -pubin -keyform DER -inkey @pub.der -rawin -digest sm3 "
                           "-pkeyopt distid:1234567812345678 -in @msg.bin -sigfile @sig.der");
        }
        write("rsa.der", pub);
        write("sig.bin", sig);
        if (!openssl("rsa -RSAPublicKey_in -inform DER -in @rsa.der -pubout -out @rsa.pem"))
            return false;
        return openssl(std::string("dgst -") + hash + " -verify @rsa.pem -signature @sig.bin @msg.bin");
    }

private:
    ScratchDir m_dir;
};

/// Verifies the user PIN @p pin on @p card as the host does (SM4 over the
/// key's challenge under the PIN's folded SM3 digest).
inline void verifyUserPin(keysim::Card& card, const std::string& pin)
{
    const Answer challenge = send(card, "0084000010");
    const Bytes d = digest("SM3", Bytes(pin.begin(), pin.end()));
    Bytes key(16);
    for (size_t i = 0; i < 16; ++i)
        key[i] = d[i] ^ d[i + 16];
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const Bytes in = concat({challenge.data, Bytes(16, 0)});
    Bytes out(in.size() + 16);
    int n = 0;
    ASSERT_TRUE(EVP_EncryptInit_ex2(ctx.get(), EVP_sm4_ecb(), key.data(), nullptr, nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1);
    out.resize(static_cast<size_t>(n));
    ASSERT_EQ(send(card, concat({kqtest::fromHex("0420000220"), out})).sw, 0x9000);
}

} // namespace keytest
