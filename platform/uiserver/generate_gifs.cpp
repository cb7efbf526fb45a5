// Draws the waiting dialog's animated key pictures at build time, so that
// the repository holds no binary images:
//
//   uiserver_gifgen OUTDIR
//
// writes OUTDIR/DisplayKey.gif (a key with a display and an OK button),
// DisplayKeyBLE.gif (the same key on Bluetooth), DisplayKeyR61.gif (a fob
// with OK and cancel buttons) and DisplayKeyT57.gif (a card-shaped key with a
// large display). Each loops for ever: the OK button blinks, the display
// scrolls its lines and an arrow points at the button. Shapes only, drawn
// without antialiasing in the palette's colours, so that every pixel maps to
// a palette entry exactly.
#include "platform/uiserver/gifwriter.h"

#include <QColor>
#include <QPen>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_map>

namespace {

enum Colour : std::uint8_t {
    Ground,
    Body,
    BodyEdge,
    Screen,
    ScreenText,
    Button,
    ButtonLit,
    Metal,
    MetalDark,
    Signal,
    Arrow,
    Grey,
    ColourCount
};

const std::uint32_t kPalette[ColourCount] = {
    0xEFEFEF, // ground: the usual window colour
    0x2B3A4A, // body
    0x1C2733, // body edge
    0xB7D8B4, // display
    0x1E3A1E, // display text
    0xB0281A, // OK button
    0xFF6A50, // OK button lit
    0xC4C9CE, // connector
    0x7A828A, // connector contacts
    0x2E7DD8, // radio waves
    0xE8A000, // arrow
    0x8A949E, // cancel button
};

QColor colour(Colour c)
{
    return QColor::fromRgb(kPalette[c]);
}

/// What one frame shows, given its number.
struct Phase
{
    bool lit;       ///< OK button lit and the arrow shown
    int scroll;     ///< first display line (0 .. 2)
    int waves;      ///< radio waves drawn (0 .. 3)
};

using Drawing = std::function<void(QPainter&, const Phase&)>;

void fill(QPainter& p, Colour c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(colour(c));
}

/// A body with a darker one-pixel edge.
void drawBody(QPainter& p, const QRect& r, int radius)
{
    fill(p, BodyEdge);
    p.drawRoundedRect(r, radius, radius);
    fill(p, Body);
    p.drawRoundedRect(r.adjusted(2, 2, -2, -2), radius - 1, radius - 1);
}

/// A display with text lines, three of which show, scrolled by @p scroll.
void drawDisplay(QPainter& p, const QRect& r, int scroll)
{
    fill(p, Screen);
    p.drawRect(r);
    const int widths[] = {80, 55, 70, 40, 65};
    const int lineHeight = std::max(3, r.height() / 8);
    const int pitch = r.height() / 3;
    fill(p, ScreenText);
    for (int row = 0; row < 3; ++row) {
        const int width = (r.width() - 8) * widths[(row + scroll) % 5] / 100;
        p.drawRect(r.left() + 4, r.top() + pitch * row + (pitch - lineHeight) / 2, width, lineHeight);
    }
}

void drawButton(QPainter& p, const QPoint& centre, int radius, bool lit)
{
    fill(p, BodyEdge);
    p.drawEllipse(centre, radius + 2, radius + 2);
    fill(p, lit ? ButtonLit : Button);
    p.drawEllipse(centre, radius, radius);
}

/// A down arrow whose tip is at @p tip.
void drawArrow(QPainter& p, const QPoint& tip, int size)
{
    QPainterPath arrow;
    arrow.moveTo(tip);
    arrow.lineTo(tip.x() - size, tip.y() - size);
    arrow.lineTo(tip.x() - size / 2, tip.y() - size);
    arrow.lineTo(tip.x() - size / 2, tip.y() - 2 * size);
    arrow.lineTo(tip.x() + size / 2, tip.y() - 2 * size);
    arrow.lineTo(tip.x() + size / 2, tip.y() - size);
    arrow.lineTo(tip.x() + size, tip.y() - size);
    arrow.closeSubpath();
    fill(p, Arrow);
    p.drawPath(arrow);
}

void drawUsbPlug(QPainter& p, const QRect& r)
{
    fill(p, Metal);
    p.drawRect(r);
    fill(p, MetalDark);
    const int w = r.width() / 4;
    p.drawRect(r.left() + w, r.top() + r.height() / 4, w, r.height() / 5);
    p.drawRect(r.left() + w, r.bottom() - r.height() / 4 - r.height() / 5 + 1, w, r.height() / 5);
}

/// A USB stick lying flat: plug on the left, display, OK button on the right.
void drawDisplayKey(QPainter& p, const Phase& f)
{
    drawUsbPlug(p, QRect(4, 34, 22, 26));
    drawBody(p, QRect(24, 26, 128, 42), 10);
    drawDisplay(p, QRect(36, 34, 66, 26), f.scroll);
    drawButton(p, QPoint(126, 47), 9, f.lit);
    if (f.lit)
        drawArrow(p, QPoint(126, 22), 8);
}

/// The same stick without a plug, sending radio waves from its top corner.
void drawDisplayKeyBLE(QPainter& p, const Phase& f)
{
    drawBody(p, QRect(8, 26, 144, 42), 10);
    drawDisplay(p, QRect(20, 34, 74, 26), f.scroll);
    drawButton(p, QPoint(124, 47), 9, f.lit);
    if (f.lit)
        drawArrow(p, QPoint(124, 22), 8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour(Signal), 2));
    for (int i = 0; i < f.waves; ++i) {
        const int r = 6 + 6 * i;
        p.drawArc(QRect(24 - r, 22 - r, 2 * r, 2 * r), 30 * 16, 60 * 16);
    }
}

/// An upright fob: display on top, OK and cancel buttons below.
void drawDisplayKeyR61(QPainter& p, const Phase& f)
{
    drawUsbPlug(p, QRect(44, 2, 32, 14));
    drawBody(p, QRect(22, 14, 76, 100), 14);
    drawDisplay(p, QRect(32, 26, 56, 38), f.scroll);
    fill(p, BodyEdge);
    p.drawEllipse(QPoint(44, 90), 9, 9);
    fill(p, Grey);
    p.drawEllipse(QPoint(44, 90), 7, 7);
    drawButton(p, QPoint(76, 90), 7, f.lit);
    if (f.lit) {
        // Pointing left, at the OK button.
        p.save();
        p.translate(88, 90);
        p.rotate(90);
        drawArrow(p, QPoint(0, 0), 7);
        p.restore();
    }
}

/// A card-shaped key: wide display, a row of three keys with OK on the right.
void drawDisplayKeyT57(QPainter& p, const Phase& f)
{
    drawBody(p, QRect(6, 18, 148, 92), 12);
    drawDisplay(p, QRect(18, 28, 124, 44), f.scroll);
    fill(p, Grey);
    p.drawRoundedRect(QRect(20, 84, 28, 14), 4, 4);
    p.drawRoundedRect(QRect(66, 84, 28, 14), 4, 4);
    fill(p, f.lit ? ButtonLit : Button);
    p.drawRoundedRect(QRect(112, 84, 28, 14), 4, 4);
    if (f.lit)
        drawArrow(p, QPoint(126, 16), 7);
}

/// The animation of @p drawing: four frames of @p size.
gifwriter::GifAnimation animate(const QSize& size, const Drawing& drawing)
{
    static const Phase phases[] = {{false, 0, 1}, {true, 0, 2}, {false, 1, 3}, {true, 1, 0}};
    std::unordered_map<QRgb, std::uint8_t> index;
    for (int i = 0; i < ColourCount; ++i)
        index.emplace(0xFF000000u | kPalette[i], static_cast<std::uint8_t>(i));

    gifwriter::GifAnimation animation;
    animation.width = size.width();
    animation.height = size.height();
    animation.palette.assign(kPalette, kPalette + ColourCount);
    for (const Phase& phase : phases) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour(Ground));
        QPainter painter(&image);
        drawing(painter, phase);
        painter.end();

        gifwriter::GifFrame frame;
        frame.delayCs = 50;
        frame.indices.reserve(static_cast<size_t>(size.width()) * static_cast<size_t>(size.height()));
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Without antialiasing every pixel is a palette colour; a
                // stray one would show as ground.
                const auto it = index.find(image.pixel(x, y));
                frame.indices.push_back(it == index.end() ? std::uint8_t{Ground} : it->second);
            }
        animation.frames.push_back(std::move(frame));
    }
    return animation;
}

bool save(const gifwriter::GifAnimation& animation, const QString& path)
{
    const std::vector<std::uint8_t> bytes = gifwriter::encodeGif(animation);
    FILE* file = std::fopen(path.toLocal8Bit().constData(), "wb");
    bool ok = file && !bytes.empty()
        && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file && std::fclose(file) != 0)
        ok = false;
    if (!ok)
        std::fprintf(stderr, "uiserver_gifgen: cannot write %s\n", qPrintable(path));
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: uiserver_gifgen OUTDIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]) + '/';
    bool ok = save(animate(QSize(160, 72), drawDisplayKey), dir + "DisplayKey.gif");
    ok = save(animate(QSize(160, 72), drawDisplayKeyBLE), dir + "DisplayKeyBLE.gif") && ok;
    ok = save(animate(QSize(120, 120), drawDisplayKeyR61), dir + "DisplayKeyR61.gif") && ok;
    ok = save(animate(QSize(160, 116), drawDisplayKeyT57), dir + "DisplayKeyT57.gif") && ok;
    return ok ? 0 : 1;
}
