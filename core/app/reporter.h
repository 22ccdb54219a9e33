#pragma once
#include <string>

// The one channel through which core code tells the user anything. Core never writes to
// standard output itself: it hands each line to the current reporter, and the front end decides
// what a line looks like (the command-line program: coloured, tagged console lines; the desktop:
// lines in its log view).
//
// Which reporter is current: the one a ScopedReporter installed on the calling thread, else the
// process-wide one set with set_process_reporter, else a reporter that drops everything. A
// desktop worker thread therefore reports wherever the process reporter goes unless it installs
// its own for the length of its job.
namespace orvel {

/// What a line is. `plain` is an untagged line (it may carry its own colour sequences);
/// `progress` is a transfer's progress line, which replaces the previous progress line.
enum class Level { plain, header, section, info, warn, error, success, progress };

class Reporter {
public:
    virtual ~Reporter() = default;
    /// Called from whichever thread reports; an implementation shared between threads must be
    /// safe for that.
    virtual void report(Level level, const std::string& text) = 0;
};

/// The reporter for the calling thread (never null).
Reporter& current_reporter();

/// The reporter for threads that installed none; nullptr restores the silent one. Returns the
/// previous one. Set it before starting threads that report.
Reporter* set_process_reporter(Reporter* reporter);

/// Installs a reporter for the calling thread while it lives.
class ScopedReporter final {
public:
    explicit ScopedReporter(Reporter& reporter);
    ~ScopedReporter();
    ScopedReporter(const ScopedReporter&) = delete;
    ScopedReporter& operator=(const ScopedReporter&) = delete;

private:
    Reporter* previous_;
};

/// Shorthand for current_reporter().report(level, text).
inline void report(Level level, const std::string& text) { current_reporter().report(level, text); }

}  // namespace orvel
