#pragma once
#include <QObject>
#include <QPointer>

class QWidget;

namespace orvel::gui {

/// While it lives, drops the user's input (mouse buttons, wheel, keys, shortcuts, touch, context
/// menus, drops) everywhere in the application, so a window whose action waits keeps painting
/// but cannot be clicked into a second action. Input for a modal box or popup that opens while
/// it lives still goes through, so a question asked meanwhile can be answered. Closing a window
/// is not input: it gets through, and the window can cancel the wait.
class InputBlocker final : public QObject {
    Q_OBJECT

public:
    explicit InputBlocker(QObject* parent = nullptr);
    ~InputBlocker() override;

    static bool is_user_input(int event_type);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool belongs_to_new_modal(QObject* receiver) const;

    QPointer<QWidget> modal_at_start_;
};

}  // namespace orvel::gui
