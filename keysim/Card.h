// The simulated key as a whole: the in-process API.
#pragma once

#include "keysim/AccessControl.h"
#include "keysim/CardState.h"
#include "keysim/CommandDispatcher.h"
#include "keysim/FaultSwitches.h"
#include "keysim/HeldResponse.h"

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
 * volatile state (selection, held answer, security state).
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
    };

    /// A key without an image file (state lives in memory only).
    explicit Card(CardState state = CardState::defaults());
    /// A key that writes its image to @p imagePath after each change.
    Card(CardState state, std::string imagePath);

    /**
     * @brief Opens the key stored at @p imagePath, or creates it there from
     * @p initial (writing the image at once) when no file exists.
     * @retval nullptr with @p error set: unreadable or corrupt image, or the
     *         new image could not be written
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

    /// Fault switches; see FaultSwitches for what each does.
    void setFault(Fault fault, unsigned count = 1, unsigned delayMs = 0);
    void clearFaults();
    bool pulled() const;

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
};

} // namespace keysim
