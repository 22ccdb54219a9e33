#pragma once
#include <QFile>
#include <QObject>
#include <QString>

namespace orvel::gui {

class OutputTerminal;

/// Copies the log view's plain text into a file as it grows (ORVEL_GUI_LOG_FILE names the
/// file): what the window logged stays readable for a script, a test or a bug report.
class LogMirror final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* ENVIRONMENT_VARIABLE = "ORVEL_GUI_LOG_FILE";

    /// Appends what the view already holds, then each new piece.
    LogMirror(OutputTerminal& view, const QString& path, QObject* parent = nullptr);

private:
    void write(const QString& text);

    QFile file_;
};

}  // namespace orvel::gui
