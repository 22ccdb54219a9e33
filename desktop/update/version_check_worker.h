#pragma once
#include <QString>
#include <QThread>

#include "core/app/cancel.h"
#include "core/update/version_check.h"

Q_DECLARE_METATYPE(orvel::UpdateCheckResult)

namespace orvel::gui {

/// One update check on its own thread: check_for_update with the configured address and the
/// default time-out. Cancelled and joined when it goes, so closing the window never waits for
/// the network.
class VersionCheckWorker final : public QThread {
    Q_OBJECT

public:
    VersionCheckWorker(QString current_version, QObject* parent);
    ~VersionCheckWorker() override;

    const QString& current_version() const { return current_version_; }
    /// The running check gives up within CANCEL_POLL; no result is delivered after it.
    void cancel() { token_.cancel(); }

signals:
    /// The check's answer, delivered queued to receivers on the GUI thread. Not named `finished`:
    /// that would hide QThread's own end-of-run signal, which the window does not listen to.
    void result_ready(const orvel::UpdateCheckResult& result);

protected:
    void run() override;

private:
    QString current_version_;
    CancelToken token_;
};

}  // namespace orvel::gui
