#include "keysim/FileCommands.h"

#include "keysim/FaultSwitches.h"
#include "keysim/StatusWords.h"

#include <algorithm>
#include <climits>

namespace keysim {

namespace {

constexpr uint8_t kIsoCla = 0x00;
constexpr uint8_t kPropCla = 0x80;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsCreate = 0xE0;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsDelete = 0xE4;
constexpr uint8_t kInsEraseFile = 0x7A;
constexpr uint8_t kInsEraseMf = 0x0E;

constexpr uint8_t kSelectNoFci = 0x0C;
constexpr size_t kFreeSpaceLe = 4;

uint16_t fidOf(const std::vector<uint8_t>& d)
{
    return static_cast<uint16_t>(d[0] << 8 | d[1]);
}

} // namespace

void FileCommands::install(CommandDispatcher& d)
{
    d.add(kIsoCla, kInsSelect, select);
    d.add(kPropCla, kInsCreate, create);
    d.add(kIsoCla, kInsReadBinary, readBinary);
    d.add(kIsoCla, kInsUpdateBinary, updateBinary);
    d.add(kIsoCla, kInsDelete, deleteFile);
    d.add(kPropCla, kInsEraseFile, eraseFile);
    d.add(kPropCla, kInsEraseMf, eraseMfOrFreeSpace);
}

uint16_t FileCommands::currentEf(CommandContext& ctx, CardFile*& ef)
{
    ef = ctx.state.fileSystem().currentFile();
    if (ef == nullptr)
        return sw::kNoCurrentEf;
    if (ef->isDf())
        return sw::kIncompatibleFileStructure;
    return sw::kOk;
}

Response FileCommands::select(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1() != 0 || (cmd.p2() != 0 && cmd.p2() != kSelectNoFci))
        return Response(sw::kIncorrectP1P2);
    if (cmd.data().size() != 2)
        return Response(sw::kWrongLength);
    return Response(ctx.state.fileSystem().select(fidOf(cmd.data())));
}

Response FileCommands::create(CommandContext& ctx, const Apdu& cmd)
{
    const uint16_t rc = ctx.state.fileSystem().create(cmd.p1p2(), cmd.data());
    if (rc == sw::kOk)
        ctx.changed();
    return Response(rc);
}

Response FileCommands::readBinary(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.hasData() || !cmd.hasLe())
        return Response(sw::kWrongLength);
    CardFile* ef = nullptr;
    uint16_t rc = currentEf(ctx, ef);
    if (rc == sw::kOk)
        rc = ctx.access.check(AccessControl::Access::Read, *ef);
    if (rc != sw::kOk)
        return Response(rc);

    const size_t offset = cmd.p1p2();
    if (offset >= ef->size())
        return Response(sw::kWrongP1P2);
    const size_t available = std::min(ef->size() - offset, Response::kMaxData);
    if (cmd.ne() > Response::kMaxData) {
        // More than one answer may carry: a count that fits 6Cxx lets the
        // host repeat with the right Le; a larger one cannot be told in one
        // byte, so the Le is plainly wrong.
        if (available < 256)
            return Response(static_cast<uint16_t>(sw::kWrongLe | available));
        return Response(sw::kWrongLength);
    }
    const size_t n = std::min(cmd.ne(), available);
    const auto begin = ef->contents().begin() + static_cast<std::ptrdiff_t>(offset);
    return Response(std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(n)), sw::kOk);
}

Response FileCommands::updateBinary(CommandContext& ctx, const Apdu& cmd)
{
    if (!cmd.hasData() || cmd.data().size() > Response::kMaxData)
        return Response(sw::kWrongLength);
    CardFile* ef = nullptr;
    uint16_t rc = currentEf(ctx, ef);
    if (rc == sw::kOk)
        rc = ctx.access.check(AccessControl::Access::Update, *ef);
    if (rc != sw::kOk)
        return Response(rc);

    const size_t offset = cmd.p1p2();
    // An offset outside the file is a wrong parameter; data that starts
    // inside but runs past the end is a wrong length. Nothing is written.
    if (offset >= ef->size())
        return Response(sw::kWrongP1P2);
    if (cmd.data().size() > ef->size() - offset)
        return Response(sw::kWrongLength);
    // A write the update fault catches fails as a worn-out memory would,
    // leaving the file as it was.
    if (ctx.faults != nullptr && ctx.faults->failsUpdate(ef->fid()))
        return Response(sw::kMemoryFailure);
    std::copy(cmd.data().begin(), cmd.data().end(),
              ef->contents().begin() + static_cast<std::ptrdiff_t>(offset));
    ctx.changed();
    return Response(sw::kOk);
}

Response FileCommands::deleteFile(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.data().size() != 2)
        return Response(sw::kWrongLength);
    const uint16_t rc = ctx.state.fileSystem().removeChild(fidOf(cmd.data()));
    if (rc == sw::kOk)
        ctx.changed();
    return Response(rc);
}

Response FileCommands::eraseFile(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    // A private key id names its pair in the key store as well: erasing it
    // destroys the private key (its public-key file is erased by its own id).
    const bool pairErased = cmd.p1() == 0 && ctx.state.keys().erase(cmd.p2());
    const uint16_t rc = ctx.state.fileSystem().erase(cmd.p1p2());
    if (rc == sw::kOk || pairErased)
        ctx.changed();
    return Response(pairErased ? sw::kOk : rc);
}

Response FileCommands::eraseMfOrFreeSpace(CommandContext& ctx, const Apdu& cmd)
{
    if (cmd.p1p2() != 0)
        return Response(sw::kIncorrectP1P2);
    if (cmd.hasData())
        return Response(sw::kWrongLength);
    FileSystem& fs = ctx.state.fileSystem();

    // The two share one header and differ in P3: 00 erases, 04 asks.
    if (!cmd.hasLe() || (cmd.ne() == 256 && !cmd.extended())) {
        fs.eraseAll();
        ctx.state.keys().eraseAll();
        ctx.changed();
        return Response(sw::kOk);
    }
    if (cmd.ne() != kFreeSpaceLe)
        return Response(sw::kWrongLength);
    const long long free = std::clamp<long long>(fs.freeSpace(), INT32_MIN, INT32_MAX);
    const auto v = static_cast<uint32_t>(static_cast<int32_t>(free));
    return Response({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)},
                    sw::kOk);
}

} // namespace keysim
