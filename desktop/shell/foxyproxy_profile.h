#pragma once
#include <string>

#include "core/app/platform.h"

namespace orvel::gui {

/// The FoxyProxy import file for one classroom: every request through SOCKS5 at 127.0.0.1:<port>
/// with DNS through the proxy, titled "ORVEL - <sku>". Two spaces per level, ASCII only, the
/// platform's line ends (CR LF on Windows), no line end after the closing brace.
std::string foxyproxy_document(int port, const std::string& sku, Platform platform = current_platform());

}  // namespace orvel::gui
