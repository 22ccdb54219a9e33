/*
 * Sets the application's identity and turns file-open events into url_received. The text tried is
 * the event's URL, or its file name when the URL is empty, and lab_url_of_file_open decides
 * whether it carries a lab address.
 */
#include "desktop/app/orvel_application.h"

#include <QFileOpenEvent>

#include "core/app/lab_settings.h"
#include "desktop/app/app_constants.h"

namespace orvel::gui {

ORVELApplication::ORVELApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(APP_NAME);
    setApplicationVersion(APP_VERSION);
    setOrganizationName(APP_ORGANIZATION);
}

QString ORVELApplication::lab_url_of_file_open(const QString& text) {
    if (text.startsWith(PROTOCOL_PREFIX)) return text.mid(static_cast<int>(qstrlen(PROTOCOL_PREFIX)));
    if (text.contains("lab-") && text.contains(LAB_PLATFORM_HOST_SUFFIX)) return text;
    return QString();
}

bool ORVELApplication::event(QEvent* event) {
    if (event->type() == QEvent::FileOpen) {
        const auto* open = static_cast<QFileOpenEvent*>(event);
        const QString text = !open->url().isEmpty() ? open->url().toString() : open->file();
        if (const QString url = lab_url_of_file_open(text); !url.isNull()) {
            emit url_received(url);
            return true;
        }
    }
    return QApplication::event(event);
}

}  // namespace orvel::gui
