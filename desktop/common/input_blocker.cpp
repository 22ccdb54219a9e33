/*
 * Filters every event of the application while an InputBlocker exists. An event is dropped when
 * its type is user input and its receiver lies outside the active popup and outside a modal box
 * opened since construction; paint, timer and close events pass.
 */
#include "desktop/common/input_blocker.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace orvel::gui {
namespace {

// Qt hands native input to the QWindow first and then to a widget, and the filter sees both, so
// both kinds of receiver must be recognised or a new box would get no input.
bool inside(QWidget* top, QObject* receiver) {
    if (!top) return false;
    if (auto* widget = qobject_cast<QWidget*>(receiver)) return widget == top || top->isAncestorOf(widget);
    if (auto* window = qobject_cast<QWindow*>(receiver)) return window == top->windowHandle();
    return false;
}

}  // namespace

// Remembers the modal box already open, so that its input is blocked like that of other windows.
InputBlocker::InputBlocker(QObject* parent) : QObject(parent), modal_at_start_(QApplication::activeModalWidget()) {
    qApp->installEventFilter(this);
}

InputBlocker::~InputBlocker() { qApp->removeEventFilter(this); }

// Plain mouse moves are not listed and pass.
bool InputBlocker::is_user_input(int event_type) {
    switch (event_type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
        case QEvent::ContextMenu:
        case QEvent::InputMethod:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
            return true;
        default:
            return false;
    }
}

bool InputBlocker::belongs_to_new_modal(QObject* receiver) const {
    if (QWidget* popup = QApplication::activePopupWidget(); inside(popup, receiver)) return true;
    QWidget* modal = QApplication::activeModalWidget();
    return modal && modal != modal_at_start_ && inside(modal, receiver);
}

bool InputBlocker::eventFilter(QObject* watched, QEvent* event) {
    // Returning true ends the event's delivery; false lets it go on to its receiver.
    return is_user_input(event->type()) && !belongs_to_new_modal(watched);
}

}  // namespace orvel::gui
