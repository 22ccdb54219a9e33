#pragma once
#include <QString>

// The update guide as the guide dialog shows it: Markdown turned into HTML with the dialog's
// colours, and the short built-in guide for an install whose guide file cannot be read.
namespace orvel::gui {

inline constexpr const char* DEFAULT_GUIDE_LINK_COLOR = "#5dade2";

/// Links to anything but http:// or https:// become their bare labels (other guide files do not
/// travel with the program), the rest is rendered by Qt's Markdown support, and the colours go
/// into a style element in the head.
QString _prepare_update_guide_html(const QString& markdown, const QString& link_color = DEFAULT_GUIDE_LINK_COLOR);

/// The built-in short guide (Markdown), giving `reason` for why the full one is not shown.
QString builtin_update_guide(const QString& reason);

}  // namespace orvel::gui
