/*
 * Table-driven checks of PeerText::printable, which turns a peer's text into one line fit for a
 * terminal or a log. The rows expect it to remove ANSI escape sequences (CSI, OSC ended by BEL or
 * by ESC backslash, DCS, two-character escapes and sequences cut off at the end), C0 and C1
 * controls, DEL, bidirectional and invisible format characters and lone surrogates. Carriage
 * return, tab and line feed become blanks, letters of any script are kept, and the text is cut to
 * the maximum length with a trailing ellipsis. A separate test feeds raw bytes to check that they
 * are read as UTF-8.
 */
#include <QtTest>

#include "PeerText.h"
#include "TestEnvironment.h"

// What a peer wrote, made fit for a terminal, a log line or a state file.
class PeerTextTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void printable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maximumLength");
        QTest::addColumn<QString>("expected");

        QTest::newRow("plain") << QStringLiteral("Not Found") << 200 << QStringLiteral("Not Found");
        QTest::newRow("empty") << QString() << 200 << QString();
        QTest::newRow("clear screen and home") << QStringLiteral("\x1b[2J\x1b[HNot Found") << 200 << QStringLiteral("Not Found");
        QTest::newRow("colour with parameters") << QStringLiteral("a\x1b[1;32mb\x1b[0mc") << 200 << QStringLiteral("abc");
        QTest::newRow("window title ended by BEL") << QStringLiteral("a\x1b]0;owned\x07z") << 200 << QStringLiteral("az");
        QTest::newRow("window title ended by ESC backslash")
            << QStringLiteral("a\x1b]2;owned\x1b\\z") << 200 << QStringLiteral("az");
        QTest::newRow("device control string") << QStringLiteral("a\x1bPq#0\x1b\\z") << 200 << QStringLiteral("az");
        QTest::newRow("two-character escape") << QStringLiteral("a\x1b" "cz\x1b(Bq") << 200 << QStringLiteral("azq");
        QTest::newRow("escape at the end") << QStringLiteral("a\x1b") << 200 << QStringLiteral("a");
        // An escape sequence or title with no end drops everything after its start.
        QTest::newRow("unfinished title") << QStringLiteral("a\x1b]0;title without end") << 200 << QStringLiteral("a");
        QTest::newRow("carriage return, tab, line feed")
            << QStringLiteral("a\rb\tc\nd") << 200 << QStringLiteral("a b c d");
        QTest::newRow("other C0, DEL") << QStringLiteral("a\x01\x08\x7f\x1f" "b") << 200 << QStringLiteral("ab");
        // U+009B works as a one-character CSI, yet only the control itself is removed, so "31m"
        // stays as plain text.
        QTest::newRow("C1 controls") << QString::fromUtf16(u"a\u0085\u009b31mb\u0090") << 200 << QStringLiteral("a31mb");
        QTest::newRow("bidirectional override and line separator")
            << QString::fromUtf16(u"a\u202Eb\u2028c\u200Bd") << 200 << QStringLiteral("abcd");
        QTest::newRow("letters of other scripts stay") << QString::fromUtf16(u"Nicht gefunden \u00e4\u4e2d \U0001F600") << 200
                                                       << QString::fromUtf16(u"Nicht gefunden \u00e4\u4e2d \U0001F600");
        QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b")) << 200 << QStringLiteral("ab");
        // The limit includes the ellipsis: with 5, four letters plus … make five characters.
        QTest::newRow("cut with an ellipsis") << QStringLiteral("abcdefghij") << 5 << QString::fromUtf16(u"abcd\u2026");
        QTest::newRow("exactly the limit") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
        // Length is measured after stripping, so the escape sequences use up none of the limit.
        QTest::newRow("cut counts what is left") << QStringLiteral("\x1b[31mabcde\x1b[0m") << 5 << QStringLiteral("abcde");
        // Cutting to 4 units plus the ellipsis would split the first emoji's surrogate pair after
        // "abc", so the whole pair goes and the result is "abc…", only four units long.
        QTest::newRow("cut keeps a surrogate pair whole") << QString::fromUtf16(u"abc\U0001F600\U0001F600") << 5
                                                          << QString::fromUtf16(u"abc\u2026");
        // 200000 characters are cut to 199 plus the ellipsis, 200 in all.
        QTest::newRow("long") << QString(200000, QLatin1Char('x')) << 200 << (QString(199, QLatin1Char('x')) + QChar(0x2026));
    }

    void printable()
    {
        QFETCH(QString, text);
        QFETCH(int, maximumLength);
        QFETCH(QString, expected);
        QCOMPARE(PeerText::printable(text, maximumLength), expected);
    }

    void bytesAreReadAsUtf8()
    {
        // The bytes \xc2\x9b are UTF-8 for the C1 control U+009B and are removed, while the
        // invalid byte \xff becomes U+FFFD. This overload is called without a length.
        QCOMPARE(PeerText::printable(QByteArray("ok \xc2\x9b" "2J \xff end")), QString::fromUtf16(u"ok 2J \ufffd end"));
    }
};

CORLAN_TEST_GUILESS_MAIN(PeerTextTest)
#include "test_peertext.moc"
