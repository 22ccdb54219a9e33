#pragma once
#include "core/app/reporter.h"

namespace orvel::gui {

/// Where the engine's own console lines go while the window runs a classroom operation: the
/// window writes its own lines to the log view, so the engine's progress goes to standard output
/// as tagged plain lines. Safe from any thread; install it with ScopedReporter on the thread
/// that calls the engine.
Reporter& engine_console();

}  // namespace orvel::gui
