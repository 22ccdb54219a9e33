#pragma once
#include <QFrame>
#include <QString>
#include <vector>

#include "desktop/sftp/sftp_file_record.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvel::gui {

/// One side of the SFTP browser: a header with the side's title and its navigation buttons
/// ("⬆ Up", "🏠", "🔄", "📁+ New", "Rename"), the path field, the file tree (columns "Name",
/// "Size" and `third_column`) and the status line. It only shows; the dialog acts.
class SFTPFilePane final : public QFrame {
    Q_OBJECT

public:
    SFTPFilePane(const QString& title, const QString& third_column, int third_width, QWidget* parent = nullptr);

    QPushButton* up_button() const { return up_button_; }
    QPushButton* home_button() const { return home_button_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    QPushButton* newfolder_button() const { return newfolder_button_; }
    QPushButton* rename_button() const { return rename_button_; }
    QLineEdit* path_input() const { return path_input_; }
    QTreeWidget* tree() const { return tree_; }
    QLabel* status() const { return status_; }

    /// The five header buttons.
    std::vector<QPushButton*> header_buttons() const;

    /// Adds a row: "📁 <name>" with no size for a folder, "📄 <name>" and `size_text` for anything
    /// else; the names are shown as text, never as markup.
    QTreeWidgetItem* add_row(const SFTPFileRecord& record, const QString& size_text, const QString& third);
    /// The record a row carries.
    static SFTPFileRecord record_of(const QTreeWidgetItem* item);
    /// The records of the selected rows, in the order the tree reports the selection.
    std::vector<SFTPFileRecord> selected_records() const;

private:
    QPushButton* nav_button(const QString& text, int width, const QString& tooltip = QString());

    QPushButton* up_button_ = nullptr;
    QPushButton* home_button_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPushButton* newfolder_button_ = nullptr;
    QPushButton* rename_button_ = nullptr;
    QLineEdit* path_input_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace orvel::gui
