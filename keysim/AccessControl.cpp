/*
 * Decides whether a card file may be read or updated, and holds the volatile state behind that
 * answer: two PIN flags, a set of authenticated DFs and one pending challenge. check() picks the
 * file's right byte and compares it with that state, which the grant methods add to and
 * revokePins(), failedPinProof() and reset() take away.
 */
#include "keysim/AccessControl.h"

#include "keysim/CardFile.h"
#include "keysim/StatusWords.h"

#include <algorithm>

namespace keysim {

uint16_t AccessControl::check(Access access, const CardFile& file) const
{
    const uint8_t right = access == Access::Read ? file.readRight() : file.writeRight();
    if (right == kRightNever)
        return sw::kSecurityNotSatisfied;
    if (right == kRightUserPin)
        return m_userPinVerified ? sw::kOk : sw::kSecurityNotSatisfied;
    if (right == kRightSoPin)
        return m_soPinVerified ? sw::kOk : sw::kSecurityNotSatisfied;
    if (right == kRightExternalAuth) {
        // The flag tested is the parent DF's, so a file without a parent is refused under this
        // right.
        const CardFile* df = file.parent();
        if (df == nullptr || !externallyAuthenticated(*df))
            return sw::kSecurityNotSatisfied;
    }
    return sw::kOk;
}

void AccessControl::setChallenge(const uint8_t* data, size_t len)
{
    m_challenge.assign(data, data + len);
}

std::vector<uint8_t> AccessControl::takeChallenge()
{
    std::vector<uint8_t> c;
    // The swap leaves the member empty, so a second call gets an empty vector.
    c.swap(m_challenge);
    return c;
}

std::vector<uint16_t> AccessControl::pathOf(const CardFile& df)
{
    std::vector<uint16_t> path;
    for (const CardFile* f = &df; f != nullptr; f = f->parent())
        path.push_back(f->fid());
    // The walk runs from leaf to root; 3F01 below 3F00 is collected as 3F01, 3F00 and stored as
    // 3F00, 3F01.
    std::reverse(path.begin(), path.end());
    return path;
}

void AccessControl::grantExternalAuth(const CardFile& df)
{
    m_authenticated.insert(pathOf(df));
}

bool AccessControl::externallyAuthenticated(const CardFile& df) const
{
    return m_authenticated.count(pathOf(df)) != 0;
}

void AccessControl::grantPin(PinRole role)
{
    (role == PinRole::User ? m_userPinVerified : m_soPinVerified) = true;
}

bool AccessControl::pinVerified(PinRole role) const
{
    return role == PinRole::User ? m_userPinVerified : m_soPinVerified;
}

void AccessControl::revokePins()
{
    m_userPinVerified = false;
    m_soPinVerified = false;
}

void AccessControl::failedPinProof()
{
    revokePins();
    // Unlike reset(), this leaves a pending challenge in place.
    m_authenticated.clear();
}

void AccessControl::reset()
{
    m_challenge.clear();
    m_authenticated.clear();
    revokePins();
}

} // namespace keysim
