#pragma once
#include <QDialog>
#include <QString>
#include <functional>
#include <optional>

class QPushButton;
class QTextBrowser;
class QUrl;

namespace orvel::gui {

class ThemeManager;

/// "How to Update": the shipped update guide rendered from Markdown (or the built-in short guide
/// when it cannot be read), web links opened in the user's browser, never inside the dialog.
class UpdateGuideDialog final : public QDialog {
    Q_OBJECT

public:
    /// Opens an address in the browser; true once started.
    using UrlOpener = std::function<bool(const QString&)>;

    /// `guide_markdown` is the guide's text, or none with `failure` saying why it is missing.
    UpdateGuideDialog(QWidget* parent, const ThemeManager* theme, const std::optional<QString>& guide_markdown,
                      const QString& failure, UrlOpener opener);

    QTextBrowser* browser() const { return browser_; }
    QPushButton* repository_button() const { return repository_button_; }
    QPushButton* close_button() const { return close_button_; }

    /// The guide as shipped with this program: beside the program (an installed tree keeps it
    /// in share/orvel/Docs), else where the core looks. none and the failure's text otherwise.
    static std::optional<QString> load_guide(QString& failure);

public slots:
    /// A clicked link: web addresses go to the browser; anything else does nothing.
    void _on_guide_link(const QUrl& url);

private:
    void open_or_explain(const QString& address);

    QTextBrowser* browser_ = nullptr;
    QPushButton* repository_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    UrlOpener opener_;
};

}  // namespace orvel::gui
