#include "desktop/common/qt_text.h"

#include <QByteArray>

namespace orvel::gui {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

/// Length of the valid sequence starting at `i`, or 0 with `skip` set to the bytes to drop.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i, std::size_t& skip) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    skip = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the leads that would make overlong forms,
    // surrogates or values above U+10FFFF (Unicode, table 3-7).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) return 0;
        const auto byte = static_cast<unsigned char>(bytes[i + k]);
        const bool in_range = k == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!in_range) return 0;
        skip = k + 1;
    }
    return length;
}

}  // namespace

QString to_qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

std::string to_std(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string kept;
    kept.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t skip = 1;
        if (const std::size_t length = valid_sequence_length(bytes, i, skip)) {
            kept.append(bytes.substr(i, length));
            i += length;
        } else {
            i += skip;
        }
    }
    return kept;
}

}  // namespace orvel::gui
