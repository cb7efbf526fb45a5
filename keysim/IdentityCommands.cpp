/*
 * Answers queries about the key from the persistent state, and supplies random challenges.
 * install() registers the handlers, each of which checks its parameters before it touches anything
 * and reports a refusal as a bare status word. Most answers go through
 * CommandContext::dataAnswer(), but the challenge is built to the requested length here. Only
 * setting the serial number alters the stored state, so only that path calls changed().
 */
#include "keysim/IdentityCommands.h"

#include "keysim/RandomSource.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kIsoCla = 0x00;
constexpr uint8_t kPropCla = 0x80;
constexpr uint8_t kInsGetModel = 0x19;
constexpr uint8_t kInsGetAtrAnswer = 0x12;
constexpr uint8_t kInsSerial = 0x7C;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kInsGetFirmwareData = 0x76;

constexpr uint8_t kSerialRead = 0x00;
constexpr uint8_t kSerialWrite = 0x01;

} // namespace

void IdentityCommands::install(CommandDispatcher& d)
{
    d.add(kPropCla, kInsGetModel, getModel);
    d.add(kIsoCla, kInsGetAtrAnswer, getAtrAnswer);
    // One entry serves both reading and writing; serial() tells them apart by P1.
    d.add(kPropCla, kInsSerial, serial);
    d.add(kIsoCla, kInsGetChallenge, getChallenge);
    d.add(kPropCla, kInsGetFirmwareData, getFirmwareData);
}

Response IdentityCommands::getModel(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    const std::string& m = ctx.state.model();
    // Copies the characters alone, so no terminating NUL is sent.
    return CommandContext::dataAnswer(cmd, std::vector<uint8_t>(m.begin(), m.end()));
}

Response IdentityCommands::getAtrAnswer(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    return CommandContext::dataAnswer(cmd, ctx.state.atrAnswer());
}

Response IdentityCommands::serial(CommandContext& ctx, const Apdu& cmd)
{
    // P2 must be zero for both directions, so it is tested before P1 chooses one.
    if (cmd.p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.p1() == kSerialRead) {
        if (cmd.hasData())
            return Response(sw::kWrongLength);
        const std::string& s = ctx.state.serial();
        return CommandContext::dataAnswer(cmd, std::vector<uint8_t>(s.begin(), s.end()));
    }
    if (cmd.p1() == kSerialWrite) {
        const auto& d = cmd.data();
        // The length rule lives in setSerial(); its refusal becomes the status word, and changed()
        // is then not reached.
        if (!ctx.state.setSerial(std::string(d.begin(), d.end())))
            return Response(sw::kWrongLength);
        ctx.changed();
        return Response(sw::kOk);
    }
    return Response(sw::kIncorrectP1P2);
}

Response IdentityCommands::getChallenge(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    // Le is required because it alone sets how many random bytes are made.
    if (cmd.hasData() || !cmd.hasLe())
        return Response(sw::kWrongLength);
    // An extended Le above the cap gets the cap, as for every answer.
    std::vector<uint8_t> bytes(std::min(cmd.ne(), Response::kMaxData));
    RandomSource::fill(bytes.data(), bytes.size());
    // The access control must get the very bytes the host receives, and before the next line moves
    // them into the answer.
    ctx.access.setChallenge(bytes.data(), bytes.size());
    return Response(std::move(bytes), sw::kOk);
}

Response IdentityCommands::getFirmwareData(CommandContext& ctx, const Apdu& cmd)
{
    // An older key does not know the command at all.
    const std::vector<uint8_t>& data = ctx.state.firmwareData();
    // Tested ahead of the parameters, so a key without this data gives the same answer whatever
    // P1, P2 or data came with the command.
    if (data.empty())
        return Response(sw::kInsNotSupported);
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    return CommandContext::dataAnswer(cmd, data);
}

} // namespace keysim
