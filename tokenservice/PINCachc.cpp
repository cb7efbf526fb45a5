/*
 * Keeps values per ADF for one owner string and one user at a time, together with the process ids
 * that may read them. SetCurrentADF selects the slot that Set and Get then work on. Set registers
 * the given process and Get answers only registered ones; a Set of length 0 or SweepInvalidProcID
 * removes them, and losing the last one wipes everything. The methods share m_lock, and some call
 * Clear while holding it, so the lock must allow re-entry by the same thread.
 */
#include "tokenservice/PINCachc.h"

#include "tokenservice/KQKProtocol.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A pointer with all bits set, used for comparison and not dereferenced; Set refuses it like null.
const unsigned char* const kAllOnes = reinterpret_cast<const unsigned char*>(~uintptr_t(0));

/// A registered process id that no longer names a process. Ids a pid_t
/// cannot hold name none (kill() would read them as process groups).
bool processGone(uint64_t procId)
{
    if (procId > static_cast<uint64_t>(INT_MAX))
        return true;
    // Signal 0 only probes. A failure other than ESRCH, such as EPERM, does not count as gone.
    return kill(static_cast<pid_t>(procId), 0) != 0 && errno == ESRCH;
}

/// Whether /proc/<pid>/status names @p uid as the real or effective user.
bool runsAs(const char* pid, uid_t uid)
{
    const std::string path = std::string("/proc/") + pid + "/status";
    FILE* status = std::fopen(path.c_str(), "re");
    if (status == nullptr)
        return false;  // ended meanwhile
    char line[256];
    bool match = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long real = 0, effective = 0;
        // The blank in the format also matches the tab after "Uid:"; only the first two ids, real
        // and effective, are read.
        if (std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            match = real == uid || effective == uid;
            break;
        }
    }
    std::fclose(status);
    return match;
}

/// Whether any process of @p uid still runs. Without a readable /proc the
/// answer is yes: a per-user value is then kept rather than lost.
bool userHasProcess(uid_t uid)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return true;
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr)
            break;
        char* end = nullptr;
        std::strtoul(entry->d_name, &end, 10);
        // Accepts names that are digits throughout: "1234" passes, "self" converts nothing and
        // "12ab" leaves a rest.
        if (end != entry->d_name && *end == '\0')
            found = runsAs(entry->d_name, uid);
    }
    closedir(proc);
    return found;
}

} // namespace

CPINCachc::CPINCachc() : m_currentADF(0), m_lifetime(0), m_hasUser(false), m_user(0)
{
}

CPINCachc::~CPINCachc()
{
    Clear(0);
}

CPINCachc::CPINCachc(const CPINCachc& other)
    : m_currentADF(0), m_lifetime(0), m_hasUser(false), m_user(0)
{
    CAutoCriticalSection theirs(&other.m_lock);
    CopyFrom(other);
}

CPINCachc& CPINCachc::operator=(const CPINCachc& other)
{
    if (this == &other)
        return *this;
    CAutoCriticalSection mine(&m_lock);
    CAutoCriticalSection theirs(&other.m_lock);
    Clear(0);
    CopyFrom(other);
    return *this;
}

// The caller holds other's lock and starts with an empty cache, else old buffers would be replaced
// without being freed. Buffers are duplicated because each object wipes and deletes its own; the
// lifetime is not taken over.
void CPINCachc::CopyFrom(const CPINCachc& other)
{
    for (const auto& [adf, value] : other.m_values) {
        auto* copy = new unsigned char[value.len];
        std::memcpy(copy, value.data, value.len);
        m_values[adf] = cacheData{value.len, copy};
    }
    m_procs = other.m_procs;
    m_owner = other.m_owner;
    m_currentADF = other.m_currentADF;
    m_hasUser = other.m_hasUser;
    m_user = other.m_user;
    m_lifetime = 0;
}

void CPINCachc::Release(cacheData& data)
{
    if (data.data != nullptr) {
        explicit_bzero(data.data, data.len);
        delete[] data.data;
    }
    data.data = nullptr;
    data.len = 0;
}

unsigned long CPINCachc::SetCurrentADF(uint64_t adf)
{
    CAutoCriticalSection guard(&m_lock);
    m_currentADF = adf;
    return KQK_OK;
}

unsigned long CPINCachc::GetCurrentADF(uint64_t* adf)
{
    CAutoCriticalSection guard(&m_lock);
    *adf = m_currentADF;
    return KQK_OK;
}

unsigned long CPINCachc::ClearADFPinCahce(uint64_t adf, uint64_t /*procId*/, const std::string& /*owner*/)
{
    Clear(adf);
    return KQK_OK;
}

// The refusals share one code, so a caller cannot tell a wrong user from an empty slot. out needs
// room for KQK_PINCACHE_MAX_VALUE bytes, the most Set stores.
unsigned long CPINCachc::Get(const std::string& owner, uint64_t procId, uid_t uid, unsigned char* out,
                             uint32_t* outLen)
{
    CAutoCriticalSection guard(&m_lock);
    // m_hasUser is separate because uid 0 is a real user and cannot stand for none.
    if (m_hasUser && m_user != uid)
        return KQK_ERR_NOT_INITIALIZED;
    if (!m_owner.empty() && m_owner != owner)
        return KQK_ERR_NOT_INITIALIZED;
    if (m_procs.count(procId) == 0)
        return KQK_ERR_NOT_INITIALIZED;
    const auto it = m_values.find(m_currentADF);
    if (it == m_values.end())
        return KQK_ERR_NOT_INITIALIZED;
    std::memcpy(out, it->second.data, it->second.len);
    *outLen = it->second.len;
    return KQK_OK;
}

unsigned long CPINCachc::Set(const std::string& owner, uint64_t procId, uid_t uid,
                             const unsigned char* value, uint32_t len, uint64_t lifetime)
{
    CAutoCriticalSection guard(&m_lock);
    const bool otherUser = m_hasUser && m_user != uid;

    // Length 0 signs the process off. With 10 and 11 registered by one user under owner A and a
    // non-zero current ADF, signing off 10 as A wipes that ADF's value and keeps 11; as owner B it
    // wipes everything, 11 included.
    if (len == 0) {
        if (otherUser)
            Clear(0);
        m_procs.erase(procId);
        if (m_procs.empty())
            Clear(0);
        else if (!m_owner.empty())
            Clear(m_owner == owner ? m_currentADF : 0);
        return KQK_OK;
    }

    if (value == nullptr || value == kAllOnes || len > KQK_PINCACHE_MAX_VALUE)
        return KQK_ERR_NO_MEMORY;

    // Nothing stored by another user or under another owner stays readable
    // under the new one.
    const bool clearFirst = otherUser || (!m_owner.empty() && m_owner != owner);
    // The limit concerns new ADFs only: replacing a stored value adds no entry, and clearFirst
    // empties the map anyway.
    if (!clearFirst && m_values.size() >= KQK_PINCACHE_MAX_ADFS && m_values.count(m_currentADF) == 0)
        return KQK_ERR_NO_MEMORY;

    // Allocated before anything is cleared, so a failure leaves the old contents intact.
    auto* copy = new (std::nothrow) unsigned char[len];
    if (copy == nullptr)
        return KQK_ERR_NO_MEMORY;
    std::memcpy(copy, value, len);

    if (clearFirst)
        Clear(0);

    m_procs.insert(procId);
    m_lifetime = lifetime;
    m_owner = owner;
    m_hasUser = true;
    m_user = uid;

    auto it = m_values.find(m_currentADF);
    if (it != m_values.end())
        Release(it->second);
    m_values[m_currentADF] = cacheData{len, copy};
    return KQK_OK;
}

// ADF 0 means everything, so a value stored under ADF 0 cannot be cleared alone. A non-zero ADF
// loses only its value; owner, user and processes stay. Neither case changes m_currentADF.
void CPINCachc::Clear(uint64_t adf)
{
    CAutoCriticalSection guard(&m_lock);
    if (adf != 0) {
        const auto it = m_values.find(adf);
        if (it != m_values.end()) {
            Release(it->second);
            m_values.erase(it);
        }
        return;
    }
    for (auto& entry : m_values)
        Release(entry.second);
    m_values.clear();
    m_owner.clear();
    m_procs.clear();
    m_lifetime = 0;
    m_hasUser = false;
    m_user = 0;
}

void CPINCachc::SweepInvalidProcID()
{
    CAutoCriticalSection guard(&m_lock);
    for (auto it = m_procs.begin(); it != m_procs.end();) {
        // Id 0 marks the per-user value and is judged below; kill(0, 0) would probe the caller's
        // own process group.
        if (*it != 0 && processGone(*it))
            it = m_procs.erase(it);
        else
            ++it;
    }
    // The per-user value serves the user's processes; with none left nobody
    // can ask for it any more, whatever its lifetime.
    if (m_procs.count(0) != 0 && m_hasUser && !userHasProcess(m_user))
        m_procs.erase(0);
    if (m_procs.empty())
        Clear(0);
}

uint64_t CPINCachc::GetLifetime() const
{
    CAutoCriticalSection guard(&m_lock);
    return m_lifetime;
}
