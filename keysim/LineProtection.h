// Line protection on the key's side: the mode the model string selects, the
// lines of mode 2 with their session keys, the session key pair and its
// genuineness signature, and the way each command came in and its answer
// goes out.
#pragma once

#include "common/LineProtectSettings.h"
#include "common/OsslPtr.h"
#include "regkeycore_v34/line/LineCipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace keysim {

class CardState;

/// Line-protection modes, by model string (upper case, first match):
/// "G72" Negotiated, "F71" KeyBytes, "D71" or "H71" ZeroKey, else None.
enum class LineMode : uint8_t {
    None = 0,
    KeyBytes = 1,    ///< scrambler keyed from the key's own line key bytes
    Negotiated = 2,  ///< RC4 under a session key negotiated per line
    ZeroKey = 4,     ///< scrambler keyed from zero line key bytes
};

LineMode lineModeOf(const std::string& model);
/// True when the model string names "F71": the key hands out its line key
/// bytes (80 EF 00 00 02 04 08), as the host reads them from such keys.
bool modelHasLineKeyBytes(const std::string& model);

/**
 * @brief The line-protection state of one key.
 *
 * Mode 2 (Negotiated): a process identity (4 bytes) asks for a line and
 * gets the next free one of 1..19; the line can carry protected commands
 * once the process has set its 16-byte session key with a good check code.
 * Several processes hold lines on one key at once, each with its own
 * session key. Lines live in the key's RAM: power off drops them all. The
 * session key pair (RSA 1024) is made at the first request for it and kept
 * for the key's life; the genuineness private key signs its public half.
 *
 * Modes 1 and 4: nothing to negotiate; the scrambler state comes from the
 * installation's base key and the line key bytes.
 *
 * How the key tells protected commands from clear ones:
 *  - mode 2: by the logical channel of the class byte. Channel 0 is clear;
 *    a channel of 1..19 names the line, and the command is deciphered with
 *    that line's session key. A command on a line that does not exist (or
 *    has no session key yet) is refused with 6A88 in clear: without a
 *    session key the key has nothing to encipher its answer with.
 *  - modes 1 and 4: the scrambler hides the class byte too, and hosts send
 *    commands in clear until protection is on, so the key looks at both
 *    readings of the command. It takes the scrambled one when only that
 *    one is a command it knows (and not one that goes in clear); an "F71"
 *    key also takes it for every command that does not go in clear, since
 *    its hosts protect those from the first command on. Otherwise the
 *    command is clear. Commands of fewer than 5 bytes are never scrambled
 *    (the scrambler leaves them as they are); their answers are scrambled
 *    when they are of the kind that goes protected.
 * The answer of a protected command is protected whole (data and status
 * word); the answer of a clear command goes in clear.
 */
class LineProtection
{
public:
    static constexpr uint8_t kFirstLine = 1;
    static constexpr uint8_t kLastLine = 19;
    static constexpr size_t kSessionKeyBytes = 16;
    static constexpr size_t kIdentityBytes = 4;
    static constexpr size_t kPublicKeyBytes = 135;   ///< the card form of an RSA-1024 key
    static constexpr size_t kSignatureBytes = 128;
    static constexpr size_t kLineKeyBlockBytes = 135;

    /// How one command came in and how its answer goes out.
    struct Passage
    {
        Passage() = default;
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;
        ~Passage();

        std::vector<uint8_t> command;   ///< the command in clear
        bool protectedCommand = false;  ///< came protected: the answer goes protected
        uint8_t line = 0;               ///< mode 2: the line it came on
        uint16_t refusal = 0;           ///< non-zero: answer this in clear, do not run it
        LineMode mode = LineMode::None;
        std::array<uint8_t, kSessionKeyBytes> sessionKey{};
        _rc4_key_ scrambler{};
    };

    /// Whether the key has a handler for a class and instruction byte.
    using KnowsCommand = std::function<bool(uint8_t cla, uint8_t ins)>;

    /// The build's default file locations.
    static std::string defaultSettingsPath();
    static std::string defaultGenuinenessKeyPath();

    LineProtection() = default;
    ~LineProtection();
    LineProtection(const LineProtection&) = delete;
    LineProtection& operator=(const LineProtection&) = delete;

    /**
     * @brief Sets the mode from @p state's model string and loads what it
     * needs: the genuineness private key (RSA 1024, PEM) for mode 2, the
     * installation's line-protection settings (the scrambler's base key)
     * for modes 1 and 4.
     * @retval false @p error names the file and the reason
     */
    bool configure(const CardState& state, std::string& error);
    LineMode mode() const { return m_mode; }

    // --- Lines (mode 2) ----------------------------------------------------

    /**
     * @brief The line of @p identity: its own when it has one (@p exists
     * set when the line has its session key), else the lowest free line.
     * @retval false all lines are taken
     */
    bool requestLine(uint32_t identity, uint8_t& line, bool& exists);
    /// The session public key in the card form; false when no key pair
    /// could be made.
    bool sessionPublicKey(std::vector<uint8_t>& out);
    /// The genuineness signature over the session public key (PKCS#1 v1.5,
    /// SHA-1), least significant byte first.
    bool publicKeySignature(std::vector<uint8_t>& out);
    /**
     * @brief Takes a set-line-key block: line id, identity (LE), the session
     * key enciphered under the session public key (PKCS#1 v1.5), and the
     * CRC-16/XMODEM over line id, identity and the clear session key (BE).
     * @return 9000; 6A88 a line that is not this identity's; 6985 no key pair
     *         yet; 6A80 a block that does not decipher to 16 bytes; 6988 a
     *         check code that does not match
     */
    uint16_t setLineKey(const std::vector<uint8_t>& block);
    /// Releases @p line of @p identity; it must be the line the command came
    /// on. @return 9000, or 6A88.
    uint16_t releaseLine(uint32_t identity, uint8_t line, uint8_t cameOn);
    /// Lines given out (with or without session key).
    size_t linesInUse() const { return m_lines.size(); }
    /// Power off: every line goes.
    void dropLines();

    // --- Traffic -------------------------------------------------------------

    /**
     * @brief Reads one command as received into @p out (see the class
     * comment for how the key tells protected commands from clear ones).
     * @param lineKeyBytes the key's 32 line key bytes (mode 1)
     */
    void receive(const uint8_t* cmd, size_t len, const std::vector<uint8_t>& lineKeyBytes,
                 const KnowsCommand& knows, Passage& out) const;
    /// Protects @p answer in place when the command came protected.
    static void send(const Passage& passage, std::vector<uint8_t>& answer);

private:
    struct Line
    {
        uint32_t identity = 0;
        bool keySet = false;
        std::array<uint8_t, kSessionKeyBytes> sessionKey{};
    };

    bool makeSessionKeyPair();
    void receiveNegotiated(const uint8_t* cmd, size_t len, Passage& out) const;
    void receiveScrambled(const uint8_t* cmd, size_t len, const std::vector<uint8_t>& lineKeyBytes,
                          const KnowsCommand& knows, Passage& out) const;

    LineMode m_mode = LineMode::None;
    std::array<uint8_t, 16> m_baseKey{};
    kq::alg::PkeyPtr m_genuineness;
    kq::alg::PkeyPtr m_sessionPair;
    std::vector<uint8_t> m_sessionPublic;
    std::vector<uint8_t> m_signature;
    std::map<uint8_t, Line> m_lines;
};

} // namespace keysim
