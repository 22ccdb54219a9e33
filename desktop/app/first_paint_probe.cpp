/*
 * Watches the whole application's events until the given window, or a widget inside it, gets its
 * first paint event, then stops watching and prints one line from the event loop.
 */
#include "desktop/app/first_paint_probe.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace orvel::gui {

FirstPaintProbe::FirstPaintProbe(QWidget& window) : QObject(&window), window_(window) {
    qApp->installEventFilter(this);
}

bool FirstPaintProbe::eventFilter(QObject* watched, QEvent* event) {
    if (!seen_ && event->type() == QEvent::Paint) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && widget->window() == &window_) {
            seen_ = true;
            qApp->removeEventFilter(this);
            // After this paint pass has been drawn and flushed.
            QTimer::singleShot(0, this, [] {
                std::fputs("first paint\n", stdout);
                std::fflush(stdout);
            });
        }
    }
    // False lets the event travel on to its widget, so watching never swallows a paint.
    return false;
}

}  // namespace orvel::gui
