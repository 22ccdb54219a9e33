#pragma once
#include <optional>
#include <string>

namespace orvel::cli {

/// `orvel disconnect` and `orvel socks5 disconnect`: gives the exit code; an error that ended the
/// disconnect is rethrown into the program's "Unexpected error" ending.
int disconnect_classrooms(const std::optional<std::string>& sku);

}  // namespace orvel::cli
