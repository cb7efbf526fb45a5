// A byte buffer for key material: wiped when it goes.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace keysim {

/**
 * @brief Bytes that are wiped (OPENSSL_cleanse) on destruction and on
 * assignment. Holders reserve what they need before growing it, so no
 * unwiped copy is left behind by a reallocation.
 */
class SecretBytes
{
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : m_bytes(n) {}
    SecretBytes(const uint8_t* p, size_t n) : m_bytes(p, p + n) {}
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_bytes = std::move(other.m_bytes);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    std::vector<uint8_t>& bytes() { return m_bytes; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }

    /// Appends @p n bytes, moving to a buffer large enough first.
    void append(const uint8_t* p, size_t n)
    {
        if (m_bytes.size() + n > m_bytes.capacity()) {
            std::vector<uint8_t> bigger;
            bigger.reserve(m_bytes.size() + n);
            bigger.assign(m_bytes.begin(), m_bytes.end());
            wipe();
            m_bytes = std::move(bigger);
        }
        m_bytes.insert(m_bytes.end(), p, p + n);
    }

    void clear()
    {
        wipe();
        m_bytes.clear();
    }

private:
    void wipe()
    {
        if (!m_bytes.empty())
            OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }

    std::vector<uint8_t> m_bytes;
};

} // namespace keysim
