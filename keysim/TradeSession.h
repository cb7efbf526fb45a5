// What a display key keeps of the trade it shows, and the button presses
// scripted for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {

/// The buttons of a display key; Timeout stands for the owner doing nothing
/// until the key gives up.
enum class Button : uint8_t { Confirm, Cancel, Timeout };

/// "confirm", "cancel", "timeout".
bool buttonFromName(std::string_view name, Button& button);

/**
 * @brief One trade from its header to the key's final answer, and the
 * scripted owner.
 *
 * The trade is volatile (dropTrade() on power loss); the scripted press and
 * the busy polls are the test's script and stay until used.
 */
struct TradeSession
{
    enum class Phase : uint8_t {
        Idle,       ///< no trade
        Receiving,  ///< header taken, blocks still to come
        Waiting,    ///< the trade is on the display, waiting for the owner
    };

    /// What a test may look at.
    struct View
    {
        Phase phase = Phase::Idle;
        /// The trade's text while it is on the display (for SM2 without the
        /// 32-byte Z in front), as the host sent it; empty otherwise.
        std::string text;
        /// The header said the text is UTF-8.
        bool utf8 = false;
        /// The language set by the host (1, 2, 3), 0 when none.
        uint8_t language = 0;
    };

    Phase phase = Phase::Idle;
    uint8_t keyId = 0;
    uint8_t code = 0;
    int hashId = 0;
    bool sm2 = false;
    uint16_t blocks = 0;
    uint16_t nextBlock = 1;
    uint32_t total = 0;
    bool utf8 = false;
    uint16_t displaySeconds = 0;
    std::vector<uint8_t> data;
    uint8_t language = 0;

    std::optional<Button> pressed;
    unsigned busyPolls = 0;

    /// Bytes in front of the text: SM2 trades carry Z there.
    size_t textOffset() const { return sm2 ? 32 : 0; }

    View view() const
    {
        View v;
        v.phase = phase;
        v.utf8 = utf8;
        v.language = language;
        if (phase == Phase::Waiting && data.size() >= textOffset())
            v.text.assign(data.begin() + static_cast<std::ptrdiff_t>(textOffset()), data.end());
        return v;
    }

    void endTrade()
    {
        phase = Phase::Idle;
        data.clear();
        data.shrink_to_fit();
        nextBlock = 1;
    }

    void dropTrade()
    {
        endTrade();
        language = 0;
    }
};

} // namespace keysim
