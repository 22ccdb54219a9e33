/*
 * Gives the tests throwaway directories, paths into the source and build trees, and child
 * processes with captured output. Both ways of running a child merge their changes into the
 * current environment first. run_capture then leaves the whole exchange to process::run, while the
 * signalling variant spawns the child itself and watches a pipe, because it has to act on output
 * as it arrives. A program that needs isolation replaces itself with the sandbox script, and
 * starts normally when ORVEL_SANDBOX_INNER is already set.
 */
#include "test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/process/run.h"

extern char** environ;

namespace orvel::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template has to be a
    // modifiable string and path_ is taken from it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return ORVEL_SOURCE_DIR; }
std::filesystem::path binary_dir() { return ORVEL_BINARY_DIR; }
std::filesystem::path orvel_binary() { return binary_dir() / "orvel"; }
std::filesystem::path wstunnel_binary() {
#if defined(__aarch64__)
    return binary_dir() / "bin" / "linux-arm64" / "wstunnel";
#else
    return binary_dir() / "bin" / "linux-amd64" / "wstunnel";
#endif
}

namespace {

/// Ours, with `changes` applied: an empty value removes the variable.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        // Splits at the first '=' only, so "A=b=c" becomes A with the value "b=c".
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v.empty())
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

Captured run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& input, std::chrono::seconds timeout) {
    process::RunOptions options;
    options.input = input;
    options.env = environment_with(env);
    options.separate_stderr = true;
    const auto r = process::run(argv, timeout, options);
    Captured result;
    // exit_code stays at -1 here, a value no exited or signalled child yields.
    if (!r.started) {
        result.err = "cannot start " + argv[0];
        return result;
    }
    result.exit_code = r.exit_code;
    result.out = r.output;
    result.err = r.error;
    if (r.timed_out) result.err += "\n[test harness: killed after time-out]";
    return result;
}

Captured run_orvel(const std::vector<std::string>& args, const std::filesystem::path& home, const std::string& input,
                   std::map<std::string, std::string> env) {
    std::vector<std::string> argv{orvel_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Set last, so HOME from `home` wins over one in `env`.
    env["HOME"] = home.string();
    return run_capture(argv, env, input);
}

Captured interrupt_when_output_ends_with(const std::vector<std::string>& argv, const std::string& text,
                                         const std::filesystem::path& home) {
    return signal_when_output_ends_with(argv, text, home, SIGINT);
}

Captured signal_when_output_ends_with(const std::vector<std::string>& argv, const std::string& text,
                                      const std::filesystem::path& home, int signal, std::chrono::milliseconds delay) {
    // Its input stays open and empty, so a prompt waits for the interrupt.
    int out[2], in[2];
    // Close-on-exec keeps the parent's pipe ends out of the child.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    process::SpawnOptions options;
    options.stdin_fd = in[0];
    options.stdout_fd = out[1];
    options.stderr_fd = STDERR_FILENO;
    options.env = environment_with({{"HOME", home.string()}});
    // The parent drops its copies of the child's ends right after this; with out[1] still open
    // here, read would not report end of file once the child is gone.
    const pid_t pid = process::spawn(argv, options);
    ::close(in[0]);
    ::close(out[1]);
    Captured result;
    bool sent = false;
    const auto send = [&] {
        std::this_thread::sleep_for(delay);
        ::kill(pid, signal);
        sent = true;
    };
    // Also sets `sent`, which matters because an empty text matches the end of any output and
    // would signal again below.
    if (text.empty()) send();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        // A quiet second or an interrupted poll leads back to the deadline check.
        if (::poll(&fd, 1, 1000) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
        // Compares the tail of everything read so far, so a text split over two reads is still
        // found: "Pass" and then "word: " match "Password: ". The text has to stand at the very
        // end when a read returns.
        if (!sent && result.out.size() >= text.size() &&
            result.out.compare(result.out.size() - text.size(), text.size(), text) == 0) {
            send();
        }
    }
    ::close(out[0]);
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by SIGINT (2) gives 130, one ended by SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void reexec_in_sandbox(int argc, char** argv) {
    if (std::getenv("ORVEL_SANDBOX_INNER") != nullptr) return;
    const std::string sandbox = (source_dir() / "scripts" / "sandbox").string();
    // The sandbox starts in its fresh HOME, so name ourselves by absolute path.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>(sandbox.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(sandbox.c_str(), args.data());
    // Reached only when execv fails; exiting keeps the program from carrying on outside the
    // sandbox.
    std::perror("cannot run scripts/sandbox");
    std::exit(1);
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace orvel::test
