// Recursive lock and its scope guard, used by every deliverable.
#pragma once

#include <pthread.h>

/**
 * @brief A recursive POSIX mutex.
 *
 * The same thread may take the lock again and must release it as often.
 * The token service side calls lock()/unlock(); the token manager, the card
 * module and the bank interface library call Lock()/Unlock(). Both pairs are
 * the same operation.
 */
class CCriticalSection
{
public:
    CCriticalSection();
    ~CCriticalSection();

    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    /// @retval 0 locked; otherwise the pthread_mutex_lock error.
    int lock();
    /// @retval 0 released once; otherwise the pthread_mutex_unlock error.
    int unlock();

    int Lock() { return lock(); }
    int Unlock() { return unlock(); }

private:
    pthread_mutex_t m_mutex;
};

/**
 * @brief Holds a CCriticalSection for the lifetime of the guard.
 *
 * A null pointer makes the guard do nothing. The guard releases exactly once,
 * also when its scope is left by an exception.
 */
class CAutoCriticalSection
{
public:
    explicit CAutoCriticalSection(CCriticalSection* lock);
    ~CAutoCriticalSection();

    CAutoCriticalSection(const CAutoCriticalSection&) = delete;
    CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

private:
    CCriticalSection* m_lock;
};
