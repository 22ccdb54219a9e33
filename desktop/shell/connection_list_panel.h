#pragma once
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/status_facts.h"

class QLabel;
class QPoint;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvel {
class ConnectionManager;
}

namespace orvel::gui {

class OffGuiRunner;
class ThemeManager;

/// The classroom list at the top of the main window: one row per registry entry with its
/// tunnel state, the classroom buttons, a context menu with rename, and the rule that picks the
/// selected row after each refresh. It does no tunnel work: every action goes to the window
/// through its signals. Actions carry SKU texts, never rows: a refresh may rebuild the tree
/// while a menu, a dialog or a runner call waits.
class ConnectionListPanel final : public QWidget {
    Q_OBJECT

public:
    /// `runner` (may be null) takes the registry and process-table reads off the GUI thread.
    /// Ends with one refresh.
    ConnectionListPanel(ConnectionManager& conn_mgr, ThemeManager* theme_manager = nullptr,
                        OffGuiRunner* runner = nullptr, QWidget* parent = nullptr);

    /// Reads the registry and the process table again and shows the result.
    void refresh_connections();
    /// Shows rows gathered elsewhere (the window's status refresh), with the selection rule.
    void show_rows(const std::vector<ClassroomRow>& rows);
    void apply_theme(ThemeManager* theme_manager);
    /// The registry's SKUs in file order, read now.
    QStringList get_existing_skus() const;
    /// The selected row's SKU, if a row is selected.
    std::optional<QString> selected_sku() const;

    QTreeWidget* tree() const { return tree_; }
    QLabel* empty_label() const { return empty_label_; }
    QPushButton* add_button() const { return add_btn_; }
    QPushButton* disconnect_button() const { return disconnect_btn_; }
    QPushButton* test_button() const { return test_btn_; }
    QPushButton* refresh_button() const { return refresh_btn_; }
    QPushButton* cleanup_button() const { return cleanup_btn_; }
    QPushButton* export_button() const { return export_btn_; }

    static QString ssh_command_for(const QString& sku);

signals:
    void connection_selected(const QString& sku);
    void add_requested();
    void disconnect_requested(const QString& sku);
    void test_requested(const QString& sku);
    void export_browser_config();
    void refresh_requested();

public slots:
    void _rename_connection(const QString& sku);
    void _copy_ssh_command(const QString& sku);
    void _on_disconnect_selected();
    void _on_test_selected();
    void _on_refresh_clicked();
    void _on_cleanup();

private slots:
    void _on_item_clicked(QTreeWidgetItem* item, int column);
    void _on_context_menu(const QPoint& pos);

private:
    void setup_ui();
    std::vector<ClassroomRow> read_rows() const;
    static void fill_row(QTreeWidgetItem* item, const ClassroomRow& row);
    static std::optional<QString> sku_of(const QTreeWidgetItem* item);

    ConnectionManager& conn_mgr_;
    ThemeManager* theme_manager_;
    OffGuiRunner* runner_;
    QTreeWidget* tree_ = nullptr;
    QLabel* empty_label_ = nullptr;
    QPushButton* add_btn_ = nullptr;
    QPushButton* disconnect_btn_ = nullptr;
    QPushButton* test_btn_ = nullptr;
    QPushButton* refresh_btn_ = nullptr;
    QPushButton* cleanup_btn_ = nullptr;
    QPushButton* export_btn_ = nullptr;
    QSet<QString> known_skus_;
    /// What the rows show now, one text per row, to skip rebuilding an unchanged list.
    std::vector<std::string> shown_rows_;
};

}  // namespace orvel::gui
