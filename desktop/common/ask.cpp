/*
 * Holds the one pointer that decides which Ask answers; nested ScopedAsk objects must end in
 * reverse order to restore it.
 */
#include "desktop/common/ask.h"

#include "desktop/common/message_box_ask.h"

namespace orvel::gui {
namespace {

Ask* installed = nullptr;

}  // namespace

// The fallback is built on the first call that finds no replacement, so a test that installs its
// own first never creates it.
Ask& ask() {
    if (installed) return *installed;
    static MessageBoxAsk real;
    return real;
}

ScopedAsk::ScopedAsk(Ask& replacement) : previous_(installed) { installed = &replacement; }

ScopedAsk::~ScopedAsk() { installed = previous_; }

}  // namespace orvel::gui
