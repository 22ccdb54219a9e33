#pragma once

// Facts about how this program was built, fixed at compile time.

namespace orvel {

/// True for the release packages (configured with -DORVEL_PACKAGED=ON); false for a build
/// made from the sources, such as a developer's tree.
constexpr bool is_packaged_build() {
#if defined(ORVEL_PACKAGED) && ORVEL_PACKAGED
    return true;
#else
    return false;
#endif
}

}  // namespace orvel
