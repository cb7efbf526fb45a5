/*
 * Answers the commands that read the device public keys and certificates and that sign with the
 * device keys. command() sorts by the form of the APDU: no data means a read, short Lc an
 * attestation in blocks, and extended Lc a device signature or a whole attestation, depending on
 * P2. Each handler gets the keys through deviceKeys(), which makes them when absent and marks the
 * card as changed. The signing handlers check P1 and P2 first, then the user PIN, and only then
 * ask for the keys, so a refused command creates none. Part reads and block signatures keep their
 * progress in DeviceKey between commands.
 */
#include "keysim/DeviceKeyCommands.h"

#include "keysim/DeviceKey.h"
#include "keysim/KeyCommands.h"
#include "keysim/MessageSigning.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kPartCla = 0x90;
constexpr uint8_t kIns = 0x9D;

constexpr uint8_t kSm2PublicP1 = 0x0A;
constexpr uint8_t kRsaPublicP1 = 0x09;
constexpr uint8_t kSm2CertificateP1 = 0x06;
constexpr uint8_t kRsaCertificateP1 = 0x02;
constexpr size_t kCertificatePart = 240;

// The P1 values cross over between the two signing forms: 0B is SM2 in a device signature but RSA
// in an attestation, and 0C the reverse. The constants of one form must not be used in the other.
constexpr uint8_t kSignSm2P1 = 0x0B;
constexpr uint8_t kSignRsaP1 = 0x0C;
constexpr uint8_t kAttestRsaP1 = 0x0B;
constexpr uint8_t kAttestSm2P1 = 0x0C;
constexpr uint8_t kAttestSm2PublicKeyP1 = 0x0D;
constexpr size_t kAttestSm2PublicKeyData = 96;

constexpr uint8_t kLastKeyIdP2 = 0x2F;
constexpr uint8_t kBlockAlone = 0x00;
constexpr uint8_t kBlockFirst = 0x01;
constexpr uint8_t kBlockMiddle = 0x02;
constexpr uint8_t kBlockLast = 0x03;
constexpr size_t kBlockBytes = 128;
// Room for 32 full blocks of 128 bytes.
constexpr size_t kMaxBlockData = 4096;

/// Makes the device keys on first use.
uint16_t deviceKeys(CommandContext& ctx, DeviceKey*& dk)
{
    dk = &ctx.state.deviceKey();
    bool made = false;
    if (!dk->ensure(ctx.state.serial(), made))
        return sw::kNoPreciseDiagnosis;
    // New keys must reach the image before the answer leaves; otherwise a restart would make
    // different ones than the host has already seen.
    if (made)
        ctx.changed();
    return sw::kOk;
}

/// The hash id of a device-signature P2, 0 when it is none.
int hashOfP2(uint8_t p2)
{
    // The high half is the hash id and the low half must be zero: 80 gives 8, while 85 gives 0. 10
    // and 20 also give 0, as their ids lie below the first hash, so command() can take them as key
    // ids.
    const int id = p2 >> 4;
    return (p2 & 0x0F) == 0 && id >= signing::kMd5 && id <= signing::kSm3 ? id : 0;
}

Response sm2Signature(const DeviceKey& dk, const std::vector<uint8_t>& data)
{
    // Data of just Z has no message behind it, so at least one more byte is required.
    if (data.size() <= signing::kZBytes)
        return Response(sw::kWrongLength);
    if (!signing::startsWithZ(*dk.sm2(), data.data(), data.size()))
        return Response(sw::kIncorrectData);
    std::vector<uint8_t> rs;
    if (!signing::sm2Sign(*dk.sm2(), data.data(), data.size(), rs))
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(rs), sw::kOk);
}

Response rsaSignature(const DeviceKey& dk, int hashId, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> sig;
    if (!signing::rsaSign(*dk.rsa(), hashId, data.data(), data.size(), sig))
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(sig), sw::kOk);
}

/// The attestation signature of P1 over the whole data.
Response attest(const DeviceKey& dk, uint8_t p1, const std::vector<uint8_t>& data)
{
    if (data.empty())
        return Response(sw::kWrongLength);
    switch (p1) {
    case kAttestRsaP1:
        return rsaSignature(dk, signing::kSha1, data);
    case kAttestSm2PublicKeyP1:
        // In blocks, this P1 can succeed only with the block sent alone: a first block already
        // brings 128 bytes, more than the 96 wanted here.
        if (data.size() != kAttestSm2PublicKeyData)
            return Response(sw::kWrongLength);
        return sm2Signature(dk, data);
    // Only kAttestSm2P1 gets here, because both callers test P1 with attestationP1() beforehand.
    default:
        return sm2Signature(dk, data);
    }
}

bool attestationP1(uint8_t p1)
{
    return p1 == kAttestRsaP1 || p1 == kAttestSm2P1 || p1 == kAttestSm2PublicKeyP1;
}

} // namespace

void DeviceKeyCommands::install(CommandDispatcher& d)
{
    d.add(kCla, kIns, command);
    d.add(kPartCla, kIns, command);
}

Response DeviceKeyCommands::command(CommandContext& ctx, const Apdu& cmd)
{
    if (!cmd.hasData())
        return readObject(ctx, cmd);
    // Class 90 exists for reading in parts only, so with data it is refused before the length form
    // matters.
    if (cmd.cla() != kCla)
        return Response(sw::kIncorrectP1P2);
    // Short Lc leads to the block form whatever P2 says, so a hash P2 such as 80 sent with short
    // Lc ends in 6A86 there.
    if (!cmd.extended())
        return attestationBlock(ctx, cmd);
    if (hashOfP2(cmd.p2()) != 0)
        return deviceSignature(ctx, cmd);
    if (cmd.p2() >= 1 && cmd.p2() <= kLastKeyIdP2)
        return attestation(ctx, cmd);
    return Response(sw::kIncorrectP1P2);
}

Response DeviceKeyCommands::readObject(CommandContext& ctx, const Apdu& cmd)
{
    DeviceKey* dk = nullptr;
    const uint16_t rc = deviceKeys(ctx, dk);
    if (rc != sw::kOk)
        return Response(rc);
    DeviceKey::PartRead& part = dk->partRead();
    const bool inParts = cmd.cla() == kPartCla;
    const std::vector<uint8_t>* cert = nullptr;
    if (cmd.p2() == 0x00 && cmd.p1() == kSm2CertificateP1)
        cert = &dk->sm2Certificate();
    else if (cmd.p2() == 0x00 && cmd.p1() == kRsaCertificateP1)
        cert = &dk->rsaCertificate();

    if (cert == nullptr) {
        // Any read other than of a certificate, even a refused one, abandons a part read under
        // way.
        part = DeviceKey::PartRead();
        if (inParts || cmd.p2() != 0x01)
            return Response(sw::kIncorrectP1P2);
        if (cmd.p1() == kSm2PublicP1)
            return Response(dk->sm2()->publicFile(), sw::kOk);
        if (cmd.p1() == kRsaPublicP1)
            return Response(dk->rsa()->publicFile(), sw::kOk);
        return Response(sw::kIncorrectP1P2);
    }

    // A read goes on only for the same P1 and while bytes remain. Class 90 with the other
    // certificate's P1 therefore starts that one at offset 0.
    const bool continuing = part.active && part.p1 == cmd.p1() && part.offset < cert->size();
    if (!inParts && !continuing) {
        part = DeviceKey::PartRead();
        return Response(*cert, sw::kOk);
    }
    // For a certificate of 600 bytes, three class 90 commands give bytes 0 to 239, 240 to 479 and
    // the last 120, from offsets 0, 240 and 480.
    const size_t from = continuing ? part.offset : 0;
    const size_t n = std::min(kCertificatePart, cert->size() - from);
    std::vector<uint8_t> out(cert->begin() + static_cast<std::ptrdiff_t>(from),
                             cert->begin() + static_cast<std::ptrdiff_t>(from + n));
    // Class 80 ends the read even when bytes remain, and class 90 ends it with the last part. The
    // next class 90 command then starts over.
    part.active = inParts && from + n < cert->size();
    part.p1 = cmd.p1();
    part.offset = from + n;
    if (!part.active)
        part = DeviceKey::PartRead();
    return Response(std::move(out), sw::kOk);
}

Response DeviceKeyCommands::deviceSignature(CommandContext& ctx, const Apdu& cmd)
{
    const int hashId = hashOfP2(cmd.p2());
    if (cmd.p1() != kSignSm2P1 && cmd.p1() != kSignRsaP1)
        return Response(sw::kIncorrectP1P2);
    // The SM2 device key signs SM3 digests only.
    if (cmd.p1() == kSignSm2P1 && hashId != signing::kSm3)
        return Response(sw::kIncorrectP1P2);
    const uint16_t pin = KeyCommands::needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    DeviceKey* dk = nullptr;
    const uint16_t rc = deviceKeys(ctx, dk);
    if (rc != sw::kOk)
        return Response(rc);
    return cmd.p1() == kSignSm2P1 ? sm2Signature(*dk, cmd.data()) : rsaSignature(*dk, hashId, cmd.data());
}

Response DeviceKeyCommands::attestation(CommandContext& ctx, const Apdu& cmd)
{
    if (!attestationP1(cmd.p1()))
        return Response(sw::kIncorrectP1P2);
    const uint16_t pin = KeyCommands::needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    DeviceKey* dk = nullptr;
    const uint16_t rc = deviceKeys(ctx, dk);
    if (rc != sw::kOk)
        return Response(rc);
    // A whole attestation drops blocks collected so far, so a middle or last block sent after it
    // answers 6985.
    dk->blockSign() = DeviceKey::BlockSign();
    return attest(*dk, cmd.p1(), cmd.data());
}

Response DeviceKeyCommands::attestationBlock(CommandContext& ctx, const Apdu& cmd)
{
    const uint8_t pos = cmd.p2();
    if (!attestationP1(cmd.p1()) || pos > kBlockLast)
        return Response(sw::kIncorrectP1P2);
    const uint16_t pin = KeyCommands::needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    DeviceKey* dk = nullptr;
    const uint16_t rc = deviceKeys(ctx, dk);
    if (rc != sw::kOk)
        return Response(rc);
    DeviceKey::BlockSign& blocks = dk->blockSign();
    const auto& d = cmd.data();

    if (pos == kBlockAlone) {
        blocks = DeviceKey::BlockSign();
        if (d.size() > kBlockBytes)
            return Response(sw::kWrongLength);
        return attest(*dk, cmd.p1(), d);
    }
    // A first block always starts afresh, discarding an unfinished sequence. A later block with
    // another P1 is refused but leaves the collected data in place, so the sequence can still go
    // on.
    if (pos == kBlockFirst)
        blocks = DeviceKey::BlockSign();
    else if (!blocks.active || blocks.p1 != cmd.p1())
        return Response(sw::kConditionsNotSatisfied);
    const bool last = pos == kBlockLast;
    // Only the last block may be short: 300 bytes come as 128, 128 and 44. A wrong length or a
    // total above kMaxBlockData ends the sequence, and the host has to begin again with a first
    // block.
    if ((!last && d.size() != kBlockBytes) || (last && d.size() > kBlockBytes) ||
        blocks.data.size() + d.size() > kMaxBlockData) {
        blocks = DeviceKey::BlockSign();
        return Response(sw::kWrongLength);
    }
    blocks.active = true;
    blocks.p1 = cmd.p1();
    blocks.data.insert(blocks.data.end(), d.begin(), d.end());
    if (!last)
        return Response(sw::kOk);
    // The data is moved out and the state reset before signing, so the sequence is over whether or
    // not the signature succeeds.
    const std::vector<uint8_t> data = std::move(blocks.data);
    blocks = DeviceKey::BlockSign();
    return attest(*dk, cmd.p1(), data);
}

} // namespace keysim
