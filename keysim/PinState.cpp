#include "keysim/PinState.h"

#include "keysim/AlgorithmStandIn.h"

#include <openssl/crypto.h>

namespace keysim {

namespace {

constexpr int kHashSm3 = 8;

} // namespace

PinState::~PinState()
{
    OPENSSL_cleanse(m_user.digest.data(), m_user.digest.size());
    OPENSSL_cleanse(m_so.digest.data(), m_so.digest.size());
    OPENSSL_cleanse(m_initialUser.data(), m_initialUser.size());
}

bool PinState::roleOf(uint8_t p2, PinRole& role)
{
    if (p2 != static_cast<uint8_t>(PinRole::SecurityOfficer) && p2 != static_cast<uint8_t>(PinRole::User))
        return false;
    role = static_cast<PinRole>(p2);
    return true;
}

uint8_t PinState::tryLimit(PinRole role)
{
    return role == PinRole::User ? kUserTryLimit : kSoTryLimit;
}

bool PinState::digestOf(std::string_view pin, Digest& out)
{
    return standInHash(kHashSm3, reinterpret_cast<const unsigned char*>(pin.data()),
                       static_cast<int>(pin.size()), out.data()) == static_cast<int>(kDigestBytes);
}

void PinState::set(PinRole role, const Digest& digest)
{
    Record& r = record(role);
    r.digest = digest;
    r.set = true;
    r.tries = tryLimit(role);
}

bool PinState::setTries(PinRole role, uint8_t tries)
{
    Record& r = record(role);
    if (!r.set || tries > tryLimit(role))
        return false;
    r.tries = tries;
    return true;
}

uint8_t PinState::takeTry(PinRole role)
{
    Record& r = record(role);
    if (r.tries > 0)
        --r.tries;
    return r.tries;
}

bool PinState::restoreTries(PinRole role)
{
    Record& r = record(role);
    const uint8_t limit = tryLimit(role);
    if (r.tries == limit)
        return false;
    r.tries = limit;
    return true;
}

void PinState::setInitialUser(const Digest& digest)
{
    m_initialUser = digest;
    m_initialUserSet = true;
}

bool PinState::userPinIsInitial() const
{
    return m_user.set && m_initialUserSet &&
           CRYPTO_memcmp(m_user.digest.data(), m_initialUser.data(), kDigestBytes) == 0;
}

} // namespace keysim
