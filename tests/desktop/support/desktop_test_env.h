#pragma once
#include <QApplication>
#include <QString>
#include <QtTest>

namespace orvel::gui::test {

/// For a desktop test program, before QApplication exists: Qt's offscreen platform (unless the
/// caller chose one) and a ThrowawayHome for the whole program (HOME, TMPDIR and a 0700
/// XDG_RUNTIME_DIR), removed when the program ends. Test cases may lay a ThrowawayHome of their
/// own over it.
void prepare_desktop_test_environment();

/// The orvel-gui of the build tree.
QString orvel_gui_program();

}  // namespace orvel::gui::test

/// main() of a desktop test program running the QtTest class `TestClass`.
#define ORVEL_DESKTOP_TEST_MAIN(TestClass)                    \
    int main(int argc, char** argv) {                         \
        orvel::gui::test::prepare_desktop_test_environment(); \
        QApplication app(argc, argv);                         \
        app.setAttribute(Qt::AA_Use96Dpi, true);              \
        TestClass test_object;                                \
        return QTest::qExec(&test_object, argc, argv);        \
    }
