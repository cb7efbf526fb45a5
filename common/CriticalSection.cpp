/*
 * Wraps a recursive pthread mutex and a guard that takes it on construction and gives it back on
 * destruction, ignoring the results of both calls.
 */
#include "common/CriticalSection.h"

CCriticalSection::CCriticalSection()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    // The initialised mutex no longer depends on the attribute object.
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

int CCriticalSection::lock()
{
    return pthread_mutex_lock(&m_mutex);
}

int CCriticalSection::unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

CAutoCriticalSection::CAutoCriticalSection(CCriticalSection* lock) : m_lock(lock)
{
    if (m_lock)
        m_lock->lock();
}

CAutoCriticalSection::~CAutoCriticalSection()
{
    if (m_lock)
        m_lock->unlock();
}
