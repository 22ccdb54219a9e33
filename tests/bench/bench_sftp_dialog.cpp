// The SFTP browser's transfers against the command line and OpenSSH, through the practice lab's
// tunnel on port 1080 (runs itself inside scripts/sandbox; offscreen platform):
//
// 1. One large file each way: the dialog's Upload and Download (from the click to the summary)
//    against `orvel sftp put|get` and OpenSSH's `sftp` through the same SOCKS5 port.
// 2. A folder of many small files each way against OpenSSH's `sftp` with put -r / get -r.
// 3. The GUI thread's longest stall (the longest gap between ticks of a 1 ms timer) during the
//    log-in and during the large transfers.
//
// Ratios are the reference's time over the dialog's: 1.0 or more means the dialog is as fast.
//
//   bench_sftp_dialog [size in MB, default 512] [files, default 2000] [rounds, default 3]
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/lab_settings.h"
#include "core/process/run.h"
#include "desktop/common/ask.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/sftp/sftp_dialog.h"
#include "desktop/sftp/sftp_file_pane.h"
#include "practice_lab.h"
#include "scripted_ask.h"
#include "stall_meter.h"
#include "test_env.h"

namespace fs = std::filesystem;
using namespace orvel::gui;

namespace {

// Wall time in seconds of a whole command, with its process start, connection and log-in. A
// non-zero exit throws, so only successful transfers can enter the best times.
double timed(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = orvel::test::run_capture(argv, {}, "", std::chrono::seconds(1800));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (r.exit_code != 0) throw std::runtime_error(argv.at(0) + " failed: " + r.out.substr(0, 2000) + r.err);
    return took.count();
}

// Writes exactly `bytes` bytes that depend only on the seed, so runs are repeatable. Zero bytes
// give an empty file.
void random_file(const fs::path& path, std::size_t bytes, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(seed);
    // At most about 1 MiB is generated at a time. The extra word rounds up and keeps the block
    // from being empty for sizes under 8, where the loop below would otherwise not advance: 4096
    // bytes give 513 words, or 4104 bytes.
    std::vector<std::uint64_t> block(std::min<std::size_t>(bytes, 1 << 20) / 8 + 1);
    while (bytes > 0) {
        for (auto& w : block) w = gen();
        // The last write is cut to what remains, so of those 4104 bytes only 4096 reach the file.
        const std::size_t n = std::min(bytes, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        bytes -= n;
    }
}

// Serves for single files as well as folders, as diff accepts both. Any difference, or a path that
// is missing, throws.
void same_tree(const fs::path& a, const fs::path& b) {
    if (orvel::test::run_capture({"diff", "-rq", a.string(), b.string()}).exit_code != 0)
        throw std::runtime_error("copies differ: " + a.string() + " " + b.string());
}

// Selects the top-level rows whose record has this name and drops any earlier selection, which
// would otherwise be transferred too. Without a match nothing is selected.
void select(QTreeWidget* tree, const std::string& name) {
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        if (SFTPFilePane::record_of(item).name == name) item->setSelected(true);
    }
}

/// One transfer through the dialog, from the click to the summary; the GUI thread's longest
/// stall meanwhile goes to `stall_ms`.
double dialog_transfer(SFTPDialog& dialog, bool upload, const fs::path& local_dir, const std::string& remote_dir,
                       const std::string& name, double& stall_ms) {
    // Both panes are pointed at this transfer's folders and listed again before a row is chosen.
    // The rows must be there when the refresh calls return, since select searches them at once.
    dialog.local_pane().path_input()->setText(to_qt(local_dir.string()));
    dialog.remote_pane().path_input()->setText(to_qt(remote_dir));
    dialog.refresh_local_listing();
    dialog.refresh_remote_listing();
    select(upload ? dialog.local_pane().tree() : dialog.remote_pane().tree(), name);
    test::ScriptedAsk answers;
    ScopedAsk scoped(answers);
    // The confirmation is scripted before the transfer is started, because no one is there to
    // answer it.
    answers.expect_question(upload ? "Confirm Upload" : "Confirm Download", QMessageBox::Yes);
    // The spy has to be connected before the start. Its wait further down runs the event loop, so
    // the window goes on handling its events during the transfer.
    QSignalSpy finished(&dialog, &SFTPDialog::transfer_finished);
    // Created after the listings were refreshed, so their cost does not count as a stall of the
    // transfer.
    orvel::gui::test::StallMeter meter;
    const auto start = std::chrono::steady_clock::now();
    upload ? dialog.upload_selected() : dialog.download_selected();
    // A transfer that did not start would leave the wait below sitting for its full 30 minutes.
    // The error instead quotes the progress label and the boxes that were asked, which tell why.
    if (!dialog.transfer_running()) {
        std::string asked;
        for (const auto& box : answers.asked()) asked += " [" + to_std(box.title) + ": " + to_std(box.text) + "]";
        throw std::runtime_error("the dialog's transfer did not start (" + to_std(dialog.progress_label()->text()) +
                                 ")" + asked);
    }
    // The limit is in milliseconds: 1800 * 1000 is 30 minutes. The wait gives false when it runs
    // out.
    if (!finished.wait(1800 * 1000)) throw std::runtime_error("the dialog's transfer did not end");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Stalls keep the worst value over the rounds while times keep the best, so one bad round is
    // enough to show here.
    stall_ms = std::max(stall_ms, meter.longest_ms());
    // The end signal alone does not count as success; the label has to say that the transfer is
    // complete.
    if (!dialog.progress_label()->text().contains("complete"))
        throw std::runtime_error("the dialog's transfer failed: " + to_std(dialog.progress_label()->text()));
    return took.count();
}

}  // namespace

// Sets up the lab, an agent with its key, the test files and a logged-in dialog, in that order,
// then times dialog, orvel and OpenSSH in turn within each round, so that slow changes in the
// machine's load touch all three alike.
int main(int argc, char** argv) {
    orvel::test::reexec_in_sandbox(argc, argv);  // binds port 1080 and starts servers
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 512;
    const int files = argc > 2 ? std::stoi(argv[2]) : 2000;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    try {
        orvel::test::PracticeLab lab;
        lab.start_client(1080);
        const std::string sock = (lab.dir() / "agent.sock").string();
        // With -D the agent stays in the foreground instead of forking, so this pid is the agent's
        // own and the kill at the end reaches it.
        const pid_t agent = orvel::process::spawn_detached({"ssh-agent", "-D", "-a", sock}, lab.dir() / "agent.log");
        // Waits for the agent's socket, at most 2000 * 5 ms = 10 s. If it does not appear, ssh-add
        // below fails and ends the run.
        for (int i = 0; i < 2000 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
        // Needs SSH_AUTH_SOCK from the line above to find this agent. The dialog gets no password,
        // so its log-in depends on the key being loaded here.
        if (orvel::test::run_capture({"ssh-add", "-q", lab.key_path().string()}).exit_code != 0)
            throw std::runtime_error("ssh-add failed");

        const fs::path dir = "/tmp/bench";
        const fs::path source = dir / "source";
        // The shift turns MiB into bytes: 512 << 20 is 536870912.
        random_file(source / "big.bin", megabytes << 20, 42);
        // The file's index is its seed, so the contents differ from file to file and a mix-up
        // between two files would show in the comparison.
        for (int i = 0; i < files; ++i)
            random_file(source / "small" / ("f" + std::to_string(i) + ".dat"), 4096, static_cast<unsigned>(i));

        const std::string target = lab.user() + "@" + orvel::LAB_WORKSTATION_HOST;
        const std::string key = lab.key_path().string();
        const std::string orvel = orvel::test::orvel_binary().string();
        // IdentityAgent=none makes OpenSSH use the key file and not the agent started above. The
        // trailing -b takes the batch file that openssh_batch appends, followed by the target.
        const std::vector<std::string> openssh = {
            "sftp", "-q",
            "-F",   "/dev/null",
            "-i",   key,
            "-o",   "IdentityAgent=none",
            "-o",   "StrictHostKeyChecking=no",
            "-o",   "UserKnownHostsFile=/dev/null",
            "-o",   "BatchMode=yes",
            "-o",   "ProxyCommand=ncat --proxy-type socks5 --proxy 127.0.0.1:1080 %h %p",
            "-b"};
        // Times one OpenSSH run over the given commands; writing the batch file is outside the
        // clock. Calls share that one file, so they must run one after another.
        const auto openssh_batch = [&](const std::string& commands) {
            orvel::test::write_text(dir / "batch", commands);
            auto argv = openssh;
            argv.insert(argv.end(), {(dir / "batch").string(), target});
            return timed(argv);
        };

        // Created only now because Qt reads the platform variable at construction.
        QApplication app(argc, argv);
        // Declared before the dialog, which is handed a reference to it, and so destroyed after
        // it.
        OffGuiRunner runner;
        SFTPDialog dialog(nullptr, runner);
        dialog.show();
        dialog.username_input()->setText(to_qt(lab.user()));
        dialog.password_input()->clear();  // the agent holds the lab key
        dialog.remote_pane().path_input()->setText(to_qt(dir.string()));
        double login_stall = 0;
        {
            // The block limits this meter to the log-in. Its result is read as soon as
            // connect_sftp returns, and the check that follows relies on the log-in being settled
            // by then.
            orvel::gui::test::StallMeter meter;
            dialog.connect_sftp();
            login_stall = meter.longest_ms();
        }
        if (!dialog.is_connected()) throw std::runtime_error("the dialog did not log in");

        // best times: dialog, orvel, OpenSSH; for up and down; then the folder both ways
        double up[3] = {1e9, 1e9, 1e9}, down[3] = {1e9, 1e9, 1e9}, folder_up[3] = {1e9, 1e9, 1e9},
               folder_down[3] = {1e9, 1e9, 1e9};
        // The first collects the stalls of the large file, the second those of the folder, each
        // over both directions and all rounds.
        double transfer_stall = 0, folder_stall = 0;
        for (int round = 0; round < rounds; ++round) {
            folder_down[2] = std::min(folder_down[2], timed({orvel, "sftp", "get", "-r", "-i", key,
                                                             target + ":" + (source / "small").string(),
                                                             (dir / "fdown_orvel" / "small").string()}));
            // Each contender has a folder of its own, emptied and made again outside the timing,
            // so the transfers timed below start without an earlier copy and find the parent
            // folder in place.
            for (const char* d : {"up_dialog", "up_orvel", "up_ssh", "down_dialog", "down_orvel", "down_ssh",
                                  "fup_dialog", "fup_ssh", "fup_orvel", "fdown_dialog", "fdown_ssh", "fdown_orvel"}) {
                fs::remove_all(dir / d);
                fs::create_directories(dir / d);
            }
            // The dialog is given a folder and the name to pick in it, and the copy keeps that
            // name; the commands spell out the full target path. All three must arrive at big.bin
            // in their folder for the comparison below.
            up[0] = std::min(
                up[0], dialog_transfer(dialog, true, source, (dir / "up_dialog").string(), "big.bin", transfer_stall));
            up[1] = std::min(up[1], timed({orvel, "sftp", "put", "-i", key, (source / "big.bin").string(),
                                           target + ":" + (dir / "up_orvel" / "big.bin").string()}));
            up[2] = std::min(up[2], openssh_batch("put " + (source / "big.bin").string() + " " +
                                                  (dir / "up_ssh" / "big.bin").string() + "\n"));
            // For a download the local folder is the destination and `source` is the remote one;
            // both lie on the same file system, so no separate server data is needed.
            down[0] = std::min(down[0], dialog_transfer(dialog, false, dir / "down_dialog", source.string(), "big.bin",
                                                        transfer_stall));
            down[1] =
                std::min(down[1], timed({orvel, "sftp", "get", "-i", key, target + ":" + (source / "big.bin").string(),
                                         (dir / "down_orvel" / "big.bin").string()}));
            down[2] = std::min(down[2], openssh_batch("get " + (source / "big.bin").string() + " " +
                                                      (dir / "down_ssh" / "big.bin").string() + "\n"));
            // In the folder arrays index 1 is OpenSSH and index 2 is orvel, the other way round
            // from `up` and `down`. The printing below relies on this.
            folder_up[0] = std::min(folder_up[0], dialog_transfer(dialog, true, source, (dir / "fup_dialog").string(),
                                                                  "small", folder_stall));
            folder_up[1] = std::min(folder_up[1], openssh_batch("put -r " + (source / "small").string() + " " +
                                                                (dir / "fup_ssh" / "small").string() + "\n"));
            folder_up[2] =
                std::min(folder_up[2], timed({orvel, "sftp", "put", "-r", "-i", key, (source / "small").string(),
                                              target + ":" + (dir / "fup_orvel" / "small").string()}));
            folder_down[0] = std::min(folder_down[0], dialog_transfer(dialog, false, dir / "fdown_dialog",
                                                                      source.string(), "small", folder_stall));
            folder_down[1] = std::min(folder_down[1], openssh_batch("get -r " + (source / "small").string() + " " +
                                                                    (dir / "fdown_ssh" / "small").string() + "\n"));
            folder_down[2] = std::min(folder_down[2], timed({orvel, "sftp", "get", "-r", "-i", key,
                                                             target + ":" + (source / "small").string(),
                                                             (dir / "fdown_orvel" / "small").string()}));
            // Compared only after the round's last timing. Until the next round clears them, all
            // six large copies exist beside the source: at 512 MB that is 3584 MB of disk.
            for (const char* d : {"up_dialog", "up_orvel", "up_ssh", "down_dialog", "down_orvel", "down_ssh"})
                same_tree(source / "big.bin", dir / d / "big.bin");
            for (const char* d : {"fup_dialog", "fup_ssh", "fup_orvel", "fdown_dialog", "fdown_ssh", "fdown_orvel"})
                same_tree(source / "small", dir / d / "small");
        }
        // The dialog is closed before its agent is killed, as the agent holds the key it logged in
        // with.
        dialog.reject();
        ::kill(agent, SIGKILL);

        const double mb = static_cast<double>(megabytes);
        std::printf("SFTP browser through the practice lab's tunnel, best of %d rounds\n", rounds);
        std::printf("%zu MB file:\n", megabytes);
        std::printf("  upload:   dialog %6.1f MB/s, orvel sftp put %6.1f MB/s, OpenSSH sftp %6.1f MB/s\n", mb / up[0],
                    mb / up[1], mb / up[2]);
        // Reference time over dialog time: with 4.0 s for orvel and 5.0 s for the dialog this
        // prints 0.80, short of the 0.95 goal.
        std::printf("            ratio to orvel %.2f (goal >= 0.95), to OpenSSH %.2f (goal >= 1.2)\n", up[1] / up[0],
                    up[2] / up[0]);
        std::printf("  download: dialog %6.1f MB/s, orvel sftp get %6.1f MB/s, OpenSSH sftp %6.1f MB/s\n", mb / down[0],
                    mb / down[1], mb / down[2]);
        std::printf("            ratio to orvel %.2f (goal >= 0.95), to OpenSSH %.2f (goal >= 1.2)\n",
                    down[1] / down[0], down[2] / down[0]);
        std::printf("%d files of 4 KiB in a folder:\n", files);
        // The ratio here is against OpenSSH; orvel's own time is printed for information, without
        // a goal.
        std::printf(
            "  upload:   dialog %6.2f s, OpenSSH sftp put -r %6.2f s, ratio %.2f (goal >= 1.0); "
            "orvel sftp put -r %6.2f s\n",
            folder_up[0], folder_up[1], folder_up[1] / folder_up[0], folder_up[2]);
        std::printf(
            "  download: dialog %6.2f s, OpenSSH sftp get -r %6.2f s, ratio %.2f (goal >= 1.0); "
            "orvel sftp get -r %6.2f s\n",
            folder_down[0], folder_down[1], folder_down[1] / folder_down[0], folder_down[2]);
        // These are maxima over all rounds, unlike the best times above.
        std::printf("Longest GUI stall (goal < 50 ms): log-in %.1f ms, %zu MB transfers %.1f ms, folders %.1f ms\n",
                    login_stall, megabytes, transfer_stall, folder_stall);
        return 0;
    } catch (const std::exception& e) {
        // Lab, dialog and application are local to the try block and are already destroyed here.
        std::fprintf(stderr, "bench_sftp_dialog: %s\n", e.what());
        return 1;
    }
}
