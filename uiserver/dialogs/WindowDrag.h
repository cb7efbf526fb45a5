// Moving a frameless dialog by dragging it with the left mouse button: the
// dialogs filter their own mouse events through one of these.
#pragma once

#include <QEvent>
#include <QMouseEvent>
#include <QPoint>
#include <QWidget>

class WindowDrag
{
public:
    /// Handles @p event for @p window: a left press starts a drag, a left
    /// release ends it (both consumed), a move while dragging moves the
    /// window. @return true when the event was consumed.
    bool filter(QWidget& window, QEvent* event)
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() != Qt::LeftButton)
                return false;
            m_start = mouse->pos();
            m_dragging = true;
            return true;
        }
        case QEvent::MouseButtonRelease:
            if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
                return false;
            m_dragging = false;
            return true;
        case QEvent::MouseMove:
            if (m_dragging)
                window.move(static_cast<QMouseEvent*>(event)->globalPos() - m_start);
            return false;
        default:
            return false;
        }
    }

private:
    QPoint m_start;
    bool m_dragging = false;
};
