#include "keysim/KeyCommands.h"

#include "keysim/KeyStore.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kChainBit = 0x10;
// The session key import carries its own classes: 81 for one block, 92 and
// 82 for the two parts of a 2048-bit block, 80 for an SM2 cipher text.
constexpr uint8_t kSessionClasses[] = {0x80, 0x81, 0x82, 0x92};

constexpr uint8_t kInsGenerateRsa = 0xCE;
constexpr uint8_t kInsGenerateSm2 = 0x4E;
constexpr uint8_t kInsImportSm2 = 0x4D;
constexpr uint8_t kInsImportSession = 0x98;
constexpr uint8_t kInsTemporaryKey = 0x9E;
constexpr uint8_t kInsAes = 0x86;
constexpr uint8_t kInsSm1 = 0x79;
constexpr uint8_t kInsSsf33 = 0x78;

constexpr uint8_t kP1Rsa1024 = 0x00;
constexpr uint8_t kP1Rsa2048 = 0x01;
/// Generation data: the usage code alone.
constexpr size_t kGenerationData = 1;
constexpr size_t kMaxSm2Import = AsymmetricKey::kSm2PartsBytes + 32;
constexpr size_t kSymmetricKeyBytes = 16;
constexpr uint8_t kSymmetricP2 = 0xFF;
constexpr size_t kOpaqueTemporaryKey = 34;

// Bytes 5 and 6 of the template of a public-key file the key wrote itself.
constexpr uint8_t kPublicFileMark[] = {0x50, 0x4B};

bool usageKnown(uint8_t code)
{
    return code == 0x04 || code == 0x05 || code == 0x06;
}

bool privateIdValid(uint8_t id)
{
    return id >= KeyStore::kFirstId && id <= KeyStore::kLastPrivateId;
}

bool isOwnPublicFile(const CardFile& f)
{
    const auto& t = f.fileTemplate();
    return !f.isDf() && t.size() >= 7 && t[5] == kPublicFileMark[0] && t[6] == kPublicFileMark[1];
}

/// Writes the public-key file @p fid into the current DF (replacing one the
/// key wrote before).
uint16_t writePublicFile(CommandContext& ctx, uint16_t fid, const std::vector<uint8_t>& contents)
{
    FileSystem& fs = ctx.state.fileSystem();
    CardFile& df = fs.currentDf();
    long long room = fs.freeSpace();
    if (const CardFile* old = df.child(fid)) {
        if (!isOwnPublicFile(*old))
            return sw::kFileExists;
        room += static_cast<long long>(old->size());
    }
    if (static_cast<long long>(contents.size()) > room)
        return sw::kNotEnoughMemory;
    std::unique_ptr<CardFile> file = CardFile::fromTemplate(
        fid, {CardFile::kTransparentEf, static_cast<uint8_t>(contents.size() >> 8),
              static_cast<uint8_t>(contents.size()), 0xF1, AccessControl::kRightNever, kPublicFileMark[0],
              kPublicFileMark[1]});
    if (!file)
        return sw::kIncorrectData;
    std::copy(contents.begin(), contents.end(), file->contents().begin());
    if (df.child(fid) != nullptr)
        fs.removeChild(fid);
    return fs.attach(df, std::move(file));
}

/// PKCS#1 v1.5 type 2: 00 02, at least 8 non-zero bytes, 00, the key.
bool removeType2(const SecretBytes& block, SecretBytes& key)
{
    const auto& b = block.bytes();
    if (b.size() < 11 || b[0] != 0x00 || b[1] != 0x02)
        return false;
    const auto sep = std::find(b.begin() + 2, b.end(), 0x00);
    if (sep == b.end() || sep - b.begin() < 10 || sep + 1 == b.end())
        return false;
    key = SecretBytes(&*(sep + 1), static_cast<size_t>(b.end() - (sep + 1)));
    return true;
}

} // namespace

void KeyCommands::install(CommandDispatcher& d)
{
    d.add(kCla, kInsGenerateRsa, generateRsa);
    d.add(kCla, kInsGenerateSm2, generateSm2);
    d.add(kCla, kInsImportSm2, importSm2);
    for (uint8_t cla : kSessionClasses)
        d.add(cla, kInsImportSession, importSessionKey);
    d.add(kCla, kInsTemporaryKey, temporaryPublicKey);
    for (uint8_t ins : {kInsAes, kInsSm1, kInsSsf33})
        d.add(kCla, ins, loadSymmetricKey);
}

uint16_t KeyCommands::needUserPin(const CommandContext& ctx)
{
    return ctx.access.pinVerified(PinRole::User) ? sw::kOk : sw::kSecurityNotSatisfied;
}

Response KeyCommands::refuse(CommandContext& ctx, uint16_t status)
{
    ctx.state.keys().chain().clear();
    return Response(status);
}

bool KeyCommands::collect(CommandContext& ctx, const Apdu& cmd, size_t maxTotal, SecretBytes& data,
                          Response& answer)
{
    KeyStore::Chain& chain = ctx.state.keys().chain();
    const bool same = chain.active && chain.ins == cmd.ins() && chain.p1 == cmd.p1() && chain.p2 == cmd.p2();
    if (!same)
        chain.clear();
    if (chain.data.size() + cmd.data().size() > maxTotal) {
        answer = refuse(ctx, sw::kWrongLength);
        return false;
    }
    if ((cmd.cla() & kChainBit) != 0) {
        if (!chain.active) {
            chain.active = true;
            chain.ins = cmd.ins();
            chain.p1 = cmd.p1();
            chain.p2 = cmd.p2();
            chain.data.bytes().reserve(maxTotal);
        }
        chain.data.append(cmd.data().data(), cmd.data().size());
        answer = Response(sw::kOk);
        return false;
    }
    data = std::move(chain.data);
    chain.clear();
    data.append(cmd.data().data(), cmd.data().size());
    return true;
}

uint16_t KeyCommands::storePair(CommandContext& ctx, uint8_t id, std::unique_ptr<AsymmetricKey> key,
                                uint8_t usage)
{
    const uint16_t rc = writePublicFile(ctx, static_cast<uint16_t>(id + 1), key->publicFile());
    if (rc != sw::kOk)
        return rc;
    ctx.state.keys().put(id, std::move(key), usage);
    ctx.changed();
    return sw::kOk;
}

Response KeyCommands::generate(CommandContext& ctx, const Apdu& cmd, KeyKind kind)
{
    if (!privateIdValid(cmd.p2()))
        return Response(sw::kIncorrectP1P2);
    const uint16_t pin = needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    const auto& d = cmd.data();
    if (d.size() != kGenerationData)
        return Response(sw::kWrongLength);
    if (!usageKnown(d[0]))
        return Response(sw::kIncorrectData);
    std::unique_ptr<AsymmetricKey> key = AsymmetricKey::generate(kind);
    if (!key)
        return Response(sw::kNoPreciseDiagnosis);
    return Response(storePair(ctx, cmd.p2(), std::move(key), d[0]));
}

Response KeyCommands::generateRsa(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != kP1Rsa1024 && cmd.p1() != kP1Rsa2048)
        return Response(sw::kIncorrectP1P2);
    return generate(ctx, cmd, cmd.p1() == kP1Rsa1024 ? KeyKind::Rsa1024 : KeyKind::Rsa2048);
}

Response KeyCommands::generateSm2(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.p2() != KeyStore::kTemporaryId)
        return generate(ctx, cmd, KeyKind::Sm2);

    const uint16_t pin = needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    std::unique_ptr<AsymmetricKey> key = AsymmetricKey::generate(KeyKind::Sm2);
    if (!key)
        return Response(sw::kNoPreciseDiagnosis);
    std::vector<uint8_t> pub = key->publicFile();
    ctx.state.keys().setTemporary(std::move(key));
    return Response(std::move(pub), sw::kOk);
}

Response KeyCommands::importSm2(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != 0 || !privateIdValid(cmd.p2()))
        return Response(sw::kIncorrectP1P2);
    const uint16_t pin = needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    const auto& d = cmd.data();
    if (d.size() < AsymmetricKey::kSm2PartsBytes || d.size() > kMaxSm2Import)
        return Response(sw::kWrongLength);
    std::unique_ptr<AsymmetricKey> key =
        AsymmetricKey::fromPrivate(KeyKind::Sm2, d.data(), AsymmetricKey::kSm2PartsBytes);
    if (!key)
        return Response(sw::kIncorrectData);
    return Response(storePair(ctx, cmd.p2(), std::move(key), 0));
}

Response KeyCommands::importSessionKey(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != 0)
        return refuse(ctx, sw::kIncorrectP1P2);
    const AsymmetricKey* key = ctx.state.keys().privateKey(cmd.p2());
    if (key == nullptr)
        return refuse(ctx, sw::kFileNotFound);
    const uint16_t pin = needUserPin(ctx);
    if (pin != sw::kOk)
        return refuse(ctx, pin);

    SecretBytes data;
    Response answer;
    const size_t most = key->isRsa() ? key->blockBytes() : Response::kMaxData;
    if (!collect(ctx, cmd, most, data, answer))
        return answer;

    SecretBytes sessionKey;
    if (key->isRsa()) {
        SecretBytes block;
        if (data.size() != key->blockBytes())
            return Response(sw::kWrongLength);
        if (!key->rsaPrivate(data.data(), data.size(), block) || !removeType2(block, sessionKey))
            return Response(sw::kIncorrectData);
    } else {
        if (data.size() <= AsymmetricKey::kSm2CipherOverhead)
            return Response(sw::kWrongLength);
        if (!key->sm2Decrypt(data.data(), data.size(), sessionKey))
            return Response(sw::kIncorrectData);
    }
    ctx.state.keys().setSessionKey(std::move(sessionKey));
    return Response(sw::kOk);
}

Response KeyCommands::temporaryPublicKey(CommandContext& ctx, const Apdu& cmd)
{
    static constexpr struct
    {
        KeyKind kind;
        size_t length;
    } kForms[] = {{KeyKind::Rsa1024, 135}, {KeyKind::Rsa2048, 263}, {KeyKind::Sm2, 68}};
    if (cmd.p2() != 0 || cmd.p1() > 3)
        return Response(sw::kIncorrectP1P2);
    const auto& d = cmd.data();
    if (cmd.p1() == 3)
        return Response(d.size() == kOpaqueTemporaryKey ? sw::kOk : sw::kWrongLength);
    const auto& form = kForms[cmd.p1()];
    if (d.size() != form.length)
        return Response(sw::kWrongLength);
    std::unique_ptr<AsymmetricKey> key = AsymmetricKey::fromPublicFile(form.kind, d.data(), d.size());
    if (!key)
        return Response(sw::kIncorrectData);
    ctx.state.keys().setTemporary(std::move(key));
    return Response(sw::kOk);
}

Response KeyCommands::loadSymmetricKey(CommandContext& ctx, const Apdu& cmd)
{
    const uint8_t p1 = cmd.ins() == kInsAes ? 0x02 : 0x15;
    if (cmd.p1() != p1 || cmd.p2() != kSymmetricP2)
        return Response(sw::kIncorrectP1P2);
    if (cmd.data().size() != kSymmetricKeyBytes)
        return Response(sw::kWrongLength);
    ctx.state.keys().setSymmetricKey(cmd.ins(), SecretBytes(cmd.data().data(), cmd.data().size()));
    return Response(sw::kOk);
}

} // namespace keysim
