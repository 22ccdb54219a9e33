#pragma once
#include <QObject>
#include <QString>
#include <string>

#include "core/app/reporter.h"

namespace orvel::gui {

class OutputTerminal;

/// The core's reporter for the desktop: report() may be called from any thread; each line
/// reaches the log view on the GUI thread through a queued signal, with its level (info,
/// success, warning, error; headers, sections and plain lines as info; empty lines are left
/// out). Progress lines do not go to the view: they come out of `progress` for a status bar.
class LogViewReporter final : public QObject, public Reporter {
    Q_OBJECT

public:
    /// Lives on the GUI thread; connects itself to `view`.
    explicit LogViewReporter(OutputTerminal& view);

    void report(Level level, const std::string& text) override;

signals:
    /// `kind` is one of OutputTerminal's kinds: "info", "success", "warning", "error".
    void line(const QString& kind, const QString& message);
    void progress(const QString& text);
};

}  // namespace orvel::gui
