#pragma once
#include <QString>
#include <string>
#include <vector>

// Opening a web address in the user's browser, with the clean child environment, so that what
// the desktop program put on its library path never reaches the browser.
namespace orvel::gui {

/// Starts the system's opener for `url` (xdg-open on Linux, open on macOS, start on Windows)
/// without waiting for it; true once it started. A blank address starts nothing.
bool open_url_with_clean_env(const QString& url);

/// The Windows opener: cmd /c start, an empty title and the address. cmd reads its line itself,
/// so every character it gives a meaning to (& ^ | < > ( ) % !) is escaped with ^, and quotes and
/// blanks, which an address never holds bare, are written in their percent form: the browser
/// gets the address unchanged.
std::vector<std::string> windows_start_argv(const std::string& url);

}  // namespace orvel::gui
