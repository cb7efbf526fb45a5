// The simulated key as a whole: the in-process API.
#pragma once

#include "keysim/AccessControl.h"
#include "keysim/CardState.h"
#include "keysim/CommandDispatcher.h"
#include "keysim/FaultSwitches.h"
#include "keysim/HeldResponse.h"
#include "keysim/LineProtection.h"
#include "keysim/TradeSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kq {
class KeyDerivation;
}

namespace keysim {

/**
 * @brief One simulated v3.4 key: persistent state, volatile state, faults.
 *
 * Answers come from the key's own state. With an image path, every command
 * that changes persistent state writes the image before its answer leaves
 * (a failed write answers 6581). All methods are thread-safe (one mutex).
 *
 * A key is always able to answer; power off and power on both drop the
 * volatile state (selection, held answer, security state, lines of line
 * protection).
 *
 * Line protection follows the model string (see LineProtection): protected
 * commands are deciphered before they run, and their answers (after any
 * fault has shaped them) are enciphered whole.
 */
class Card
{
public:
    /// One command's result for front ends that deliver the answer themselves.
    struct Exchange
    {
        bool answered = false;          ///< false: the key is pulled
        std::vector<uint8_t> answer;    ///< data + SW
        unsigned delayMs = 0;           ///< how late the answer must leave

        // What the key made of the command, for logs (nothing secret):
        std::vector<uint8_t> header;    ///< its first 4 bytes (fewer if shorter), in clear
        bool lineProtected = false;     ///< it came protected; the answer went protected
        uint8_t line = 0;               ///< mode 2: the line (channel) it came on
        bool refused = false;           ///< refused in clear: no session key on that line
        std::vector<uint8_t> status;    ///< the answer's last 2 bytes (fewer if shorter), in clear
    };

    /// A key without an image file (state lives in memory only). A key
    /// whose line protection cannot be set up has a startError().
    explicit Card(CardState state = CardState::defaults());
    /// A key that writes its image to @p imagePath after each change.
    Card(CardState state, std::string imagePath);

    /**
     * @brief Opens the key stored at @p imagePath, or creates it there from
     * @p initial (writing the image at once) when no file exists.
     * @retval nullptr with @p error set: unreadable or corrupt image, the
     *         new image could not be written, or the key cannot start
     *         (startError())
     */
    static std::unique_ptr<Card> open(const std::string& imagePath, CardState initial,
                                      std::string& error);

    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    /// Powers the key (again): volatile state dropped. @return the power-on
    /// ATR; empty when pulled.
    std::vector<uint8_t> powerOn();
    void powerOff();
    /// Warm reset; the same as powerOn().
    std::vector<uint8_t> reset() { return powerOn(); }
    /// The power-on ATR without a power cycle; empty when pulled.
    std::vector<uint8_t> atr() const;

    /**
     * @brief Sends one command APDU and waits for the answer (a delay fault
     * sleeps here, without holding the lock).
     * @param[out] answer data + SW
     * @retval false no answer: the key is pulled
     */
    bool transmit(const uint8_t* cmd, size_t len, std::vector<uint8_t>& answer);
    bool transmit(const std::vector<uint8_t>& cmd, std::vector<uint8_t>& answer)
    {
        return transmit(cmd.data(), cmd.size(), answer);
    }
    /// As transmit() but returns the delay instead of sleeping.
    Exchange exchange(const uint8_t* cmd, size_t len);

    /**
     * @brief The derivation settings the key's authentication keys come
     * from (shared, read only). Without them EXTERNAL AUTHENTICATE answers
     * 6A88 and files that need it stay closed.
     */
    void setDerivation(std::shared_ptr<const kq::KeyDerivation> derivation);

    /**
     * @brief Why the key cannot work, empty when it can: a model string that
     * asks for line protection without usable line-protection settings (or,
     * for "G72", genuineness key). Such a key answers every command 6F00.
     */
    const std::string& startError() const { return m_startError; }

    /// Lines of mode 2 given out (see LineProtection).
    size_t linesInUse() const;

    /// Fault switches; see FaultSwitches for what each does.
    void setFault(Fault fault, unsigned count = 1, unsigned delayMs = 0);
    void clearFaults();
    bool pulled() const;

    /**
     * @brief A display key's display: the trade while it waits for the
     * owner (see TradeCommands).
     */
    TradeSession::View display() const;
    /**
     * @brief The owner presses @p button. It acts on the trade on the
     * display, or on the next one to get there; a later press replaces one
     * not yet used. Kept across power cycles.
     * @retval false the key has no display (model string without "Q09N09")
     */
    bool pressButton(Button button);
    /// After a confirmation, the next @p polls polls answer D105 before the
    /// signature comes. @retval false the key has no display
    bool setTradeBusy(unsigned polls);

    /// Writes the image to @p path (atomically).
    bool saveImage(const std::string& path, std::string& error) const;
    /// The persistent state as image text.
    std::string stateText() const;
    /// The reason of the last failed image write, empty if none.
    std::string persistError() const;

private:
    void dropVolatile();

    mutable std::mutex m_mutex;
    CardState m_state;
    std::string m_imagePath;
    std::string m_persistError;
    CommandDispatcher m_dispatcher;
    HeldResponse m_held;
    AccessControl m_access;
    FaultSwitches m_faults;
    std::shared_ptr<const kq::KeyDerivation> m_derivation;
    LineProtection m_line;
    std::string m_startError;
};

} // namespace keysim
