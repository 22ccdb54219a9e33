// Wall time of `orvel connect` against the practice lab, split into the fixed 2 s settle time
// and the rest (registry, port choice, start, verification, recording), and the same for a
// connect whose verification fails. The rest is printed as a share of its 200 ms budget and
// against the start-up of a bare `orvel --version` measured in the same run.
//
//   build/dev/bench_connect [rounds]     (re-runs itself inside scripts/sandbox)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/process/process_table.h"
#include "practice_lab.h"
#include "test_env.h"

namespace {

namespace t = orvel::test;
using Clock = std::chrono::steady_clock;

constexpr double kSettleMs = 2000.0;
constexpr double kBudgetMs = 200.0;

double run_ms(const std::vector<std::string>& args, int expected_exit, std::string* out = nullptr) {
    const auto start = Clock::now();
    const auto r = t::run_orvel(args, std::getenv("HOME"));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.exit_code != expected_exit) {
        std::fprintf(stderr, "unexpected exit %d of orvel:\n%s%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
        std::exit(1);
    }
    if (out) *out = r.out;
    return ms;
}

/// Ends the tunnel a successful connect started and forgets the classroom, outside the timing.
void undo(const std::string& out) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(\(PID: (\d+)\))"))) {
        const pid_t pid = std::stoi(m[1]);
        orvel::process::terminate(pid);
        orvel::process::wait_for_exit(pid, std::chrono::seconds(5));
    }
    std::filesystem::remove_all(std::filesystem::path(std::getenv("HOME")) / ".orvel");
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& totals, double startup_ms) {
    const double total = median(totals);
    const double rest = total - kSettleMs;
    std::printf("%-28s total %7.1f ms = settle %.0f ms + rest %6.1f ms;  rest/budget %.2f;  rest/startup %.1fx\n", what,
                total, kSettleMs, rest, rest / kBudgetMs, rest / startup_ms);
}

}  // namespace

int main(int argc, char** argv) {
    t::reexec_in_sandbox(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    std::vector<double> startup;
    for (int i = 0; i < 20; ++i) startup.push_back(run_ms({"--version"}, 0));
    const double startup_ms = median(startup);

    const t::PracticeLab lab;
    std::vector<double> good, bad;
    for (int i = 0; i < rounds; ++i) {
        std::string out;
        good.push_back(run_ms({"connect", lab.url()}, 0, &out));
        undo(out);
        bad.push_back(run_ms({"connect", "ws://127.0.0.1:9"}, 1));
        undo("");
    }

    std::printf("orvel --version start-up (reference): %.1f ms; medians of %d rounds\n", startup_ms, rounds);
    report("connect, verified:", good, startup_ms);
    report("connect, verification fails:", bad, startup_ms);
    return 0;
}
