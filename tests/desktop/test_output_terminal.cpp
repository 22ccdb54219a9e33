// The log view: ANSI conversion, escaping, the block cap, clear and save, and core lines
// arriving from other threads through the log-view reporter.
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>
#include <thread>

#include "core/app/reporter.h"
#include "core/fs/atomic_file.h"
#include "desktop/common/ask.h"
#include "desktop/shell/log_view_reporter.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/shell/theme_manager.h"
#include "desktop_test_env.h"
#include "scripted_ask.h"

using orvel::gui::OutputTerminal;
using orvel::gui::ScopedAsk;
using orvel::gui::ThemeManager;
using orvel::gui::test::ScriptedAsk;

namespace {

// Kept apart from the text after it because a hex escape takes in every hex digit that follows:
// "\x1bb" would be read as one character, not as ESC and b.
const QString ESC(QChar(0x1b));

// A stretch of text in one format. Neighbouring text of the same format in a block is a single
// run, so the number of runs also shows where the format changes.
struct Run {
    QString text;
    QString colour;  ///< the run's own foreground, empty when it has none
};

/// The document's text runs with their own colours, in order.
std::vector<Run> runs_of(const QTextDocument& document) {
    std::vector<Run> runs;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            // Asking for the property first matters: foreground() on a format without one returns
            // a default brush, whose black would look like a colour set on purpose.
            const QString colour =
                format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().name() : QString();
            runs.push_back({fragment.text(), colour});
        }
    return runs;
}

const QRegularExpression TAGGED_LINE(R"(^\[\d\d:\d\d:\d\d\] \[(INFO|SUCCESS|WARN|ERROR)\] )");

}  // namespace

class TestOutputTerminal final : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test. The theme file lies in the new temporary directory, so no saved
    // setting of the user plays a part.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        theme_ = std::make_unique<ThemeManager>(dir_->filePath("theme.json").toStdString());
        view_ = std::make_unique<OutputTerminal>(nullptr, theme_.get());
    }
    // The view holds a plain pointer to the theme manager, so it has to go before the next init()
    // replaces that manager.
    void cleanup() { view_.reset(); }

    // Supplies the rows for ansi_to_html(), which runs once per row. The column names must match
    // those in its QFETCH lines.
    void ansi_to_html_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("plain") << "plain text"
                               << "plain text";
        // Only the angle brackets and the ampersand are escaped; quotes need no escape in text
        // between tags.
        QTest::newRow("escaping") << "a <b> & \"c\" 'd'"
                                  << "a &lt;b&gt; &amp; \"c\" 'd'";
        // Of "1;31", the 1 adds nothing and the 31 opens the span; the later 0 closes it.
        QTest::newRow("bold red then reset") << ESC + "[1;31mred" + ESC + "[0m plain"
                                             << "<span style=\"color:#cd0000\">red</span> plain";
        QTest::newRow("bright colour") << ESC + "[91mx"
                                       << "<span style=\"color:#ff0000\">x</span>";
        // The parameters are not read as a 256-colour code. 38 and 5 give nothing, and 31 then
        // counts as plain red.
        QTest::newRow("each parameter alone") << ESC + "[38;5;31mx"
                                              << "<span style=\"color:#cd0000\">x</span>";
        QTest::newRow("blanks around parameters") << ESC + "[ 32 mx"
                                                  << "<span style=\"color:#00cd00\">x</span>";
        // Spans do not nest: blue closes red before it opens, and the end of the text closes blue
        // although no reset came.
        QTest::newRow("a colour closes the open span")
            << ESC + "[31ma" + ESC + "[34mb"
            << "<span style=\"color:#cd0000\">a</span><span style=\"color:#0000ee\">b</span>";
        QTest::newRow("00 and empty parameters ignored") << ESC + "[00;mx"
                                                         << "x";
        QTest::newRow("background ignored") << ESC + "[41mx"
                                            << "x";
        QTest::newRow("erase sequence dropped") << "a" + ESC + "[2Kb"
                                                << "ab";
        QTest::newRow("cursor sequence dropped") << ESC + "[10Ax"
                                                 << "x";
        // Without a final letter the sequence runs to the end of the text, so "31;1" is swallowed
        // and only what stood before it remains.
        QTest::newRow("no final letter drops the rest") << "keep" + ESC + "[31;1"
                                                        << "keep";
        // ESC starts a sequence only when "[" follows; otherwise it passes through as an ordinary
        // character.
        QTest::newRow("lone ESC kept") << "a" + ESC + "b"
                                       << "a" + ESC + "b";
        // A reset with nothing open must not leave a stray closing tag.
        QTest::newRow("reset without span") << ESC + "[0mx"
                                            << "x";
        // Escaping touches the text but not the converter's own span tags.
        QTest::newRow("escaped inside colour") << ESC + "[33m<&>"
                                               << "<span style=\"color:#cdcd00\">&lt;&amp;&gt;</span>";
    }
    void ansi_to_html() {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(OutputTerminal::ansi_to_html(text), html);
    }

    void an_error_shows_markup_characters_literally_in_the_error_colour() {
        view_->log_error("a <b> & c");
        QVERIFY(view_->toPlainText().contains(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] \[ERROR\] a <b> & c\n$)")));
        // The timestamp and the level tag are runs too, so the whole line has to be in the theme's
        // error colour.
        for (const Run& run : runs_of(*view_->document())) QCOMPARE(run.colour, QString("#f85149"));
    }

    void coloured_text_keeps_its_colours_and_takes_no_kind_colour() {
        // The kind is "success", yet the part after the reset has no colour: once the text carries
        // ANSI colours, the kind's colour is left out.
        view_->append_output(ESC + "[1;31mred" + ESC + "[0m plain", "success");
        const auto runs = runs_of(*view_->document());
        QCOMPARE(runs.size(), std::size_t(2));
        QCOMPARE(runs[0].text, QString("red"));
        QCOMPARE(runs[0].colour, QString("#cd0000"));
        QCOMPARE(runs[1].text, QString(" plain"));
        QCOMPARE(runs[1].colour, QString());
    }

    void kinds_take_their_colours() {
        // "other" is no known kind and gets the same colour as "output".
        const std::pair<const char*, const char*> kinds[] = {
            {"info", "#58a6ff"},   {"success", "#3fb950"}, {"warning", "#d29922"}, {"error", "#f85149"},
            {"output", "#39ff14"}, {"command", "#00bfff"}, {"other", "#39ff14"},
        };
        for (const auto& [kind, colour] : kinds) {
            // clear() empties the view silently. clear_output() would log a line of its own, and
            // at(0) would then find that line's colour.
            view_->clear();
            view_->append_output("x", kind);
            QCOMPARE(runs_of(*view_->document()).at(0).colour, QString(colour));
        }
        // Without a theme manager the view uses built-in colours: the warning is #ffc107 here and
        // #d29922 with the theme.
        OutputTerminal bare;
        bare.append_output("x", "warning");
        QCOMPARE(runs_of(*bare.document()).at(0).colour, QString("#ffc107"));
    }

    void each_line_is_one_block_and_a_colour_carries_over_line_ends() {
        view_->append_output(ESC + "[32mone\ntwo" + ESC + "[0m\nthree\n");
        // Three line ends make four blocks. The last is empty and holds no fragment, hence only
        // three runs below.
        QCOMPARE(view_->document()->blockCount(), 4);
        const auto runs = runs_of(*view_->document());
        QCOMPARE(runs.size(), std::size_t(3));
        QCOMPARE(runs[1].text, QString("two"));
        QCOMPARE(runs[1].colour, QString("#00cd00"));
        QCOMPARE(runs[2].colour, QString());
        QCOMPARE(view_->toPlainText(), QString("one\ntwo\nthree\n"));
    }

    void the_view_keeps_at_most_5000_lines() {
        for (int i = 1; i <= 6000; ++i) view_->log_info(QString("line %1").arg(i));
        QVERIFY(view_->document()->blockCount() <= OutputTerminal::MAX_BLOCKS);
        const QStringList lines = view_->toPlainText().split('\n', Qt::SkipEmptyParts);
        QVERIFY(lines.last().endsWith("line 6000"));
        QVERIFY(lines.first().endsWith(QString("line %1").arg(6000 - lines.size() + 1)));
        // Every logged line ends in a line break, so an empty last block can take one place under
        // the cap and leave one text line fewer.
        QVERIFY(lines.size() >= OutputTerminal::MAX_BLOCKS - 1);
        QVERIFY(lines.size() <= OutputTerminal::MAX_BLOCKS);
    }

    void clear_leaves_only_its_own_line() {
        view_->log_info("before");
        view_->clear_output();
        // The pattern is anchored at both ends, so anything left of "before" would fail it.
        QVERIFY(view_->toPlainText().contains(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] \[INFO\] Output cleared\n$)")));
    }

    void save_writes_the_header_and_the_plain_text() {
        view_->log_warning("first");
        view_->append_output(ESC + "[31mred" + ESC + "[0m\n");
        const QString path = dir_->filePath("saved.txt");
        ScriptedAsk script;
        script.expect_save_file("Save Log", path);
        {
            ScopedAsk scoped(script);
            // Taken before saving, because a successful save adds its own line to the view after
            // the file is written.
            const QString before = view_->toPlainText();
            view_->save_output();
            QVERIFY(script.asked().at(0).text.contains(QRegularExpression(R"(^orvel_log_\d{8}_\d{6}\.txt$)")));
            const QString saved = QString::fromStdString(orvel::fs::read_file(path.toStdString()));
            const QRegularExpression header(R"(^ORVEL Log - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n={60}\n\n)");
            QVERIFY2(saved.contains(header), qPrintable(saved));
            // The first blank line ends the header, and adding 2 skips its two line breaks. What
            // follows has to equal the view's plain text, without any colour codes.
            QCOMPARE(saved.mid(saved.indexOf("\n\n") + 2), before);
        }
        QVERIFY(view_->toPlainText().endsWith("[SUCCESS] Log saved to: " + path + "\n"));
    }

    void a_cancelled_save_writes_and_logs_nothing() {
        view_->log_info("something");
        const QString before = view_->toPlainText();
        ScriptedAsk script;
        // An empty optional stands for a file dialog that was cancelled.
        script.expect_save_file("Save Log", std::nullopt);
        ScopedAsk scoped(script);
        view_->save_output();
        QCOMPARE(view_->toPlainText(), before);
        // This also shows that creating the theme manager wrote no theme file into the directory.
        QVERIFY(QDir(dir_->path()).entryList(QDir::Files).isEmpty());
    }

    void a_failed_save_logs_the_error() {
        ScriptedAsk script;
        // The parent directories do not exist, so the write fails, and the failure must end up as
        // a line in the view.
        script.expect_save_file("Save Log", dir_->filePath("no/such/dir/log.txt"));
        ScopedAsk scoped(script);
        view_->save_output();
        QVERIFY(view_->toPlainText().contains("] [ERROR] Failed to save log: "));
    }

    void core_lines_from_any_thread_arrive_queued_with_their_levels() {
        orvel::gui::LogViewReporter reporter(*view_);
        QStringList progress;
        // With this as context the lambda runs on the test's own thread, so the worker never
        // touches the progress list.
        connect(&reporter, &orvel::gui::LogViewReporter::progress, this, [&](const QString& t) { progress << t; });
        std::thread worker([&reporter] {
            const orvel::ScopedReporter scoped(reporter);
            orvel::report(orvel::Level::header, "Header");
            orvel::report(orvel::Level::info, "info line");
            orvel::report(orvel::Level::success, "done");
            orvel::report(orvel::Level::warn, "careful");
            orvel::report(orvel::Level::error, "broken <tag>");
            // An empty line shows no tag and is skipped by the split below. Of seven reports five
            // become tagged lines, the header among them as INFO, and the progress text goes to
            // the signal instead.
            orvel::report(orvel::Level::plain, "");
            orvel::report(orvel::Level::progress, "50%");
        });
        // join() does not turn the event loop. All reports have been made by then, but their
        // queued deliveries are still waiting.
        worker.join();
        QCOMPARE(view_->toPlainText(), QString());  // nothing touched the view from the worker
        // Waiting for the last visible line is enough, because queued deliveries to one receiver
        // keep their order.
        QTRY_VERIFY(view_->toPlainText().contains("broken"));
        QStringList lines = view_->toPlainText().split('\n', Qt::SkipEmptyParts);
        for (QString& line : lines) {
            QVERIFY2(line.contains(TAGGED_LINE), qPrintable(line));
            // Cuts the time and the blank after it, such as "[09:05:07] ", which is 1 + 8 + 1 + 1
            // = 11 characters, and leaves the level tag for the comparison.
            line.remove(TAGGED_LINE.match(line).capturedStart(), 11);
        }
        QCOMPARE(lines, QStringList({"[INFO] Header", "[INFO] info line", "[SUCCESS] done", "[WARN] careful",
                                     "[ERROR] broken <tag>"}));
        QCOMPARE(progress, QStringList{"50%"});
    }

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<ThemeManager> theme_;
    // Declared last so that it is destroyed first, before the theme manager it points to.
    std::unique_ptr<OutputTerminal> view_;
};

ORVEL_DESKTOP_TEST_MAIN(TestOutputTerminal)
#include "test_output_terminal.moc"
