// The key's PINs as it keeps them: digests, retry counters and the initial
// user PIN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keysim {

/// PIN roles as the PIN commands name them in P2.
enum class PinRole : uint8_t {
    SecurityOfficer = 1,
    User = 2,
};

/**
 * @brief Persistent PIN state of one key.
 *
 * The key never holds a PIN itself, only its SM3 digest over the PIN's
 * characters (32 bytes); every proof the host sends is keyed from it. Each
 * role has a retry counter with the key's own limit (user 6, SO 8): a
 * wrong proof takes one try, a right one restores the limit, and a counter
 * at 0 locks the PIN for good (this key has no unblocking).
 *
 * The initial user PIN digest is the one the key was initialised with;
 * while the user PIN's digest still equals it, the key reports the PIN as
 * the default one.
 *
 * A fresh key has no PIN of either role until initialisation sets both.
 * Digests are wiped when the state goes away.
 */
class PinState
{
public:
    static constexpr size_t kDigestBytes = 32;
    static constexpr uint8_t kUserTryLimit = 6;
    static constexpr uint8_t kSoTryLimit = 8;
    /// Longest PIN a settings line may give in clear (as the host holds them).
    static constexpr size_t kMaxPinChars = 64;

    using Digest = std::array<uint8_t, kDigestBytes>;

    PinState() = default;
    ~PinState();
    PinState(const PinState&) = default;
    PinState& operator=(const PinState&) = default;

    /// True for the P2 values 1 and 2.
    static bool roleOf(uint8_t p2, PinRole& role);
    static uint8_t tryLimit(PinRole role);
    /// SM3 over the PIN's characters. @retval false the digest failed.
    static bool digestOf(std::string_view pin, Digest& out);

    bool isSet(PinRole role) const { return record(role).set; }
    /// The stored digest; all zeros when the role has no PIN.
    const Digest& digest(PinRole role) const { return record(role).digest; }
    uint8_t tries(PinRole role) const { return record(role).tries; }
    bool locked(PinRole role) const { return isSet(role) && tries(role) == 0; }

    /// Stores @p digest for @p role with a full retry counter.
    void set(PinRole role, const Digest& digest);
    /// @retval false the role has no PIN, or @p tries exceeds the limit.
    bool setTries(PinRole role, uint8_t tries);
    /// One try fewer (not below 0). @return the tries left.
    uint8_t takeTry(PinRole role);
    /// Restores the limit. @retval true the counter changed.
    bool restoreTries(PinRole role);

    bool hasInitialUser() const { return m_initialUserSet; }
    const Digest& initialUser() const { return m_initialUser; }
    void setInitialUser(const Digest& digest);
    /// True while the user PIN is set and its digest equals the initial one.
    bool userPinIsInitial() const;

private:
    struct Record
    {
        Digest digest{};
        bool set = false;
        uint8_t tries = 0;
    };

    Record& record(PinRole role) { return role == PinRole::User ? m_user : m_so; }
    const Record& record(PinRole role) const { return role == PinRole::User ? m_user : m_so; }

    Record m_user;
    Record m_so;
    Digest m_initialUser{};
    bool m_initialUserSet = false;
};

} // namespace keysim
