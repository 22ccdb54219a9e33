/*
 * Shows the registry's classrooms as a list and turns clicks, buttons and the context menu into
 * signals that carry a SKU. Rows come from read_rows() or from the window and all pass through
 * show_rows(), which updates the tree only when the shown text differs and then settles the
 * selection. known_skus_ and shown_rows_ remember the last list and are what the next one is
 * compared with. Rename and cleanup are the exceptions to signalling: they change the registry
 * here and refresh the list afterwards.
 */
#include "desktop/shell/connection_list_panel.h"

#include <QApplication>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <exception>

#include "core/app/constants.h"
#include "core/registry/connection_manager.h"
#include "core/tunnel/socks5_manager.h"
#include "desktop/common/ask.h"
#include "desktop/common/off_gui_runner.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/rename_connection_dialog.h"
#include "desktop/shell/theme_manager.h"

namespace orvel::gui {
namespace {

// The order must match the header labels in setup_ui(), since these values are used as column
// numbers.
enum Column { STATUS, SKU, NAME, PORT, PID };
// One past Qt::UserRole, which already holds the row's SKU on the same column.
constexpr int ACTIVE_ROLE = Qt::UserRole + 1;

// The list keeps one dark look in both themes, like the log view below it.
constexpr const char* TREE_STYLE = R"(
QTreeWidget {
    background-color: #0d1117; alternate-background-color: #161b22; color: #c9d1d9;
    border: 1px solid #30363d; border-radius: 6px; outline: 0;
}
QTreeWidget::item { padding: 3px 0; }
QTreeWidget::item:selected, QTreeWidget::item:selected:!active { background-color: #1a4d2e; color: #3fb950; }
QHeaderView::section {
    background-color: #21262d; color: #c9d1d9; font-weight: bold; padding: 4px 8px;
    border: none; border-right: 1px solid #30363d; border-bottom: 1px solid #30363d;
}
)";

constexpr const char* EMPTY_STYLE = "color: #888888; padding: 20px; font-style: italic;";

/// Runs `work` through the runner when there is one, else in place.
template <class Work>
auto off_gui(OffGuiRunner* runner, Work work) {
    // The lambda holds `work` by reference, so this depends on run() not returning before the work
    // has ended. An exception from `work` run in place reaches the caller directly.
    if (runner) return runner->run([&work](const CancelCheck&) { return work(); });
    return work();
}

}  // namespace

// The order matters: apply_theme() styles the buttons and refresh_connections() fills the tree
// that setup_ui() creates. The first refresh may emit connection_selected before anyone can have
// connected to it, so an owner that needs the initial choice has to read selected_sku().
ConnectionListPanel::ConnectionListPanel(ConnectionManager& conn_mgr, ThemeManager* theme_manager, OffGuiRunner* runner,
                                         QWidget* parent)
    : QWidget(parent), conn_mgr_(conn_mgr), theme_manager_(theme_manager), runner_(runner) {
    setup_ui();
    apply_theme(theme_manager);
    refresh_connections();
}

void ConnectionListPanel::setup_ui() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* group = new QGroupBox("Active Connections", this);
    auto* layout = new QVBoxLayout(group);

    tree_ = new QTreeWidget(group);
    tree_->setHeaderLabels({"Status", "SKU", "Name", "Port", "PID"});
    tree_->setRootIsDecorated(false);
    tree_->setAlternatingRowColors(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = tree_->header();
    // Otherwise the last column, PID, would take the spare width that is meant for the name.
    header->setStretchLastSection(false);
    for (const int column : {STATUS, SKU, PORT, PID})
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(NAME, QHeaderView::Stretch);
    tree_->setStyleSheet(TREE_STYLE);
    connect(tree_, &QTreeWidget::itemClicked, this, &ConnectionListPanel::_on_item_clicked);
    connect(tree_, &QTreeWidget::customContextMenuRequested, this, &ConnectionListPanel::_on_context_menu);
    layout->addWidget(tree_);

    empty_label_ = new QLabel("No active connections. Click '+ Add Connection' to connect to a classroom.", group);
    empty_label_->setAlignment(Qt::AlignCenter);
    empty_label_->setStyleSheet(EMPTY_STYLE);
    layout->addWidget(empty_label_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    auto make_button = [&](const QString& text, const QString& tooltip) {
        auto* button = new QPushButton(text, group);
        button->setMinimumHeight(34);
        if (!tooltip.isEmpty()) button->setToolTip(tooltip);
        buttons->addWidget(button);
        return button;
    };
    add_btn_ = make_button("+ Add Connection", QString());
    disconnect_btn_ = make_button("Disconnect", "Disconnect the selected connection");
    test_btn_ = make_button("Test", "Test the selected connection");
    refresh_btn_ = make_button("Refresh", QString());
    cleanup_btn_ = make_button("Cleanup", "Remove connections with dead processes");
    export_btn_ = make_button("Export Config", QString());
    buttons->addStretch();
    layout->addLayout(buttons);

    // Add and export are forwarded signal to signal because they need no selected row; the other
    // buttons have slots that check or refresh first.
    connect(add_btn_, &QPushButton::clicked, this, &ConnectionListPanel::add_requested);
    connect(disconnect_btn_, &QPushButton::clicked, this, &ConnectionListPanel::_on_disconnect_selected);
    connect(test_btn_, &QPushButton::clicked, this, &ConnectionListPanel::_on_test_selected);
    connect(refresh_btn_, &QPushButton::clicked, this, &ConnectionListPanel::_on_refresh_clicked);
    connect(cleanup_btn_, &QPushButton::clicked, this, &ConnectionListPanel::_on_cleanup);
    connect(export_btn_, &QPushButton::clicked, this, &ConnectionListPanel::export_browser_config);

    outer->addWidget(group);
}

void ConnectionListPanel::apply_theme(ThemeManager* theme_manager) {
    // Kept for the rename dialog as well. A null manager is stored too, and the buttons then keep
    // whatever style they had.
    theme_manager_ = theme_manager;
    if (!theme_manager_) return;
    const std::pair<QPushButton*, const char*> kinds[] = {
        {add_btn_, "action"},        {disconnect_btn_, "danger"}, {test_btn_, "info"},
        {refresh_btn_, "secondary"}, {cleanup_btn_, "secondary"}, {export_btn_, "warning"},
    };
    for (const auto& [button, kind] : kinds) button->setStyleSheet(theme_manager_->get_button_style(kind));
}

// A failed read looks like an empty registry: the hint replaces the tree and known_skus_ becomes
// empty, so the next good read counts as a changed set.
std::vector<ClassroomRow> ConnectionListPanel::read_rows() const {
    try {
        return off_gui(runner_, [this] { return gather_classroom_rows(conn_mgr_); });
    } catch (const std::exception&) {
        return {};  // an unreadable registry lists nothing
    }
}

void ConnectionListPanel::refresh_connections() { show_rows(read_rows()); }

void ConnectionListPanel::show_rows(const std::vector<ClassroomRow>& rows) {
    // Read before anything is rebuilt, because clearing the tree also drops the selection.
    const std::optional<QString> remembered = selected_sku();

    QSet<QString> skus;
    for (const auto& row : rows) skus.insert(to_qt(row.record.sku));
    // Compares membership only: a new order, name, port or status leaves the set equal, while a
    // renamed SKU changes it. On the first call known_skus_ is empty, so any row at all counts as
    // a change.
    const bool set_changed = skus != known_skus_;
    known_skus_ = skus;

    // The periodic refresh mostly finds what it showed last time: the rows then stay as they
    // are (no rebuild, no repaint) and only the selection rule runs.
    std::vector<std::string> shown;
    for (const auto& row : rows) {
        const ConnectionRecord& r = row.record;
        // Holds everything fill_row() displays, for instance "qx150\nBasics\n1080\n4242\nactive".
        // A value added to the row has to be added here too, or a change in it alone would never
        // reach the screen. The line breaks keep neighbouring fields from running together.
        shown.push_back(r.sku + '\n' + r.name + '\n' + std::to_string(r.socks5_port) + '\n' +
                        (r.pid ? std::to_string(*r.pid) : "--") + '\n' + row.shown_status);
    }
    if (shown != shown_rows_) {
        // The same classrooms in the same order (a tunnel came or went): the rows change in place.
        bool same_classrooms = tree_->topLevelItemCount() == static_cast<int>(rows.size());
        for (int i = 0; same_classrooms && i < tree_->topLevelItemCount(); ++i)
            same_classrooms = sku_of(tree_->topLevelItem(i)) == to_qt(rows[i].record.sku);
        if (!same_classrooms) tree_->clear();
        // Constructing an item with the tree as its parent appends it, so new rows end up in the
        // order of `rows`.
        for (std::size_t i = 0; i < rows.size(); ++i)
            fill_row(same_classrooms ? tree_->topLevelItem(static_cast<int>(i)) : new QTreeWidgetItem(tree_), rows[i]);
        shown_rows_ = std::move(shown);
    }
    QTreeWidgetItem* last_active = nullptr;
    QTreeWidgetItem* previously_selected = nullptr;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree_->topLevelItem(i);
        // Overwritten by each later match, so it ends as the lowest active row in the list.
        if (item->data(STATUS, ACTIVE_ROLE).toBool()) last_active = item;
        // Matched by SKU, since the item that was selected before may have been deleted by the
        // rebuild.
        if (remembered && *remembered == sku_of(item)) previously_selected = item;
    }

    std::optional<QString> announce;
    auto select = [this, &announce](QTreeWidgetItem* item, bool announced) {
        if (tree_->currentItem() != item) tree_->setCurrentItem(item);
        // setCurrentItem() is skipped for an item that is already current, yet such an item can be
        // unselected after clearSelection().
        item->setSelected(true);
        if (announced) announce = sku_of(item);
    };
    // A changed set outranks the user's choice: if a is selected and b appears below it with an
    // active tunnel, b is selected and announced. With the set unchanged, a stays selected and
    // nothing is announced, as the choice is not new. If the remembered row is gone or there was
    // none, the last active row is taken, and without one nothing is selected.
    if (set_changed && last_active)
        select(last_active, true);
    else if (previously_selected)
        select(previously_selected, false);
    else if (last_active)
        select(last_active, true);
    else
        tree_->clearSelection();

    tree_->setVisible(!rows.empty());
    empty_label_->setVisible(rows.empty());
    // Last, so the slot sees the list complete.
    if (announce) emit connection_selected(*announce);
}

// Sets every column and role on each call, so a reused item keeps nothing from its previous
// content.
void ConnectionListPanel::fill_row(QTreeWidgetItem* item, const ClassroomRow& row) {
    const ConnectionRecord& record = row.record;
    // Only the exact text "active" gives the green filled dot; any other status shows as a red
    // ring.
    const bool active = row.shown_status == "active";
    item->setText(STATUS, active ? "●" : "○");
    item->setForeground(STATUS, QBrush(QColor(active ? "#3fb950" : "#f85149")));
    item->setTextAlignment(STATUS, Qt::AlignCenter);
    item->setText(SKU, to_qt(record.sku));
    item->setText(NAME, to_qt(record.name));
    item->setText(PORT, QString::number(record.socks5_port));
    item->setText(PID, record.pid ? QString::number(*record.pid) : QString("--"));
    // sku_of() reads the SKU from here, not from the visible cell.
    item->setData(STATUS, Qt::UserRole, to_qt(record.sku));
    item->setData(STATUS, ACTIVE_ROLE, active);
}

// Unlike read_rows(), this reads on the calling thread and lets an exception from the registry
// reach the caller.
QStringList ConnectionListPanel::get_existing_skus() const {
    QStringList skus;
    for (const auto& record : conn_mgr_.list_connections()) skus << to_qt(record.sku);
    return skus;
}

std::optional<QString> ConnectionListPanel::selected_sku() const {
    const auto selected = tree_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    return sku_of(selected.front());
}

// A null item and an item without a stored SKU both give no value, so callers need just one check.
std::optional<QString> ConnectionListPanel::sku_of(const QTreeWidgetItem* item) {
    if (!item) return std::nullopt;
    const QString sku = item->data(STATUS, Qt::UserRole).toString();
    return sku.isEmpty() ? std::nullopt : std::optional(sku);
}

QString ConnectionListPanel::ssh_command_for(const QString& sku) {
    return "ssh " + QString(DEFAULT_LAB_USER) + "@workstation-" + sku;
}

void ConnectionListPanel::_on_item_clicked(QTreeWidgetItem* item, int /*column*/) {
    if (const auto sku = sku_of(item)) emit connection_selected(*sku);
}

void ConnectionListPanel::_on_context_menu(const QPoint& pos) {
    // The SKU, not the row: the menu's own event loop may let a refresh rebuild the tree.
    const std::optional<QString> sku = sku_of(tree_->itemAt(pos));
    // A right click below the last row hits no item, so no menu opens.
    if (!sku) return;
    QMenu menu(this);
    QAction* rename = menu.addAction("Rename...");
    QAction* disconnect = menu.addAction("Disconnect " + *sku);
    QAction* copy = menu.addAction("Copy SSH Command");
    // Gives null when the menu is dismissed, which matches none of the branches below.
    QAction* chosen = menu.exec(tree_->viewport()->mapToGlobal(pos));
    if (chosen == rename)
        _rename_connection(*sku);
    else if (chosen == disconnect)
        emit disconnect_requested(*sku);
    else if (chosen == copy)
        _copy_ssh_command(*sku);
}

void ConnectionListPanel::_rename_connection(const QString& sku) {
    const std::string current_sku = to_std(sku);
    std::optional<ConnectionRecord> entry;
    try {
        // Looked up afresh for the current name. A registry error and a SKU that has vanished end
        // the same way: no dialog opens.
        entry = conn_mgr_.get_connection(current_sku);
    } catch (const std::exception&) {
    }
    if (!entry) return;

    RenameConnectionDialog dialog(sku, to_qt(entry->name), theme_manager_, this);
    if (dialog.exec() != QDialog::Accepted) return;
    const std::optional<QString> new_sku = dialog.new_sku();
    const std::optional<QString> new_name = dialog.new_name();
    // A field counts as changed only if the dialog returned a value and it differs, so accepting
    // untouched fields writes nothing.
    const bool sku_changed = new_sku && *new_sku != sku;
    const bool name_changed = new_name && to_std(*new_name) != entry->name;
    if (!sku_changed && !name_changed) return;

    try {
        // An unchanged field is passed as no value: a new name alone gives the name and
        // std::nullopt for the SKU.
        conn_mgr_.rename_connection(current_sku, name_changed ? std::optional(to_std(*new_name)) : std::nullopt,
                                    sku_changed ? std::optional(to_std(*new_sku)) : std::nullopt);
    } catch (const std::exception& e) {
        ask().warning(this, "Rename Failed", to_qt(e.what()));
        return;
    }
    // After a SKU change the set differs from known_skus_, so the selection moves to the last
    // active row if there is one.
    refresh_connections();
    if (sku_changed) {
        // Every entry and the active-classroom file name the SKU; their text is the engine's own
        // and its result is not shown.
        try {
            // Runs after the registry has taken the new SKU; a failure here does not undo the
            // rename.
            off_gui(runner_, [] { return SOCKS5Manager::refresh_ssh_configs(); });
        } catch (const std::exception&) {
        }
    }
}

void ConnectionListPanel::_copy_ssh_command(const QString& sku) {
    QApplication::clipboard()->setText(ssh_command_for(sku));
}

void ConnectionListPanel::_on_disconnect_selected() {
    const auto sku = selected_sku();
    if (!sku) {
        ask().information(this, "No Selection", "Click a connection in the list first, then click Disconnect.");
        return;
    }
    emit disconnect_requested(*sku);
}

void ConnectionListPanel::_on_test_selected() {
    const auto sku = selected_sku();
    if (!sku) {
        ask().information(this, "No Selection", "Click a connection in the list first, then click Test.");
        return;
    }
    emit test_requested(*sku);
}

void ConnectionListPanel::_on_refresh_clicked() {
    // The list is brought up to date before the signal, so a receiver finds the fresh rows and
    // selection.
    refresh_connections();
    emit refresh_requested();
}

void ConnectionListPanel::_on_cleanup() {
    int removed = 0;
    try {
        removed = off_gui(runner_, [this] { return conn_mgr_.cleanup_stale_connections(); });
    } catch (const std::exception& e) {
        // Refreshed before the warning on this path too, so the list behind the box shows what the
        // registry holds now.
        refresh_connections();
        ask().warning(this, "Cleanup Failed", to_qt(e.what()));
        return;
    }
    refresh_connections();
    ask().information(
        this, "Cleanup Complete",
        removed > 0 ? QString("Removed %1 stale connection(s).").arg(removed) : QString("No stale connections found."));
}

}  // namespace orvel::gui
