#pragma once
#include <string>

namespace orvel {

/// Result of a check or action that fails without throwing: the evidence on success,
/// the reason on failure, in one user-facing text.
struct Outcome {
    bool ok = false;
    std::string detail;
};

}  // namespace orvel
