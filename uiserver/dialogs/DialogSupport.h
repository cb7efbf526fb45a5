// Small pieces every dialog of the UI server shares.
#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QRegularExpression>
#include <QString>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

namespace dialogs {

/// Fills the lowest place marker (%1, %2 ...) of @p text with @p value; a
/// text without one stays as it is (QString::arg would warn about it).
inline QString fillMarker(const QString& text, int value)
{
    static const QRegularExpression marker(QStringLiteral("%\\d"));
    return text.contains(marker) ? text.arg(value) : text;
}

/// Whether @p event is a key press or release of Copy, Paste or Cut: the
/// PIN fields swallow these, so no PIN is copied out or pasted in.
inline bool isClipboardShortcut(const QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
        return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    return key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Paste)
        || key->matches(QKeySequence::Cut);
}

/// Paints @p widget's style-sheet background, which a plain QWidget
/// subclass paints only when asked to (call from its paintEvent).
inline void paintStyleSheetBackground(QWidget* widget)
{
    QStyleOption option;
    option.initFrom(widget);
    QPainter painter(widget);
    widget->style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, widget);
}

} // namespace dialogs
