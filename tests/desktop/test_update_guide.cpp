// The update guide dialog and its pieces: Markdown to HTML, the built-in guide, link handling,
// and the URL opener (a stand-in xdg-open on PATH records what it was given).
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/update/version_check.h"
#include "desktop/common/qt_text.h"
#include "desktop/update/open_url.h"
#include "desktop/update/update_guide_dialog.h"
#include "desktop/update/update_guide_html.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "throwaway_home.h"

using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
using orvel::gui::test::ThrowawayHome;
namespace stdfs = std::filesystem;

namespace {

// Gives the whole file as text, or an empty string if it cannot be opened.
QString read(const stdfs::path& path) {
    std::ifstream in(path);
    return QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

/// PATH set to `dir` alone while it lives.
class ScopedPath final {
public:
    // Keeps the old PATH as a copy, since the setenv() that follows may invalidate the pointer
    // from getenv(). The destructor puts it back, also when a failed check leaves the test early.
    explicit ScopedPath(const stdfs::path& dir) : old_(std::getenv("PATH")) { ::setenv("PATH", dir.c_str(), 1); }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

}  // namespace

class UpdateGuideTest final : public QObject {
    Q_OBJECT

private slots:
    void markdown_links_and_style() {
        // Of the four links only the lower-case https one keeps its address. The others lose
        // theirs, while the text of the link stays readable.
        const QString html = _prepare_update_guide_html(
            "# Guide\n\nSee [the other guide](Other.md), [mail](mailto:a@b.c), [HTTP](HTTP://x.example/) and "
            "[the site](https://x.example/a?b=1&c=2).\n",
            "#123456");
        QVERIFY(!html.contains("Other.md"));
        QVERIFY(!html.contains("mailto:"));
        QVERIFY(!html.contains("HTTP://x.example"));  // the scheme test is case-sensitive
        QVERIFY(html.contains("the other guide"));
        // The & between the parameters is written as &amp; because the address stands inside an
        // HTML attribute.
        QVERIFY(html.contains("href=\"https://x.example/a?b=1&amp;c=2\""));
        const QString style =
            "<style type=\"text/css\">body { color: #e8e8e8; background-color: transparent; }a { color: #123456; "
            "text-decoration: underline; }code, pre { color: #f5f5f5; }p, li, td, th { color: #e8e8e8; }</style>";
        // The style has to sit directly before the end of the head.
        QVERIFY(html.contains(style + "</head>"));
        // Without a second argument the links get the default colour.
        QVERIFY(_prepare_update_guide_html("x").contains("a { color: #5dade2;"));
    }

    void windows_start_line_keeps_the_address() {
        struct Case {
            const char* url;
            const char* escaped;
        };
        // Characters special to cmd get a caret, so "?a=1&b=2" becomes "?a=1^&b=2" and a caret
        // itself is doubled. Quotes and spaces are percent-encoded instead, as %22 and %20, and
        // the percent signs this adds get no caret, unlike those already in the address.
        const Case cases[] = {
            {"https://x.example/a", "https://x.example/a"},
            {"https://x.example/?a=1&b=2", "https://x.example/?a=1^&b=2"},
            {"https://x.example/^caret", "https://x.example/^^caret"},
            {"https://x.example/%PATH%", "https://x.example/^%PATH^%"},
            {"https://x.example/a|b<c>(d)!", "https://x.example/a^|b^<c^>^(d^)^!"},
            {"https://x.example/\"q\" b", "https://x.example/%22q%22%20b"},
        };
        for (const Case& c : cases) {
            // "start" takes its first quoted argument as a window title, so an empty title goes
            // before the address.
            const std::vector<std::string> expected = {"cmd", "/c", "start", "\"\"", c.escaped};
            QCOMPARE(windows_start_argv(c.url), expected);
        }
    }

    void opener_gets_the_trimmed_address() {
        ThrowawayHome home;
        const stdfs::path bin = home.path() / "bin";
        stdfs::create_directories(bin);
        const stdfs::path record = home.path() / "opened";
        {
            std::ofstream script(bin / "xdg-open");
            // Writes one argument per line to a temporary name and then renames it, so the record
            // is complete as soon as it exists. A second argument would show up as an extra line.
            script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
                   << ".tmp' '" << record.string() << "'\n";
        }
        stdfs::permissions(bin / "xdg-open", static_cast<stdfs::perms>(0755));
        {
            // The test's own directory comes first, so its xdg-open is found before an installed
            // one. The system directories are still needed for the mv in the script.
            const ScopedPath path(bin.string() + ":/usr/bin:/bin");
            QVERIFY(!open_url_with_clean_env(""));
            QVERIFY(!open_url_with_clean_env("   "));
            QVERIFY(open_url_with_clean_env("  https://x.example/?a=1&b=2 \n"));
        }
        // The opener may return before the script has finished, so the record is waited for.
        QTRY_VERIFY(stdfs::exists(record));
        QCOMPARE(read(record), QString("https://x.example/?a=1&b=2\n"));

        // This directory does not exist, so no opener can be found on PATH and the call has to
        // report failure.
        const ScopedPath empty(home.path() / "nothing");
        QVERIFY(!open_url_with_clean_env("https://x.example/"));
    }

    void links_open_in_the_browser_only() {
        QStringList opened;
        bool opener_works = true;
        // The opener captures both variables by reference: it notes each address and returns
        // whatever opener_works holds at that moment, which lets the test switch to failure later.
        UpdateGuideDialog dialog(nullptr, nullptr, QString("[next](Next.md) and [site](https://x.example/)"), QString(),
                                 [&](const QString& url) {
                                     opened << url;
                                     return opener_works;
                                 });
        QCOMPARE(dialog.windowTitle(), QString("How to Update - ORVEL"));
        // With both settings off, the browser widget does not follow links by itself, and a click
        // is left to _on_guide_link().
        QVERIFY(!dialog.browser()->openLinks());
        QVERIFY(!dialog.browser()->openExternalLinks());
        QVERIFY(dialog.browser()->toPlainText().contains("next and site"));

        dialog._on_guide_link(QUrl("Next.md"));
        dialog._on_guide_link(QUrl("file:///etc/passwd"));
        dialog._on_guide_link(QUrl("https://x.example/"));
        dialog.repository_button()->click();
        // The relative link and the file: address never reach the opener. The https link and the
        // repository button do, in the order they were used.
        QCOMPARE(opened, (QStringList{"https://x.example/", to_qt(orvel::BINARY_REPO_BROWSE_URL)}));

        opener_works = false;
        ScriptedAsk script;
        // A plain http address is passed on as well. As the opener now reports failure, the user
        // must get the address in a box to copy it.
        script.expect_warning(
            "Could Not Open Browser",
            "Unable to open:\nhttp://y.example/\n\nCopy the URL into a browser started outside ORVEL.");
        const ScopedAsk scoped(script);
        dialog._on_guide_link(QUrl("http://y.example/"));
    }

    void shipped_guide_and_built_in_one() {
        QString failure;
        const auto guide = UpdateGuideDialog::load_guide(failure);
        // The guide is optional: when it is missing, `failure` carries the reason shown in the
        // test output.
        QVERIFY2(guide, qPrintable(failure));
        QVERIFY(guide->startsWith("# Updating ORVEL"));

        const QString reason =
            "Updating_ORVEL.md not found. Browse binaries at: " + to_qt(orvel::BINARY_REPO_BROWSE_URL);
        // Without a guide text the dialog falls back to its built-in page, which must include the
        // given reason.
        UpdateGuideDialog dialog(nullptr, nullptr, std::nullopt, reason, [](const QString&) { return true; });
        const QString text = dialog.browser()->toPlainText();
        // The parts are looked for in the plain text, where markup is gone and "&&" reads as the
        // user sees it.
        for (const QString& part :
             {QString("How to Update ORVEL"), QString("The full update guide could not be loaded from this install."),
              "Reason: " + reason, QString("Browse installers and standalone binaries: ws-vyp/binary"),
              QString("Linux (VRAD): sudo dnf upgrade orvel"),
              QString("macOS (Homebrew): brew update && brew upgrade orvel && brew upgrade --cask orvel-gui"),
              QString("Windows / standalone: download from the binary repository above")})
            QVERIFY2(text.contains(part), qPrintable(part + "\n---\n" + text));
        QVERIFY(dialog.browser()->toHtml().contains(to_qt(orvel::BINARY_REPO_BROWSE_URL)));
    }
};

ORVEL_DESKTOP_TEST_MAIN(UpdateGuideTest)
#include "test_update_guide.moc"
