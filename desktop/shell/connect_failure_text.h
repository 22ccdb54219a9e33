#pragma once
#include <QString>

namespace orvel::gui {

/// The two boxes of a failed connect: the engine's connect failed (text A), or the window's own
/// proof after it (text B).
enum class ConnectFailureBox { engine, second_proof };

inline constexpr const char* CONNECT_FAILURE_TITLE = "Connection Failed — SOCKS5 Remote Path";

/// The box's text: what failed, then what to check on the lab workstation.
QString connect_failure_text(ConnectFailureBox box);

}  // namespace orvel::gui
