/*
 * Carries reports from the calling thread to the log view: report() turns a level into a signal,
 * and the queued connection made in the constructor picks the view's method later, in the view's
 * own thread.
 */
#include "desktop/shell/log_view_reporter.h"

#include "desktop/common/qt_text.h"
#include "desktop/shell/output_terminal.h"

namespace orvel::gui {

LogViewReporter::LogViewReporter(OutputTerminal& view) {
    // With the view as context object, Qt drops the connection when the view is destroyed, so the
    // captured reference is not used after that.
    connect(
        this, &LogViewReporter::line, &view,
        [&view](const QString& kind, const QString& message) {
            if (kind == "success")
                view.log_success(message);
            else if (kind == "warning")
                view.log_warning(message);
            else if (kind == "error")
                view.log_error(message);
            else
                view.log_info(message);
        },
        Qt::QueuedConnection);
}

void LogViewReporter::report(Level level, const std::string& text) {
    const QString message = to_qt(text);
    switch (level) {
        case Level::progress:
            emit progress(message);
            return;
        case Level::success:
            emit line("success", message);
            return;
        case Level::warn:
            emit line("warning", message);
            return;
        case Level::error:
            emit line("error", message);
            return;
        case Level::info:
        case Level::header:
        case Level::section:
        case Level::plain:
            // Trimming serves the test only; the line is sent with its indentation.
            if (!message.trimmed().isEmpty()) emit line("info", message);
            return;
    }
}

}  // namespace orvel::gui
