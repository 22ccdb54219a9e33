#pragma once
#include <optional>
#include <string>

namespace orvel::cli {

/// `orvel connect` and `orvel socks5 connect`: asks for the URL on the console when none is given
/// (after the refusals that need none), then connects. Gives the exit code; an error the connect
/// reports as unexpected is rethrown into the program's "Unexpected error" ending.
int connect_classroom(const std::optional<std::string>& url, int port, const std::optional<std::string>& sku,
                      const std::optional<std::string>& name);

}  // namespace orvel::cli
