// The main window's VPN and lab DNS labels as the GUI thread feels them, with a stand-in
// `resolvectl` that never answers (systemd-resolved reported active): each refresh's DNS probe
// then waits its whole 5 s limit. Runs itself inside scripts/sandbox (a private search path
// and a tun0 of its own).
//
// Stall: the longest gap between two ticks of a 1 ms heartbeat on the GUI thread while the
// window refreshes every 5 s. Reference: the same label facts gathered on the GUI thread, as
// the blocking design would.
//
//   bench_vpn_label [seconds per run, default 11]
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/openvpn/vpn_label_probe.h"
#include "desktop/shell/orvel_main_window.h"
#include "stall_meter.h"
#include "test_env.h"
#include "throwaway_home.h"

using namespace orvel;
using namespace orvel::gui;

namespace {

void stand_in(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    orvel::test::write_text(dir / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(dir / name, std::filesystem::perms(0755));
}

}  // namespace

int main(int argc, char** argv) {
    orvel::test::reexec_in_sandbox(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 11;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    gui::test::ThrowawayHome home;
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    stand_in(bin, "systemctl", "exit 0\n");
    stand_in(bin, "resolvectl", "exec sleep 1000\n");
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    orvel::test::run_capture({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"});
    orvel::test::run_capture({"ip", "link", "set", "tun0", "up"});
    QApplication app(argc, argv);

    double ours = 0;
    {
        ORVELMainWindow window;
        window.show();
        gui::test::longest_stall_ms(500);
        ours = gui::test::longest_stall_ms(seconds * 1000);
        window.status_timer().stop();
    }
    double reference = 0;
    {
        VPNLabelProbe probe;
        QTimer blocking;
        QObject::connect(&blocking, &QTimer::timeout, [&probe] { probe.gather(true); });
        blocking.start(ORVELMainWindow::STATUS_INTERVAL_MS);
        reference = gui::test::longest_stall_ms(seconds * 1000);
    }
    std::printf("VPN and DNS labels refreshed every %d ms, resolvectl never answering, %d s each:\n",
                ORVELMainWindow::STATUS_INTERVAL_MS, seconds);
    std::printf("  longest GUI stall, probes gathered off the GUI thread: %8.1f ms (goal < 50 ms)\n", ours);
    std::printf("  longest GUI stall, probes made on the GUI thread:      %8.1f ms (reference)\n", reference);
    std::printf("  reference / ours: %.0fx\n", reference / std::max(ours, 0.001));
    return 0;
}
