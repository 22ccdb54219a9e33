/*
 * Shows the update guide as a styled page and sends its web links to the opener passed in.
 * load_guide is static, so a caller can fetch the text first and hand the result, or the reason
 * for its absence, to the constructor. Guide links and the repository button both end in
 * open_or_explain, which shows a warning with the address when the opener reports failure.
 */
#include "desktop/update/update_guide_dialog.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "core/update/version_check.h"
#include "desktop/app/app_constants.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/common/shipped_files.h"
#include "desktop/shell/theme_manager.h"
#include "desktop/update/update_guide_html.h"

namespace orvel::gui {
namespace {

// The guide's colours (light text, blue links) are fixed, so its page is dark in both themes.
constexpr const char* GUIDE_PAGE_STYLE =
    "QTextBrowser { background-color: #1e2329; border: 1px solid #3a4048; border-radius: 6px; padding: 8px; }";

}  // namespace

// `failure` is used only when no guide text is given, as the reason printed in the built-in guide.
// A null theme leaves the two buttons unstyled.
UpdateGuideDialog::UpdateGuideDialog(QWidget* parent, const ThemeManager* theme,
                                     const std::optional<QString>& guide_markdown, const QString& failure,
                                     UrlOpener opener)
    : QDialog(parent), opener_(std::move(opener)) {
    setWindowTitle(QString("How to Update - ") + APP_NAME);
    setMinimumSize(720, 560);
    resize(780, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);

    auto* intro = new QLabel(
        "Update steps depend on how ORVEL was installed (VRAD, Homebrew, Windows installer, or a standalone "
        "binary). Follow the section that matches your install.",
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    browser_ = new QTextBrowser(this);
    // Both settings are off so the browser neither follows a link itself nor replaces the guide
    // with the target; a click then only emits anchorClicked, which _on_guide_link handles.
    browser_->setOpenExternalLinks(false);
    browser_->setOpenLinks(false);
    browser_->setStyleSheet(GUIDE_PAGE_STYLE);
    connect(browser_, &QTextBrowser::anchorClicked, this, &UpdateGuideDialog::_on_guide_link);
    browser_->setHtml(_prepare_update_guide_html(guide_markdown ? *guide_markdown : builtin_update_guide(failure)));
    layout->addWidget(browser_, 1);

    auto* buttons = new QHBoxLayout();
    repository_button_ = new QPushButton("Open Binary Repository", this);
    buttons->addWidget(repository_button_);
    buttons->addStretch();
    close_button_ = new QPushButton("Close", this);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);
    if (theme) {
        repository_button_->setStyleSheet(theme->get_button_style("info"));
        close_button_->setStyleSheet(theme->get_button_style("secondary"));
    }
    connect(repository_button_, &QPushButton::clicked, this,
            [this] { open_or_explain(to_qt(BINARY_REPO_BROWSE_URL)); });
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
}

// Tries the shipped file first and the core's loader second. A shipped file that is found but
// cannot be opened also falls through to the loader. `failure` is written only when none is
// returned, so callers should read it only in that case.
std::optional<QString> UpdateGuideDialog::load_guide(QString& failure) {
    if (const auto shipped = find_shipped_file("Docs", {UPDATE_GUIDE_FILENAME}, shipped_data_dirs())) {
        QFile file(QString::fromStdString(shipped->string()));
        if (file.open(QIODevice::ReadOnly)) return QString::fromUtf8(file.readAll());
    }
    try {
        return to_qt(load_update_guide_text());
    } catch (const std::exception& error) {
        failure = to_qt(error.what());
        return std::nullopt;
    }
}

// Page preparation already turns other links into plain text; this check holds for whatever link
// still reaches the page. The prefix match drops relative paths and schemes such as mailto or
// file.
void UpdateGuideDialog::_on_guide_link(const QUrl& url) {
    const QString address = url.toString();
    if (address.startsWith("http://") || address.startsWith("https://")) open_or_explain(address);
}

// The opener must be callable, since an empty std::function throws here. The warning repeats the
// full address so the user can copy it.
void UpdateGuideDialog::open_or_explain(const QString& address) {
    if (opener_(address)) return;
    ask().warning(this, "Could Not Open Browser",
                  "Unable to open:\n" + address + "\n\nCopy the URL into a browser started outside ORVEL.");
}

}  // namespace orvel::gui
