#include "desktop/common/message_box_ask.h"

#include <QFileDialog>
#include <QInputDialog>

namespace orvel::gui {
namespace {

std::optional<QString> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace

QMessageBox::StandardButton MessageBoxAsk::question(QWidget* parent, const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton default_button) {
    return QMessageBox::question(parent, title, text, buttons, default_button);
}

void MessageBoxAsk::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void MessageBoxAsk::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void MessageBoxAsk::critical(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

std::optional<QString> MessageBoxAsk::open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                     const QString& filter) {
    return chosen(QFileDialog::getOpenFileName(parent, caption, dir, filter));
}

std::optional<QString> MessageBoxAsk::save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                                     const QString& filter) {
    return chosen(QFileDialog::getSaveFileName(parent, caption, dir, filter));
}

std::optional<QString> MessageBoxAsk::existing_directory(QWidget* parent, const QString& caption, const QString& dir) {
    return chosen(QFileDialog::getExistingDirectory(parent, caption, dir));
}

std::optional<QString> MessageBoxAsk::input_text(QWidget* parent, const QString& title, const QString& label,
                                                 const QString& text, QLineEdit::EchoMode echo) {
    bool ok = false;
    const QString value = QInputDialog::getText(parent, title, label, echo, text, &ok);
    if (!ok) return std::nullopt;
    return value;
}

}  // namespace orvel::gui
