#pragma once
#include <QString>
#include <initializer_list>
#include <utility>
#include <vector>

namespace orvel::gui {

/// One theme's colours: named keys in a fixed order, each "#" and six hexadecimal digits.
class ColourTable final {
public:
    ColourTable() = default;
    ColourTable(std::initializer_list<std::pair<QString, QString>> entries) : entries_(entries) {}

    /// The colour of `key`; an empty text for a key the table does not hold.
    QString operator[](const QString& key) const {
        for (const auto& [name, colour] : entries_)
            if (name == key) return colour;
        return QString();
    }
    const std::vector<std::pair<QString, QString>>& entries() const { return entries_; }

private:
    std::vector<std::pair<QString, QString>> entries_;
};

}  // namespace orvel::gui
