/*
 * Collects the text an output terminal emits, split into lines, so a test can look for a whole
 * line or a prefix. Text appended before construction is not seen.
 */
#pragma once
#include <QStringList>
#include <algorithm>

#include "desktop/shell/output_terminal.h"

namespace orvel::gui::test {

/// The log view's lines as they come, without their time stamps.
class LogLines final {
public:
    explicit LogLines(OutputTerminal& view) {
        QObject::connect(&view, &OutputTerminal::text_appended, &view, [this](const QString& text) {
            for (QString line : text.split('\n', Qt::SkipEmptyParts)) {
                // "[12:34:56] Ready" has its brackets at 0 and 9 and its text from 11, so "Ready"
                // is kept; a line without that shape stays whole.
                if (line.size() > 11 && line[0] == '[' && line[9] == ']') line = line.mid(11);
                lines_ << line;
            }
        });
    }
    const QStringList& all() const { return lines_; }
    bool has(const QString& line) const { return lines_.contains(line); }
    int count(const QString& line) const { return lines_.count(line); }
    bool contains_prefix(const QString& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(), [&](const QString& l) { return l.startsWith(prefix); });
    }

private:
    QStringList lines_;
};

}  // namespace orvel::gui::test
