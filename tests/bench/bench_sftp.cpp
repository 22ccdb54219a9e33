// SFTP throughput through the practice lab's tunnel: `orvel sftp put|get` against OpenSSH's
// `sftp` through the same SOCKS5 port, one large file and a tree of 2000 small files each way,
// printed as ratios (OpenSSH's time / ours: 1.0 or more means we are at least as fast). Runs
// itself inside the sandbox:
//
//   scripts/sandbox build/dev/bench_sftp [size in MB, default 256] [rounds, default 3] [only]
//
// `only` (put, get, put-r or get-r) runs just orvel's side of that step, for a profiler
// wrapped around the whole run (perf record -e cpu-clock -- build/dev/bench_sftp 256 3 get).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app/lab_settings.h"
#include "practice_lab.h"
#include "test_env.h"

namespace fs = std::filesystem;
using orvel::test::Captured;

namespace {

// Runs a command to its end and gives the wall time in seconds, so process start, connection and
// log-in count as well as the transfer. A non-zero exit throws, which keeps a failed transfer from
// passing as a fast one; the message quotes at most 2000 characters of its standard output.
double timed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    const auto start = std::chrono::steady_clock::now();
    const Captured r = orvel::test::run_capture(argv, env, "", std::chrono::seconds(1800));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (r.exit_code != 0) throw std::runtime_error(argv.at(0) + " failed: " + r.out.substr(0, 2000) + r.err);
    return took.count();
}

// Writes `megabytes` blocks of 1 MiB: 131072 words of 8 bytes make 1048576 bytes. The fixed seed
// gives the same content in every run, and random words leave compression nothing to gain.
void make_file(const fs::path& path, std::size_t megabytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1024 * 1024 / sizeof(std::uint64_t));
    for (std::size_t i = 0; i < megabytes; ++i) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// cmp exits with 0 only for identical files; a difference and a file it cannot open both give
// false.
bool same_content(const fs::path& a, const fs::path& b) {
    return orvel::test::run_capture({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

}  // namespace

// Times the folder of small files first, then the large file, and prints after both have been
// measured and compared. With a third argument it runs just the named orvel step and leaves before
// any comparison with OpenSSH.
int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    orvel::test::reexec_in_sandbox(argc, argv);  // it binds port 1080 and starts servers
    try {
        orvel::test::PracticeLab lab;
        // The client must be up before any transfer: OpenSSH's ProxyCommand below goes to this
        // port on 127.0.0.1.
        lab.start_client(1080);
        const fs::path dir = "/tmp/bench";
        fs::create_directories(dir);
        const fs::path source = dir / "source.bin";
        make_file(source, megabytes);

        // The server sees the same file system as this program, so the paths under `dir` serve as
        // local and as remote names, and uploads can be compared on the spot.
        const std::string target = lab.user() + "@" + orvel::LAB_WORKSTATION_HOST;
        const std::string key = lab.key_path().string();
        const std::string orvel = orvel::test::orvel_binary().string();
        // The options keep personal configuration, agent and known hosts out of the run, and
        // BatchMode makes a prompt fail instead of hang. The list ends with -b, so the batch file
        // must be appended next and the target after it.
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

        // 2000 files of 4 KiB, moved with -r both ways.
        const fs::path tree = dir / "tree";
        fs::create_directories(tree);
        // File i is filled with one letter, 'a' + i % 26: f0 holds 'a', f27 holds 'b'. Together
        // they hold 2000 * 4096 = 8192000 bytes.
        for (int i = 0; i < 2000; ++i)
            orvel::test::write_text(tree / ("f" + std::to_string(i)),
                                    std::string(4096, static_cast<char>('a' + i % 26)));
        if (!only.empty()) {
            const std::map<std::string, std::vector<std::string>> steps = {
                {"put", {orvel, "sftp", "put", "-i", key, source.string(), target + ":" + (dir / "up.bin").string()}},
                {"get", {orvel, "sftp", "get", "-i", key, target + ":" + source.string(), (dir / "down.bin").string()}},
                {"put-r", {orvel, "sftp", "put", "-r", "-i", key, tree.string(), target + ":" + (dir / "up").string()}},
                {"get-r",
                 {orvel, "sftp", "get", "-r", "-i", key, target + ":" + tree.string(), (dir / "down").string()}},
            };
            // The step is looked up before the first round, so a misspelt name throws instead of
            // timing nothing.
            const auto step = steps.find(only);
            if (step == steps.end()) throw std::runtime_error("unknown step: " + only);
            for (int round = 0; round < rounds; ++round) {
                // Copies of the round before are removed outside the timing, so each round creates
                // its target anew.
                for (const auto& p : {"up.bin", "down.bin", "up", "down"}) fs::remove_all(dir / p);
                std::printf("%s: %.2f s\n", only.c_str(), timed(step->second));
            }
            return 0;
        }
        // Slots: ours up, theirs up, ours down, theirs down, in seconds. The huge start value
        // gives way to the first measured time; after that the smallest counts, being the one
        // least disturbed by other load.
        double small[4] = {1e9, 1e9, 1e9, 1e9};
        for (int round = 0; round < rounds; ++round) {
            const fs::path up_ours = dir / "tree_up_ours", up_theirs = dir / "tree_up_theirs";
            const fs::path down_ours = dir / "tree_down_ours", down_theirs = dir / "tree_down_theirs";
            // The targets must be gone before the copy: OpenSSH's put -r into an existing folder
            // would create `tree` inside it, and the comparison below would fail.
            for (const auto& p : {up_ours, up_theirs, down_ours, down_theirs}) fs::remove_all(p);
            small[0] = std::min(small[0], timed({orvel, "sftp", "put", "-r", "-i", key, tree.string(),
                                                 target + ":" + up_ours.string()}));
            // OpenSSH's sftp takes its commands from a file here; it is written before the clock
            // starts.
            orvel::test::write_text(dir / "putr.batch", "put -r " + tree.string() + " " + up_theirs.string() + "\n");
            // A copy of the common options, so this batch file and target do not end up in the
            // later commands.
            auto put = openssh;
            put.insert(put.end(), {(dir / "putr.batch").string(), target});
            small[1] = std::min(small[1], timed(put));
            small[2] = std::min(small[2], timed({orvel, "sftp", "get", "-r", "-i", key, target + ":" + tree.string(),
                                                 down_ours.string()}));
            orvel::test::write_text(dir / "getr.batch", "get -r " + tree.string() + " " + down_theirs.string() + "\n");
            auto get = openssh;
            get.insert(get.end(), {(dir / "getr.batch").string(), target});
            small[3] = std::min(small[3], timed(get));
            // Compared after all four timings, so reading the trees back does not add to them. A
            // missing, extra or differing file ends the benchmark, and no figures are printed for
            // incomplete copies.
            for (const auto& p : {up_ours, up_theirs, down_ours, down_theirs}) {
                if (orvel::test::run_capture({"diff", "-r", "-q", tree.string(), p.string()}).exit_code != 0)
                    throw std::runtime_error("tree differs: " + p.string());
            }
        }

        double best[4] = {1e9, 1e9, 1e9, 1e9};  // ours up, theirs up, ours down, theirs down
        for (int round = 0; round < rounds; ++round) {
            const fs::path up_ours = dir / "up_ours.bin", up_theirs = dir / "up_theirs.bin";
            const fs::path down_ours = dir / "down_ours.bin", down_theirs = dir / "down_theirs.bin";
            // Removed first so that each transfer creates its file rather than writing over an old
            // one.
            for (const auto& p : {up_ours, up_theirs, down_ours, down_theirs}) fs::remove(p);

            best[0] = std::min(
                best[0], timed({orvel, "sftp", "put", "-i", key, source.string(), target + ":" + up_ours.string()}));
            orvel::test::write_text(dir / "put.batch", "put " + source.string() + " " + up_theirs.string() + "\n");
            auto put = openssh;
            put.insert(put.end(), {(dir / "put.batch").string(), target});
            best[1] = std::min(best[1], timed(put));

            best[2] = std::min(
                best[2], timed({orvel, "sftp", "get", "-i", key, target + ":" + source.string(), down_ours.string()}));
            orvel::test::write_text(dir / "get.batch", "get " + source.string() + " " + down_theirs.string() + "\n");
            auto get = openssh;
            get.insert(get.end(), {(dir / "get.batch").string(), target});
            best[3] = std::min(best[3], timed(get));

            // The copies are dropped as soon as they are compared. With 256 MB, a round still
            // needs room for the source and four copies, 1280 MB in all.
            for (const auto& p : {up_ours, up_theirs, down_ours, down_theirs}) {
                if (!same_content(source, p)) throw std::runtime_error("copy differs: " + p.string());
                fs::remove(p);
            }
        }
        // A megabyte here is 1 MiB, as make_file writes it: 256 in 2 s prints 128.0 MB/s. The
        // ratios divide OpenSSH's time by ours, so 3 s against 2 s prints 1.50.
        const double mb = static_cast<double>(megabytes);
        std::printf("SFTP through the practice lab's tunnel, %zu MB, best of %d rounds\n", megabytes, rounds);
        std::printf("  upload:   orvel %6.1f MB/s, OpenSSH sftp %6.1f MB/s, ratio %.2f\n", mb / best[0], mb / best[1],
                    best[1] / best[0]);
        std::printf("  download: orvel %6.1f MB/s, OpenSSH sftp %6.1f MB/s, ratio %.2f\n", mb / best[2], mb / best[3],
                    best[3] / best[2]);
        std::printf("2000 files of 4 KiB, best of %d rounds\n", rounds);
        std::printf("  put -r:   orvel %6.2f s, OpenSSH sftp %6.2f s, ratio %.2f\n", small[0], small[1],
                    small[1] / small[0]);
        std::printf("  get -r:   orvel %6.2f s, OpenSSH sftp %6.2f s, ratio %.2f\n", small[2], small[3],
                    small[3] / small[2]);
        return 0;
    } catch (const std::exception& e) {
        // The lab is local to the try block, so it has already been destroyed when the message is
        // printed.
        std::fprintf(stderr, "bench_sftp: %s\n", e.what());
        return 1;
    }
}
