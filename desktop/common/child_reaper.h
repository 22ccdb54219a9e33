#pragma once
#include <sys/types.h>

namespace orvel::gui {

/// Takes a child of ours that was started for the user and is not waited for (a terminal, a
/// custom terminal command) and reaps it once it ends, so that it does not linger as a zombie
/// while the desktop program runs. GUI thread only; needs a QCoreApplication.
void reap_when_ended(pid_t pid);

}  // namespace orvel::gui
