#pragma once
#include <QString>
#include <array>
#include <vector>

// The help dialog's built-in texts: the landing page's two columns and the ten topic pages, as
// the rich text that Qt labels render. Lab addresses come from the lab settings.
namespace orvel::gui {

struct HelpTopic {
    QString title;  ///< the topic button's text
    QString html;   ///< the page: a level-2 heading, then sections under level-3 headings
};

/// A topic button of the landing page's grid.
struct HelpGridCell {
    int topic;
    int row;
    int column;
};

/// The grid's buttons in the order they are created; "Software Updates" has a cell of its own
/// below them, beside "Settings".
inline constexpr std::array<HelpGridCell, 10> HELP_BUTTON_ORDER = {{
    {0, 0, 0},
    {2, 1, 0},
    {1, 2, 0},
    {3, 3, 0},
    {7, 0, 1},
    {5, 1, 1},
    {6, 2, 1},
    {4, 3, 1},
    {8, 4, 0},
    {9, 4, 1},
}};

/// The section divider's colour: #6e7681 in the dark theme, #999999 in the light one.
QString help_divider_colour(bool dark);

/// The ten topics in their fixed order; `divider_colour` separates the sections.
std::vector<HelpTopic> help_topics(const QString& divider_colour);

QString help_quick_start();
QString help_features();

}  // namespace orvel::gui
