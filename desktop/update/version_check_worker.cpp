/*
 * Runs one update check on its own thread and emits the answer unless the check was cancelled
 * meanwhile; destroying the worker cancels the check, then joins the thread.
 */
#include "desktop/update/version_check_worker.h"

#include "desktop/common/qt_text.h"

namespace orvel::gui {

VersionCheckWorker::VersionCheckWorker(QString current_version, QObject* parent)
    : QThread(parent), current_version_(std::move(current_version)) {
    // A queued signal can carry only registered types; the static registers this one once per
    // process.
    static const int registered = qRegisterMetaType<orvel::UpdateCheckResult>("orvel::UpdateCheckResult");
    (void)registered;
}

VersionCheckWorker::~VersionCheckWorker() {
    cancel();
    wait();
}

void VersionCheckWorker::run() {
    const UpdateCheckResult result =
        check_for_update(to_std(current_version_), std::nullopt, DEFAULT_TIMEOUT_SECONDS, token_.check());
    if (!token_.cancelled()) emit result_ready(result);
}

}  // namespace orvel::gui
