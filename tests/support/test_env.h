#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test {

/// A fresh directory, removed with everything in it when the object goes.
class TempDir final {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::filesystem::path source_dir();
std::filesystem::path binary_dir();
/// The built command-line program.
std::filesystem::path orvel_binary();
/// The built tunnel program, where the engine finds it in the build tree.
std::filesystem::path wstunnel_binary();

struct Captured {
    int exit_code = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
};

/// Runs `argv` with the current environment plus `env` (an empty value removes a variable),
/// feeding `input` on standard input, capturing both output streams. The child is killed
/// when `timeout` runs out (the test then fails on its exit code 137).
Captured run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", std::chrono::seconds timeout = std::chrono::seconds(60));

/// Shorthand: `orvel <args>` with HOME set to `home`.
Captured run_orvel(const std::vector<std::string>& args, const std::filesystem::path& home,
                   const std::string& input = "", std::map<std::string, std::string> env = {});

/// Runs `argv` with HOME at `home`, sends SIGINT once its standard output ends in `text`, and
/// gives its exit code and output. Gives up (closing its input, then killing it) after a minute.
Captured interrupt_when_output_ends_with(const std::vector<std::string>& argv, const std::string& text,
                                         const std::filesystem::path& home);
/// The same with `signal`, sent `delay` after the output ends in `text` ("": after the start).
Captured signal_when_output_ends_with(const std::vector<std::string>& argv, const std::string& text,
                                      const std::filesystem::path& home, int signal,
                                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));

/// For programs that start servers or bind fixed ports (the benchmarks): outside the sandbox,
/// runs this same program with the same arguments inside scripts/sandbox and never returns;
/// inside it, returns at once.
void reexec_in_sandbox(int argc, char** argv);

/// The whole file as text ("" when missing).
std::string slurp(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace orvel::test
