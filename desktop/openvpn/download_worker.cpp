#include "desktop/openvpn/download_worker.h"

#include <cstdio>
#include <exception>

#include "core/openvpn/openvpn_downloader.h"
#include "desktop/common/qt_text.h"

namespace orvel::gui {

DownloadWorker::DownloadWorker(Request request, QObject* parent) : QThread(parent), request_(std::move(request)) {}

DownloadWorker::~DownloadWorker() {
    cancel_.cancel();
    wait();
}

void DownloadWorker::run() {
    ConfigDownloadResult result;
    QString last_line;
    const ProgressCallback on_progress = [this, &last_line](const TransferProgress& item) {
        const QString line = "Downloading: " + to_qt(item.filename);
        // A line per change, not per chunk: the receiver's queue stays short.
        if (line == last_line) return;
        last_line = line;
        emit progress(line);
    };
    try {
        result = download_openvpn_config_with_dns(request_.hostname, request_.username, request_.password,
                                                  request_.output_dir, request_.use_proxy, on_progress,
                                                  request_.socks_port, cancel_.check());
    } catch (const std::exception& e) {
        // The download promises not to throw; should it all the same, the dialog still hears of it.
        result = ConfigDownloadResult{};
        result.result = std::string("Download failed: ") + e.what();
        std::fputs(
            ("ERROR in DownloadWorker:\n" + std::string(60, '=') + "\n" + e.what() + "\n" + std::string(60, '=') + "\n")
                .c_str(),
            stdout);
    }
    emit download_finished(result.success, to_qt(result.result), to_qt(result.detected_dns.value_or("")));
}

}  // namespace orvel::gui
