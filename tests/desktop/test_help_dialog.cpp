// The help dialog: its pages, its grid, its dividers per theme, and every command line it shows
// checked against the command-line program's own parser.
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <memory>

#include "cli/parser.h"
#include "desktop/help/help_dialog.h"
#include "desktop/help/help_topics.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/theme_manager.h"
#include "desktop/update/version_check_worker.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"
#include "throwaway_home.h"

using namespace orvel::gui;
using orvel::gui::test::ScriptedAsk;
using orvel::gui::test::ThrowawayHome;

namespace {

// In topic order: heading i belongs to topic i and to page i + 1, because page 0 is the landing
// page. A topic added or moved must be changed here at the same place.
const char* const kHeadings[] = {
    "Connection Management", "SSH, RDP, and SFTP", "Browser Configuration", "VPN Access", "Prerequisites",
    "Troubleshooting",       "CLI Commands",       "Network Reference",     "Settings",   "Software Updates"};

/// The text of every <code> element of `html`, as the reader sees it.
QStringList code_texts(const QString& html) {
    // The lazy match keeps two elements on one line apart. Only a bare <code> tag matches, and the
    // dot does not cross a line break, so an element with attributes or spread over lines would go
    // unchecked.
    static const QRegularExpression code("<code>(.*?)</code>");
    // Going through a document fragment turns entities back into characters, so &lt; becomes <
    // before a command line is split and parsed.
    QStringList texts;
    auto matches = code.globalMatch(html);
    while (matches.hasNext()) texts << QTextDocumentFragment::fromHtml(matches.next().captured(1)).toPlainText();
    return texts;
}

// Joins the raw text of all labels on the page, nested ones included. The markup stays in, which
// lets callers look for tags such as <h2> or a border style.
QString page_text(QStackedWidget* pages, int index) {
    QString text;
    for (const QLabel* label : pages->widget(index)->findChildren<QLabel*>()) text += label->text();
    return text;
}

}  // namespace

// Checks the dialog both through its widgets and through the topic data it is built from. Topics
// are numbered from 0 and pages from 1 after the landing page, an offset that runs through all the
// page checks.
class HelpDialogTest final : public QObject {
    Q_OBJECT

private slots:
    void every_page_renders_under_its_heading() {
        ThemeManager theme;
        HelpDialog dialog(nullptr, theme, std::nullopt);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QString("Help - ORVEL"));
        // The landing page plus ten topics.
        QCOMPARE(dialog.pages()->count(), 11);
        QCOMPARE(dialog.pages()->currentIndex(), 0);
        const QString landing = page_text(dialog.pages(), 0);
        for (const char* part : {"Quick Start", "Features", "Help Topics", "Click a topic for details:"})
            QVERIFY2(landing.contains(part), part);
        for (int i = 0; i < 10; ++i) {
            dialog.pages()->setCurrentIndex(i + 1);
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            const QString text = page_text(dialog.pages(), i + 1);
            QVERIFY2(text.contains(QString("<h2>") + kHeadings[i] + "</h2>"), kHeadings[i]);
            // Without the closing bracket the count also takes headings that carry attributes.
            QVERIFY2(text.count("<h3") >= 2, kHeadings[i]);
            // grab() makes the page paint into a pixmap, so rendering is exercised and not only
            // the text.
            QVERIFY2(!dialog.pages()->widget(i + 1)->grab().isNull(), kHeadings[i]);
        }
        QCOMPARE(help_topics("#999999")[5].html.count("<h3"), 13);  // Troubleshooting's sections
    }

    // topic_buttons() follows the grid order of HELP_BUTTON_ORDER, while back_buttons() and the
    // topics follow topic order. Button i must therefore be matched through cell.topic: it opens
    // page cell.topic + 1, and the back button at cell.topic returns to page 0.
    void grid_buttons_open_their_topics_and_back_returns() {
        ThemeManager theme;
        HelpDialog dialog(nullptr, theme, std::nullopt);
        const auto topics = help_topics(QString());
        QCOMPARE(dialog.topic_buttons().size(), HELP_BUTTON_ORDER.size());
        for (std::size_t i = 0; i < HELP_BUTTON_ORDER.size(); ++i) {
            const HelpGridCell cell = HELP_BUTTON_ORDER[i];
            QPushButton* button = dialog.topic_buttons()[i];
            QCOMPARE(button->text(), topics[static_cast<std::size_t>(cell.topic)].title);
            button->click();
            QCOMPARE(dialog.pages()->currentIndex(), cell.topic + 1);
            dialog.back_buttons()[static_cast<std::size_t>(cell.topic)]->click();
            QCOMPARE(dialog.pages()->currentIndex(), 0);
        }
        // The fixed cell at row 0, column 1 is Network Reference; Software Updates has a cell too.
        QCOMPARE(dialog.topic_buttons()[4]->text(), QString("Network Reference"));
        QCOMPARE(dialog.topic_buttons()[9]->text(), QString("Software Updates"));
    }

    void dividers_follow_the_theme() {
        struct Case {
            const char* theme;
            const char* colour;
        };
        for (const Case& c : {Case{"dark", "#6e7681"}, Case{"light", "#999999"}}) {
            ThemeManager theme;
            // Set before the dialog is built, since the divider colour is looked for in the HTML
            // of a freshly made dialog; switching the theme of an open one is not tested here.
            theme.set_theme(c.theme);
            HelpDialog dialog(nullptr, theme, std::nullopt);
            QVERIFY2(page_text(dialog.pages(), 1).contains(QString("border-top: 1px solid ") + c.colour), c.theme);
        }
    }

    // Keeps the help in step with the program: a renamed command or option makes the parser reject
    // the line that still shows the old form, and the failure prints that line.
    void every_command_line_parses_with_the_real_parser() {
        QStringList lines;
        for (const HelpTopic& topic : help_topics(QString())) lines << code_texts(topic.html);
        lines << code_texts(help_quick_start()) << code_texts(help_features());
        int checked = 0;
        for (const QString& line : lines) {
            // The trailing space leaves out a lone "orvel" as well as paths, addresses and
            // commands of other programs that are set in <code>.
            if (!line.startsWith("orvel ")) continue;
            // Splits as a command line would, keeping a double-quoted argument in one piece. The
            // program name is then dropped, because the parser is given arguments only.
            QStringList words = QProcess::splitCommand(line);
            words.removeFirst();
            std::vector<std::string> args;
            for (const QString& word : words) args.push_back(word.toStdString());
            // A new parser for each line, so a command selected by one line cannot satisfy the
            // check for the next.
            auto parser = orvel::cli::create_parser();
            try {
                parser->parse(args);
            } catch (const CLI::ParseError& error) {
                QFAIL(qPrintable(line + ": " + error.what()));
            }
            // Parsing without an error is not enough; the line must also lead to a command.
            QVERIFY2(parser->selected().command != nullptr, qPrintable(line));
            ++checked;
        }
        // A lower bound, so that the test cannot pass by finding no command lines at all, for
        // instance after a change of markup.
        QVERIFY2(checked >= 20, qPrintable(QString::number(checked)));
    }

    void lab_addresses_come_from_the_lab_domain() {
        // Topics 2 and 7 are Browser Configuration and Network Reference. Their texts are joined,
        // so the address may stand in either one.
        const QString all = help_topics(QString())[2].html + help_topics(QString())[7].html;
        QVERIFY(all.contains(QString("https://workstation.") + orvel::VPN_DOMAIN + ":9090"));
    }

    // Two checks fail here but only one box is scripted: the start-up check must stay silent, and
    // the one asked for in the help must report its failure.
    void check_for_updates_runs_one_manual_check() {
        ThrowawayHome home;
        ::setenv("ORVEL_VERSION_CHECK_URL", "", 1);  // every check fails at once, without a network
        ScriptedAsk script;
        script.expect_warning("Update Check Failed",
                              "Could not check for updates:\nno version check address (ORVEL_VERSION_CHECK_URL is "
                              "empty)");
        orvel::gui::ScopedAsk scoped(script);
        ORVELMainWindow window;
        // The silent start-up check ends without a box.
        QTRY_VERIFY(window.version_check_worker() && window.version_check_worker()->isFinished());
        // Handles events still queued when the first worker finished, so that they cannot mix with
        // the manual check.
        QCoreApplication::processEvents();
        // Kept to tell the two workers apart later. The first one stays a child of the window, as
        // the count of 2 shows, so its address cannot be reused by the second.
        VersionCheckWorker* silent = window.version_check_worker();

        bool answered_while_open = false;
        // show_help() blocks while the dialog is open, so the clicks are queued beforehand and run
        // in the dialog's own event loop.
        QTimer::singleShot(0, [&script, &answered_while_open] {
            auto* dialog = qobject_cast<HelpDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            dialog->check_updates_button()->click();
            // The answer's box comes over the help, which stays open.
            QTRY_VERIFY(script.finished());
            // Read before accept(), which hides the dialog. The flag starts false, so it also
            // shows that the callback got this far.
            answered_while_open = dialog->isVisible();
            dialog->accept();
        });
        window.show_help();
        QVERIFY(answered_while_open);
        QVERIFY(window.version_check_worker() != silent);
        QCOMPARE(window.findChildren<VersionCheckWorker*>().size(), 2);
        ::unsetenv("ORVEL_VERSION_CHECK_URL");
    }
};

ORVEL_DESKTOP_TEST_MAIN(HelpDialogTest)
#include "test_help_dialog.moc"
