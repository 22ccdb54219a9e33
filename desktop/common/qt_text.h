#pragma once
#include <QString>
#include <string>
#include <string_view>

// The core speaks UTF-8 std::string, Qt speaks QString; the desktop converts at its edge, here.
namespace orvel::gui {

QString to_qt(std::string_view text);
std::string to_std(const QString& text);

/// `bytes` with every sequence that is not valid UTF-8 removed (not replaced): overlong forms,
/// surrogates, code points above U+10FFFF, stray continuation bytes and sequences cut short are
/// dropped, each as its longest invalid prefix, and decoding goes on with the next byte.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace orvel::gui
