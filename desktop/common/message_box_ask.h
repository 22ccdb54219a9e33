/*
 * Declares the Ask that ask() falls back to when no ScopedAsk is installed. It has no fields, so
 * one shared object can serve every caller, and a call made while another box is open disturbs
 * nothing in it.
 */
#pragma once
#include "desktop/common/ask.h"

namespace orvel::gui {

/// Ask on Qt's own boxes and dialogs: QMessageBox, QFileDialog, QInputDialog.
class MessageBoxAsk final : public Ask {
public:
    // Blocks the caller until the box is answered, while the event loop keeps running; the
    // caller's objects can change in between.
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                          const QString& filter) override;
    std::optional<QString> save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                                          const QString& filter) override;
    std::optional<QString> existing_directory(QWidget* parent, const QString& caption, const QString& dir) override;
    // The default for `echo` belongs to Ask's declaration: a call through Ask& may leave it out,
    // one through MessageBoxAsk must pass it.
    std::optional<QString> input_text(QWidget* parent, const QString& title, const QString& label, const QString& text,
                                      QLineEdit::EchoMode echo) override;
};

}  // namespace orvel::gui
