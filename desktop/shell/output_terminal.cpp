/*
 * Shows log text in a read-only view, turning ANSI colour sequences into HTML spans. The log
 * methods stamp and tag a message and pass it to append_output, which converts the whole text,
 * splits it into one block per line and then emits it again as plain text. The helpers that find
 * or strip tags depend on ansi_to_html escaping the text's own angle brackets. Saving writes what
 * the view still holds, so lines dropped by the block cap are not in the file.
 */
#include "desktop/shell/output_terminal.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringList>
#include <QTextCursor>
#include <QTime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/fs/atomic_file.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

const QChar ESC(0x1b);
// An escape sequence ends at the first of these letters; digits, ";" and "?" are passed over. The
// sequence ESC[?25h thus ends at its "h" and is dropped whole.
const QString FINAL_LETTERS = "ABCDEFGHJKSTfmnsulh";

// Matches the whole parameter text and gives an empty string for a code outside the table, such as
// "1" for bold, which the caller takes as no colour change.
QString palette_colour(const QString& code) {
    static const std::pair<const char*, const char*> palette[] = {
        {"30", "#000000"}, {"31", "#cd0000"}, {"32", "#00cd00"}, {"33", "#cdcd00"},
        {"34", "#0000ee"}, {"35", "#cd00cd"}, {"36", "#00cdcd"}, {"37", "#e5e5e5"},
        {"90", "#7f7f7f"}, {"91", "#ff0000"}, {"92", "#00ff00"}, {"93", "#ffff00"},
        {"94", "#5c5cff"}, {"95", "#ff00ff"}, {"96", "#00ffff"}, {"97", "#ffffff"},
    };
    for (const auto& [number, colour] : palette)
        if (code == number) return colour;
    return QString();
}

/// The span tag still open after `line`, given the one open before it. ansi_to_html writes
/// the only raw "<" of its output, so the tags can be found by text.
QString open_span_after(const QString& before, const QString& line) {
    // The later of the two tags decides. In "a</span><span ...>b" the opening tag comes last, so
    // that tag is returned, its ">" included; in "<span ...>a</span>" the closing one does, so
    // nothing stays open. With neither tag, both are -1 and the earlier state carries over.
    const int opened = line.lastIndexOf("<span");
    const int closed = line.lastIndexOf("</span>");
    if (opened > closed) return line.mid(opened, line.indexOf('>', opened) - opened + 1);
    if (closed >= 0) return QString();
    return before;
}

// Tags go before the entities are decoded, or a "<b>" typed in the text would be removed as a tag.
// "&amp;" is decoded last so that "&amp;lt;" ends as the literal "&lt;" and not as "<".
QString html_to_plain(QString html) {
    static const QRegularExpression tags("<[^>]*>");
    html.remove(tags);
    html.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
    return html;
}

}  // namespace

// The theme manager is kept as a plain pointer and read at each append, so it has to outlive the
// view. It may be null: the fallback colours then apply and no sheet is set.
OutputTerminal::OutputTerminal(QWidget* parent, const ThemeManager* theme_manager)
    : QTextEdit(parent), theme_manager_(theme_manager) {
    setReadOnly(true);
    document()->setMaximumBlockCount(MAX_BLOCKS);
    // Where neither of the sheet's fonts is installed, the fallback is still a fixed-width one.
    QFont fixed = font();
    fixed.setStyleHint(QFont::TypeWriter);
    setFont(fixed);
    apply_theme();
}

void OutputTerminal::apply_theme() {
    if (theme_manager_) setStyleSheet(theme_manager_->get_terminal_style());
}

// The colour is looked up when text is appended and written into its span, so lines already shown
// keep their colour after a theme change. "command" has one fixed colour in both themes.
QString OutputTerminal::kind_colour(const QString& kind) const {
    const auto themed = [this](const char* key, const char* fallback) {
        return theme_manager_ ? theme_manager_->get_theme()[key] : QString(fallback);
    };
    if (kind == "info") return themed("text_info", "#17a2b8");
    if (kind == "success") return themed("text_success", "#28a745");
    if (kind == "warning") return themed("text_warning", "#ffc107");
    if (kind == "error") return themed("text_error", "#dc3545");
    if (kind == "command") return "#00bfff";
    return themed("text_terminal", "#39ff14");
}

void OutputTerminal::append_output(const QString& text, const QString& kind) {
    if (text.isEmpty()) return;
    const QString colour = kind_colour(kind);
    // The whole text is converted before it is split, so a colour set on one line can carry on
    // into the next.
    const QString html = ansi_to_html(text);
    const bool carries_colour = html.contains("<span");

    // A cursor of its own, moved to the end, makes the text land there even when the user has
    // clicked or selected something further up.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    // One block per line (not "<br>" inside one block), so the block cap bounds the lines.
    QString open_span;
    // "a\n" splits into "a" and an empty string, so a final newline leaves an empty block. The
    // next call writes its first line into that block, because no block is inserted for index 0.
    const QStringList lines = html.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Default formats keep the colour of the line before from leaking into the new block.
        if (i > 0) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        const QString& line = lines[i];
        QString fragment;
        if (!carries_colour) {
            fragment = "<span style=\"color:" + colour + "\">" + line + "</span>";
        } else {
            // Each line is inserted as HTML of its own, so a span that crosses a newline is closed
            // at the line's end and reopened on the next. Red "a\nb" becomes "<span ...>a</span>"
            // and "<span ...>b</span>".
            fragment = open_span + line;
            open_span = open_span_after(open_span, line);
            if (!open_span.isEmpty()) fragment += "</span>";
        }
        if (!line.isEmpty()) cursor.insertHtml(fragment);
    }
    setTextCursor(cursor);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    emit text_appended(html_to_plain(html));
}

// Walks the text once and keeps at most one span open. An ESC that is not followed by "[" is
// copied like any other character.
QString OutputTerminal::ansi_to_html(const QString& text) {
    if (text.isEmpty()) return text;
    QString html;
    bool span_open = false;
    const auto close_span = [&] {
        if (span_open) html += "</span>";
        span_open = false;
    };
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == ESC && i + 1 < n && text[i + 1] == '[') {
            int end = i + 2;
            while (end < n && !FINAL_LETTERS.contains(text[end])) ++end;
            if (end >= n) break;  // no final letter: the rest is dropped
            if (text[end] == 'm') {
                // Parameters are applied from left to right: "0;32" closes the open span and then
                // starts a green one, and in "1;31" the "1" is ignored and "31" opens red.
                for (const QString& raw : text.mid(i + 2, end - i - 2).split(';')) {
                    const QString parameter = raw.trimmed();
                    if (parameter == "0") {
                        close_span();
                    } else if (const QString colour = palette_colour(parameter); !colour.isEmpty()) {
                        close_span();
                        html += "<span style=\"color:" + colour + "\">";
                        span_open = true;
                    }
                }
            }
            i = end + 1;
            continue;
        }
        if (c == '<')
            html += "&lt;";
        else if (c == '>')
            html += "&gt;";
        else if (c == '&')
            html += "&amp;";
        else
            html += c;
        ++i;
    }
    // Closing the last span keeps the tags balanced when the text ends without a reset;
    // append_output counts on that for its last line.
    close_span();
    return html;
}

// `tag` is the text shown and `kind` picks the colour, which is why WARN goes with "warning". The
// newline at the end lets the next message start on a line of its own.
void OutputTerminal::log_tagged(const char* tag, const QString& message, const QString& kind) {
    const QString stamp = QTime::currentTime().toString("HH:mm:ss");
    append_output("[" + stamp + "] [" + tag + "] " + message + "\n", kind);
}

void OutputTerminal::log_info(const QString& message) { log_tagged("INFO", message, "info"); }
void OutputTerminal::log_success(const QString& message) { log_tagged("SUCCESS", message, "success"); }
void OutputTerminal::log_warning(const QString& message) { log_tagged("WARN", message, "warning"); }
void OutputTerminal::log_error(const QString& message) { log_tagged("ERROR", message, "error"); }

void OutputTerminal::clear_output() {
    clear();
    log_info("Output cleared");
}

void OutputTerminal::save_output() {
    const QString suggested = "orvel_log_" + QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss") + ".txt";
    const auto chosen =
        ask().save_file_name(window(), "Save Log", suggested, "Text Files (*.txt);;Log Files (*.log);;All Files (*)");
    if (!chosen) return;
    try {
        const std::filesystem::path path(QFile::encodeName(*chosen).toStdString());
        const QString content = "ORVEL Log - " + QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss") + "\n" +
                                QString(60, '=') + "\n\n" + toPlainText();
        std::error_code ec;
        // Only a new file is given mode 0644; for an existing one no mode is passed. If the
        // existence check itself fails, exists() answers false and the file is treated as new.
        const auto mode =
            std::filesystem::exists(path, ec) ? std::nullopt : std::optional(std::filesystem::perms(0644));
        fs::write_file_atomically(path, to_std(content), mode);
        // Logged after the text was taken from the view, so the saved file does not contain this
        // message.
        log_success("Log saved to: " + *chosen);
    } catch (const std::exception& e) {
        log_error(QString("Failed to save log: ") + e.what());
    }
}

}  // namespace orvel::gui
