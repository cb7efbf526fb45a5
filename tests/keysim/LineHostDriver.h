// The host's side of line protection, enough to drive the simulated key in
// tests: built from the shared ciphers and OpenSSL alone, without the v3.4
// module, so the key is checked against the protocol and not against the
// module's own reading of it.
#pragma once

#include "common/LineProtectSettings.h"
#include "common/OsslPtr.h"
#include "regkeycore_v34/line/LineCipher.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace linetest {

using Bytes = std::vector<uint8_t>;
namespace line = kq::v34::line;
using kq::alg::PkeyPtr;

/// Sends raw command bytes, returns the raw answer (data + SW as on the wire).
using Transmit = std::function<Bytes(const Bytes&)>;

struct Split
{
    Bytes data;
    uint16_t sw = 0;
};

inline Split split(const Bytes& raw)
{
    Split s;
    if (raw.size() >= 2) {
        s.data.assign(raw.begin(), raw.end() - 2);
        s.sw = static_cast<uint16_t>(raw[raw.size() - 2] << 8 | raw[raw.size() - 1]);
    }
    return s;
}

inline Bytes le32(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The installation's settings (platform/LineProtect.ini).
inline const kq::LineProtectSettings& installation()
{
    static const kq::LineProtectSettings settings = [] {
        kq::LineProtectSettings s;
        std::string error;
        EXPECT_TRUE(s.loadFile(KQ_LINE_SETTINGS, error)) << error;
        return s;
    }();
    return settings;
}

inline PkeyPtr rsaPublicKey(const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent,
                            size_t exponentLen)
{
    kq::alg::BnPtr n(BN_bin2bn(modulus, static_cast<int>(modulusLen), nullptr));
    kq::alg::BnPtr e(BN_bin2bn(exponent, static_cast<int>(exponentLen), nullptr));
    kq::alg::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return nullptr;
    kq::alg::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    kq::alg::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

/// The genuineness public key of the installation.
inline PkeyPtr genuinenessKey()
{
    const auto& s = installation();
    const uint8_t e[4] = {static_cast<uint8_t>(s.genuinenessExponent >> 24),
                          static_cast<uint8_t>(s.genuinenessExponent >> 16),
                          static_cast<uint8_t>(s.genuinenessExponent >> 8),
                          static_cast<uint8_t>(s.genuinenessExponent)};
    return rsaPublicKey(s.genuinenessModulus.data(), s.genuinenessModulus.size(), e, sizeof e);
}

/// A key in the card form: 2 header bytes, modulus, tag, exponent length
/// e, the exponent in the last e bytes.
inline PkeyPtr cardFormKey(const Bytes& blob)
{
    if (blob.size() != 135 || blob[131] < 1 || blob[131] > 3)
        return nullptr;
    return rsaPublicKey(blob.data() + 2, 128, blob.data() + blob.size() - blob[131], blob[131]);
}

/// PKCS#1 v1.5 with SHA-1, the signature most significant byte first.
inline bool verifySha1(EVP_PKEY* key, const Bytes& data, const Bytes& sig)
{
    kq::alg::MdCtxPtr ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

inline Bytes rsaEncrypt(EVP_PKEY* key, const Bytes& in)
{
    kq::alg::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1)
        return {};
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

/// The set-line-key block: line, identity (LE), the session key under the
/// session public key, and the check code (BE) over the clear 21 bytes.
inline Bytes lineKeyBlock(uint8_t lineId, uint32_t identity, const Bytes& sessionKey,
                          EVP_PKEY* sessionPublic)
{
    Bytes checked = concat(concat({lineId}, le32(identity)), sessionKey);
    const uint16_t crc = line::CalCheCodeCRC(checked.data(), static_cast<int>(checked.size()));
    Bytes block = concat(concat({lineId}, le32(identity)), rsaEncrypt(sessionPublic, sessionKey));
    block.push_back(static_cast<uint8_t>(crc >> 8));
    block.push_back(static_cast<uint8_t>(crc));
    return block;
}

/// One negotiated line as a host process holds it.
struct HostLine
{
    uint32_t identity = 0;
    uint8_t id = 0;
    Bytes sessionKey;
};

/// The steps of a negotiation up to the set-line-key block; what the key
/// answered along the way.
struct Negotiation
{
    Split request;
    bool exists = false;
    uint8_t lineId = 0;
    Bytes publicKey;
    Bytes signature;   ///< as sent: least significant byte first
    PkeyPtr sessionPublic;
};

inline Split send(const Transmit& t, const Bytes& cmd)
{
    return split(t(cmd));
}

inline Bytes requestCommand(uint32_t identity)
{
    return concat({0x80, 0xEF, 0x00, 0x00, 0x04}, le32(identity));
}

inline Bytes setLineKeyCommand(const Bytes& block)
{
    return concat({0x80, 0xEF, 0x02, 0x01, 0x87}, block);
}

/// Request, public key and signature (checked against the installation's
/// genuineness key).
inline testing::AssertionResult beginNegotiation(const Transmit& t, uint32_t identity,
                                                 Negotiation& n)
{
    n.request = send(t, requestCommand(identity));
    if (n.request.sw != 0x9000 || n.request.data.size() != 2)
        return testing::AssertionFailure() << "line request answered " << std::hex << n.request.sw;
    n.exists = n.request.data[0] != 0;
    n.lineId = n.request.data[1];
    const Split pub = send(t, {0x80, 0xEF, 0x01, 0x00, 0x87});
    const Split sig = send(t, {0x80, 0xEF, 0x01, 0x01, 0x80});
    if (pub.sw != 0x9000 || sig.sw != 0x9000 || pub.data.size() != 135 || sig.data.size() != 128)
        return testing::AssertionFailure() << "public key or signature refused";
    n.publicKey = pub.data;
    n.signature = sig.data;
    n.sessionPublic = cardFormKey(n.publicKey);
    if (!n.sessionPublic)
        return testing::AssertionFailure() << "the public key is not in the card form";
    Bytes msbFirst(n.signature.rbegin(), n.signature.rend());
    PkeyPtr genuineness = genuinenessKey();
    if (!verifySha1(genuineness.get(), n.publicKey, msbFirst))
        return testing::AssertionFailure() << "the signature does not verify under the genuineness key";
    return testing::AssertionSuccess();
}

inline Bytes randomKey()
{
    Bytes k(16);
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    return k;
}

/// The whole negotiation of a new line for @p identity.
inline testing::AssertionResult negotiate(const Transmit& t, uint32_t identity, HostLine& out)
{
    Negotiation n;
    testing::AssertionResult begun = beginNegotiation(t, identity, n);
    if (!begun)
        return begun;
    if (n.exists)
        return testing::AssertionFailure() << "line " << int(n.lineId) << " already exists";
    out.identity = identity;
    out.id = n.lineId;
    out.sessionKey = randomKey();
    const Split set = send(t, setLineKeyCommand(lineKeyBlock(n.lineId, identity, out.sessionKey,
                                                             n.sessionPublic.get())));
    if (set.sw != 0x9000)
        return testing::AssertionFailure() << "set line key answered " << std::hex << set.sw;
    return testing::AssertionSuccess();
}

/// Mode 2: a command as it goes on the line.
inline Bytes protect(const HostLine& l, const Bytes& cmd)
{
    Bytes out(cmd.size());
    line::EAL_Encode_APDU(l.sessionKey.data(), 16, l.id, cmd.data(), static_cast<int>(cmd.size()),
                          out.data());
    return out;
}

/// Mode 2: an answer as it comes off the line, deciphered.
inline Bytes unprotect(const HostLine& l, const Bytes& answer)
{
    Bytes out(answer.size());
    line::EAL_Decode_APDU(l.sessionKey.data(), 16, answer.data(), static_cast<int>(answer.size()),
                          out.data());
    return out;
}

/// Mode 2: one protected exchange.
inline Split exchange(const Transmit& t, const HostLine& l, const Bytes& cmd)
{
    return split(unprotect(l, t(protect(l, cmd))));
}

/// Modes 1 and 4: the scrambler state of a device from its line key bytes.
/// The base key is deciphered here with OpenSSL's two-key triple DES (ECB).
inline _rc4_key_ scramblerState(const Bytes& lineKeyBytes)
{
    const auto& s = installation();
    uint8_t base[16] = {};
    kq::alg::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    EXPECT_TRUE(ctx && EVP_DecryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, s.des3Mk.data(), nullptr) == 1 &&
                EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
                EVP_DecryptUpdate(ctx.get(), base, &len, s.rc4KeyArray.data(), 16) == 1 && len == 16);
    uint8_t lineKey[16] = {};
    std::copy_n(lineKeyBytes.begin(), std::min<size_t>(16, lineKeyBytes.size()), lineKey);
    _rc4_key_ state{};
    line::ScramblerStateOf(base, lineKey, &state);
    return state;
}

/// Modes 1 and 4: one protected exchange.
inline Split scrambledExchange(const Transmit& t, const _rc4_key_& state, const Bytes& cmd)
{
    Bytes wire(cmd.size());
    line::Encode_APDU_Data(cmd.data(), static_cast<int>(cmd.size()), state, wire.data(), 0);
    Bytes answer = t(wire);
    Bytes clear(answer.size());
    line::Encode_APDU_Data(answer.data(), static_cast<int>(answer.size()), state, clear.data(), 1);
    return split(clear);
}

} // namespace linetest
