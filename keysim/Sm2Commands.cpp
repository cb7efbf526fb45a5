#include "keysim/Sm2Commands.h"

#include "keysim/AsymmetricKey.h"
#include "keysim/KeyCommands.h"
#include "keysim/KeyStore.h"
#include "keysim/StatusWords.h"

#include <openssl/evp.h>

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kChainCla = 0x90;
constexpr uint8_t kInsEncrypt = 0x56;
constexpr uint8_t kInsDecrypt = 0x54;
constexpr uint8_t kInsSign = 0x42;
constexpr uint8_t kInsVerify = 0x48;
constexpr uint8_t kInsDigest = 0xAB;

constexpr size_t kValueBytes = 32;
constexpr uint8_t kValueTag = 0x20;
constexpr uint8_t kSignatureTag = 0x40;
constexpr size_t kVerifyData = 2 + kValueBytes + AsymmetricKey::kSm2SignatureBytes;
constexpr size_t kMaxPlain = Response::kMaxData - AsymmetricKey::kSm2CipherOverhead;

constexpr uint8_t kDigestWhole = 0x00;
constexpr uint8_t kDigestFirst = 0x3F;
constexpr uint8_t kDigestMiddle = 0xBF;
constexpr uint8_t kDigestLast = 0x80;
constexpr size_t kLengthBytes = 4;
constexpr size_t kSm3Bytes = 32;

/// The SM2 key of a command, or the answer that refuses it.
uint16_t sm2Key(CommandContext& ctx, const Apdu& cmd, bool usesPrivate, const AsymmetricKey*& key)
{
    if (cmd.p1() != 0)
        return sw::kIncorrectP1P2;
    const KeyStore& keys = ctx.state.keys();
    key = usesPrivate ? keys.privateKey(cmd.p2()) : keys.publicKey(cmd.p2());
    if (key == nullptr)
        return sw::kFileNotFound;
    if (key->isRsa())
        return sw::kIncompatibleFileStructure;
    return usesPrivate ? KeyCommands::needUserPin(ctx) : sw::kOk;
}

} // namespace

void Sm2Commands::install(CommandDispatcher& d)
{
    d.add(kCla, kInsEncrypt, encrypt);
    d.add(kChainCla, kInsEncrypt, encrypt);
    d.add(kCla, kInsDecrypt, decrypt);
    d.add(kCla, kInsSign, sign);
    d.add(kCla, kInsVerify, verify);
    d.add(kCla, kInsDigest, digest);
}

Response Sm2Commands::encrypt(CommandContext& ctx, const Apdu& cmd)
{
    const AsymmetricKey* key = nullptr;
    const uint16_t rc = sm2Key(ctx, cmd, false, key);
    if (rc != sw::kOk)
        return KeyCommands::refuse(ctx, rc);
    SecretBytes data;
    Response answer;
    if (!KeyCommands::collect(ctx, cmd, kMaxPlain, data, answer))
        return answer;
    if (data.empty())
        return Response(sw::kWrongLength);
    std::vector<uint8_t> out;
    if (!key->sm2Encrypt(data.data(), data.size(), out))
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(out), sw::kOk);
}

Response Sm2Commands::decrypt(CommandContext& ctx, const Apdu& cmd)
{
    const AsymmetricKey* key = nullptr;
    const uint16_t rc = sm2Key(ctx, cmd, true, key);
    if (rc != sw::kOk)
        return Response(rc);
    const auto& d = cmd.data();
    if (d.size() <= AsymmetricKey::kSm2CipherOverhead || d.size() > kMaxPlain + AsymmetricKey::kSm2CipherOverhead)
        return Response(sw::kWrongLength);
    SecretBytes plain;
    if (!key->sm2Decrypt(d.data(), d.size(), plain))
        return Response(sw::kIncorrectData);
    return Response(plain.bytes(), sw::kOk);
}

Response Sm2Commands::sign(CommandContext& ctx, const Apdu& cmd)
{
    const AsymmetricKey* key = nullptr;
    const uint16_t rc = sm2Key(ctx, cmd, true, key);
    if (rc != sw::kOk)
        return Response(rc);
    if (cmd.data().size() != kValueBytes)
        return Response(sw::kWrongLength);
    std::vector<uint8_t> rs(AsymmetricKey::kSm2SignatureBytes);
    if (!key->sm2Sign(cmd.data().data(), rs.data()))
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(rs), sw::kOk);
}

Response Sm2Commands::verify(CommandContext& ctx, const Apdu& cmd)
{
    const AsymmetricKey* key = nullptr;
    const uint16_t rc = sm2Key(ctx, cmd, false, key);
    if (rc != sw::kOk)
        return Response(rc);
    const auto& d = cmd.data();
    if (d.size() != kVerifyData)
        return Response(sw::kWrongLength);
    if (d[0] != kValueTag || d[1 + kValueBytes] != kSignatureTag)
        return Response(sw::kIncorrectData);
    return Response(key->sm2Verify(d.data() + 1, d.data() + 2 + kValueBytes) ? sw::kOk
                                                                            : sw::kVerificationFailed);
}

Response Sm2Commands::digest(CommandContext& ctx, const Apdu& cmd)
{
    KeyStore::Digest& st = ctx.state.keys().digest();
    const uint8_t pos = cmd.p2();
    if (pos != kDigestWhole && pos != kDigestFirst && pos != kDigestMiddle && pos != kDigestLast)
        return Response(sw::kIncorrectP1P2);
    if (!cmd.hasData())
        return Response(sw::kWrongLength);
    if ((pos == kDigestMiddle || pos == kDigestLast) && !st.ctx)
        return Response(sw::kConditionsNotSatisfied);
    if (pos == kDigestWhole || pos == kDigestFirst) {
        st.clear();
        st.ctx.reset(EVP_MD_CTX_new());
        if (!st.ctx || EVP_DigestInit_ex2(st.ctx.get(), EVP_sm3(), nullptr) != 1) {
            st.clear();
            return Response(sw::kNoPreciseDiagnosis);
        }
    }

    const auto& d = cmd.data();
    const size_t hold = pos == kDigestWhole ? 0 : kLengthBytes;
    // Hash everything but the last 4 bytes seen so far: they may be the
    // message length that ends the last block.
    SecretBytes pending(st.tail.data(), st.tail.size());
    pending.append(d.data(), d.size());
    const size_t feed = pending.size() > hold ? pending.size() - hold : 0;
    if (feed > 0 && EVP_DigestUpdate(st.ctx.get(), pending.data(), feed) != 1) {
        st.clear();
        return Response(sw::kNoPreciseDiagnosis);
    }
    st.fed += feed;
    st.tail = SecretBytes(pending.data() + feed, pending.size() - feed);
    if (pos == kDigestFirst || pos == kDigestMiddle)
        return Response(sw::kOk);

    if (pos == kDigestLast) {
        uint64_t length = 0;
        for (uint8_t b : st.tail.bytes())
            length = length << 8 | b;
        if (st.tail.size() != kLengthBytes || length != st.fed) {
            st.clear();
            return Response(sw::kIncorrectData);
        }
    }
    std::vector<uint8_t> out(kSm3Bytes);
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(st.ctx.get(), out.data(), &len) == 1 && len == kSm3Bytes;
    st.clear();
    if (!ok)
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(out), sw::kOk);
}

} // namespace keysim
