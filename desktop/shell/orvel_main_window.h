#pragma once
#include <QMainWindow>
#include <QString>
#include <optional>

#include "desktop/common/off_gui_runner.h"
#include "desktop/shell/theme_manager.h"

class QLineEdit;
class QPushButton;

namespace orvel::gui {

class OutputTerminal;

/// The desktop program's one main window. For now it holds the log view with its Clear and
/// Save Log buttons and the status bar; the classroom list and the service groups come on top.
class ORVELMainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int WINDOW_MIN_WIDTH = 1000;
    static constexpr int WINDOW_MIN_HEIGHT = 800;

    explicit ORVELMainWindow(QWidget* parent = nullptr);
    ~ORVELMainWindow() override;

    ThemeManager& theme_manager() { return theme_manager_; }
    OutputTerminal& output_terminal() { return *output_terminal_; }
    /// Every wait of the window's actions goes through it; timer refreshes and hand-offs are
    /// posted to it.
    OffGuiRunner& runner() { return runner_; }

public slots:
    /// A lab URL handed over by the application (empty: only bring the window forward).
    void connect_from_protocol(const QString& url);
    void clear_output();
    void save_output();
    void apply_theme();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setup_ui();

    ThemeManager theme_manager_;
    OffGuiRunner runner_;
    OutputTerminal* output_terminal_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    /// Never shown: carries the lab URL into the connect flow.
    QLineEdit* url_input_ = nullptr;
    /// The pending classroom: the SKU and name the next connect uses.
    std::optional<QString> current_sku_;
    std::optional<QString> current_name_;
};

}  // namespace orvel::gui
