// The main window's status refresh as the GUI thread feels it (runs itself inside
// scripts/sandbox: it binds port 1080).
//
// 1. Stall: the longest gap between two ticks of a 1 ms heartbeat on the GUI thread while the
//    refresh runs every 5 s against a lab whose port 1080 listens but never answers. The
//    refresh's gathering is wrapped with the lab probe the VPN label makes whenever 1080
//    listens (5 s limit), the slowest step a refresh will hold. Reference: the same gathering
//    made on the GUI thread, as a blocking design would.
// 2. Cost: the GUI thread's share of one refresh with 20 classrooms (showing the gathered
//    facts), against the whole refresh made on the GUI thread.
//
//   bench_status_refresh [seconds per stall run, default 11]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/registry/connection_manager.h"
#include "core/tunnel/tunnel_probe.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/status_facts.h"
#include "stall_meter.h"
#include "stand_in.h"
#include "test_env.h"
#include "test_listener.h"
#include "throwaway_home.h"

using namespace orvel;
using namespace orvel::gui;

namespace {

StatusFacts gather_with_lab_probe(const ConnectionManager& registry, const CancelCheck& cancelled) {
    StatusFacts facts = gather_status_facts(registry, cancelled);
    if (check_port_listening(SOCKS5_PORT))
        probe_socks5_ssh(SOCKS5_PORT, SOCKS5_HOST, DEFAULT_TUNNEL_PROBE_HOST, DEFAULT_TUNNEL_PROBE_PORT, 5.0);
    return facts;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    orvel::test::reexec_in_sandbox(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 11;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    gui::test::ThrowawayHome home;
    QApplication app(argc, argv);

    // --- 1. stall against a silent lab
    orvel::test::Listener silent_lab("127.0.0.1", SOCKS5_PORT);
    if (!silent_lab.ok()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", SOCKS5_PORT);
        return 1;
    }
    gui::test::StandIn tunnel(home.path(), "wstunnel");
    ConnectionManager().add_connection("qx150", "wss://lab.example.net/socks5", SOCKS5_PORT, std::nullopt,
                                       tunnel.pid());
    double async_stall = 0;
    {
        ORVELMainWindow window;
        window.set_status_gatherer([registry = &window.conn_mgr()](const CancelCheck& cancelled) {
            return gather_with_lab_probe(*registry, cancelled);
        });
        window.show();
        gui::test::longest_stall_ms(500);  // the first paint is not the refresh's
        async_stall = gui::test::longest_stall_ms(seconds * 1000);
        window.status_timer().stop();
    }
    double blocking_stall = 0;
    {
        ConnectionManager registry;
        QTimer blocking;
        QObject::connect(&blocking, &QTimer::timeout, [&registry] { gather_with_lab_probe(registry, {}); });
        blocking.start(ORVELMainWindow::STATUS_INTERVAL_MS);
        blocking_stall = gui::test::longest_stall_ms(seconds * 1000);
    }
    std::printf("Status refresh every %d ms, port %d listening but silent, %d s each:\n",
                ORVELMainWindow::STATUS_INTERVAL_MS, SOCKS5_PORT, seconds);
    std::printf("  longest GUI stall, refresh gathered off the GUI thread: %8.1f ms (goal < 50 ms)\n", async_stall);
    std::printf("  longest GUI stall, refresh made on the GUI thread:      %8.1f ms (reference)\n", blocking_stall);
    std::printf("  reference / ours: %.0fx\n", blocking_stall / std::max(async_stall, 0.001));

    // --- 2. cost with 20 classrooms
    std::vector<std::unique_ptr<gui::test::StandIn>> tunnels;
    {
        ConnectionManager registry;
        for (const auto& record : registry.list_connections()) registry.remove_connection(record.sku);
        for (int i = 0; i < 20; ++i) {
            tunnels.push_back(std::make_unique<gui::test::StandIn>(home.path(), "wstunnel"));
            registry.add_connection("room" + std::to_string(i), "wss://lab.example.net/socks5", 1080 + i,
                                    "Classroom " + std::to_string(i), tunnels.back()->pid());
        }
    }
    ORVELMainWindow window;
    window.status_timer().stop();
    window.show();
    gui::test::longest_stall_ms(300);
    // Mostly a refresh finds what the last one showed; when a tunnel comes or goes, the list
    // is rebuilt. Both, alternating the second between two states.
    const StatusFacts steady = gather_status_facts(window.conn_mgr());
    StatusFacts changed = steady;
    changed.rows.front().live = false;
    changed.rows.front().shown_status = "inactive";
    for (const bool changing : {false, true}) {
        std::vector<double> apply_ms;
        std::vector<double> whole_ms;
        for (int i = 0; i < 50; ++i) {
            QElapsedTimer timer;
            timer.start();
            StatusFacts facts = gather_status_facts(window.conn_mgr());
            if (changing && i % 2 == 0) facts = changed;
            const qint64 gathered = timer.nsecsElapsed();
            window.apply_status(facts);
            QApplication::processEvents();  // the repaint the refresh causes
            const qint64 done = timer.nsecsElapsed();
            apply_ms.push_back((done - gathered) / 1e6);
            whole_ms.push_back(done / 1e6);
        }
        const double ours = median(apply_ms);
        const double whole = median(whole_ms);
        std::printf("Refresh with 20 classrooms, %s (median of 50):\n",
                    changing ? "a tunnel changing every time" : "nothing changed");
        std::printf("  GUI thread, facts gathered on a worker: %6.2f ms (max %.2f; goal < 5 ms)\n", ours,
                    *std::max_element(apply_ms.begin(), apply_ms.end()));
        std::printf("  GUI thread, whole refresh on it:        %6.2f ms (reference)\n", whole);
        std::printf("  reference / ours: %.1fx\n", whole / std::max(ours, 0.001));
    }
    return 0;
}
