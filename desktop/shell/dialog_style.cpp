#include "desktop/shell/dialog_style.h"

#include <QFormLayout>

#include "desktop/shell/theme_manager.h"

// The images live in a static library: their resources must be registered by hand.
static void register_dialog_images() { Q_INIT_RESOURCE(dialog_style); }

namespace orvel::gui {
namespace {

void ensure_images() {
    static const bool registered = (register_dialog_images(), true);
    (void)registered;
}

}  // namespace

QString dialog_style(const ThemeManager& theme_manager) {
    ensure_images();
    const ColourTable& colours = theme_manager.get_theme();
    return theme_manager.get_main_window_style() + QString(R"(
QGroupBox QLabel, QGroupBox QCheckBox { background-color: transparent; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %1; border-radius: 3px; background-color: %2; }
QCheckBox::indicator:checked { background-color: %3; border-color: %3; image: url(:/orvel/icons/check.svg); }
QCheckBox::indicator:disabled { background-color: %4; }
QCheckBox::indicator:checked:disabled { background-color: %5; border-color: %5; }
)")
                                                       .arg(colours["border_primary"], colours["bg_input"],
                                                            colours["btn_info"], colours["bg_tertiary"],
                                                            colours["text_secondary"]);
}

QString dialog_input_style(const ThemeManager& theme_manager) {
    ensure_images();
    return theme_manager.get_input_style() +
           QString(
               "\nQComboBox::down-arrow { image: url(:/orvel/icons/arrow-down-%1.svg); border: none; width: 10px; "
               "height: 6px; margin-right: 8px; }\n")
               .arg(theme_manager.is_dark() ? "dark" : "light");
}

QString classroom_combo_arrow() {
    ensure_images();
    return "QFrame#classroomFrame QComboBox::drop-down { border: none; width: 24px; }\n"
           "QFrame#classroomFrame QComboBox::down-arrow { image: url(:/orvel/icons/arrow-down-classroom.svg); "
           "width: 10px; height: 6px; margin-right: 8px; }\n";
}

void tidy_form(QFormLayout& form) {
    form.setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form.setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form.setVerticalSpacing(10);
}

}  // namespace orvel::gui
