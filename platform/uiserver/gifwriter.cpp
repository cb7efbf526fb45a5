#include "platform/uiserver/gifwriter.h"

#include <algorithm>
#include <cstddef>

namespace gifwriter {

namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kMaxCodes = 1 << kMaxCodeBits;

/// Packs codes of varying width into bytes, least significant bit first.
class BitPacker
{
public:
    explicit BitPacker(std::vector<std::uint8_t>& out) : m_out(out) {}

    void put(unsigned code, int width)
    {
        m_bits |= static_cast<std::uint32_t>(code) << m_count;
        m_count += width;
        while (m_count >= 8) {
            m_out.push_back(static_cast<std::uint8_t>(m_bits));
            m_bits >>= 8;
            m_count -= 8;
        }
    }

    void flush()
    {
        if (m_count > 0)
            m_out.push_back(static_cast<std::uint8_t>(m_bits));
        m_bits = 0;
        m_count = 0;
    }

private:
    std::vector<std::uint8_t>& m_out;
    std::uint32_t m_bits = 0;
    int m_count = 0;
};

void putU16(std::vector<std::uint8_t>& out, int value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

/// Bits per colour-table index: the table holds 2^bits entries (1 .. 8).
int tableBits(std::size_t colours)
{
    int bits = 1;
    while ((std::size_t{1} << bits) < colours)
        ++bits;
    return bits;
}

bool isValid(const GifAnimation& a)
{
    if (a.width < 1 || a.width > 0xFFFF || a.height < 1 || a.height > 0xFFFF)
        return false;
    if (a.palette.empty() || a.palette.size() > 256 || a.frames.empty())
        return false;
    if (a.loops < 0 || a.loops > 0xFFFF)
        return false;
    const std::size_t pixels = static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height);
    for (const GifFrame& frame : a.frames) {
        if (frame.indices.size() != pixels || frame.delayCs < 0 || frame.delayCs > 0xFFFF)
            return false;
        for (std::uint8_t index : frame.indices)
            if (index >= a.palette.size())
                return false;
    }
    return true;
}

} // namespace

std::vector<std::uint8_t> lzwCompress(const std::vector<std::uint8_t>& indices, int minCodeSize)
{
    std::vector<std::uint8_t> out;
    if (minCodeSize < 2 || minCodeSize > 8)
        return out;
    BitPacker packer(out);
    const unsigned clearCode = 1u << minCodeSize;
    const unsigned endCode = clearCode + 1;

    // The dictionary as a tree: child[code * 256 + byte] is the code of the
    // string <code's string> + byte, or 0 where none exists yet (0 is never
    // a child, it is a root).
    std::vector<std::uint16_t> child(static_cast<std::size_t>(kMaxCodes) * 256, 0);
    unsigned nextCode = 0;
    int width = 0;
    auto reset = [&] {
        std::fill(child.begin(), child.end(), 0);
        nextCode = endCode + 1;
        width = minCodeSize + 1;
    };

    reset();
    packer.put(clearCode, width);
    int current = -1;
    for (std::uint8_t index : indices) {
        if (current < 0) {
            current = index;
            continue;
        }
        const std::size_t slot = static_cast<std::size_t>(current) * 256 + index;
        if (child[slot] != 0) {
            current = child[slot];
            continue;
        }
        packer.put(static_cast<unsigned>(current), width);
        // The decoder adds this entry one code later, when it reads the next
        // code; both widen when the newest entry no longer fits.
        child[slot] = static_cast<std::uint16_t>(nextCode);
        if (nextCode == (1u << width) && width < kMaxCodeBits)
            ++width;
        ++nextCode;
        if (nextCode == kMaxCodes) {
            // Full table: start again rather than go on with a frozen one.
            packer.put(clearCode, width);
            reset();
        }
        current = index;
    }
    if (current >= 0) {
        packer.put(static_cast<unsigned>(current), width);
        // Reading that last code the decoder adds one more entry, which can
        // widen its codes before it reads the end code.
        if (nextCode == (1u << width) && width < kMaxCodeBits)
            ++width;
    }
    packer.put(endCode, width);
    packer.flush();
    return out;
}

std::vector<std::uint8_t> encodeGif(const GifAnimation& a)
{
    std::vector<std::uint8_t> out;
    if (!isValid(a))
        return out;

    const int bits = tableBits(a.palette.size());
    const char header[] = "GIF89a";
    out.insert(out.end(), header, header + 6);

    // Logical screen: global table present, 8 bits per primary, table size.
    putU16(out, a.width);
    putU16(out, a.height);
    out.push_back(static_cast<std::uint8_t>(0x80 | (7 << 4) | (bits - 1)));
    out.push_back(0); // background colour index
    out.push_back(0); // no aspect ratio
    for (int i = 0; i < (1 << bits); ++i) {
        const std::uint32_t rgb = i < static_cast<int>(a.palette.size()) ? a.palette[i] : 0;
        out.push_back(static_cast<std::uint8_t>(rgb >> 16));
        out.push_back(static_cast<std::uint8_t>(rgb >> 8));
        out.push_back(static_cast<std::uint8_t>(rgb));
    }

    const char netscape[] = "NETSCAPE2.0";
    out.push_back(0x21);
    out.push_back(0xFF);
    out.push_back(11);
    out.insert(out.end(), netscape, netscape + 11);
    out.push_back(3);
    out.push_back(1);
    putU16(out, a.loops);
    out.push_back(0);

    // LZW needs at least 2 bits, even for a two-colour table.
    const int minCodeSize = std::max(2, bits);
    for (const GifFrame& frame : a.frames) {
        out.push_back(0x21);
        out.push_back(0xF9);
        out.push_back(4);
        out.push_back(1 << 2); // disposal: leave in place; no transparency
        putU16(out, frame.delayCs);
        out.push_back(0);
        out.push_back(0);

        out.push_back(0x2C);
        putU16(out, 0);
        putU16(out, 0);
        putU16(out, a.width);
        putU16(out, a.height);
        out.push_back(0); // no local table, not interlaced

        out.push_back(static_cast<std::uint8_t>(minCodeSize));
        const std::vector<std::uint8_t> codes = lzwCompress(frame.indices, minCodeSize);
        for (std::size_t pos = 0; pos < codes.size(); pos += 255) {
            const std::size_t n = std::min<std::size_t>(255, codes.size() - pos);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), codes.begin() + static_cast<std::ptrdiff_t>(pos),
                       codes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        }
        out.push_back(0);
    }
    out.push_back(0x3B);
    return out;
}

} // namespace gifwriter
