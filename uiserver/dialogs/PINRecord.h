// The answer of a PIN dialog in the UI protocol's layout:
//
//   offset      size  field
//   0           4     u32 len1, the first PIN's length in bytes, little-endian
//   4           len1  the first PIN (UTF-8), no terminator
//   4 + len1    4     u32 len2, the second PIN's length in bytes
//   8 + len1    len2  the second PIN (UTF-8), no terminator
//
// A record is wiped when it goes, as are the UTF-8 copies it is made from.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string.h>
#include <vector>

namespace dialogs {

class PINRecord
{
public:
    /// @p second empty for a dialog that asks for one PIN (length 0).
    PINRecord(const QString& first, const QString& second)
    {
        QByteArray one = first.toUtf8();
        QByteArray two = second.toUtf8();
        m_bytes.resize(8 + static_cast<size_t>(one.size()) + static_cast<size_t>(two.size()));
        unsigned char* at = m_bytes.data();
        at = put(at, one);
        put(at, two);
        explicit_bzero(one.data(), static_cast<size_t>(one.size()));
        explicit_bzero(two.data(), static_cast<size_t>(two.size()));
    }
    ~PINRecord() { explicit_bzero(m_bytes.data(), m_bytes.size()); }

    PINRecord(const PINRecord&) = delete;
    PINRecord& operator=(const PINRecord&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    unsigned long size() const { return static_cast<unsigned long>(m_bytes.size()); }

private:
    /// Writes @p pin's length and bytes at @p at; the end of what it wrote.
    static unsigned char* put(unsigned char* at, const QByteArray& pin)
    {
        const auto length = static_cast<uint32_t>(pin.size());
        for (int shift = 0; shift < 32; shift += 8)
            *at++ = static_cast<unsigned char>(length >> shift);
        return std::copy(pin.cbegin(), pin.cend(), at);
    }

    std::vector<unsigned char> m_bytes;
};

} // namespace dialogs
