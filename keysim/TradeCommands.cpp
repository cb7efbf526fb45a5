#include "keysim/TradeCommands.h"

#include "keysim/KeyCommands.h"
#include "keysim/KeyStore.h"
#include "keysim/MessageSigning.h"
#include "keysim/StatusWords.h"
#include "keysim/TradeSession.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace keysim {

namespace {

constexpr uint8_t kCla = 0x80;
constexpr uint8_t kIns = 0x2A;
constexpr uint8_t kP1 = 0x9E;
constexpr uint8_t kP2 = 0xEE;

constexpr uint8_t kStepHeader = 0x06;
constexpr uint8_t kStepBlock = 0x08;
constexpr uint8_t kStepPoll = 0x09;
constexpr uint8_t kStepLanguage = 0x0A;
constexpr uint8_t kHeaderTag = 0x0B;
constexpr size_t kHeaderBytes = 13;

constexpr size_t kSmallBlock = 128;
constexpr size_t kBigBlock = 1984;

constexpr uint16_t kWaiting = 0xD100;
constexpr uint16_t kCancelled = 0xD102;
constexpr uint16_t kBusy = 0xD105;
constexpr uint16_t kTimedOut = 0xD107;

/// A real key takes a moment before it answers that the owner has not
/// decided yet; without it a host that polls back to back spins through
/// PC/SC as fast as the rig goes.
constexpr std::chrono::milliseconds kWaitingAnswerDelay{20};

struct Code
{
    uint8_t code;
    int hashId;
    KeyKind kind;
};

// The host picks the code by hash and by whether the key is RSA-1024; SM3
// has one code for every key.
const Code kCodes[] = {
    {1, signing::kSha256, KeyKind::Rsa1024}, {2, signing::kSha1, KeyKind::Rsa1024},
    {3, signing::kMd5, KeyKind::Rsa1024},    {10, signing::kSha384, KeyKind::Rsa1024},
    {11, signing::kSha512, KeyKind::Rsa1024}, {4, signing::kSha256, KeyKind::Rsa2048},
    {5, signing::kSha1, KeyKind::Rsa2048},   {6, signing::kMd5, KeyKind::Rsa2048},
    {12, signing::kSha384, KeyKind::Rsa2048}, {13, signing::kSha512, KeyKind::Rsa2048},
};
constexpr uint8_t kSm3Code = 7;

/// The hash of @p code for a key of @p kind; 0 when the code does not fit.
int hashOf(uint8_t code, KeyKind kind)
{
    if (code == kSm3Code)
        return signing::kSm3;
    for (const Code& c : kCodes)
        if (c.code == code && c.kind == kind)
            return c.hashId;
    return 0;
}

uint32_t bigEndian(const std::vector<uint8_t>& d, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | d[at + i];
    return v;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

} // namespace

bool buttonFromName(std::string_view name, Button& button)
{
    if (name == "confirm")
        button = Button::Confirm;
    else if (name == "cancel")
        button = Button::Cancel;
    else if (name == "timeout")
        button = Button::Timeout;
    else
        return false;
    return true;
}

bool TradeCommands::isDisplayKey(const std::string& model)
{
    return upper(model).find("Q09N09") != std::string::npos;
}

size_t TradeCommands::blockSize(const std::string& model)
{
    return upper(model).find("KQKMPV") != std::string::npos ? kBigBlock : kSmallBlock;
}

void TradeCommands::install(CommandDispatcher& d)
{
    d.add(kCla, kIns, command);
}

Response TradeCommands::command(CommandContext& ctx, const Apdu& cmd)
{
    if (!isDisplayKey(ctx.state.model()))
        return Response(sw::kInsNotSupported);
    if (cmd.p1() != kP1 || cmd.p2() != kP2)
        return Response(sw::kIncorrectP1P2);
    if (!cmd.hasData())
        return Response(sw::kWrongLength);
    switch (cmd.data()[0]) {
    case kStepHeader:
        return header(ctx, cmd);
    case kStepBlock:
        return block(ctx, cmd);
    case kStepPoll:
        return poll(ctx, cmd);
    case kStepLanguage:
        return language(ctx, cmd);
    default:
        return Response(sw::kIncorrectData);
    }
}

Response TradeCommands::header(CommandContext& ctx, const Apdu& cmd)
{
    const auto& d = cmd.data();
    if (d.size() != kHeaderBytes)
        return Response(sw::kWrongLength);
    if (d[1] != kHeaderTag || d[12] > 1)
        return Response(sw::kIncorrectData);
    const uint16_t pin = KeyCommands::needUserPin(ctx);
    if (pin != sw::kOk)
        return Response(pin);
    const uint8_t id = d[2];
    const AsymmetricKey* key = id >= KeyStore::kFirstId ? ctx.state.keys().privateKey(id) : nullptr;
    if (key == nullptr)
        return Response(sw::kFileNotFound);
    const int hashId = hashOf(d[3], key->kind());
    if (hashId == 0)
        return Response(sw::kIncorrectData);

    const uint32_t total = bigEndian(d, 8, 4);
    const uint16_t blocks = static_cast<uint16_t>(bigEndian(d, 6, 2));
    const size_t size = blockSize(ctx.state.model());
    const bool sm2 = key->kind() == KeyKind::Sm2;
    if (total > kMaxTrade)
        return Response(sw::kNotEnoughMemory);
    if (total <= (sm2 ? signing::kZBytes : 0) || blocks != (total + size - 1) / size)
        return Response(sw::kIncorrectData);

    TradeSession& t = ctx.state.trade();
    t.endTrade();
    t.phase = TradeSession::Phase::Receiving;
    t.keyId = id;
    t.code = d[3];
    t.hashId = hashId;
    t.sm2 = sm2;
    t.displaySeconds = static_cast<uint16_t>(bigEndian(d, 4, 2));
    t.blocks = blocks;
    t.total = total;
    t.utf8 = d[12] == 1;
    t.data.reserve(total);
    return Response(sw::kOk);
}

Response TradeCommands::block(CommandContext& ctx, const Apdu& cmd)
{
    TradeSession& t = ctx.state.trade();
    if (t.phase != TradeSession::Phase::Receiving)
        return Response(sw::kConditionsNotSatisfied);
    const auto& d = cmd.data();
    const size_t size = blockSize(ctx.state.model());
    const size_t lengthBytes = size == kBigBlock ? 2 : 1;
    const size_t head = 1 + lengthBytes + 2;
    if (d.size() < head)
        return Response(sw::kWrongLength);
    const size_t length = bigEndian(d, 1, lengthBytes);
    const uint16_t number = static_cast<uint16_t>(bigEndian(d, 1 + lengthBytes, 2));
    const size_t payload = d.size() - head;
    const size_t expected = std::min<size_t>(size, t.total - t.data.size());
    if (length != payload + 2 || payload != expected)
        return Response(sw::kWrongLength);
    if (number != t.nextBlock)
        return Response(sw::kConditionsNotSatisfied);

    t.data.insert(t.data.end(), d.begin() + static_cast<std::ptrdiff_t>(head), d.end());
    ++t.nextBlock;
    if (t.data.size() < t.total)
        return Response(sw::kOk);

    if (t.sm2) {
        const AsymmetricKey* key = ctx.state.keys().privateKey(t.keyId);
        if (key == nullptr || !signing::startsWithZ(*key, t.data.data(), t.data.size())) {
            t.endTrade();
            return Response(sw::kIncorrectData);
        }
    }
    t.phase = TradeSession::Phase::Waiting;
    return Response(sw::kOk);
}

Response TradeCommands::poll(CommandContext& ctx, const Apdu& cmd)
{
    const auto& d = cmd.data();
    if (d.size() != 3)
        return Response(sw::kWrongLength);
    if (d[1] != 0x01 || d[2] != 0x00)
        return Response(sw::kIncorrectData);
    TradeSession& t = ctx.state.trade();
    if (t.phase != TradeSession::Phase::Waiting)
        return Response(sw::kConditionsNotSatisfied);
    if (!t.pressed) {
        std::this_thread::sleep_for(kWaitingAnswerDelay);
        return Response(kWaiting);
    }

    const Button pressed = *t.pressed;
    if (pressed == Button::Confirm && t.busyPolls > 0) {
        --t.busyPolls;
        std::this_thread::sleep_for(kWaitingAnswerDelay);
        return Response(kBusy);
    }
    t.pressed.reset();
    if (pressed != Button::Confirm) {
        t.endTrade();
        return Response(pressed == Button::Cancel ? kCancelled : kTimedOut);
    }

    const AsymmetricKey* key = ctx.state.keys().privateKey(t.keyId);
    std::vector<uint8_t> sig;
    const bool ok = key != nullptr && (t.sm2 ? signing::sm2Sign(*key, t.data.data(), t.data.size(), sig)
                                             : signing::rsaSign(*key, t.hashId, t.data.data(), t.data.size(), sig));
    t.endTrade();
    if (key == nullptr)
        return Response(sw::kFileNotFound);
    if (!ok)
        return Response(sw::kNoPreciseDiagnosis);
    return Response(std::move(sig), sw::kOk);
}

Response TradeCommands::language(CommandContext& ctx, const Apdu& cmd)
{
    const auto& d = cmd.data();
    if (d.size() != 3)
        return Response(sw::kWrongLength);
    if (d[1] != 0x01 || d[2] < 1 || d[2] > 3)
        return Response(sw::kIncorrectData);
    ctx.state.trade().language = d[2];
    return Response(sw::kOk);
}

} // namespace keysim
