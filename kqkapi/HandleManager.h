// The registry of live handles: contexts and token handles.
#pragma once

#include "kqkapi/ClientToken.h"
#include "kqkapi/Context.h"
#include "common/CriticalSection.h"

#include <memory>
#include <vector>

/// A handle as the caller holds it: the object's address.
template <typename T>
unsigned long HandleOf(const std::shared_ptr<T>& object)
{
    return reinterpret_cast<unsigned long>(object.get());
}

/**
 * @brief Remembers which handles are live, so that a stale or foreign
 *        handle is refused instead of touched.
 *
 * The registry holds the objects themselves: a call that looked a handle up
 * keeps its object alive until it returns, even when another thread
 * releases the handle meanwhile. Each list has its own lock.
 */
class CHandleManager
{
public:
    /// @retval false null, all ones, or already registered.
    bool addCContextHandle(const std::shared_ptr<CContext>& context);
    bool addCTokenHandle(const std::shared_ptr<CToken>& token);

    /// @retval false not registered.
    bool deleteCContextHandle(unsigned long handle);
    bool deleteCTokenHandle(unsigned long handle);

    bool isContextHandleValid(unsigned long handle) const;
    bool isTokenHandleValid(unsigned long handle) const;

    /// The registered object, or null.
    std::shared_ptr<CContext> getContext(unsigned long handle) const;
    std::shared_ptr<CToken> getToken(unsigned long handle) const;

private:
    template <typename T>
    static bool addHandle(std::vector<std::shared_ptr<T>>& list, CCriticalSection& lock,
                          const std::shared_ptr<T>& object);
    template <typename T>
    static bool deleteHandle(std::vector<std::shared_ptr<T>>& list, CCriticalSection& lock,
                             unsigned long handle);
    template <typename T>
    static std::shared_ptr<T> findHandle(const std::vector<std::shared_ptr<T>>& list,
                                         CCriticalSection& lock, unsigned long handle);
    template <typename T>
    static bool isHandleValid(const std::vector<std::shared_ptr<T>>& list, CCriticalSection& lock,
                              unsigned long handle)
    {
        return findHandle(list, lock, handle) != nullptr;
    }

    mutable CCriticalSection m_tokenLock;
    mutable CCriticalSection m_contextLock;
    std::vector<std::shared_ptr<CContext>> m_contexts;
    std::vector<std::shared_ptr<CToken>> m_tokens;
};

/// The library's one registry, from its load to its unload. Handles that
/// were never released are freed at the unload (their connections close).
extern CHandleManager HandleManager;
