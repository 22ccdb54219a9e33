#pragma once
#include <QApplication>
#include <QString>

namespace orvel::gui {

/// The desktop program's application object; one per process.
class ORVELApplication final : public QApplication {
    Q_OBJECT

public:
    ORVELApplication(int& argc, char** argv);

    /// Turns file-open events that carry a lab URL (macOS hands URLs over this way) into
    /// url_received; every other event goes to QApplication.
    bool event(QEvent* event) override;

    /// The lab URL of a file-open text ("orvel://" removed; a lab-platform address whole), or
    /// a null text when it carries none.
    static QString lab_url_of_file_open(const QString& text);

signals:
    /// A lab URL without "orvel://", or the empty text, which only asks to bring the window
    /// forward. Emitted from the listener thread too: connect it queued (the default does).
    void url_received(const QString& url);
};

}  // namespace orvel::gui
