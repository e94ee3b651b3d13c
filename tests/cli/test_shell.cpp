/*
 * Drives the shell module of corlan-cli as a child process. Lines are fed either on standard input
 * to the prompt, or from a command file given to "shell run". The cases check the prompts, each
 * line's output, the reported failures and the overall exit code. The class keeps a
 * CoreTestSupport::PluginFolder and a temporary folder as members for the test object's lifetime.
 * writeCommandFile always rewrites the same file, so each case sees only its own content.
 */
#include <QtTest>

#include "CoreTestSupport.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// The shell module: every line runs as a program run of its own; failing lines are reported.
class ShellCommandsTest : public QObject
{
    Q_OBJECT
private:
    static TestProgram::Result shell(const QStringList& arguments, const QByteArray& input = {})
    {
        // "shell" is put before the given arguments; the input bytes go to the program's standard
        // input and default to none.
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("shell")} + arguments, input);
    }

    QString writeCommandFile(const QByteArray& content)
    {
        const auto path = m_files.filePath(QStringLiteral("commands.txt"));
        QFile file(path);
        // Truncate keeps a shorter content from leaving the tail of an earlier case's file.
        file.open(QFile::WriteOnly | QFile::Truncate);
        file.write(content);
        return path;
    }

    CoreTestSupport::PluginFolder m_plugins;
    QTemporaryDir m_files;

private Q_SLOTS:
    void promptRunsLinesFromPipe()
    {
        // "exit" stops the reading, so "plugin list" after it never runs. Each line read prints a
        // prompt: the set prints [OK], the get prints the value with its blanks, and exit prints
        // nothing after its prompt.
        const auto run = shell({}, "config set Test/Value \"a value with blanks\"\n"
                                   "config get Test/Value\n"
                                   "exit\n"
                                   "plugin list\n");
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.output, QStringLiteral("CORLAN> [OK]\nCORLAN> a value with blanks\nCORLAN> "));
        // The unknown key only warns; the set still succeeds.
        QCOMPARE(run.errors, QStringLiteral("[WARNING] Test/Value is no known configuration key (mistyped?); the value is stored all the same.\n"));
    }

    void promptReportsFailingLines()
    {
        // " exit" is no exit word; the empty line runs the program without arguments.
        const auto run = shell({}, "plugin list\n"
                                   " exit\n"
                                   "\n"
                                   "config get Test/Missing\n");
        // 255 once any line fails, even though later lines still run.
        QCOMPARE(run.exitCode, 255);
        QVERIFY(run.output.startsWith(QLatin1String("CORLAN> TestPlatform\n")));
        QVERIFY(run.output.endsWith(QLatin1String("CORLAN> [FAIL]\n")));

        const auto errors = run.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(errors, (QStringList{
            QStringLiteral("[ERROR] No module specified or module not found - available modules are:"),
            QStringLiteral("[ERROR] Line 2 failed with exit code 255"),
            QStringLiteral("[ERROR] No module specified or module not found - available modules are:"),
            QStringLiteral("[ERROR] Line 3 failed with exit code 255"),
            QStringLiteral("[ERROR] Specified key does not exist in current configuration!"),
            QStringLiteral("[ERROR] Line 4 failed with exit code 255")}));
    }

    void commandFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("lastOutputLine");
        QTest::addColumn<QString>("errors");

        // A CRLF line end is accepted, and the get prints 7.
        QTest::newRow("all lines succeed") << QByteArray("config set Test/Number 7\r\nconfig get Test/Number\n")
                                           << 0 << QStringLiteral("[OK]") << QStringLiteral("[WARNING] Test/Number is no known configuration key (mistyped?); the value is stored all the same.\n");
        QTest::newRow("a failing line is reported, the rest still runs")
            << QByteArray("config get Test/Missing\nconfig set Test/Number 8\nconfig get Test/Number")
            << 255 << QStringLiteral("[FAIL]")
            << QStringLiteral("[ERROR] Specified key does not exist in current configuration!\n"
                              "[ERROR] Line 1 failed with exit code 255\n"
                              "[WARNING] Test/Number is no known configuration key (mistyped?); the value is stored all the same.\n");
    }

    void commandFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, exitCode);
        QFETCH(QString, lastOutputLine);
        QFETCH(QString, errors);

        const auto run = shell({QStringLiteral("run"), writeCommandFile(content)});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.errors, errors);

        const auto lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.last(), lastOutputLine);
        // The printed 7 or 8 shows that lines after a failure were run.
        QVERIFY(lines.contains(exitCode == 0 ? QStringLiteral("7") : QStringLiteral("8")));
    }

    void missingCommandFile()
    {
        const auto run = shell({QStringLiteral("run")});
        QCOMPARE(run.exitCode, 255);
        // Without a file argument, the empty name is reported as a missing file.
        QCOMPARE(run.errors, QStringLiteral("[ERROR] File \"\" does not exist!\n"));
    }
};

CORLAN_TEST_GUILESS_MAIN(ShellCommandsTest)

#include "test_shell.moc"
