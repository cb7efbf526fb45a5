#include "keysim/SecurityCommands.h"

#include "keysim/AlgorithmStandIn.h"
#include "common/KeyDerivation.h"
#include "keysim/StatusWords.h"

#include <string.h>

namespace keysim {

namespace {

constexpr uint8_t kIsoCla = 0x00;
constexpr uint8_t kInsExternalAuth = 0x82;
constexpr size_t kChallengeLen = 8;
constexpr unsigned long kMfKeyId = 1;
constexpr unsigned long kAppKeyId = 2;
constexpr int kDes3 = 201;
constexpr int kModeEcb = 1;

// Wipes the key material of one attempt on every path.
struct AttemptSecrets
{
    unsigned char key[kq::KeyDerivation::kKeyLen] = {};
    unsigned char expected[kChallengeLen] = {};
    ~AttemptSecrets()
    {
        explicit_bzero(key, sizeof key);
        explicit_bzero(expected, sizeof expected);
    }
};

bool equalInConstantTime(const unsigned char* a, const uint8_t* b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

void SecurityCommands::install(CommandDispatcher& d)
{
    d.add(kIsoCla, kInsExternalAuth, externalAuthenticate);
}

Response SecurityCommands::externalAuthenticate(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.data().size() != kChallengeLen)
        return Response(sw::kWrongLength);
    const std::vector<uint8_t> challenge = ctx.access.takeChallenge();
    if (challenge.size() != kChallengeLen)
        return Response(sw::kConditionsNotSatisfied);

    FileSystem& fs = ctx.state.fileSystem();
    CardFile& df = fs.currentDf();
    const unsigned long keyId = &df == &fs.masterFile() ? kMfKeyId : kAppKeyId;
    const std::vector<uint8_t>& atr = ctx.state.atrAnswer();
    AttemptSecrets s;
    if (ctx.derivation == nullptr ||
        !ctx.derivation->keyValue(keyId, atr.data(), atr.size(), s.key))
        return Response(sw::kReferencedDataNotFound);
    if (standInEncrypt(kDes3, kModeEcb, s.key, sizeof s.key, 0, nullptr, challenge.data(),
                       kChallengeLen, s.expected) == 0)
        return Response(sw::kReferencedDataNotFound);
    if (!equalInConstantTime(s.expected, cmd.data().data(), kChallengeLen))
        return Response(sw::kVerificationFailed);
    ctx.access.grantExternalAuth(df);
    return Response(sw::kOk);
}

} // namespace keysim
