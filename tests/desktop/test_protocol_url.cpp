// The launch URL from the arguments, and the bytes a hand-off delivers.
#include <QtTest>

#include "desktop/app/orvel_application.h"
#include "desktop/app/protocol_url.h"
#include "desktop/app/single_instance.h"
#include "desktop/common/qt_text.h"
#include "desktop_test_env.h"

using orvel::gui::_extract_protocol_url;

// QTest keeps table cells in Qt's metatype system. std::string needs this declaration before
// addColumn and QFETCH can use it, and it has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(std::string)

class TestProtocolUrl final : public QObject {
    Q_OBJECT

private slots:
    void launch_url_data() {
        QTest::addColumn<QStringList>("arguments");  // after the program name
        QTest::addColumn<QString>("url");            // "<none>" for none
        QTest::newRow("no arguments") << QStringList{} << "<none>";
        QTest::newRow("no scheme argument") << QStringList{"--debug", "https://x"} << "<none>";
        QTest::newRow("a lab URL") << QStringList{"orvel://wss://lab-1.labs.example.com/lab"}
                                   << "wss://lab-1.labs.example.com/lab";
        // Nothing is decoded on the way: "%2F", "%20", the query and the fragment come out exactly
        // as passed.
        QTest::newRow("percent escapes and query kept")
            << QStringList{"orvel://https://h/a%2Fb%20c?x=1&y=%3D#f"} << "https://h/a%2Fb%20c?x=1&y=%3D#f";
        QTest::newRow("the first of several") << QStringList{"other", "orvel://first", "orvel://second"} << "first";
        QTest::newRow("orvel:// alone") << QStringList{"orvel://"} << "";
        QTest::newRow("prefix must start the argument") << QStringList{"xorvel://a"} << "<none>";
        QTest::newRow("case matters") << QStringList{"ORVEL://a"} << "<none>";
    }
    void launch_url() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, url);
        // The rows leave out the program name, so it is put back here as argv's first element.
        std::vector<std::string> argv{"orvel-gui"};
        for (const QString& argument : arguments) argv.push_back(argument.toStdString());
        const auto found = _extract_protocol_url(argv);
        QCOMPARE(found ? QString::fromStdString(*found) : QString("<none>"), url);
    }

    void received_bytes_data() {
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<std::string>("text");
        QTest::newRow("ascii") << std::string("abc") << std::string("abc");
        QTest::newRow("two-byte letter kept") << std::string("caf\xc3\xa9") << std::string("caf\xc3\xa9");
        QTest::newRow("emoji kept") << std::string("\xf0\x9f\x96\xa5x") << std::string("\xf0\x9f\x96\xa5x");
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // "\xffcd" would be one escape that does not fit a char.
        QTest::newRow("stray byte dropped") << std::string(
                                                   "ab\xff"
                                                   "cd")
                                            << std::string("abcd");
        // E2 82 begins a three-byte sequence, and "b" cannot continue it. Both bytes go, but "b"
        // must survive, so decoding has to resume at the byte that broke the sequence.
        QTest::newRow("cut sequence dropped") << std::string(
                                                     "a\xe2\x82"
                                                     "b")
                                              << std::string("ab");
        // C0 AF would spell "/" in two bytes, though UTF-8 allows only the one-byte form.
        QTest::newRow("overlong dropped") << std::string(
                                                 "a\xc0\xaf"
                                                 "b")
                                          << std::string("ab");
        // ED A0 80 would be U+D800, a surrogate, which UTF-8 may not encode.
        QTest::newRow("surrogate dropped") << std::string(
                                                  "a\xed\xa0\x80"
                                                  "b")
                                           << std::string("ab");
        // F4 90 80 80 would be U+110000, one past the last code point.
        QTest::newRow("above U+10FFFF dropped") << std::string(
                                                       "a\xf4\x90\x80\x80"
                                                       "b")
                                                << std::string("ab");
        QTest::newRow("sequence cut at the end") << std::string("ab\xe2\x82") << std::string("ab");
        // 4096 bytes are kept; a letter split by the cut loses its first half too.
        QTest::newRow("cut to 4096 bytes")
            << std::string(4095, 'x') + "\xc3\xa9" + std::string(10, 'y') << std::string(4095, 'x');
    }
    // Both columns are std::string rather than QString, so the comparison is byte for byte and no
    // conversion can hide a wrong byte.
    void received_bytes() {
        QFETCH(std::string, bytes);
        QFETCH(std::string, text);
        QCOMPARE(orvel::gui::decode_message(bytes), text);
    }

    void file_open_texts() {
        using orvel::gui::ORVELApplication;
        QCOMPARE(ORVELApplication::lab_url_of_file_open("orvel://wss://x/y"), QString("wss://x/y"));
        QCOMPARE(ORVELApplication::lab_url_of_file_open("https://lab-1.labs.example.com/lab"),
                 QString("https://lab-1.labs.example.com/lab"));
        // A refused text gives a null QString, which differs from an empty one, so isNull is
        // checked and not isEmpty.
        QVERIFY(ORVELApplication::lab_url_of_file_open("/home/u/notes.txt").isNull());
        // An https scheme alone is not enough: this host is refused while the one under
        // labs.example.com passes unchanged.
        QVERIFY(ORVELApplication::lab_url_of_file_open("https://lab-1.example.org/").isNull());
    }
};

ORVEL_DESKTOP_TEST_MAIN(TestProtocolUrl)
#include "test_protocol_url.moc"
