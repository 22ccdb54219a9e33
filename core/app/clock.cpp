/*
 * Formats the current local time through strftime. localtime_r fills a tm owned by the caller, so
 * concurrent calls share no result buffer.
 */
#include "core/app/clock.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <ctime>

namespace orvel {
namespace {

std::string format_tm(const std::tm& tm, const char* format) {
    char buf[128];
    // A result that does not fit in 128 bytes makes strftime return 0, which gives an empty
    // string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string local_time(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return format_tm(tm, format);
}

std::string local_iso_time_micro() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    std::string text = format_tm(tm, "%Y-%m-%dT%H:%M:%S");
    // Padding keeps the place value: 42 microseconds become ".000042".
    if (tv.tv_usec != 0) text += fmt::format(".{:06d}", static_cast<long>(tv.tv_usec));
    return text;
}

std::string local_iso_time_seconds() { return local_time("%Y-%m-%dT%H:%M:%S"); }

}  // namespace orvel
