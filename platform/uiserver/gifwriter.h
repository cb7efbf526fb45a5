// A small GIF89a writer for the UI server's animated key pictures: Qt reads
// GIF through its image plug-in but cannot write it.
//
// What it writes: the header, a logical screen the size of the frames with
// a global colour table, the NETSCAPE2.0 application extension (loop count),
// and per frame a graphic control extension (delay, no transparency, disposal
// "leave in place") followed by a full-screen image descriptor and its
// LZW-compressed, uninterlaced indices. No local colour tables.
#pragma once

#include <cstdint>
#include <vector>

namespace gifwriter {

/// One picture of the animation: a palette index per pixel, row by row.
struct GifFrame
{
    std::vector<std::uint8_t> indices; ///< width * height entries
    int delayCs = 10;                  ///< time on screen, 1/100 s (0 .. 65535)
};

struct GifAnimation
{
    int width = 0;                      ///< 1 .. 65535
    int height = 0;                     ///< 1 .. 65535
    std::vector<std::uint32_t> palette; ///< 0xRRGGBB, 1 .. 256 colours
    std::vector<GifFrame> frames;       ///< at least one
    int loops = 0;                      ///< repetitions; 0 repeats for ever
};

/**
 * @brief The GIF file of @p animation.
 * @return the file's bytes; empty when the animation is malformed (a size,
 *         palette, delay or loop count out of range, no frame, a frame of the
 *         wrong length or an index beyond the palette).
 */
std::vector<std::uint8_t> encodeGif(const GifAnimation& animation);

/**
 * @brief GIF's variable-width LZW code stream of @p indices (clear code
 *        first, end code last, codes packed least significant bit first),
 *        not yet cut into sub-blocks.
 * @param minCodeSize 2 .. 8; every index must be below 1 << minCodeSize.
 */
std::vector<std::uint8_t> lzwCompress(const std::vector<std::uint8_t>& indices, int minCodeSize);

} // namespace gifwriter
