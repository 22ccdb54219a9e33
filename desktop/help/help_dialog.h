#pragma once
#include <QDialog>
#include <QString>
#include <optional>
#include <vector>

class QPushButton;
class QStackedWidget;

namespace orvel::gui {

class ThemeManager;

/// The modal help: a landing page (quick start, features, the topic grid and the two update
/// buttons) and one page per topic, each with its way back. Always opens on the landing page.
class HelpDialog final : public QDialog {
    Q_OBJECT

public:
    /// `logo_path`: the window's logo, if one is shipped.
    HelpDialog(QWidget* parent, const ThemeManager& theme, const std::optional<QString>& logo_path);

    QStackedWidget* pages() const { return pages_; }
    /// The grid's buttons, in the order they were created (HELP_BUTTON_ORDER).
    const std::vector<QPushButton*>& topic_buttons() const { return topic_buttons_; }
    /// Each topic page's "< Back to Help", by topic.
    const std::vector<QPushButton*>& back_buttons() const { return back_buttons_; }
    QPushButton* check_updates_button() const { return check_updates_button_; }
    QPushButton* how_to_update_button() const { return how_to_update_button_; }
    QPushButton* close_button() const { return close_button_; }

signals:
    void check_for_updates_requested();
    void update_instructions_requested();

private:
    QWidget* build_header(const std::optional<QString>& logo_path);
    QWidget* build_landing_page(const ThemeManager& theme);
    QWidget* build_topic_page(const QString& html);

    QStackedWidget* pages_ = nullptr;
    std::vector<QPushButton*> topic_buttons_;
    std::vector<QPushButton*> back_buttons_;
    QPushButton* check_updates_button_ = nullptr;
    QPushButton* how_to_update_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace orvel::gui
