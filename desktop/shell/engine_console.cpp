/*
 * Writes engine messages to standard output, one tagged line per message, through a single
 * reporter shared by all callers.
 */
#include "desktop/shell/engine_console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvel::gui {
namespace {

class StandardOutputReporter final : public Reporter {
public:
    void report(Level level, const std::string& text) override {
        const char* tag = "";
        switch (level) {
            case Level::info:
                tag = "[INFO] ";
                break;
            case Level::warn:
                tag = "[WARN] ";
                break;
            case Level::error:
                tag = "[ERROR] ";
                break;
            case Level::success:
                tag = "[SUCCESS] ";
                break;
            case Level::progress:
                // Progress messages are dropped before the lock is taken, so they cost other
                // threads no waiting.
                return;
            case Level::plain:
            case Level::header:
            case Level::section:
                break;
        }
        // Covers both the write and the flush, so concurrent messages come out one after another.
        const std::lock_guard<std::mutex> lock(mutex_);
        std::fputs((tag + text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

}  // namespace

Reporter& engine_console() {
    // Created on the first call and shared afterwards; one instance means one mutex for everybody.
    static StandardOutputReporter reporter;
    return reporter;
}

}  // namespace orvel::gui
