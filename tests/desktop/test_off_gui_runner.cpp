// The off-GUI runner: the window paints but takes no input while a core call runs; what is
// posted meanwhile runs afterwards, in order; closing the window cancels the wait.
#include <QPushButton>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "core/app/cancel.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop_test_env.h"

using orvel::CancelCheck;
using orvel::gui::OffGuiRunner;
using namespace std::chrono_literals;

namespace {

// Counts the paint events that reach the widget and draws nothing. Paint events come through the
// GUI thread's event loop, so a rising count shows that the loop kept turning.
class PaintCounter final : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

/// Runs `action` from the event loop `delay_ms` after now.
void later(int delay_ms, std::function<void()> action) { QTimer::singleShot(delay_ms, std::move(action)); }

}  // namespace

// Qt Test finds each private slot through the meta-object and runs it as a test of its own. Each
// slot makes a fresh runner, or a window that brings one, so no queue or busy state carries over.
class TestOffGuiRunner final : public QObject {
    Q_OBJECT

private slots:
    void the_window_keeps_painting_while_a_call_runs() {
        PaintCounter widget;
        widget.resize(200, 100);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTimer repaint;
        // update() only asks for a repaint, and the paint happens once the event loop gets to it.
        // The empty qOverload picks the overload without arguments, which matches timeout.
        connect(&repaint, &QTimer::timeout, &widget, qOverload<>(&QWidget::update));
        repaint.start(20);

        OffGuiRunner runner;
        // Read after the window is exposed, so the paints of its first showing are not counted.
        const int before = widget.paints;
        const int answer = runner.run([](const CancelCheck&) {
            std::this_thread::sleep_for(1s);
            return 42;
        });
        QCOMPARE(answer, 42);
        // One second of a 20 ms repaint timer: dozens of paints, where a blocked thread gives none.
        QVERIFY2(widget.paints - before >= 10, qPrintable(QString::number(widget.paints - before)));
    }

    void input_is_not_delivered_while_a_call_runs() {
        QPushButton button("Press");
        button.show();
        QVERIFY(QTest::qWaitForWindowExposed(&button));
        int clicks = 0;
        connect(&button, &QPushButton::clicked, [&] { ++clicks; });

        OffGuiRunner runner;
        // Fires 100 ms into a 400 ms call, so both the click and the Space key arrive while run()
        // is still waiting.
        later(100, [&] {
            QTest::mouseClick(&button, Qt::LeftButton);
            button.setFocus();
            QTest::keyClick(&button, Qt::Key_Space);
        });
        runner.run([](const CancelCheck&) { std::this_thread::sleep_for(400ms); });
        QCOMPARE(clicks, 0);

        // Exactly one click in total: the button takes input again, and the two earlier presses
        // were dropped, not saved up.
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicks, 1);
    }

    void what_is_posted_meanwhile_runs_afterwards_in_order() {
        OffGuiRunner runner;
        QStringList order;
        // Atomic because the call sets it off the GUI thread while note() reads it on the GUI
        // thread.
        std::atomic<bool> call_done{false};
        const auto note = [&](const QString& what) {
            QVERIFY2(call_done, qPrintable(what + " ran during the call"));
            order << what;
        };
        // All four timers fire within the 400 ms call. The posts at 50 and 150 ms share the key
        // "refresh", so the second is dropped and the first keeps its place in the queue.
        later(50, [&] { runner.post_once("refresh", [&] { note("refresh"); }); });
        later(100, [&] { runner.post([&] { note("hand-off 1"); }); });
        later(150, [&] { runner.post_once("refresh", [&] { note("second refresh"); }); });  // already due
        later(200, [&] { runner.post([&] { note("hand-off 2"); }); });
        runner.run([&](const CancelCheck&) {
            std::this_thread::sleep_for(400ms);
            call_done = true;
        });
        // Four posts less one merged refresh leave three. run() returns without draining them;
        // they need a turn of the event loop, which QTRY_COMPARE below provides.
        QCOMPARE(runner.waiting(), std::size_t(3));
        // The action that made the call finishes before anything that waited.
        order << "action finished";
        QTRY_COMPARE(runner.waiting(), std::size_t(0));
        QCOMPARE(order, QStringList({"action finished", "refresh", "hand-off 1", "hand-off 2"}));

        // Idle again: a post runs at once.
        runner.post([&] { order << "now"; });
        QCOMPARE(order.last(), QString("now"));
    }

    void a_refresh_never_overlaps_another() {
        OffGuiRunner runner;
        int running = 0;
        int most = 0;
        int done = 0;
        // The refresh itself waits in run(), where the 30 ms timer goes on firing, about three
        // times per 100 ms call. If post_once started one of those at once, running would reach 2
        // and most would record it.
        const auto refresh = [&] {
            ++running;
            most = std::max(most, running);
            runner.run([](const CancelCheck&) { std::this_thread::sleep_for(100ms); });
            --running;
            ++done;
        };
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { runner.post_once("refresh", refresh); });
        timer.start(30);
        QTRY_VERIFY(done >= 4);
        timer.stop();
        QTRY_VERIFY(!runner.busy());
        QCOMPARE(most, 1);
    }

    void closing_the_window_cancels_the_wait() {
        orvel::gui::ORVELMainWindow window;
        window.show();
        bool posted_ran = false;
        // The post comes before the close, so one action is already waiting when the window goes.
        later(200, [&] {
            window.runner().post([&] { posted_ran = true; });
            window.close();
        });
        // The sleep polls the cancel check and its result comes back through run(), so false means
        // the 60 seconds were cut short.
        const bool completed =
            window.runner().run([](const CancelCheck& cancelled) { return orvel::sleep_for(60s, cancelled); });
        QVERIFY(!completed);
        // A closed window drops what waited and takes nothing new.
        QTest::qWait(50);
        window.runner().post([&] { posted_ran = true; });
        QVERIFY(!posted_ran);
    }

    void an_exception_of_the_call_comes_back_on_the_gui_thread() {
        OffGuiRunner runner;
        // The return type is spelled out because a body that only throws would be deduced as void,
        // and this case is about a call that owes a result.
        QVERIFY_EXCEPTION_THROWN(runner.run([](const CancelCheck&) -> int { throw std::runtime_error("no"); }),
                                 std::runtime_error);
        // The exception path has to clear the busy state too, or later posts would be queued
        // instead of run at once.
        QVERIFY(!runner.busy());
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestOffGuiRunner)
#include "test_off_gui_runner.moc"
