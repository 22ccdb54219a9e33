#pragma once
// What every fuzz target shares: a property check that stops the run with a message, and a private
// scratch directory for the targets that need real files.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvel::fuzz {

/// A broken property is a finding like a crash: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "PROPERTY BROKEN: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool holds, const std::string& what) {
    if (!holds) fail(what);
}

/// A fresh directory for this process, removed at a normal exit (libFuzzer often ends with _exit:
/// scripts/fuzz puts every run under ORVEL_FUZZ_TMPDIR and removes that). HOME points into it, so
/// nothing a target does reaches the real home. Otherwise in memory where the machine has /dev/shm:
/// the core's file writers flush every file to disk, which would cost most of each run.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        const char* own = std::getenv("ORVEL_FUZZ_TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        if (own && *own) base = own;
        std::string pattern = base + "/orvel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) fail("cannot make a scratch directory");
        std::filesystem::path made = pattern;
        std::filesystem::create_directories(made / "home");
        ::setenv("HOME", (made / "home").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return made;
    }();
    return dir;
}

/// Empties a directory of the scratch area (made when missing) for the next input.
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = scratch_dir() / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace orvel::fuzz
