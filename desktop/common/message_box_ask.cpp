/*
 * Answers Ask's questions with modal Qt dialogs. The four message boxes share show_box, the file
 * dialogs share chosen, which turns Qt's empty result into none, and text input uses Qt's own flag
 * instead. Each call runs a nested event loop until the user answers, so timers and queued calls
 * still run in the meantime.
 */
#include "desktop/common/message_box_ask.h"

#include <QFileDialog>
#include <QIcon>
#include <QInputDialog>
#include <QPushButton>

namespace orvel::gui {
namespace {

// Qt's file dialogs report a cancel as an empty string, which callers would otherwise have to tell
// apart from a path.
std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path;
}

/// What QMessageBox's static boxes do, but with plain buttons: the style's button icons (a tick
/// on OK, a cross on Cancel) clash with the window's flat buttons.
QMessageBox::StandardButton show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    // With NoButton the choice of default is left to Qt.
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    // The buttons exist once the constructor has run, so their icons can be cleared before the box
    // is shown.
    for (QAbstractButton* button : box.buttons()) button->setIcon(QIcon());
    if (box.exec() == -1) return QMessageBox::Cancel;
    // exec() gives no reliable button for every box, so the answer is looked up from the button
    // clicked; Escape counts as a click on the escape button.
    return box.standardButton(box.clickedButton());
}

}  // namespace

QMessageBox::StandardButton MessageBoxAsk::question(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton default_button) {
    return show_box(QMessageBox::Question, parent, title, text, buttons, default_button);
}

void MessageBoxAsk::information(QWidget* parent, const QString& title, const QString& text) {
    // The answer is dropped: OK is the only button, so Escape or closing the box means the same.
    show_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void MessageBoxAsk::warning(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

void MessageBoxAsk::critical(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

std::optional<QString> MessageBoxAsk::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                     const QString& filter) {
    return chosen(QFileDialog::getOpenFileName(parent, caption, dir, filter));
}

std::optional<QString> MessageBoxAsk::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                     const QString& filter) {
    // Qt's dialog itself asks before an existing file is chosen, so a returned path may name a
    // file the user agreed to replace.
    return chosen(QFileDialog::getSaveFileName(parent, caption, dir, filter));
}

std::optional<QString> MessageBoxAsk::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    return chosen(QFileDialog::getExistingDirectory(parent, caption, dir));
}

std::optional<QString> MessageBoxAsk::input_text(QWidget* parent, const QString& title, const QString& label,
                                                 const QString& text, QLineEdit::EchoMode echo) {
    // The flag separates a cancel from an accepted empty line, which comes back as an empty string
    // and not as none; chosen() would merge the two.
    bool ok = false;
    const QString value = QInputDialog::getText(parent, title, label, echo, text, &ok);
    if (!ok) return std::nullopt;
    return value;
}

}  // namespace orvel::gui
