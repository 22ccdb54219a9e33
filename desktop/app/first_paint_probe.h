#pragma once
#include <QObject>

class QWidget;

namespace orvel::gui {

/// For the start-up benchmark (ORVEL_GUI_REPORT_FIRST_PAINT=1): prints "first paint" on standard
/// output once the window has painted for the first time.
class FirstPaintProbe final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* ENVIRONMENT_VARIABLE = "ORVEL_GUI_REPORT_FIRST_PAINT";

    explicit FirstPaintProbe(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    bool seen_ = false;
};

}  // namespace orvel::gui
