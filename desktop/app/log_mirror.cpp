/*
 * Saves the log view's existing text to a file, then follows its text_appended signal, flushing
 * after each piece.
 */
#include "desktop/app/log_mirror.h"

#include "desktop/shell/output_terminal.h"

namespace orvel::gui {

LogMirror::LogMirror(OutputTerminal& view, const QString& path, QObject* parent) : QObject(parent), file_(path) {
    // When the file cannot be opened, nothing is connected and the mirror stays idle.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    write(view.toPlainText());
    connect(&view, &OutputTerminal::text_appended, this, &LogMirror::write);
}

void LogMirror::write(const QString& text) {
    file_.write(text.toUtf8());
    file_.flush();
}

}  // namespace orvel::gui
