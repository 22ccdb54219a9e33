/*
 * Builds the widgets of one pane and ties each visible row to the record behind it. add_row stores
 * the record in the row's first column, and record_of reads it back, so selections yield the exact
 * names and paths and not the decorated labels. No button or field is connected to an action here;
 * the owner reaches them through the accessors.
 */
#include "desktop/sftp/sftp_file_pane.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/common/qt_text.h"
#include "desktop/sftp/sftp_look.h"

namespace orvel::gui {

SFTPFilePane::SFTPFilePane(const QString& title, const QString& third_column, int third_width, QWidget* parent)
    : QFrame(parent) {
    setObjectName(sftp_look::FRAME);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setSpacing(4);
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(sftp_look::PANE_TITLE);
    header->addWidget(title_label);
    header->addStretch();
    up_button_ = nav_button("⬆ Up", 60);
    home_button_ = nav_button("🏠", 35);
    refresh_button_ = nav_button("🔄", 35);
    newfolder_button_ = nav_button("📁+ New", 70, "Create new folder");
    rename_button_ = nav_button("Rename", 70, "Rename selected file or directory");
    // The five buttons must exist by now, as header_buttons() returns the members, which are null
    // until nav_button has filled them.
    for (QPushButton* button : header_buttons()) header->addWidget(button);
    layout->addLayout(header);

    path_input_ = new QLineEdit(this);
    path_input_->setObjectName(sftp_look::PATH_FIELD);
    layout->addWidget(path_input_);

    tree_ = new QTreeWidget(this);
    tree_->setHeaderLabels({"Name", "Size", third_column});
    tree_->setColumnWidth(0, 250);
    tree_->setColumnWidth(1, 80);
    tree_->setColumnWidth(2, third_width);
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setAlternatingRowColors(true);
    tree_->setRootIsDecorated(false);
    // Lets Qt measure one row instead of all, which keeps large folders quick.
    tree_->setUniformRowHeights(true);
    layout->addWidget(tree_, 1);

    status_ = new QLabel(this);
    status_->setObjectName(sftp_look::PANE_STATUS);
    // A QLabel otherwise guesses from the text whether it is markup.
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
}

QPushButton* SFTPFilePane::nav_button(const QString& text, int width, const QString& tooltip) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(sftp_look::NAV_BUTTON);
    button->setFixedWidth(width);
    // In a QDialog, push buttons are auto-default, so Enter in the path field could press one of
    // them.
    button->setAutoDefault(false);
    button->setDefault(false);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

std::vector<QPushButton*> SFTPFilePane::header_buttons() const {
    return {up_button_, home_button_, refresh_button_, newfolder_button_, rename_button_};
}

QTreeWidgetItem* SFTPFilePane::add_row(const SFTPFileRecord& record, const QString& size_text, const QString& third) {
    // QTreeWidgetItem shows plain text: a name like "<b>x</b>" appears as typed.
    const QString name = to_qt(record.name);
    // Passing `tree_` appends the row and gives the tree ownership; the returned pointer is valid
    // until the tree is cleared.
    auto* item = new QTreeWidgetItem(
        tree_, {(record.is_dir ? "📁 " : "📄 ") + name, record.is_dir ? QString() : size_text, third});
    item->setData(0, Qt::UserRole, QVariant::fromValue(record));
    return item;
}

SFTPFileRecord SFTPFilePane::record_of(const QTreeWidgetItem* item) {
    // `item` must not be null. A row without a record yields a default one with empty name and
    // path.
    return item->data(0, Qt::UserRole).value<SFTPFileRecord>();
}

std::vector<SFTPFileRecord> SFTPFilePane::selected_records() const {
    std::vector<SFTPFileRecord> records;
    // The records are copies, so they outlast a later clearing of the tree.
    for (const QTreeWidgetItem* item : tree_->selectedItems()) records.push_back(record_of(item));
    return records;
}

}  // namespace orvel::gui
