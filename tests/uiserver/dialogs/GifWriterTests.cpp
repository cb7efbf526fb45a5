// The GIF writer's files read back through Qt's GIF plug-in, the decoder
// the waiting dialog uses: frames, size, colours, delays and loop count; the
// LZW stream over the lengths and colour counts where code widths change
// and the table starts again; the animations staged for the waiting dialog.
// (QMovie playing them is covered by the waiting dialog's tests.)
#include "platform/uiserver/gifwriter.h"

#include "tests/support/StagedTree.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <gtest/gtest.h>

#include <random>
#include <string>

using gifwriter::GifAnimation;
using gifwriter::GifFrame;

namespace {

QByteArray toBytes(const std::vector<std::uint8_t>& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
}

/// Decodes every frame of @p file and compares it with @p animation.
void expectDecodesTo(const QByteArray& file, const GifAnimation& animation)
{
    ASSERT_FALSE(file.isEmpty());
    QBuffer buffer;
    buffer.setData(file);
    QImageReader reader(&buffer, "gif");
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    EXPECT_EQ(reader.size(), QSize(animation.width, animation.height));
    EXPECT_EQ(reader.imageCount(), static_cast<int>(animation.frames.size()));
    for (size_t n = 0; n < animation.frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        ASSERT_EQ(image.size(), QSize(animation.width, animation.height));
        const GifFrame& frame = animation.frames[n];
        int wrong = 0;
        for (int y = 0; y < animation.height; ++y)
            for (int x = 0; x < animation.width; ++x) {
                const std::uint32_t want = animation.palette[frame.indices[y * animation.width + x]];
                if ((image.pixel(x, y) & 0xFFFFFF) != want)
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(reader.nextImageDelay(), frame.delayCs * 10);
    }
}

GifAnimation randomAnimation(int width, int height, int colours, int frames, unsigned seed)
{
    std::mt19937 random(seed);
    GifAnimation a;
    a.width = width;
    a.height = height;
    for (int i = 0; i < colours; ++i)
        a.palette.push_back(random() & 0xFFFFFF);
    for (int f = 0; f < frames; ++f) {
        GifFrame frame;
        frame.delayCs = 5 + f;
        for (int i = 0; i < width * height; ++i)
            frame.indices.push_back(static_cast<std::uint8_t>(random() % colours));
        a.frames.push_back(frame);
    }
    return a;
}

TEST(GifWriter, FramesDelaysAndColoursReadBack)
{
    GifAnimation a;
    a.width = 7;
    a.height = 5;
    a.palette = {0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x123456};
    for (int f = 0; f < 3; ++f) {
        GifFrame frame;
        frame.delayCs = f == 2 ? 35 : 10 * (f + 1);
        for (int i = 0; i < a.width * a.height; ++i)
            frame.indices.push_back(static_cast<std::uint8_t>((i + f) % 5));
        a.frames.push_back(frame);
    }
    const QByteArray file = toBytes(gifwriter::encodeGif(a));
    EXPECT_TRUE(file.startsWith("GIF89a"));
    EXPECT_TRUE(file.endsWith(';'));
    expectDecodesTo(file, a);

    QBuffer buffer;
    buffer.setData(file);
    QImageReader reader(&buffer, "gif");
    EXPECT_TRUE(reader.supportsAnimation());
    EXPECT_EQ(reader.loopCount(), -1); // 0 in the file: for ever
}

TEST(GifWriter, LoopCountIsWritten)
{
    GifAnimation a = randomAnimation(3, 3, 2, 2, 1);
    a.loops = 3;
    QBuffer buffer;
    buffer.setData(toBytes(gifwriter::encodeGif(a)));
    QImageReader reader(&buffer, "gif");
    ASSERT_TRUE(reader.canRead());
    EXPECT_EQ(reader.loopCount(), 3);
}

// Every length from 1 to 700 pixels passes the points where the code width
// grows (and where the last code widens the decoder before the end code);
// big noisy pictures fill the 4096-entry table and start it again.
TEST(GifWriter, CompressionRoundTripsAtEveryCodeWidth)
{
    struct Case { int width, height, colours, frames; };
    const Case cases[] = {
        {1, 1, 1, 1},      // one pixel, one colour: two-bit codes
        {64, 64, 1, 1},    // one long run
        {40, 30, 2, 2},    // two colours, still two-bit LZW codes
        {33, 17, 3, 1},    // palette padded to four entries
        {50, 40, 16, 2},
        {120, 100, 256, 1}, // many table resets
        {300, 200, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " colours "
                     + std::to_string(c.colours));
        const GifAnimation a = randomAnimation(c.width, c.height, c.colours, c.frames, 7);
        expectDecodesTo(toBytes(gifwriter::encodeGif(a)), a);
        if (HasFatalFailure())
            return;
    }
    for (int colours : {2, 4, 200}) {
        for (int length = 1; length <= 700; ++length) {
            SCOPED_TRACE(std::to_string(colours) + " colours, length " + std::to_string(length));
            const GifAnimation a = randomAnimation(length, 1, colours, 1, length);
            expectDecodesTo(toBytes(gifwriter::encodeGif(a)), a);
            if (HasFailure())
                return;
        }
    }
}

TEST(GifWriter, MalformedAnimationsGiveNothing)
{
    const GifAnimation good = randomAnimation(4, 3, 3, 2, 2);
    ASSERT_FALSE(gifwriter::encodeGif(good).empty());

    struct Case { const char* what; void (*spoil)(GifAnimation&); };
    const Case cases[] = {
        {"no width", [](GifAnimation& a) { a.width = 0; }},
        {"too high", [](GifAnimation& a) { a.height = 70000; }},
        {"no palette", [](GifAnimation& a) { a.palette.clear(); }},
        {"257 colours", [](GifAnimation& a) { a.palette.resize(257); }},
        {"no frames", [](GifAnimation& a) { a.frames.clear(); }},
        {"short frame", [](GifAnimation& a) { a.frames[1].indices.pop_back(); }},
        {"index beyond palette", [](GifAnimation& a) { a.frames[0].indices[5] = 3; }},
        {"negative delay", [](GifAnimation& a) { a.frames[0].delayCs = -1; }},
        {"loop count too big", [](GifAnimation& a) { a.loops = 65536; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GifAnimation a = good;
        c.spoil(a);
        EXPECT_TRUE(gifwriter::encodeGif(a).empty());
    }
    EXPECT_TRUE(gifwriter::lzwCompress({0, 1}, 1).empty());
    EXPECT_TRUE(gifwriter::lzwCompress({0, 1}, 9).empty());
}

// What the senders name, as the build stages it beside the libraries.
TEST(GifWriter, StagedKeyAnimationsAnimate)
{
    for (const char* name : {"DisplayKey.gif", "DisplayKeyBLE.gif", "DisplayKeyR61.gif",
                             "DisplayKeyT57.gif"}) {
        SCOPED_TRACE(name);
        QImageReader reader(QString::fromStdString(kqtest::StagedTree::libDir()) + name);
        ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
        EXPECT_EQ(reader.format(), "gif");
        EXPECT_EQ(reader.loopCount(), -1);
        EXPECT_GE(reader.imageCount(), 2);
        const QImage first = reader.read();
        ASSERT_FALSE(first.isNull());
        EXPECT_GE(first.width(), 64);
        EXPECT_LE(first.width(), 240);
        EXPECT_GT(reader.nextImageDelay(), 0);
        // An animation, not a still: some frame differs from the first.
        bool moves = false;
        while (reader.canRead() && !moves)
            moves = reader.read() != first;
        EXPECT_TRUE(moves);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    // The image plug-ins are found through the application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
