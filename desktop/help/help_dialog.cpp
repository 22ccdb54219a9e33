/*
 * Builds the help window around a stack of pages, with the landing page at index 0 and topic n at
 * index n + 1. The stack has to exist before its pages, which use it as a parent, and the pages
 * must be added in that order because the buttons navigate by index. A grid button opens its topic
 * and a topic page's back button returns to index 0. The two update buttons only emit signals,
 * leaving the work to whoever connects to them.
 */
#include "desktop/help/help_dialog.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "desktop/app/app_constants.h"
#include "desktop/help/help_topics.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

// In device-independent pixels; build_header() multiplies it by the screen's pixel ratio.
constexpr int LOGO_HEIGHT = 80;

// The topic buttons look the same in both themes.
constexpr const char* TOPIC_BUTTON_STYLE =
    "QPushButton { background-color: #21262d; border: 1px solid #30363d; border-radius: 6px; "
    "padding: 12px 16px; text-align: left; font-size: 13px; color: #c9d1d9; }"
    "QPushButton:hover { background-color: #30363d; border-color: #58a6ff; }";

// The text wraps, so a label's height depends on the width its layout gives it. Links are opened
// through the desktop's own handler, without a slot here.
QLabel* rich_label(const QString& html, QWidget* parent) {
    auto* label = new QLabel(html, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    label->setOpenExternalLinks(true);
    return label;
}

// Takes ownership of `content` through setWidget(), so callers may pass a widget without a parent.
// The content is resized to the visible width and its text wraps, which is why the horizontal bar
// can be off.
QScrollArea* scroll_area(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

}  // namespace

// `theme` is read only while the dialog is built and is not kept, so an open dialog does not
// follow a later theme change.
HelpDialog::HelpDialog(QWidget* parent, const ThemeManager& theme, const std::optional<QString>& logo_path)
    : QDialog(parent) {
    setWindowTitle(QString("Help - ") + APP_NAME);
    setMinimumSize(900, 700);
    resize(950, 750);
    setStyleSheet(theme.get_main_window_style());

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(build_header(logo_path));

    auto* line = new QFrame(this);
    line->setFixedHeight(2);
    line->setStyleSheet("background-color: #cc0000; border: none;");
    layout->addWidget(line);

    pages_ = new QStackedWidget(this);
    pages_->addWidget(build_landing_page(theme));
    // These pages show the topics' HTML, so the list is made with the divider colour of the
    // current theme. Its order fixes the page numbers: the first topic becomes page 1.
    const auto topics = help_topics(help_divider_colour(theme.is_dark()));
    for (const HelpTopic& topic : topics) pages_->addWidget(build_topic_page(topic.html));
    layout->addWidget(pages_, 1);

    auto* close_row = new QHBoxLayout();
    close_row->addStretch();
    close_button_ = new QPushButton("Close", this);
    close_button_->setMaximumWidth(100);
    close_button_->setStyleSheet(theme.get_button_style());
    connect(close_button_, &QPushButton::clicked, this, &QDialog::accept);
    close_row->addWidget(close_button_);
    close_row->addStretch();
    layout->addLayout(close_row);
}

// Without a logo path, or with an image that fails to load, the header holds the titles alone.
QWidget* HelpDialog::build_header(const std::optional<QString>& logo_path) {
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 10, 20, 10);
    if (logo_path) {
        const QPixmap logo(*logo_path);
        if (!logo.isNull()) {
            auto* image = new QLabel(header);
            const qreal ratio = devicePixelRatioF();
            // Scales to physical pixels and then tags the pixmap with the ratio, so it stays sharp
            // at the intended size: at a ratio of 2 the image is 160 pixels high and is drawn as
            // 80.
            QPixmap scaled = logo.scaledToHeight(qRound(LOGO_HEIGHT * ratio), Qt::SmoothTransformation);
            scaled.setDevicePixelRatio(ratio);
            image->setPixmap(scaled);
            image->setAlignment(Qt::AlignCenter);
            row->addWidget(image);
            row->addSpacing(20);
        }
    }
    auto* titles = new QVBoxLayout();
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    titles->addWidget(new QLabel(QString("<h1 style='color: #cc0000; margin: 0;'>%1</h1>").arg(APP_NAME), header));
    titles->addWidget(
        new QLabel(QString("<h3 style='font-weight: normal; margin: 0;'>%1</h3>").arg(APP_TITLE), header));
    titles->addWidget(new QLabel(QString("<span style='color: #666;'>Version %1</span>").arg(APP_VERSION), header));
    row->addLayout(titles);
    row->addStretch();
    return header;
}

QWidget* HelpDialog::build_landing_page(const ThemeManager& theme) {
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    // Tight enough that the whole landing page, update buttons included, fits the dialog's
    // opening size without scrolling.
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(6);

    auto* columns = new QHBoxLayout();
    columns->setSpacing(24);
    // Features is the longer column: wider, so neither wraps past the other.
    columns->addWidget(rich_label(help_quick_start(), content), 2, Qt::AlignTop);
    columns->addWidget(rich_label(help_features(), content), 3, Qt::AlignTop);
    layout->addLayout(columns);

    layout->addWidget(
        rich_label("<h3 style=\"margin-bottom: 4px;\">Help Topics</h3>Click a topic for details:", content));
    auto* grid = new QGridLayout();
    grid->setSpacing(8);
    // Only the titles are used from this list, so it needs no divider colour.
    const auto topics = help_topics(QString());
    for (const HelpGridCell& cell : HELP_BUTTON_ORDER) {
        // `cell.topic` is used as an index without a check, so each entry of HELP_BUTTON_ORDER
        // must name an existing topic.
        auto* button = new QPushButton(topics[static_cast<std::size_t>(cell.topic)].title, content);
        button->setMinimumHeight(44);
        button->setStyleSheet(TOPIC_BUTTON_STYLE);
        button->setCursor(Qt::PointingHandCursor);
        // The + 1 steps over the landing page: topic 3 opens page 4. `cell` is captured by value,
        // so the lambda does not depend on the loop variable.
        connect(button, &QPushButton::clicked, this, [this, cell] { pages_->setCurrentIndex(cell.topic + 1); });
        grid->addWidget(button, cell.row, cell.column);
        topic_buttons_.push_back(button);
    }
    layout->addLayout(grid);

    auto* updates = new QHBoxLayout();
    updates->setSpacing(10);
    check_updates_button_ = new QPushButton("Check for Updates", content);
    check_updates_button_->setStyleSheet(theme.get_button_style("warning"));
    check_updates_button_->setToolTip("Compare this version with the published one");
    // Connects signal to signal: the click is passed on and the dialog stays open.
    connect(check_updates_button_, &QPushButton::clicked, this, &HelpDialog::check_for_updates_requested);
    how_to_update_button_ = new QPushButton("How to Update", content);
    how_to_update_button_->setStyleSheet(theme.get_button_style("info"));
    how_to_update_button_->setToolTip("Open the update guide");
    connect(how_to_update_button_, &QPushButton::clicked, this, &HelpDialog::update_instructions_requested);
    updates->addWidget(check_updates_button_);
    updates->addWidget(how_to_update_button_);
    updates->addStretch();
    layout->addSpacing(4);
    layout->addLayout(updates);
    // Takes up spare height below the buttons, so the content stays at the top in a taller window.
    layout->addStretch();
    return scroll_area(content, pages_);
}

// Called once per topic in list order, which is what makes back_buttons_[n] belong to topic n.
QWidget* HelpDialog::build_topic_page(const QString& html) {
    auto* page = new QWidget(pages_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* back = new QPushButton("< Back to Help", page);
    back->setMaximumWidth(150);
    back->setStyleSheet(TOPIC_BUTTON_STYLE);
    connect(back, &QPushButton::clicked, this, [this] { pages_->setCurrentIndex(0); });
    // The button sits outside the scroll area, so it stays in view while the text scrolls.
    layout->addWidget(back);
    back_buttons_.push_back(back);

    // Created without a parent because scroll_area() hands it to the area below.
    auto* text = rich_label(html, nullptr);
    text->setContentsMargins(20, 15, 20, 15);
    // Lets the user select the text and also reach its links by keyboard.
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    layout->addWidget(scroll_area(text, page), 1);
    return page;
}

}  // namespace orvel::gui
