// What a command handler may act on.
#pragma once

#include "keysim/AccessControl.h"
#include "keysim/Apdu.h"
#include "keysim/CardState.h"
#include "keysim/HeldResponse.h"
#include "keysim/Response.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace kq {
class KeyDerivation;
}

namespace keysim {

class FaultSwitches;
class LineProtection;

/**
 * @brief The card as one command sees it.
 *
 * A handler that changes persistent state calls changed(); the card then
 * writes its image before the answer leaves.
 */
struct CommandContext
{
    CardState& state;
    HeldResponse& held;
    AccessControl& access;
    bool persistentChanged = false;
    /// The derivation of the authentication keys; null when the key has none.
    const kq::KeyDerivation* derivation = nullptr;
    /// The key's line protection; null for a context without one.
    LineProtection* line = nullptr;
    /// The key's fault switches, for faults that act inside a command; null
    /// for a context without them.
    FaultSwitches* faults = nullptr;
    /// The command came protected (its answer goes protected), on this line
    /// in mode 2 (0 otherwise).
    bool lineProtected = false;
    uint8_t lineId = 0;

    void changed() { persistentChanged = true; }

    /**
     * @brief The answer of a command that returns @p data.
     *
     * A command without Le gets 6700 (it asked for nothing). A longer
     * answer than Le is cut to Le; a shorter one comes with 9000, as ISO
     * 7816-4 allows for "Ne or fewer" bytes.
     */
    static Response dataAnswer(const Apdu& cmd, std::vector<uint8_t> data)
    {
        if (!cmd.hasLe())
            return Response(sw::kWrongLength);
        data.resize(std::min({data.size(), cmd.ne(), Response::kMaxData}));
        return Response(std::move(data), sw::kOk);
    }
};

} // namespace keysim
