// Contexts handed to callers as opaque handles. A handle is valid only while
// it is registered here, so a stale or foreign pointer is refused instead of
// being followed.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kq::alg {

template <typename T>
class HandleRegistry
{
public:
    /// Takes ownership and answers the handle.
    void* add(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        T* raw = object.get();
        m_live.emplace(raw, std::move(object));
        return raw;
    }

    /// The object of a live handle, or null. One thread at a time per handle.
    T* find(void* handle)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_live.find(handle);
        return it == m_live.end() ? nullptr : it->second.get();
    }

    /// Unregisters a live handle and hands its object back (null if unknown).
    std::unique_ptr<T> take(void* handle)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_live.find(handle);
        if (it == m_live.end())
            return nullptr;
        std::unique_ptr<T> object = std::move(it->second);
        m_live.erase(it);
        return object;
    }

private:
    std::mutex m_lock;
    std::unordered_map<void*, std::unique_ptr<T>> m_live;
};

} // namespace kq::alg
