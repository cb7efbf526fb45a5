// Writes DER front to back into a buffer of known room: element headers in
// the shortest length form (as berdata writes them) and runs of octets. A
// write that does not fit marks the writer failed and nothing more is
// written; the caller checks ok() once at the end.
#pragma once

#include "bankapi/der/BerCodec.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

class DerWriter
{
public:
    DerWriter(unsigned char* out, uint64_t room) : m_out(out), m_room(room) {}

    /// Tag and length octets of an element with @p len content octets.
    void header(unsigned char tag, uint64_t len)
    {
        const uint64_t size = berElementSize(len) - len;
        if (!reserve(size))
            return;
        m_out[m_at] = tag;
        if (len < 0x80) {
            m_out[m_at + 1] = static_cast<unsigned char>(len);
        } else {
            unsigned char count = 0;
            berlen(len, m_out + m_at + 1, &count);
        }
        m_at += size;
    }

    void put(const void* bytes, uint64_t len)
    {
        if (len == 0 || !reserve(len))
            return;
        std::memcpy(m_out + m_at, bytes, len);
        m_at += len;
    }

    void put(std::initializer_list<unsigned char> bytes) { put(bytes.begin(), bytes.size()); }

    void zeros(uint64_t len)
    {
        if (len == 0 || !reserve(len))
            return;
        std::memset(m_out + m_at, 0, len);
        m_at += len;
    }

    // For a helper that writes in place: where it may write, how much, and
    // then how much it wrote.
    unsigned char* cursor() const { return m_out + m_at; }
    uint64_t left() const { return m_ok ? m_room - m_at : 0; }
    void advance(uint64_t len)
    {
        if (reserve(len))
            m_at += len;
    }
    void fail() { m_ok = false; }

    bool ok() const { return m_ok; }
    uint64_t written() const { return m_at; }

private:
    bool reserve(uint64_t len)
    {
        if (!m_ok || len > m_room - m_at)
            m_ok = false;
        return m_ok;
    }

    unsigned char* m_out;
    uint64_t m_room;
    uint64_t m_at = 0;
    bool m_ok = true;
};
