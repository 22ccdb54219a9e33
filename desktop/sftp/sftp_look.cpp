/*
 * Builds Qt style sheet text and hands it back as strings; applying it to widgets is left to the
 * caller. One sheet covers the whole dialog and finds most of its targets by object name, using
 * the constants shared through the header, so a widget is styled by those rules only when its
 * objectName equals the constant. The button sheets select QPushButton by class instead, so one
 * set on a container would restyle the push buttons inside it too. No state is kept, so the
 * functions can be called in any order.
 */
#include "desktop/sftp/sftp_look.h"

namespace orvel::gui::sftp_look {
namespace {

// Narrow paddings: the centre buttons and Cancel have fixed widths of 100 and 80 px.
QString filled_button(const char* colour, const char* hover) {
    // Both parameters are plain strings, so swapping them compiles and just exchanges the normal
    // and hover colours. The hover and disabled rules set colours only; padding, radius and bold
    // text carry over from the first rule. The disabled rule has no marker, so it looks the same
    // for each colour.
    return QString(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px; "
               "padding: 6px 4px; font-weight: bold; }\n"
               "QPushButton:hover { background-color: %2; }\n"
               "QPushButton:disabled { background-color: #30363d; color: #484f58; }\n")
        .arg(colour, hover);
}

}  // namespace

// Markers are filled by position: %1 takes FRAME and %8 takes TRANSFER_LOG, so "QFrame#%1 QLabel"
// becomes "QFrame#sftpFrame QLabel". A new name needs both the next number and the matching place
// in the arg() list. Trees and progress bars are matched by class and need no object name.
QString dialog_sheet() {
    return QString(
               "QFrame#%1, QFrame#%2 { background-color: #21262d; border: 1px solid #30363d; border-radius: 6px; }\n"
               // Labels and tick boxes inside the dark frames: the inherited light theme's dark text
               // would not read there.
               "QFrame#%1 QLabel, QFrame#%2 QLabel { color: #c9d1d9; background: transparent; border: none; }\n"
               "QFrame#%1 QCheckBox { color: #c9d1d9; background: transparent; spacing: 6px; }\n"
               "QFrame#%1 QCheckBox:disabled { color: #8b949e; }\n"
               "QFrame#%1 QCheckBox::indicator { width: 13px; height: 13px; border: 1px solid #484f58; "
               "border-radius: 3px; background-color: #0d1117; }\n"
               "QFrame#%1 QCheckBox::indicator:checked { background-color: #238636; border-color: #2ea043; }\n"
               "QFrame#%1 QCheckBox::indicator:checked:disabled { background-color: #1a5c2a; border-color: #238636; }\n"
               "QLabel#%3 { font-weight: bold; font-size: 13px; }\n"
               "QLabel#%4 { color: #8b949e; font-size: 11px; }\n"
               "QLabel#%5 { color: #8b949e; }\n"
               "QTreeWidget { background-color: #0d1117; alternate-background-color: #161b22; color: #c9d1d9; "
               "border: 1px solid #30363d; border-radius: 4px; }\n"
               "QTreeWidget::item { padding: 2px 0; }\n"
               "QTreeWidget::item:hover { background-color: #21262d; }\n"
               "QTreeWidget::item:selected { background-color: #388bfd; color: white; }\n"
               "QTreeWidget QHeaderView::section { background-color: #21262d; color: #c9d1d9; font-weight: bold; "
               "border: none; border-right: 1px solid #30363d; border-bottom: 1px solid #30363d; padding: 4px; }\n"
               "QLineEdit#%6 { background-color: #0d1117; color: #c9d1d9; border: 1px solid #30363d; "
               "border-radius: 4px; padding: 4px; font-family: Menlo, Monaco, \"Courier New\", monospace; "
               "font-size: 12px; }\n"
               "QLineEdit#%6:focus { border: 1px solid #58a6ff; }\n"
               "QPushButton#%7 { background-color: #30363d; color: #c9d1d9; border: 1px solid #484f58; "
               "border-radius: 4px; padding: 4px 6px; }\n"
               "QPushButton#%7:hover { background-color: #484f58; }\n"
               "QPushButton#%7:disabled { background-color: #21262d; color: #484f58; }\n"
               "QProgressBar { border: 1px solid #30363d; border-radius: 4px; background-color: #0d1117; "
               "color: white; text-align: center; }\n"
               "QProgressBar::chunk { background-color: #238636; border-radius: 3px; }\n"
               "QTextEdit#%8 { background-color: #0d1117; color: #c9d1d9; border: 1px solid #30363d; "
               "font-family: Menlo, Monaco, \"Courier New\", monospace; font-size: 11px; }\n")
        .arg(FRAME, PROGRESS_FRAME, PANE_TITLE, PANE_STATUS, PROGRESS_LABEL, PATH_FIELD, NAV_BUTTON, TRANSFER_LOG);
}

// The same two greens mark a ticked box in dialog_sheet(), so change them together.
QString green_button() { return filled_button("#238636", "#2ea043"); }
QString blue_button() { return filled_button("#1f6feb", "#388bfd"); }
QString red_button() { return filled_button("#da3633", "#f85149"); }

// Written out whole because it has a border and wider side padding than filled_button() gives. Its
// disabled rule dims only the text; background and border stay as in the first rule.
QString grey_button() {
    return "QPushButton { background-color: #30363d; color: #c9d1d9; border: 1px solid #484f58; border-radius: 6px; "
           "padding: 6px 14px; }\n"
           "QPushButton:hover { background-color: #484f58; }\n"
           "QPushButton:disabled { color: #484f58; }\n";
}

}  // namespace orvel::gui::sftp_look
