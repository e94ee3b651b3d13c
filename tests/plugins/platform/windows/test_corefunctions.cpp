/*
 * Tests WindowsCoreFunctions against the `standin` facilities, which record calls per
 * testing::Facility and hold the users, sessions, processes and privileges a test configures. init
 * clears that state before every test, so each test sets up only what it needs. It then checks
 * both the visible outcome and the recorded calls; the outcome is often files written by /bin/sh
 * child programs. All tests share the same m_functions object. The standard input tests swap the
 * process's stdin for a pipe and put the original back before returning.
 */
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include "ActiveSession.h"
#include "StandardInputReader.h"
#include "TestEnvironment.h"
#include "WindowsCoreFunctions.h"
#include "standin/Power.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

namespace
{

// Returns an empty array when the file cannot be opened, so a file that was never written reads
// the same as an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

}

class CoreFunctionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Clears recorded calls and configured state, so counts such as starts.size() == 1 see
        // only this test's calls.
        testing::reset();
    }

    void programInSessionReceivesInputAndEnvironment_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("no input") << QByteArray();
        QTest::newRow("token line") << QByteArray("0123abcd\n");
        // Checks that input larger than a pipe buffer still arrives complete; writing all of it
        // before the child reads would block once the buffer is full.
        QTest::newRow("more than a pipe holds") << QByteArray(200000, 'x');
    }

    void programInSessionReceivesInputAndEnvironment()
    {
        QFETCH(QByteArray, input);
        QTemporaryDir folder;
        const auto inputFile = folder.filePath(QStringLiteral("input"));
        const auto environmentFile = folder.filePath(QStringLiteral("environment"));
        const auto argumentsFile = folder.filePath(QStringLiteral("arguments"));

        // Session 1's winlogon.exe is the process whose session the program is started in; the
        // checks below expect session 1's variables.
        const auto logon = WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe"), 1);
        QVERIFY(logon != WtsSessionManager::InvalidProcess);

        // Parameters with spaces and quotes reach the program unchanged, one argument each.
        const QStringList parameters{QStringLiteral("-c"),
                                     QStringLiteral("cat > \"$1\"; env > \"$2\"; shift 3; printf '%s\\n' \"$@\" > \"$0\""),
                                     argumentsFile, inputFile, environmentFile, QStringLiteral("x"),
                                     QStringLiteral("a b"), QStringLiteral("\"quoted\" c")};
        // Traced through sh -c: $0 is argumentsFile, $1 inputFile, $2 environmentFile and $3 "x".
        // After shift 3, "$@" holds "a b" and "\"quoted\" c", which printf writes one per line
        // into $0. The extra variable's value itself contains '=' and must come through as
        // written.
        const auto process = WindowsCoreFunctions::runProgramInSession(
            QStringLiteral("/bin/sh"), parameters, {QStringLiteral("CORLAN_TEST_EXTRA=one=two")}, logon, {}, input);
        QVERIFY(!process.isNull());
        // Bounds the wait, so a child stuck on its input fails the test instead of hanging it.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0u);

        // For the "no input" row, a missing file also reads as empty, so that row's delivery rests
        // on the zero exit code and the other two files.
        QCOMPARE(readFile(inputFile), input);
        QCOMPARE(readFile(argumentsFile), QByteArray("a b\n\"quoted\" c\n"));
        const auto environment = readFile(environmentFile).split('\n');
        QVERIFY(environment.contains("CORLAN_TEST_EXTRA=one=two"));
        QVERIFY(environment.contains("CORLAN_STANDIN_SESSION_ID=1"));

        const auto starts = testing::calls(testing::Facility::Processes);
        QCOMPARE(starts.size(), 1);
        // Exactly one start is recorded, and with no desktop given it went to Winsta0\Default.
        QCOMPARE(starts[0].details.value(QStringLiteral("desktop")).toString(), QStringLiteral("Winsta0\\Default"));
    }

    void programAsUserStartsWithTheUsersShell()
    {
        const auto user = users::findUserById(getuid());
        QVERIFY(user);
        testing::setSessions({activeSession(1, user->name)}, 1, 1);

        QTemporaryDir folder;
        const auto inputFile = folder.filePath(QStringLiteral("input"));
        QVERIFY(m_functions.runProgramAsUser(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat > \"$0\""), inputFile},
                                             user->name, QStringLiteral("winsta0\\Default"), "token\n"));
        // The file is polled rather than read once, giving the started program time to copy its
        // input, "token\n", into it.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(inputFile), QByteArray("token\n"), TestEnvironment::ConditionTimeout);

        const auto starts = testing::calls(testing::Facility::Processes);
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts[0].details.value(QStringLiteral("user")).toString(), user->name);
    }

    // A user logged on twice: the program started for the caller in the second session runs in
    // that session, not in the first one listed, and gets the caller's variables whatever the
    // session's own environment says.
    void programAsUserRunsInTheCallersSession()
    {
        const auto user = users::findUserById(getuid());
        QVERIFY(user);
        testing::setSessions({activeSession(1, user->name), activeSession(2, user->name)}, 2, 1);
        // The caller's own value, which a program of the same user would otherwise inherit.
        qputenv("CORLAN_SESSION_ID", "9");

        QTemporaryDir folder;
        const auto environmentFile = folder.filePath(QStringLiteral("environment"));
        // env writes to "$0.part" and mv renames it only when complete, so the QFile::exists poll
        // below never finds a half-written file.
        const QStringList parameters{QStringLiteral("-c"), QStringLiteral("env > \"$0.part\" && mv \"$0.part\" \"$0\""),
                                     environmentFile};
        QVERIFY(m_functions.runProgramAsUser(QStringLiteral("/bin/sh"), parameters, user->name, {}, {},
                                             {QStringLiteral("CORLAN_SESSION_ID=1")}));
        // Removed right after the start, so the value cannot leak into later tests.
        qunsetenv("CORLAN_SESSION_ID");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(environmentFile), TestEnvironment::ConditionTimeout);

        const auto environment = readFile(environmentFile).split('\n');
        QVERIFY(environment.contains("CORLAN_STANDIN_SESSION_ID=2"));
        QVERIFY(environment.contains("CORLAN_SESSION_ID=1"));
        // The explicit CORLAN_SESSION_ID=1 replaces the caller's 9 instead of appearing alongside
        // it.
        QVERIFY(!environment.contains("CORLAN_SESSION_ID=9"));
        const auto starts = testing::calls(testing::Facility::Processes);
        QCOMPARE(starts.size(), 1);
        // The start went to session 2 although session 1 is listed first.
        QCOMPARE(starts[0].details.value(QStringLiteral("session")).toUInt(), 2u);
    }

    void programAsUserWithoutProcessesStartsNothing()
    {
        testing::setUsers({{QStringLiteral("alice"), QString(), 1001, 1001, QStringLiteral("/home/alice")}});
        testing::setProcesses({});
        // alice exists but the process list is empty, so the call fails and no start is recorded.
        QVERIFY(!m_functions.runProgramAsUser(QStringLiteral("/bin/true"), {}, QStringLiteral("alice"), {}, {}));
        QVERIFY(testing::calls(testing::Facility::Processes).isEmpty());
    }

    void programAsAdminReportsTheExitCode()
    {
        QVERIFY(m_functions.runProgramAsAdmin(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")}));
        // Only exit code 0 counts as success; a non-zero exit and a program that cannot start both
        // give false.
        QVERIFY(!m_functions.runProgramAsAdmin(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 1")}));
        QVERIFY(!m_functions.runProgramAsAdmin(QStringLiteral("/no/such/program"), {}));
    }

    void processNames()
    {
        QCOMPARE(m_functions.processName(PlatformCoreFunctions::InvalidProcessId), QString());
        // setProcesses returns the ids it assigned, so ids[0] is used instead of a fixed number;
        // 4242 was not handed out and gets an empty name.
        const auto ids = testing::setProcesses({{InvalidProcess, 1, QStringLiteral("editor"), QStringLiteral("alice"), true}});
        QCOMPARE(m_functions.processName(PlatformCoreFunctions::ProcessId(ids[0])), QStringLiteral("editor"));
        QCOMPARE(m_functions.processName(4242), QString());
    }

    void terminatingNoProcessFails()
    {
        // Both kinds of invalid id are rejected before any process call is recorded.
        QVERIFY(!WindowsCoreFunctions::terminateProcess(PlatformCoreFunctions::ProcessId(WtsSessionManager::InvalidProcess), 100));
        QVERIFY(!WindowsCoreFunctions::terminateProcess(PlatformCoreFunctions::InvalidProcessId, 100));
        QVERIFY(testing::calls(testing::Facility::Processes).isEmpty());
    }

    void privileges()
    {
        testing::setPrivileges({QStringLiteral("SeShutdownPrivilege")});
        QVERIFY(WindowsCoreFunctions::enablePrivilege(QStringLiteral("SeShutdownPrivilege"), true));
        // Only names given to setPrivileges can be enabled; a name not in that list fails just
        // like an unknown one.
        QVERIFY(!WindowsCoreFunctions::enablePrivilege(QStringLiteral("SeTcbPrivilege"), true));
        QVERIFY(!WindowsCoreFunctions::enablePrivilege(QStringLiteral("SeNoSuchPrivilege"), true));
    }

    void environmentOfAProcess()
    {
        const auto logon = WtsSessionManager::findProcessId(QStringLiteral("winlogon.exe"), 1);
        QVERIFY(WindowsCoreFunctions::queryProcessEnvironmentVariables(logon).contains(QStringLiteral("CORLAN_STANDIN_SESSION_ID=1")));
        // An invalid process yields an empty list rather than an error.
        QVERIFY(WindowsCoreFunctions::queryProcessEnvironmentVariables(WtsSessionManager::InvalidProcess).isEmpty());
    }

    void securityIdentifierConversions()
    {
        const auto binary = WindowsCoreFunctions::stringToSecurityIdentifier(QStringLiteral("S-1-5-32-544"));
        QCOMPARE(binary.size(), 16);
        QCOMPARE(WindowsCoreFunctions::securityIdentifierToString(binary), QStringLiteral("S-1-5-32-544"));
        QVERIFY(WindowsCoreFunctions::stringToSecurityIdentifier(QStringLiteral("not a sid")).isEmpty());
    }

    void shutdownsAreRecordedWithTheirFlags()
    {
        // The calls run in a fixed order, so flags pairs with them by position: reboot, power
        // down, then power down with true.
        m_functions.reboot();
        m_functions.powerDown(false);
        m_functions.powerDown(true);
        QList<quint32> flags;
        for (const auto& call : testing::calls(testing::Facility::Power)) {
            flags.append(call.details.value(QStringLiteral("flags")).toUInt());
            QCOMPARE(call.details.value(QStringLiteral("reason")).toUInt(), 0x80000000u);
        }
        QCOMPARE(flags, (QList<quint32>{0x07, 0x0B, 0x4B}));
    }

    void standardInputReaderDeliversLines()
    {
        int pipeEnds[2];
        // Swaps stdin for the pipe's read end and keeps a duplicate of the old stdin in
        // savedInput; the pipe's own read end is closed because stdin now refers to it.
        QCOMPARE(pipe(pipeEnds), 0);
        const int savedInput = dup(STDIN_FILENO);
        QVERIFY(dup2(pipeEnds[0], STDIN_FILENO) >= 0);
        ::close(pipeEnds[0]);

        QObject parent;
        auto* reader = m_functions.createStandardInputReader(&parent);
        QSignalSpy lines(reader, &StandardInputReader::lineRead);
        const QByteArray data = QStringLiteral("first\nzwei \u00fc\nlast without line feed").toUtf8();
        // Closing the write end next gives end of file, which is what lets the last line, without
        // a line feed, arrive as a line of its own.
        QCOMPARE(::write(pipeEnds[1], data.constData(), size_t(data.size())), ssize_t(data.size()));
        ::close(pipeEnds[1]);

        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 3, TestEnvironment::ConditionTimeout);
        QCOMPARE(lines[0][0].toString(), QStringLiteral("first"));
        // The data is UTF-8, and comparing against a QString shows the reader decodes it as such.
        QCOMPARE(lines[1][0].toString(), QStringLiteral("zwei \u00fc"));
        QCOMPARE(lines[2][0].toString(), QStringLiteral("last without line feed"));

        dup2(savedInput, STDIN_FILENO);
        ::close(savedInput);
    }

    void standardInputReaderGoesWhileWaiting()
    {
        int pipeEnds[2];
        QCOMPARE(pipe(pipeEnds), 0);
        const int savedInput = dup(STDIN_FILENO);
        QVERIFY(dup2(pipeEnds[0], STDIN_FILENO) >= 0);
        ::close(pipeEnds[0]);

        // The read waits for input that never comes; destroying the reader must still end it.
        {
            QObject parent;
            // The returned reader is a child of parent, which deletes it at the end of this block
            // while its read still waits; the test would hang here if that deletion blocked.
            m_functions.createStandardInputReader(&parent);
        }

        ::close(pipeEnds[1]);
        dup2(savedInput, STDIN_FILENO);
        ::close(savedInput);
    }

private:
    // Shared by all tests; init resets the testing state but not this object.
    WindowsCoreFunctions m_functions;
};

CORLAN_TEST_GUILESS_MAIN(CoreFunctionsTest)

#include "test_corefunctions.moc"
