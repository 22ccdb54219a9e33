#pragma once
#include <QString>
#include <QTextEdit>

namespace orvel::gui {

class ThemeManager;

/// The log view: read-only, coloured, self-scrolling, one text block per line, at most
/// MAX_BLOCKS blocks (the oldest go first). Used on the GUI thread only; worker threads reach it
/// through LogViewReporter's queued signals.
class OutputTerminal final : public QTextEdit {
    Q_OBJECT

public:
    static constexpr int MAX_BLOCKS = 5000;

    explicit OutputTerminal(QWidget* parent = nullptr, const ThemeManager* theme_manager = nullptr);

    /// Sets the terminal sheet of the current theme (nothing without a theme manager); call it
    /// again after each theme change.
    void apply_theme();

    /// Appends `text` at the end and scrolls there. Kinds: info (default), success, warning,
    /// error, output, command; any other kind shows as output. Text without colour sequences
    /// takes the kind's colour; text with them shows their colours and the view's own elsewhere.
    /// Empty text does nothing.
    void append_output(const QString& text, const QString& kind = "info");

    /// ANSI text to HTML: SGR foreground colours (30-37, 90-97) become spans, "0" closes the
    /// open span, other SGR parameters are ignored, other escape sequences dropped; <, > and &
    /// are escaped.
    static QString ansi_to_html(const QString& text);

    /// "[HH:MM:SS] [INFO] message" and a line end, and so on with SUCCESS, WARN and ERROR.
    void log_info(const QString& message);
    void log_success(const QString& message);
    void log_warning(const QString& message);
    void log_error(const QString& message);

    /// Empties the view, then logs "Output cleared".
    void clear_output();
    /// Asks for a file (through ask()) and writes a header and the view's plain text to it;
    /// a cancelled dialog does nothing.
    void save_output();

signals:
    /// The plain text of each piece appended (colour sequences removed).
    void text_appended(const QString& plain_text);

private:
    QString kind_colour(const QString& kind) const;
    void log_tagged(const char* tag, const QString& message, const QString& kind);

    const ThemeManager* theme_manager_;
};

}  // namespace orvel::gui
