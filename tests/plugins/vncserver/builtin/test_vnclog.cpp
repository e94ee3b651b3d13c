/*
 * Checks how VNCLog turns numeric levels and printf-style messages into Qt messages of the
 * TesselVNC category. init installs collect as the message handler, and collect keeps only that
 * category's messages in lines. cleanup restores the previous handler and clears the filter rules,
 * so each test sees only its own lines. The tests cover the level-to-severity table and a pending
 * error that makes one line critical and is then cleared. They also cover an errno left untouched,
 * signature prefixes, cutting at the buffer size, and a disabled category that still takes the
 * pending error.
 */
#include <QtTest>

#include <cerrno>
#include <cstring>

#include "TestEnvironment.h"
#include "server/VNCLog.h"

namespace
{

struct Line
{
    QtMsgType type;
    QString text;
};

// Shared with collect; cleared in init before each test.
QList<Line> lines;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Messages of other categories, QtTest's own among them, are not recorded.
    if (QByteArray(context.category) == "TesselVNC") {
        lines.append({type, message});
    }
}

}

class VncLogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        lines.clear();
        m_previous = qInstallMessageHandler(collect);
    }

    void cleanup()
    {
        qInstallMessageHandler(m_previous);
        // Undoes the rule set in disabledCategoryWritesNothingButTakesTheError.
        QLoggingCategory::setFilterRules(QString());
    }

    void levelsMapToSeverities_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("type");

        // Level 5 maps to info while 4 and 6 are critical, and 7, 9, 10 and -1 all fall to debug.
        QTest::newRow("0") << 0 << int(QtDebugMsg);
        QTest::newRow("1") << 1 << int(QtInfoMsg);
        QTest::newRow("2") << 2 << int(QtInfoMsg);
        QTest::newRow("3") << 3 << int(QtWarningMsg);
        QTest::newRow("4") << 4 << int(QtCriticalMsg);
        QTest::newRow("5") << 5 << int(QtInfoMsg);
        QTest::newRow("6") << 6 << int(QtCriticalMsg);
        QTest::newRow("7") << 7 << int(QtDebugMsg);
        QTest::newRow("9") << 9 << int(QtDebugMsg);
        QTest::newRow("10") << 10 << int(QtDebugMsg);
        QTest::newRow("-1") << -1 << int(QtDebugMsg);
    }

    void levelsMapToSeverities()
    {
        QFETCH(int, level);
        QFETCH(int, type);

        // Cleared so that no leftover errno can bear on the line.
        errno = 0;
        VNCLog::Print(level, "value %d of %s\n", 42, "answer");
        QCOMPARE(lines.size(), 1);
        QCOMPARE(int(lines.first().type), type);
        QCOMPARE(lines.first().text, QStringLiteral("value 42 of answer\n"));
    }

    void pendingErrorMakesTheLineCritical()
    {
        VNCLog::SetPendingError(ENOENT);
        VNCLog::Print(2, "x\n");
        QCOMPARE(VNCLog::PendingError(), 0);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtCriticalMsg);
        // The error's text follows the message after " --".
        QCOMPARE(lines.first().text, QStringLiteral("x\n --") + QString::fromLocal8Bit(strerror(ENOENT)));

        // The error was taken by the first line.
        VNCLog::Print(2, "y\n");
        QCOMPARE(lines.last().type, QtInfoMsg);
        QCOMPARE(lines.last().text, QStringLiteral("y\n"));
    }

    // errno is left set by calls that succeeded as often as by ones that failed: it is no error
    // of the line, and the logger leaves it alone.
    void staleErrnoIsNoError()
    {
        errno = ENOENT;
        VNCLog::Print(-1, "Vnc password success = %d", 1);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtDebugMsg);
        QCOMPARE(lines.first().text, QStringLiteral("Vnc password success = 1"));
        QCOMPARE(errno, ENOENT);
        errno = 0;
    }

    void signatureLines()
    {
        errno = 0;
        vnclog(3, "virtual void vncServer::KillClient(vncClientId)", "client %s rejected\n", "10.0.0.5");
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtWarningMsg);
        QCOMPARE(lines.first().text, QStringLiteral("virtual void vncServer::KillClient(vncClientId): client 10.0.0.5 rejected\n"));
    }

    void longMessagesAreCut()
    {
        errno = 0;
        const QByteArray longText(5000, 'z');
        VNCLog::Print(2, "%s", longText.constData());
        QCOMPARE(lines.size(), 1);
        // 5000 characters are cut to BufferSize - 1.
        QCOMPARE(lines.first().text.size(), VNCLog::BufferSize - 1);
    }

    void disabledCategoryWritesNothingButTakesTheError()
    {
        // Turns off every message of the TesselVNC category for this test.
        QLoggingCategory::setFilterRules(QStringLiteral("TesselVNC=false"));
        VNCLog::SetPendingError(EACCES);
        VNCLog::Print(4, "hidden\n");
        QCOMPARE(lines.size(), 0);
        QCOMPARE(VNCLog::PendingError(), 0);
    }

private:
    QtMessageHandler m_previous{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(VncLogTest)
#include "test_vnclog.moc"
