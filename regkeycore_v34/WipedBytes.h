// Fixed-size byte buffers for PINs, digests, keys and command blocks: zeroed
// when made and wiped when they go out of scope, on every return path.
#pragma once

#include <cstddef>
#include <string.h> // explicit_bzero

namespace kq::v34 {

template <size_t N>
struct WipedBytes {
    unsigned char b[N] = {};

    WipedBytes() = default;
    ~WipedBytes() { explicit_bzero(b, N); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    unsigned char* data() { return b; }
    const unsigned char* data() const { return b; }
    static constexpr size_t size() { return N; }
    unsigned char& operator[](size_t i) { return b[i]; }
};

} // namespace kq::v34
