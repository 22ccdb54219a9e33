// Listening sockets: one netlink query against reading /proc/net/tcp and tcp6, and what the
// owner walk adds. Prints how many times slower the /proc reading is than netlink.
//
//   build/dev/bench_socket_table
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/process/linux_socket_table.h"
#include "core/process/process_table.h"

namespace {

using namespace orvel::process;

void BM_Netlink(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(linux_table::listening_from_netlink());
}
BENCHMARK(BM_Netlink);

void BM_ProcNetTcp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(linux_table::listening_from_proc());
}
BENCHMARK(BM_ProcNetTcp);

void BM_NetlinkWithOwners(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(listening_tcp_sockets(true));
}
BENCHMARK(BM_NetlinkWithOwners);

/// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    double ratio(const std::string& slow, const std::string& fast) const { return times_.at(slow) / times_.at(fast); }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto sockets = listening_tcp_sockets();
    std::printf("\nlistening sockets seen: %zu\n", sockets ? sockets->size() : 0);
    std::printf("/proc/net/tcp{,6} over netlink: %.1fx slower\n", reporter.ratio("BM_ProcNetTcp", "BM_Netlink"));
    std::printf("owner walk over plain netlink:  %.1fx slower\n", reporter.ratio("BM_NetlinkWithOwners", "BM_Netlink"));
    return 0;
}
