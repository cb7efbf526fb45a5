// The PIN cache of one key: opaque values per ADF, the processes allowed to
// read them, an owner name and the user that stored them.
#pragma once

#include "common/CriticalSection.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

/// Largest value the cache takes.
constexpr uint32_t KQK_PINCACHE_MAX_VALUE = 10239;
/// Most ADFs one cache holds a value for; with the value size this bounds
/// what one client can make the daemon keep per key.
constexpr size_t KQK_PINCACHE_MAX_ADFS = 64;

/// One cached value: a copy the cache owns and wipes before freeing.
struct cacheData
{
    uint32_t len;
    unsigned char* data;
};

class CPINCachc
{
public:
    CPINCachc();
    ~CPINCachc();

    /// Own copies of all values, the same processes, owner, user and
    /// current ADF; the lifetime is not carried (a copy has lifetime 0).
    CPINCachc(const CPINCachc& other);
    /// Clears this cache first, then copies as the copy constructor does.
    CPINCachc& operator=(const CPINCachc& other);

    unsigned long SetCurrentADF(uint64_t adf);
    unsigned long GetCurrentADF(uint64_t* adf);
    /// Clear of @p adf; the process id and owner are not used.
    unsigned long ClearADFPinCahce(uint64_t adf, uint64_t procId, const std::string& owner);

    /**
     * @brief The value of the current ADF.
     * @param uid effective user id of the asking process.
     * @param[out] out room for KQK_PINCACHE_MAX_VALUE bytes.
     * @retval 0 copied.
     * @retval KQK_ERR_NOT_INITIALIZED another owner, another user, an
     *         unregistered process, or no value.
     */
    unsigned long Get(const std::string& owner, uint64_t procId, uid_t uid, unsigned char* out,
                      uint32_t* outLen);

    /**
     * @brief Stores @p value for the current ADF, or with @p len 0 unregisters
     * the process.
     *
     * A value stored under another owner or by another user is cleared first,
     * so that nothing of theirs stays readable under the new owner.
     * @retval 0 done.
     * @retval KQK_ERR_NO_MEMORY null value, length outside
     *         1..KQK_PINCACHE_MAX_VALUE, or a new ADF while
     *         KQK_PINCACHE_MAX_ADFS values are held; nothing changed.
     */
    unsigned long Set(const std::string& owner, uint64_t procId, uid_t uid, const unsigned char* value,
                      uint32_t len, uint64_t lifetime);

    /// Wipes the value of @p adf; with ADF 0 empties the whole cache (values,
    /// processes, owner, user, lifetime; the current ADF stays).
    void Clear(uint64_t adf);

    /// Unregisters processes that no longer exist, and the per-user
    /// registration (process id 0) once no process of the user that stored
    /// the values runs; a cache left without registrations is cleared.
    void SweepInvalidProcID();

    uint64_t GetLifetime() const;

private:
    void CopyFrom(const CPINCachc& other);
    static void Release(cacheData& data);

    std::map<uint64_t, cacheData> m_values;
    std::set<uint64_t> m_procs;
    uint64_t m_currentADF;
    std::string m_owner;
    mutable CCriticalSection m_lock;
    uint64_t m_lifetime;
    bool m_hasUser;  ///< a value was stored since the last full clear
    uid_t m_user;    ///< effective user id of the process that stored it
};
