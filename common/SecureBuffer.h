// Byte buffers for secrets: wiped (OPENSSL_cleanse) when released.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <new>
#include <vector>

namespace kq::alg {

// The allocator has no state, so any two instances compare equal and a vector can hand its block
// to another on move or swap. A vector that outgrows its block returns the old one through
// deallocate, so the copies left behind by growth are wiped as well.
template <typename T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        // The wipe must come before the delete. n is the count given to allocate, so it covers the
        // vector's whole capacity, not just its current size.
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const CleansingAllocator<U>&) const noexcept { return false; }
};

using SecureBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

/// Wipes a fixed-size local on scope exit.
class ScopedCleanse
{
public:
    ScopedCleanse(void* p, std::size_t n) : m_p(p), m_n(n) {}
    // Only the pointer is kept, so the memory must outlive this object. Declare the guard after
    // its buffer, since locals are destroyed in reverse order.
    ~ScopedCleanse() { OPENSSL_cleanse(m_p, m_n); }
    ScopedCleanse(const ScopedCleanse&) = delete;
    ScopedCleanse& operator=(const ScopedCleanse&) = delete;

private:
    void* m_p;
    std::size_t m_n;
};

} // namespace kq::alg
