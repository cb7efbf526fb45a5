/*
 * Keeps the live contexts and tokens in two lists and searches them by handle. The public methods
 * each pair a list with its lock and pass both to shared templates, which do the locking, the
 * linear search and the change. A look-up hands out a further owner of the object and a delete
 * gives up only the registry's reference, so an object still in use outlives its entry.
 */
#include "kqkapi/HandleManager.h"

#include <algorithm>

namespace {

constexpr unsigned long kAllOnes = ~0UL;

template <typename T>
auto findIn(const std::vector<std::shared_ptr<T>>& list, unsigned long handle)
{
    return std::find_if(list.begin(), list.end(),
                        [handle](const std::shared_ptr<T>& o) { return HandleOf(o) == handle; });
}

} // namespace

CHandleManager HandleManager;

template <typename T>
bool CHandleManager::addHandle(std::vector<std::shared_ptr<T>>& list, CCriticalSection& lock,
                               const std::shared_ptr<T>& object)
{
    const unsigned long handle = HandleOf(object);
    if (handle == 0 || handle == kAllOnes)
        return false;
    CAutoCriticalSection guard(&lock);
    // The entry's reference keeps its address from being reused, so a match here means that the
    // same object is being added twice.
    if (findIn(list, handle) != list.end())
        return false;
    list.push_back(object);
    return true;
}

template <typename T>
bool CHandleManager::deleteHandle(std::vector<std::shared_ptr<T>>& list, CCriticalSection& lock,
                                  unsigned long handle)
{
    std::shared_ptr<T> removed;
    {
        CAutoCriticalSection guard(&lock);
        const auto it = findIn(list, handle);
        if (it == list.end())
            return false;
        // The reference moves out of the list first, so erase() cannot run the object's destructor
        // while the lock is held.
        removed = std::move(*it);
        list.erase(it);
    }
    // The object (a context closes its socket) goes outside the lock.
    return true;
}

template <typename T>
std::shared_ptr<T> CHandleManager::findHandle(const std::vector<std::shared_ptr<T>>& list,
                                              CCriticalSection& lock, unsigned long handle)
{
    CAutoCriticalSection guard(&lock);
    const auto it = findIn(list, handle);
    // The returned copy is made before the guard unlocks, so no other thread can drop the last
    // reference in between.
    return it == list.end() ? nullptr : *it;
}

bool CHandleManager::addCContextHandle(const std::shared_ptr<CContext>& context)
{
    return addHandle(m_contexts, m_contextLock, context);
}

bool CHandleManager::addCTokenHandle(const std::shared_ptr<CToken>& token)
{
    return addHandle(m_tokens, m_tokenLock, token);
}

bool CHandleManager::deleteCContextHandle(unsigned long handle)
{
    return deleteHandle(m_contexts, m_contextLock, handle);
}

bool CHandleManager::deleteCTokenHandle(unsigned long handle)
{
    return deleteHandle(m_tokens, m_tokenLock, handle);
}

bool CHandleManager::isContextHandleValid(unsigned long handle) const
{
    // The answer holds only for the moment of the check; code that goes on to use the object needs
    // getContext(), which also keeps it alive.
    return isHandleValid(m_contexts, m_contextLock, handle);
}

bool CHandleManager::isTokenHandleValid(unsigned long handle) const
{
    return isHandleValid(m_tokens, m_tokenLock, handle);
}

std::shared_ptr<CContext> CHandleManager::getContext(unsigned long handle) const
{
    return findHandle(m_contexts, m_contextLock, handle);
}

std::shared_ptr<CToken> CHandleManager::getToken(unsigned long handle) const
{
    return findHandle(m_tokens, m_tokenLock, handle);
}
