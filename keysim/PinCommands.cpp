#include "keysim/PinCommands.h"

#include "common/KeyDerivation.h"
#include "keysim/AlgorithmStandIn.h"
#include "keysim/PinState.h"
#include "keysim/StatusWords.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kIsoCla = 0x00;
constexpr uint8_t kProofCla = 0x04;
constexpr uint8_t kProprietaryCla = 0x84;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChange = 0x24;
constexpr uint8_t kInsInitialise = 0xE5;
constexpr uint8_t kQueryTries = 0x80;
constexpr uint8_t kQueryDefault = 0x82;

constexpr int kHashSm3 = 8;
constexpr int kDes3 = 201;
constexpr int kSm4 = 208;
constexpr int kModeEcb = 1;
constexpr unsigned long kInitKeyId = 2;

constexpr size_t kProofKeyLen = 16;
constexpr size_t kPinChallengeLen = 16;
constexpr size_t kVerifyLen = 32;

// CHANGE body: 20 A(32) 40 B(64) 07 S(7).
constexpr size_t kChangeBodyLen = 106;
constexpr size_t kOldProofAt = 1;
constexpr size_t kOldProofLen = 32;
constexpr size_t kNewBlockTagAt = kOldProofAt + kOldProofLen;
constexpr size_t kNewBlockAt = kNewBlockTagAt + 1;
constexpr size_t kNewBlockLen = 64;
constexpr size_t kStampTagAt = kNewBlockAt + kNewBlockLen;
constexpr size_t kStampLen = 7;
constexpr size_t kTimeLen = 8;

// Initialisation body: E(72) MAC(4); E deciphers to 47 user(32) so(32) S(7).
constexpr size_t kInitBlockLen = 72;
constexpr size_t kInitMacLen = 4;
constexpr size_t kInitBodyLen = kInitBlockLen + kInitMacLen;
constexpr uint8_t kInitBlockTag = 0x47;
constexpr size_t kInitChallengeLen = 4;
constexpr size_t kMacBlock = 8;

using Digest = PinState::Digest;

/// Key material of one command, wiped on every path.
template <size_t N>
struct Secret
{
    uint8_t bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
    uint8_t* data() { return bytes; }
    const uint8_t* data() const { return bytes; }
    static constexpr size_t size() { return N; }
};

void proofKeyOf(const Digest& d, Secret<kProofKeyLen>& key)
{
    for (size_t i = 0; i < kProofKeyLen; ++i)
        key.bytes[i] = static_cast<uint8_t>(d[i] ^ d[i + kProofKeyLen]);
}

bool sm4Decrypt(const uint8_t* key, const uint8_t* in, size_t len, uint8_t* out)
{
    return standInDecrypt(kSm4, kModeEcb, key, kProofKeyLen, 0, nullptr, in, len, out) != 0;
}

bool isZero(const uint8_t* p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

bool sameDigest(const uint8_t* a, const Digest& b)
{
    return CRYPTO_memcmp(a, b.data(), b.size()) == 0;
}

Response triesLeft(uint8_t tries)
{
    return Response(static_cast<uint16_t>(sw::kTriesLeft | tries));
}

/// The command's role; false for a P1 other than @p p1 or an unknown role.
bool roleOf(const Apdu& cmd, uint8_t p1, PinRole& role)
{
    return cmd.p1() == p1 && PinState::roleOf(cmd.p2(), role);
}

/**
 * @brief Checks a PIN proof: @p block deciphered under the role's proof
 * key must start with @p challenge and end in zeros after @p skip bytes.
 * Counts the attempt either way.
 * @param[out] clear the deciphered block (for CHANGE's time)
 * @return 9000 right, else the answer to give
 */
uint16_t provePin(CommandContext& ctx, PinRole role, const std::vector<uint8_t>& challenge,
                  const uint8_t* block, Secret<kOldProofLen>& clear, size_t skip)
{
    PinState& pins = ctx.state.pins();
    if (!pins.isSet(role))
        return sw::kReferencedDataNotFound;
    if (pins.locked(role))
        return sw::kPinLocked;
    if (challenge.size() != kPinChallengeLen)
        return sw::kConditionsNotSatisfied;

    Secret<kProofKeyLen> key;
    proofKeyOf(pins.digest(role), key);
    const bool right =
        sm4Decrypt(key.data(), block, kOldProofLen, clear.data()) &&
        CRYPTO_memcmp(clear.data(), challenge.data(), kPinChallengeLen) == 0 &&
        isZero(clear.data() + kPinChallengeLen + skip, kOldProofLen - kPinChallengeLen - skip);
    if (!right) {
        ctx.access.failedPinProof();
        const uint8_t left = pins.takeTry(role);
        ctx.changed();
        return static_cast<uint16_t>(sw::kTriesLeft | left);
    }
    if (pins.restoreTries(role))
        ctx.changed();
    ctx.access.grantPin(role);
    return sw::kOk;
}

} // namespace

void PinCommands::install(CommandDispatcher& d)
{
    d.add(kIsoCla, kInsVerify, pinStatus);
    d.add(kProofCla, kInsVerify, verify);
    d.add(kProprietaryCla, kInsChange, change);
    d.add(kProprietaryCla, kInsInitialise, initialise);
}

Response PinCommands::pinStatus(CommandContext& ctx, const Apdu& cmd)
{
    PinRole role{};
    if (!PinState::roleOf(cmd.p2(), role) || (cmd.p1() != kQueryTries && cmd.p1() != kQueryDefault))
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    const PinState& pins = ctx.state.pins();
    if (cmd.p1() == kQueryTries) {
        if (!pins.isSet(role))
            return Response(sw::kReferencedDataNotFound);
        return triesLeft(pins.tries(role));
    }
    if (role != PinRole::User)
        return Response(sw::kIncorrectP1P2);
    if (!pins.isSet(role))
        return Response(sw::kReferencedDataNotFound);
    return Response(pins.userPinIsInitial() ? sw::kConditionsNotSatisfied : sw::kOk);
}

Response PinCommands::verify(CommandContext& ctx, const Apdu& cmd)
{
    PinRole role{};
    if (!roleOf(cmd, 0x00, role))
        return Response(sw::kIncorrectP1P2);
    if (cmd.data().size() != kVerifyLen)
        return Response(sw::kWrongLength);
    const std::vector<uint8_t> challenge = ctx.access.takeChallenge();
    Secret<kOldProofLen> clear;
    return Response(provePin(ctx, role, challenge, cmd.data().data(), clear, 0));
}

Response PinCommands::change(CommandContext& ctx, const Apdu& cmd)
{
    PinRole role{};
    if (!roleOf(cmd, 0x00, role))
        return Response(sw::kIncorrectP1P2);
    const std::vector<uint8_t>& body = cmd.data();
    if (body.size() != kChangeBodyLen)
        return Response(sw::kWrongLength);
    if (body[0] != kOldProofLen || body[kNewBlockTagAt] != kNewBlockLen || body[kStampTagAt] != kStampLen)
        return Response(sw::kIncorrectData);
    const std::vector<uint8_t> challenge = ctx.access.takeChallenge();

    // The old PIN's proof also carries the time T that keys the new block.
    Secret<kOldProofLen> q;
    const uint16_t proof = provePin(ctx, role, challenge, body.data() + kOldProofAt, q, kTimeLen);
    if (proof != sw::kOk)
        return Response(proof);

    Secret<kProofKeyLen> timeKey;
    std::copy_n(q.data() + kPinChallengeLen, kTimeLen, timeKey.data());
    Secret<kNewBlockLen> m;
    if (!sm4Decrypt(timeKey.data(), body.data() + kNewBlockAt, kNewBlockLen, m.data()))
        return Response(sw::kIncorrectData);
    Secret<PinState::kDigestBytes> check;
    if (standInHash(kHashSm3, m.data(), PinState::kDigestBytes, check.data()) !=
            static_cast<int>(PinState::kDigestBytes) ||
        CRYPTO_memcmp(check.data(), m.data() + PinState::kDigestBytes, PinState::kDigestBytes) != 0)
        return Response(sw::kIncorrectData);

    PinState& pins = ctx.state.pins();
    if (sameDigest(m.data(), pins.digest(role)) ||
        (role == PinRole::User && pins.hasInitialUser() && sameDigest(m.data(), pins.initialUser())))
        return Response(sw::kNewPinRefused);
    Digest n;
    std::copy_n(m.data(), n.size(), n.begin());
    pins.set(role, n);
    OPENSSL_cleanse(n.data(), n.size());
    ctx.changed();
    return Response(sw::kOk);
}

Response PinCommands::initialise(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    const std::vector<uint8_t>& body = cmd.data();
    if (body.size() != kInitBodyLen)
        return Response(sw::kWrongLength);
    const std::vector<uint8_t> challenge = ctx.access.takeChallenge();
    if (!ctx.access.externallyAuthenticated(ctx.state.fileSystem().currentDf()))
        return Response(sw::kSecurityNotSatisfied);
    if (challenge.size() != kInitChallengeLen)
        return Response(sw::kConditionsNotSatisfied);

    Secret<kq::KeyDerivation::kKeyLen> key;
    const std::vector<uint8_t>& atr = ctx.state.atrAnswer();
    if (ctx.derivation == nullptr || !ctx.derivation->keyValue(kInitKeyId, atr.data(), atr.size(), key.data()))
        return Response(sw::kReferencedDataNotFound);

    // The MAC covers the header with Lc and E, as the command carries them.
    std::vector<uint8_t> macInput = {cmd.cla(), cmd.ins(), cmd.p1(), cmd.p2(),
                                     static_cast<uint8_t>(kInitBodyLen)};
    macInput.insert(macInput.end(), body.begin(), body.begin() + kInitBlockLen);
    uint8_t iv[kMacBlock] = {};
    std::copy(challenge.begin(), challenge.end(), iv);
    Secret<kMacBlock> mac;
    if (standInDesMac(key.data(), iv, macInput.data(), static_cast<int>(macInput.size()), mac.data()) == 0 ||
        CRYPTO_memcmp(mac.data(), body.data() + kInitBlockLen, kInitMacLen) != 0)
        return Response(sw::kSmDataIncorrect);

    Secret<kInitBlockLen> p;
    if (standInDecrypt(kDes3, kModeEcb, key.data(), key.size(), 0, nullptr, body.data(), kInitBlockLen,
                       p.data()) == 0 ||
        p.bytes[0] != kInitBlockTag)
        return Response(sw::kIncorrectData);

    Digest user, so;
    std::copy_n(p.data() + 1, user.size(), user.begin());
    std::copy_n(p.data() + 1 + user.size(), so.size(), so.begin());
    PinState& pins = ctx.state.pins();
    pins.set(PinRole::User, user);
    pins.set(PinRole::SecurityOfficer, so);
    pins.setInitialUser(user);
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(so.data(), so.size());
    ctx.access.revokePins();
    ctx.changed();
    return Response(sw::kOk);
}

} // namespace keysim
