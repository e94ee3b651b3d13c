/*
 * Runs ProcessHelper on /bin/sh scripts and checks what run() and runAndReadAll() return: the exit
 * code and output on a normal exit, -1 and no output when the program crashes, cannot start or
 * runs past its time limit. The hanging-program test also checks that the process it timed out no
 * longer exists.
 */
#include <QtTest>

#include <csignal>

#include "ProcessHelper.h"
#include "TestEnvironment.h"

namespace
{

const auto shell = QStringLiteral("/bin/sh");

// Arguments for sh -c, so each row is a one-line shell script.
QStringList script(const QString& commands)
{
    return {QStringLiteral("-c"), commands};
}

}

class ProcessHelperTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void run_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");

        QTest::newRow("success") << shell << script(QStringLiteral("printf 'hello\\n'")) << 0 << QByteArray("hello\n");
        // A non-zero exit still returns what the program wrote.
        QTest::newRow("exit code") << shell << script(QStringLiteral("printf partial; exit 3")) << 3 << QByteArray("partial");
        // A crash gives -1 and no output, even though the script printed before it died.
        QTest::newRow("crash") << shell << script(QStringLiteral("echo before; kill -SEGV $$")) << -1 << QByteArray();
        QTest::newRow("does not start") << QStringLiteral("/nonexistent/program") << QStringList() << -1 << QByteArray();
    }

    void run()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);

        // Each call uses a fresh helper, so the program runs twice per row.
        QCOMPARE(ProcessHelper(program, arguments).run(), exitCode);
        QCOMPARE(ProcessHelper(program, arguments).runAndReadAll(), output);
    }

    // A program that hangs is killed when its time is up and has failed, whatever it wrote.
    void hangingProgramIsKilled_data()
    {
        QTest::addColumn<bool>("readAll");
        QTest::newRow("run") << false;
        QTest::newRow("runAndReadAll") << true;
    }

    void hangingProgramIsKilled()
    {
        QFETCH(bool, readAll);

        const auto pidFile = QDir::temp().filePath(QStringLiteral("hanging.pid"));
        // The shell writes its own pid, then exec replaces it with sleep under that same pid, so
        // the file names the process the helper has to kill.
        const auto arguments = script(QStringLiteral("echo $$ > '%1'; echo started; exec sleep 600").arg(pidFile));
        ProcessHelper helper(shell, arguments, 500);
        if (readAll) {
            QCOMPARE(helper.runAndReadAll(), QByteArray());
        } else {
            QCOMPARE(helper.run(), -1);
        }

        QFile file(pidFile);
        QVERIFY(file.open(QFile::ReadOnly));
        const auto pid = file.readAll().trimmed().toInt();
        QVERIFY(pid > 0);
        // Signal 0 only checks that the process exists; a failed call means it is gone.
        QVERIFY(kill(pid, 0) != 0);
    }
};

CORLAN_TEST_GUILESS_MAIN(ProcessHelperTest)

#include "test_processhelper.moc"
