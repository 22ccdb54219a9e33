/*
 * Turns guide Markdown into an HTML page with fixed light colours, and supplies a short substitute
 * guide in the same Markdown form, so both take the same path to the screen. Links are filtered in
 * the Markdown, before conversion, and the style is added afterwards.
 */
#include "desktop/update/update_guide_html.h"

#include <QRegularExpression>
#include <QTextDocument>

#include "core/update/version_check.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {

QString _prepare_update_guide_html(const QString& markdown, const QString& link_color) {
    // Group 1 is the label, group 2 the target.
    static const QRegularExpression link(R"(\[([^\]]*)\]\(([^)]*)\))");
    QString text;
    int last = 0;
    auto matches = link.globalMatch(markdown);
    while (matches.hasNext()) {
        const auto match = matches.next();
        const QString target = match.captured(2);
        // Skipping without moving `last` keeps the web link, as the next copy starts before it.
        // Another link shrinks to its label: "See [FAQ](faq.md) now" becomes "See FAQ now".
        if (target.startsWith("http://") || target.startsWith("https://")) continue;
        text += markdown.mid(last, match.capturedStart() - last) + match.captured(1);
        last = match.capturedEnd();
    }
    text += markdown.mid(last);

#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    QTextDocument document;
    document.setMarkdown(text);
    QString html = document.toHtml();
#else
    QString html = "<pre>" + text.toHtmlEscaped() + "</pre>";
#endif
    const QString style =
        "body { color: #e8e8e8; background-color: transparent; }a { color: " + link_color +
        "; text-decoration: underline; }code, pre { color: #f5f5f5; }p, li, td, th { color: #e8e8e8; }";
    const QString element = "<style type=\"text/css\">" + style + "</style>";
    // The style goes at the end of an existing head, after any rules already there. The <pre> form
    // has no head, so it is wrapped in a full page instead.
    const int head_end = html.indexOf("</head>");
    if (head_end >= 0) return html.insert(head_end, element);
    return "<html><head>" + element + "</head><body>" + html + "</body></html>";
}

QString builtin_update_guide(const QString& reason) {
    const QString browse = to_qt(BINARY_REPO_BROWSE_URL);
    return "# How to Update ORVEL\n\n"
           "The full update guide could not be loaded from this install.\n\n"
           "**Reason:** " +
           reason +
           "\n\n"
           "Browse installers and standalone binaries: [ws-vyp/binary](" +
           browse +
           ")\n\n"
           "- **Linux (VRAD):** `sudo dnf upgrade orvel`\n"
           "- **macOS (Homebrew):** `brew update && brew upgrade orvel && brew upgrade --cask orvel-gui`\n"
           "- **Windows / standalone:** download from the binary repository above\n";
}

}  // namespace orvel::gui
