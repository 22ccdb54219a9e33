#pragma once
#include <QString>

// The SFTP browser's fixed dark look. Only its own frames, trees, fields and buttons carry these
// colours; everything else follows the sheet the dialog inherits from the main window.
namespace orvel::gui::sftp_look {

/// Object names the sheet styles.
inline constexpr const char* FRAME = "sftpFrame";
inline constexpr const char* PROGRESS_FRAME = "sftpProgressFrame";
inline constexpr const char* PATH_FIELD = "sftpPath";
inline constexpr const char* NAV_BUTTON = "sftpNav";
inline constexpr const char* PANE_TITLE = "sftpPaneTitle";
inline constexpr const char* PANE_STATUS = "sftpStatus";
inline constexpr const char* PROGRESS_LABEL = "sftpProgressLabel";
inline constexpr const char* TRANSFER_LOG = "sftpLog";

/// The dialog's own sheet: frames, trees, path fields, navigation buttons, labels, bar, log.
QString dialog_sheet();

/// Push buttons by role.
QString green_button();  ///< Connect, Download
QString blue_button();   ///< Upload
QString red_button();    ///< Disconnect, Cancel
QString grey_button();   ///< Close

}  // namespace orvel::gui::sftp_look
