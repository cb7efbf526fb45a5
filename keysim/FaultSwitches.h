// Switches that make the key answer the way a misbehaving key would.
#pragma once

#include "keysim/Apdu.h"
#include "keysim/HeldResponse.h"
#include "keysim/Response.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {

/// The faults a key can be told to show.
enum class Fault {
    Pending61,  ///< data answers come as 61xx, data held for GET RESPONSE
    Pending1x,  ///< the same with SW 1xxx (12-bit length; data below 4096 bytes)
    WrongLe,    ///< an answer whose length differs from Le comes as 6Cxx, no data
    Short,      ///< the answer is the single byte 90
    Delay,      ///< the answer comes late
    Oversize,   ///< the answer carries 3000 data bytes + 9000
    Pull,       ///< the key is gone: no answers until cleared
    Update,     ///< UPDATE BINARY of one file answers 6581 and writes nothing
};

/**
 * @brief The set of active faults and what they do to one answer.
 *
 * Each switch applies to a number of commands (0 = until cleared). A
 * command counts against a switch only when the switch changed its answer,
 * so a pending61 set for one command waits for the next answer that carries
 * data. Pull ignores counts.
 *
 * Order for one answer: oversize replaces the data; wrongle; then pending61
 * or pending1x (not both: 61 wins); short; delay. GET RESPONSE itself is
 * never turned into a pending answer, or the host could never collect.
 *
 * Update acts inside the command, not on its answer: it names one file id
 * and lets a number of writes to it succeed first (see updateArgument()).
 * Only writes the key would otherwise carry out count; a refused one (no
 * access, bad offset) keeps its own answer. The write handler asks
 * failsUpdate() through its command context.
 */
class FaultSwitches
{
public:
    static constexpr size_t kOversizeBytes = 3000;
    static constexpr size_t kPending1xLimit = 4096;

    struct Outcome
    {
        std::vector<uint8_t> bytes;   ///< data + SW as sent
        unsigned delayMs = 0;
    };

    static constexpr unsigned kMaxUpdateSkip = 0xFFFF;

    /**
     * @brief Turns a switch on for @p count commands.
     * @param[in] argument Delay: the delay in ms; Update: the file id and
     *            the number of writes to let through, as updateArgument()
     *            packs them; unused otherwise
     */
    void set(Fault fault, unsigned count = 1, unsigned argument = 0);
    void clear();
    bool active(Fault fault) const;
    bool pulled() const { return active(Fault::Pull); }

    /**
     * @brief Applies the active switches to one answer.
     * @param[in] cmd the command answered
     * @param[in] mayHold false for GET RESPONSE (see the class comment)
     * @param[in,out] held receives the data of a pending answer
     */
    Outcome shape(const Apdu& cmd, bool mayHold, Response resp, HeldResponse& held);

    /// The argument of set() for Update: writes to @p fid fail after @p skip
    /// of them succeeded (@p skip at most kMaxUpdateSkip).
    static unsigned updateArgument(uint16_t fid, unsigned skip)
    {
        return (skip & kMaxUpdateSkip) << 16 | fid;
    }

    /// Whether the UPDATE BINARY about to write file @p fid must fail;
    /// counts the write.
    bool failsUpdate(uint16_t fid);

    /// Switch names as the control socket spells them ("pending61", ...).
    static const char* name(Fault fault);
    static bool fromName(std::string_view name, Fault& out);

private:
    struct Switch
    {
        bool on = false;
        unsigned remaining = 0;   // 0 = until cleared
        unsigned delayMs = 0;
        uint16_t fid = 0;      // Update: the file
        unsigned skip = 0;     // Update: writes still let through
    };
    static constexpr size_t kCount = 8;

    Switch& at(Fault f) { return m_switches[static_cast<size_t>(f)]; }
    const Switch& at(Fault f) const { return m_switches[static_cast<size_t>(f)]; }
    /// Counts one use of an active switch; turns it off after the last one.
    void use(Fault f);

    std::array<Switch, kCount> m_switches{};
};

} // namespace keysim
