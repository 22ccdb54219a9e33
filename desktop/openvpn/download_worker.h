#pragma once
#include <QString>
#include <QThread>
#include <optional>
#include <string>

#include "core/app/cancel.h"

namespace orvel::gui {

/// One download of the lab's OpenVPN configuration (with lab DNS detection) on its own thread.
/// It touches no widget: its two signals reach the receiver's thread through queued
/// connections. `download_finished` comes exactly once, also after a cancel; the object must
/// live until then (its destructor cancels the download and waits for the thread).
class DownloadWorker final : public QThread {
    Q_OBJECT

public:
    struct Request {
        std::string hostname;
        std::string username;
        std::string password;
        std::string output_dir;
        bool use_proxy = true;
        std::optional<int> socks_port;
    };

    explicit DownloadWorker(Request request, QObject* parent = nullptr);
    ~DownloadWorker() override;
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    const Request& request() const { return request_; }
    /// Asks the download to stop; it then delivers its (failed) result soon.
    void cancel() { cancel_.cancel(); }

signals:
    /// One progress line ("Downloading: <file>").
    void progress(const QString& line);
    /// Success, the saved file's path or the error text, and the detected lab DNS server or "".
    /// (Not `finished`: QThread has that one.)
    void download_finished(bool success, const QString& result, const QString& detected_dns);

protected:
    void run() override;

private:
    Request request_;
    CancelToken cancel_;
};

}  // namespace orvel::gui
