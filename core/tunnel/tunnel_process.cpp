#include "core/tunnel/tunnel_process.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>

#include "core/app/constants.h"
#include "core/app/paths.h"
#include "core/fs/atomic_file.h"
#include "core/process/process_table.h"
#include "core/text/strings.h"
#include "core/tunnel/wstunnel.h"

namespace orvel {
namespace {

constexpr std::size_t PID_FILE_LIMIT = 4096;  // far above a process id and its white space

/// The PID file's text as a process id: none when it holds no decimal integer, 0 when the
/// integer can name no process.
std::optional<long long> parse_pid_text(const std::string& raw) {
    std::string text = text::trim(raw);
    if (!text.empty() && text[0] == '+') {
        text.erase(0, 1);
        if (!text.empty() && text[0] == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return 0;
    if (ec != std::errc()) return std::nullopt;
    return value;
}

bool is_shipped_wstunnel(pid_t pid) {
    if (const auto name = process::name(pid); name && text::to_lower(*name).find("wstunnel") != std::string::npos)
        return true;
    const auto shipped = get_wstunnel_path();
    if (!shipped) return false;
    const auto args = process::command_line(pid);
    if (!args) return false;
    return std::any_of(args->begin(), args->end(),
                       [&](const std::string& arg) { return arg.find(*shipped) != std::string::npos; });
}

}  // namespace

std::pair<bool, std::optional<pid_t>> is_wstunnel_running() {
    const std::filesystem::path path = pid_file();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {false, std::nullopt};
    // The file lives in the shared temporary directory, where anyone may put a FIFO or a link
    // to a device under its name; such a file counts as unreadable.
    const auto text = fs::read_small_file(path, PID_FILE_LIMIT);
    if (!text) return {false, std::nullopt};
    const std::optional<long long> parsed = parse_pid_text(*text);
    if (!parsed) return {false, std::nullopt};  // a broken file is left for the user to see

    const long long value = *parsed;
    if (value > 0 && value <= INT_MAX) {
        const auto pid = static_cast<pid_t>(value);
        if (process::exists(pid) && is_shipped_wstunnel(pid)) return {true, pid};
    }
    std::filesystem::remove(path, ec);
    return {false, std::nullopt};
}

ExitWait wait_for_exit(pid_t pid, std::chrono::milliseconds limit, const CancelCheck& cancelled) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (process::wait_for_exit(pid, std::clamp(left, std::chrono::milliseconds(0), CANCEL_POLL))) {
            return ExitWait::exited;
        }
        if (left <= CANCEL_POLL) return ExitWait::timed_out;
        if (is_cancelled(cancelled)) return ExitWait::cancelled;
    }
}

void stop_unrecorded_tunnel(pid_t pid, const CancelCheck& cancelled) {
    using std::chrono::milliseconds;
    if (process::terminate(pid) == process::SignalResult::sent &&
        wait_for_exit(pid, milliseconds(3000), cancelled) == ExitWait::exited) {
        return;
    }
    process::kill(pid);
    // Reap it, so that no zombie of ours keeps its PID looking alive.
    process::wait_for_exit(pid, milliseconds(1000));
}

bool is_wstunnel_process(pid_t pid) {
    if (pid <= 0 || !process::exists(pid)) return false;
    if (const auto name = process::name(pid); name && text::to_lower(*name).find("wstunnel") != std::string::npos)
        return true;
    const auto args = process::command_line(pid);
    if (!args) return false;
    std::string joined;
    for (const auto& arg : *args) joined += (joined.empty() ? "" : " ") + arg;
    return text::to_lower(joined).find("wstunnel") != std::string::npos;
}

}  // namespace orvel
