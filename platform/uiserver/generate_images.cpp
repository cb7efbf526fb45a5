// Draws the UI server's pictures at build time, so that the repository holds
// no binary images:
//
//   uiserver_imagegen OUTDIR
//
// writes OUTDIR/logo.png, logo.ico, close.png, success.png and warning.png.
// Shapes only, no text: the result does not depend on the fonts of the
// build machine.
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

const QColor kBankRed(213, 40, 23);
const QColor kSuccessGreen(46, 160, 67);
const QColor kWarningAmber(240, 160, 0);
const QColor kCloseGrey(110, 110, 110);

using Drawing = std::function<void(QPainter&, qreal side)>;

/// A square ARGB picture of @p side pixels, transparent where nothing is drawn.
QImage draw(int side, const Drawing& drawing)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    drawing(painter, side);
    painter.end();
    return image;
}

/// A red rounded square carrying a white key: the product's sign.
void drawLogo(QPainter& p, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kBankRed);
    p.drawRoundedRect(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s), 0.18 * s, 0.18 * s);

    // The key: a ring as its bow, a shaft and two teeth.
    QPainterPath key;
    key.setFillRule(Qt::OddEvenFill);
    key.addEllipse(QPointF(0.33 * s, 0.5 * s), 0.17 * s, 0.17 * s);
    key.addEllipse(QPointF(0.33 * s, 0.5 * s), 0.07 * s, 0.07 * s);
    p.setBrush(Qt::white);
    p.drawPath(key);
    p.drawRect(QRectF(0.48 * s, 0.45 * s, 0.36 * s, 0.10 * s));
    p.drawRect(QRectF(0.66 * s, 0.55 * s, 0.07 * s, 0.14 * s));
    p.drawRect(QRectF(0.77 * s, 0.55 * s, 0.07 * s, 0.10 * s));
}

/// A grey cross on a transparent ground.
void drawClose(QPainter& p, qreal s)
{
    QPen pen(kCloseGrey, 0.1 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(0.25 * s, 0.25 * s), QPointF(0.75 * s, 0.75 * s));
    p.drawLine(QPointF(0.75 * s, 0.25 * s), QPointF(0.25 * s, 0.75 * s));
}

/// A white tick in a green disc.
void drawSuccess(QPainter& p, qreal s)
{
    p.setPen(Qt::NoPen);
    p.setBrush(kSuccessGreen);
    p.drawEllipse(QRectF(0.03 * s, 0.03 * s, 0.94 * s, 0.94 * s));
    QPen pen(Qt::white, 0.1 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath tick;
    tick.moveTo(0.28 * s, 0.52 * s);
    tick.lineTo(0.44 * s, 0.68 * s);
    tick.lineTo(0.73 * s, 0.36 * s);
    p.drawPath(tick);
}

/// A white exclamation mark in an amber triangle.
void drawWarning(QPainter& p, qreal s)
{
    QPainterPath triangle;
    triangle.moveTo(0.5 * s, 0.06 * s);
    triangle.lineTo(0.96 * s, 0.90 * s);
    triangle.lineTo(0.04 * s, 0.90 * s);
    triangle.closeSubpath();
    p.setPen(QPen(kWarningAmber, 0.04 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kWarningAmber);
    p.drawPath(triangle);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(0.455 * s, 0.32 * s, 0.09 * s, 0.34 * s), 0.03 * s, 0.03 * s);
    p.drawEllipse(QPointF(0.5 * s, 0.77 * s), 0.055 * s, 0.055 * s);
}

bool save(const QImage& image, const QString& path, const char* format)
{
    QImageWriter writer(path, format);
    if (writer.write(image))
        return true;
    std::fprintf(stderr, "uiserver_imagegen: cannot write %s: %s\n",
                 qPrintable(path), qPrintable(writer.errorString()));
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // Painting into images needs no display; the application object only
    // lets the image plug-ins (ico) be found.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: uiserver_imagegen OUTDIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]) + '/';

    // The logo shows at 24 x 24 and the type icons at 32 x 32 (stretched by
    // border-image); drawn larger so that scaled displays stay sharp.
    bool ok = save(draw(64, drawLogo), dir + "logo.png", "png");
    ok = save(draw(48, drawLogo), dir + "logo.ico", "ico") && ok;
    ok = save(draw(32, drawClose), dir + "close.png", "png") && ok;
    ok = save(draw(64, drawSuccess), dir + "success.png", "png") && ok;
    ok = save(draw(64, drawWarning), dir + "warning.png", "png") && ok;
    return ok ? 0 : 1;
}
