#include "log.h"

#include <cstdio>
#include <ctime>

namespace orvel::wstunnel {

void log_line(const std::string& text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::fprintf(stderr, "%s wstunnel: %s\n", stamp, text.c_str());
}

}  // namespace orvel::wstunnel
