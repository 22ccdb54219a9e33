// The desktop's connect against the practice lab (runs itself inside scripts/sandbox: it binds
// port 1080; offscreen platform).
//
// 1. Stall: the longest gap between two ticks of a 1 ms heartbeat on the GUI thread from the
//    hand-off of a lab link to the end of the connect flow (goal under 50 ms). Reference: the
//    flow's own length, which a design that waits on the GUI thread would stall for.
// 2. Time from the hand-off to "Connected and verified successfully!" beside `orvel connect` of
//    the same lab in the same run (goal: equal within 5 %). The window's flow adds a fixed 2 s
//    wait and a second proof after the engine's connect, so the ratio is also shown without the
//    fixed wait.
//
//   bench_desktop_connect [rounds, default 5]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/tunnel/socks5_manager.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop_test_env.h"
#include "practice_lab.h"
#include "stall_meter.h"
#include "test_env.h"

using namespace orvel;
using namespace orvel::gui;

namespace {

/// The window's fixed wait between the engine's connect and its own proof.
constexpr double ESTABLISH_WAIT_MS = 2000;

struct DesktopRun {
    double to_connected_ms = 0;
    double longest_stall_ms = 0;
    double flow_ms = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double max_of(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

DesktopRun connect_in_window(ORVELMainWindow& window, const QString& url) {
    QElapsedTimer clock;
    clock.start();
    DesktopRun run;
    qint64 handed_off = 0;
    qint64 connected = 0;
    qint64 last_tick = 0;
    qint64 longest = 0;
    bool measuring = false;

    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring) longest = std::max(longest, now - last_tick);

        last_tick = now;
    });
    const auto connection =
        QObject::connect(&window.output_terminal(), &OutputTerminal::text_appended, [&](const QString& text) {
            if (text.contains("Connected and verified successfully!")) connected = clock.nsecsElapsed();
        });
    heartbeat.start(1);
    QEventLoop loop;
    QTimer::singleShot(200, [&] {
        measuring = true;
        handed_off = last_tick = clock.nsecsElapsed();
        // As the application hands a link over: through the runner.
        window.runner().post([&window, url] { window.connect_from_protocol(url); });
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last_tick);
        measuring = false;
        run.flow_ms = (now - handed_off) / 1e6;
        loop.quit();
    });
    loop.exec();
    QObject::disconnect(connection);
    run.to_connected_ms = connected ? (connected - handed_off) / 1e6 : -1;
    run.longest_stall_ms = longest / 1e6;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    orvel::test::reexec_in_sandbox(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    gui::test::prepare_desktop_test_environment();
    QApplication app(argc, argv);
    orvel::test::PracticeLab lab;
    const QString url = QString::fromStdString(lab.url());
    const std::filesystem::path home = std::getenv("HOME");

    ORVELMainWindow window;
    window.show();
    std::vector<double> stalls, idle, flows, desktop, cli;
    for (int i = 0; i < rounds; ++i) {
        const DesktopRun run = connect_in_window(window, url);
        if (run.to_connected_ms < 0) {
            std::fprintf(stderr, "the window did not connect (round %d)\n", i + 1);
            return 1;
        }
        stalls.push_back(run.longest_stall_ms);
        flows.push_back(run.flow_ms);
        idle.push_back(gui::test::longest_stall_ms(static_cast<int>(run.flow_ms)));
        desktop.push_back(run.to_connected_ms);
        SOCKS5Manager::disconnect(std::nullopt);

        QElapsedTimer clock;
        clock.start();
        const auto connected = orvel::test::run_orvel({"connect", lab.url()}, home);
        const double cli_ms = clock.nsecsElapsed() / 1e6;
        if (connected.exit_code != 0) {
            std::fprintf(stderr, "orvel connect failed: %s%s\n", connected.out.c_str(), connected.err.c_str());
            return 1;
        }
        cli.push_back(cli_ms);
        SOCKS5Manager::disconnect(std::nullopt);
    }

    const double d = median(desktop);
    const double c = median(cli);
    std::printf("Desktop connect against the practice lab, %d rounds (medians):\n", rounds);
    std::printf("  longest GUI stall from hand-off to the end of the flow: %7.1f ms (max %.1f ms; goal < 50 ms: %s)\n",
                median(stalls), max_of(stalls), max_of(stalls) < 50 ? "met" : "MISSED");
    std::printf("  the idle window over the same time (the machine's noise): %5.1f ms (max %.1f ms)\n", median(idle),
                max_of(idle));
    std::printf("  the flow's length (a blocking design would stall this): %7.1f ms (%.0fx our longest stall)\n",
                median(flows), median(flows) / std::max(max_of(stalls), 0.001));
    std::printf("  hand-off to \"Connected and verified successfully!\":     %7.1f ms\n", d);
    std::printf("  orvel connect, same lab, same run:                      %7.1f ms\n", c);
    std::printf("  desktop / orvel connect:                                %7.2f\n", d / c);
    std::printf("  the same without the window's fixed %.0f ms wait:        %7.2f (goal: 1.00 +- 0.05)\n",
                ESTABLISH_WAIT_MS, (d - ESTABLISH_WAIT_MS) / c);
    return 0;
}
