#include "keysim/RsaCommands.h"

#include "keysim/AsymmetricKey.h"
#include "keysim/KeyCommands.h"
#include "keysim/KeyStore.h"
#include "keysim/StatusWords.h"

namespace keysim {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kChainCla = 0x90;
constexpr uint8_t kInsSign = 0xC2;
constexpr uint8_t kInsVerify = 0xC4;
constexpr uint8_t kInsEncrypt = 0xC6;
constexpr uint8_t kInsDecrypt = 0xC8;

} // namespace

void RsaCommands::install(CommandDispatcher& d)
{
    for (uint8_t ins : {kInsSign, kInsVerify, kInsEncrypt, kInsDecrypt}) {
        d.add(kCla, ins, operation);
        d.add(kChainCla, ins, operation);
    }
}

Response RsaCommands::operation(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != 0)
        return KeyCommands::refuse(ctx, sw::kIncorrectP1P2);
    const bool usesPrivate = cmd.ins() == kInsSign || cmd.ins() == kInsDecrypt;
    const KeyStore& keys = ctx.state.keys();
    const AsymmetricKey* key = usesPrivate ? keys.privateKey(cmd.p2()) : keys.publicKey(cmd.p2());
    if (key == nullptr)
        return KeyCommands::refuse(ctx, sw::kFileNotFound);
    if (!key->isRsa())
        return KeyCommands::refuse(ctx, sw::kIncompatibleFileStructure);
    if (usesPrivate) {
        const uint16_t pin = KeyCommands::needUserPin(ctx);
        if (pin != sw::kOk)
            return KeyCommands::refuse(ctx, pin);
    }

    SecretBytes data;
    Response answer;
    const size_t block = key->blockBytes();
    if (!KeyCommands::collect(ctx, cmd, block, data, answer))
        return answer;

    const size_t n = data.size();
    const bool fullBlock = n == block;
    if (!fullBlock && (cmd.ins() != kInsEncrypt || n == 0 || n + AsymmetricKey::kRsaPkcs1Overhead > block))
        return Response(sw::kWrongLength);

    std::vector<uint8_t> out;
    bool ok = false;
    if (usesPrivate) {
        SecretBytes result;
        ok = key->rsaPrivate(data.data(), n, result);
        if (ok)
            out = result.bytes();
    } else if (fullBlock) {
        ok = key->rsaPublic(data.data(), n, out);
    } else {
        ok = key->rsaEncryptPkcs1(data.data(), n, out);
    }
    if (!ok)
        return Response(sw::kIncorrectData);
    return Response(std::move(out), sw::kOk);
}

} // namespace keysim
