#include "keysim/LineCommands.h"

#include "keysim/LineProtection.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace keysim {

namespace {

constexpr uint8_t kPropCla = 0x80;
constexpr uint8_t kInsLine = 0xEF;

constexpr uint16_t kRequest = 0x0000;
constexpr uint16_t kPublicKey = 0x0100;
constexpr uint16_t kSignature = 0x0101;
constexpr uint16_t kSetLineKey = 0x0201;
constexpr uint16_t kRelease = 0x0300;

const std::vector<uint8_t> kLineKeyQuery = {0x04, 0x08};

uint32_t readLe32(const std::vector<uint8_t>& d)
{
    return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
           static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
}

} // namespace

void LineCommands::install(CommandDispatcher& d)
{
    d.add(kPropCla, kInsLine, lineCommand);
}

Response LineCommands::lineCommand(CommandContext& ctx, const Apdu& cmd)
{
    const bool negotiates = ctx.line != nullptr && ctx.line->mode() == LineMode::Negotiated;
    const bool hasKeyBytes = modelHasLineKeyBytes(ctx.state.model());
    if (!negotiates && !hasKeyBytes)
        return Response(sw::kInsNotSupported);

    if (cmd.p1p2() == kRequest && hasKeyBytes && cmd.data() == kLineKeyQuery)
        return lineKeyBytes(ctx, cmd);
    if (!negotiates)
        return Response(cmd.p1p2() == kRequest ? sw::kIncorrectData : sw::kIncorrectP1P2);

    std::vector<uint8_t> answer;
    switch (cmd.p1p2()) {
    case kRequest:
        return requestLine(ctx, cmd);
    case kPublicKey:
    case kSignature: {
        if (cmd.hasData())
            return Response(sw::kWrongLength);
        const bool ok = cmd.p1p2() == kPublicKey ? ctx.line->sessionPublicKey(answer)
                                                 : ctx.line->publicKeySignature(answer);
        if (!ok)
            return Response(sw::kNoPreciseDiagnosis);
        return CommandContext::dataAnswer(cmd, std::move(answer));
    }
    case kSetLineKey:
        if (cmd.data().size() != LineProtection::kLineKeyBlockBytes)
            return Response(sw::kWrongLength);
        return Response(ctx.line->setLineKey(cmd.data()));
    case kRelease:
        return releaseLine(ctx, cmd);
    default:
        return Response(sw::kIncorrectP1P2);
    }
}

Response LineCommands::lineKeyBytes(CommandContext& ctx, const Apdu& cmd)
{
    std::vector<uint8_t> bytes = ctx.state.lineKey();
    if (cmd.hasLe())
        bytes.resize(std::min(bytes.size(), cmd.ne()));
    return Response(std::move(bytes), sw::kOk);
}

Response LineCommands::requestLine(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.data().size() != LineProtection::kIdentityBytes)
        return Response(sw::kWrongLength);
    uint8_t line = 0;
    bool exists = false;
    if (!ctx.line->requestLine(readLe32(cmd.data()), line, exists))
        return Response(sw::kNotEnoughMemory);
    return Response({static_cast<uint8_t>(exists ? 1 : 0), line}, sw::kOk);
}

Response LineCommands::releaseLine(CommandContext& ctx, const Apdu& cmd)
{
    // Only the holder of the session key may give the line up.
    if (!ctx.lineProtected)
        return Response(sw::kSecurityNotSatisfied);
    if (cmd.data().size() != LineProtection::kIdentityBytes + 1)
        return Response(sw::kWrongLength);
    return Response(ctx.line->releaseLine(readLe32(cmd.data()), cmd.data()[4], ctx.lineId));
}

} // namespace keysim
