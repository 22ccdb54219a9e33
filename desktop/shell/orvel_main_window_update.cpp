// The window's update check: the silent one at start, the manual one from Help, the banner, and
// the update guide.
#include <QFrame>
#include <QLabel>

#include "desktop/app/app_constants.h"
#include "desktop/common/ask.h"
#include "desktop/common/qt_text.h"
#include "desktop/shell/orvel_main_window.h"
#include "desktop/shell/output_terminal.h"
#include "desktop/update/open_url.h"
#include "desktop/update/update_guide_dialog.h"
#include "desktop/update/version_check_worker.h"

namespace orvel::gui {

// The silent and the manual check share one worker and one handler. The manual flag travels in the
// connected lambda and decides only which dialogs are shown at the end.
void ORVELMainWindow::start_version_check(bool manual) {
    // One check at a time: a request while one runs is dropped, a manual one too.
    if (version_check_worker_ && version_check_worker_->isRunning()) return;
    // Having the window as parent is what lets stop_version_checks find this worker even after
    // version_check_worker_ points to a later one.
    auto* worker = new VersionCheckWorker(APP_VERSION, this);
    version_check_worker_ = worker;
    // Connected before start(), so a quick result cannot be emitted while nobody listens.
    connect(worker, &VersionCheckWorker::result_ready, this,
            [this, manual](const UpdateCheckResult& result) { _on_version_check_finished(result, manual); });
    worker->start();
}

void ORVELMainWindow::check_for_updates_manual() { start_version_check(true); }

// Goes through the window's direct children rather than the single pointer, so earlier workers are
// covered too. Each is asked to cancel and then waited for, which blocks the caller until that
// thread has ended.
void ORVELMainWindow::stop_version_checks() {
    for (auto* worker : findChildren<VersionCheckWorker*>(QString(), Qt::FindDirectChildrenOnly)) {
        worker->cancel();
        worker->wait();
    }
}

// Without the manual flag an error or an up-to-date result passes without a word; a found update
// shows the banner and a log line either way.
void ORVELMainWindow::_on_version_check_finished(const UpdateCheckResult& result, bool manual) {
    if (result.error) {
        if (manual) ask().warning(this, "Update Check Failed", "Could not check for updates:\n" + to_qt(*result.error));
        return;
    }
    const QString latest = to_qt(result.latest_version.value_or(""));
    const QString current = result.current_version.empty() ? QString(APP_VERSION) : to_qt(result.current_version);
    if (result.update_available && !latest.isEmpty()) {
        _show_update_banner(current, latest);
        output_terminal_->log_info(QString("Update available: ORVEL %1 (running %2)").arg(latest, current));
        if (manual)
            ask().information(
                this, "Update Available",
                QStringList{"A newer ORVEL client is available.", "", "Latest: " + latest, "Installed: " + current, "",
                            "How you update depends on how ORVEL was installed.",
                            "Click How to Update on the banner for instructions."}
                    .join("\n"));
        return;
    }
    if (manual)
        ask().information(this, "Up To Date",
                          QString("You are running the latest published ORVEL client (%1).").arg(current));
}

void ORVELMainWindow::_show_update_banner(const QString& current_version, const QString& latest_version) {
    // The label text contains markup, so both versions are escaped: a "<" in one of them would
    // otherwise be read as the start of a tag.
    update_banner_label_->setText(QString("<b>Update available:</b> ORVEL %1 is published (you are running %2). "
                                          "Click <b>How to Update</b> for instructions based on how you installed "
                                          "ORVEL.")
                                      .arg(latest_version.toHtmlEscaped(), current_version.toHtmlEscaped()));
    update_banner_->show();
}

void ORVELMainWindow::show_update_instructions() {
    QString failure;
    // load_guide reports a problem through failure, and both values go to the dialog, which opens
    // whether or not the guide could be loaded.
    const auto guide = UpdateGuideDialog::load_guide(failure);
    UpdateGuideDialog dialog(this, &theme_manager_, guide, failure, open_url_with_clean_env);
    dialog.exec();
}

}  // namespace orvel::gui
