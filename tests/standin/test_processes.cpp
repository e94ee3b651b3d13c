/*
 * Tests starting and controlling processes: processes::startInSession, the synthetic and scripted
 * process tables, privilege switching, the administrator flag and processes::runElevated. A start
 * takes a StartInfo (program, arguments, extra environment, working directory and standard input)
 * together with a process whose token decides the session and the user. Most tests borrow the
 * winlogon process of session 1 from the standin's process list. init resets the testing state so
 * the Processes call records start empty. m_folder holds files that outlive single tests, such as
 * the non-executable script from initTestCase and the fake pkexec.
 */
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QtTest>

#include "TestEnvironment.h"
#include "standin/Processes.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"
#include "standin/Users.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace standin;

class ProcessesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A script without an execute bit, used by the "not executable" row of startFailures.
        QFile plain(m_folder.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QFile::WriteOnly));
        plain.write("#!/bin/sh\n");
        plain.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    void init()
    {
        testing::reset();
    }

    void startInSessionDeliversInputAndEnvironment_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("no input") << QByteArray();
        QTest::newRow("one line") << QByteArray("token\n");
        // The last line has no line feed, so the input must arrive byte for byte, not line by
        // line.
        QTest::newRow("lines without final line feed") << QByteArray("first\nsecond");
        // More than a pipe holds by default, so the child must read while data is still coming.
        QTest::newRow("large") << QByteArray(300000, 'x');
    }

    void startInSessionDeliversInputAndEnvironment()
    {
        QFETCH(QByteArray, input);
        QTemporaryDir folder;
        const QString inputFile = folder.filePath(QStringLiteral("input"));
        const QString environmentFile = folder.filePath(QStringLiteral("environment"));

        // The logon process of session 1 is listed by the standin and supplies the session and
        // user for the start.
        const auto logon = processes::findByName(QStringLiteral("winlogon.exe"), 1);
        QVERIFY(logon != InvalidProcess);

        processes::StartInfo info;
        info.program = QStringLiteral("/bin/sh");
        // The file names travel as arguments of their own, never inside the script text.
        info.arguments = {QStringLiteral("-c"), QStringLiteral("cat > \"$1\"; env > \"$2\""), QStringLiteral("sh"),
                          inputFile, environmentFile};
        // HOME replaces the caller's value rather than being added beside it, as checked below.
        info.extraEnvironment = {QStringLiteral("CORLAN_SERVICE_DATA_TOKEN=0a1b"), QStringLiteral("HOME=/nowhere")};
        info.workingDirectory = folder.path();
        info.stdinData = input;

        const auto process = processes::startInSession(info, logon);
        QVERIFY(!process.isNull());
        // The checks below read whole files, so they wait until the child has finished.
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0u);
        QVERIFY(!process.isRunning());

        QFile received(inputFile);
        QVERIFY(received.open(QFile::ReadOnly));
        QCOMPARE(received.readAll(), input);

        QFile environment(environmentFile);
        QVERIFY(environment.open(QFile::ReadOnly));
        const auto variables = environment.readAll().split('\n');
        QVERIFY(variables.contains("CORLAN_SERVICE_DATA_TOKEN=0a1b"));
        // The standin adds the session id from the token to the child's environment.
        QVERIFY(variables.contains("CORLAN_STANDIN_SESSION_ID=1"));
        QVERIFY(variables.contains("HOME=/nowhere"));
        QVERIFY(!variables.contains("HOME=" + qgetenv("HOME")));

        const auto calls = testing::calls(testing::Facility::Processes);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].operation, QStringLiteral("start"));
        // The record holds the program and its arguments but not standard input; its details name
        // the session, the desktop and the extra environment.
        QCOMPARE(calls[0].arguments, QStringList{info.program} + info.arguments);
        QCOMPARE(calls[0].details.value(QStringLiteral("session")).toUInt(), 1u);
        QCOMPARE(calls[0].details.value(QStringLiteral("desktop")).toString(), QStringLiteral("Winsta0\\Default"));
        QCOMPARE(calls[0].details.value(QStringLiteral("extraEnvironment")).toStringList(), info.extraEnvironment);
    }

    void argumentsAreNotInterpretedByAShell()
    {
        QTemporaryDir folder;
        const QString output = folder.filePath(QStringLiteral("out"));
        processes::StartInfo info;
        info.program = QStringLiteral("/bin/sh");
        // $0 is the output file. printf writes each remaining argument followed by a bar, so the
        // empty last argument shows up as the final pair of bars.
        info.arguments = {QStringLiteral("-c"), QStringLiteral("printf '%s|' \"$@\" > \"$0\""), output,
                          QStringLiteral("a b"), QStringLiteral("$(touch pwned)"), QStringLiteral("")};
        info.workingDirectory = folder.path();
        // The name without .exe finds the same logon process.
        const auto process = processes::startInSession(info, processes::findByName(QStringLiteral("winlogon"), 1));
        QVERIFY(process.waitForFinished(10000));
        QFile file(output);
        QVERIFY(file.open(QFile::ReadOnly));
        // The blank stays inside one argument, and the command substitution stays plain text that
        // the shell never ran.
        QCOMPARE(file.readAll(), QByteArray("a b|$(touch pwned)||"));
        QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("pwned"))));
    }

    // A descriptor the caller holds open without close-on-exec (as a server library opens its
    // sockets) does not reach the program.
    void callersDescriptorsStayWithTheCaller()
    {
        // Both descriptors are opened without close-on-exec, which is what plain socket and open
        // calls do by default.
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(socket >= 0);
        const int file = ::open("/dev/null", O_RDONLY);
        QVERIFY(file >= 0);

        QTemporaryDir folder;
        const QString output = folder.filePath(QStringLiteral("out"));
        processes::StartInfo info;
        info.program = QStringLiteral("/bin/sh");
        // The shell's own test, before it opens anything: /proc/self is the shell.
        info.arguments = {QStringLiteral("-c"),
                          QStringLiteral("r=; for fd in \"$1\" \"$2\"; do [ -e /proc/self/fd/$fd ] && r=\"$r$fd \"; done; "
                                         "[ -e /proc/self/fd/0 ] && r=\"${r}input\"; echo \"$r\" > \"$0\""),
                          output, QString::number(socket), QString::number(file)};
        info.workingDirectory = folder.path();
        // Standard input comes from stdinData, so descriptor 0 must exist while the other two must
        // not; the expected output is just "input".
        info.stdinData = "token\n";
        // The descriptors are closed only after the start returns, so they were open in this
        // process while the child was created.
        const auto process = processes::startInSession(info, processes::findByName(QStringLiteral("winlogon"), 1));
        ::close(socket);
        ::close(file);
        QVERIFY(!process.isNull());
        QVERIFY(process.waitForFinished(30000));
        QFile result(output);
        QVERIFY(result.open(QFile::ReadOnly));
        QCOMPARE(result.readAll(), QByteArray("input\n"));
    }

    // The Windows shell that opens addresses is the desktop's own opener here.
    void explorerRunsAsXdgOpen()
    {
        QTemporaryDir folder;
        const QString output = folder.filePath(QStringLiteral("out"));
        QFile opener(folder.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QFile::WriteOnly));
        opener.write("#!/bin/sh\nprintf '%s|' \"$@\" > \"$OPENER_OUTPUT\"\n");
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const auto path = qgetenv("PATH");
        // A fake xdg-open goes first on PATH and writes its arguments to the file named by
        // OPENER_OUTPUT.
        qputenv("PATH", QFile::encodeName(folder.path()) + ':' + path);
        qputenv("OPENER_OUTPUT", QFile::encodeName(output));

        processes::StartInfo info;
        info.program = QStringLiteral("explorer");
        info.arguments = {QStringLiteral("http://example.org/a%20b")};
        info.workingDirectory = folder.path();
        const auto process = processes::startInSession(info, processes::findByName(QStringLiteral("winlogon"), 1));
        // PATH is restored as soon as the start returns, so the fake opener must have been found
        // by then.
        qputenv("PATH", path);
        QVERIFY(!process.isNull());
        QVERIFY(process.waitForFinished(10000));
        QFile file(output);
        QVERIFY(file.open(QFile::ReadOnly));
        // The address arrives as one argument, with its escape left as it was.
        QCOMPARE(file.readAll(), QByteArray("http://example.org/a%20b|"));
    }

    void runsAsTheTokenUser()
    {
        const auto nobody = users::findUser(QStringLiteral("nobody"));
        if (geteuid() != 0 || !nobody) {
            QSKIP("switching users needs root and the user nobody");
        }
        // Scripts one process in session 2 owned by nobody. Its token drives the start, so the
        // child must run with nobody's uid and see session id 2.
        const auto ids = testing::setProcesses({{0, 2, QStringLiteral("explorer.exe"), QStringLiteral("nobody"), true}});
        processes::StartInfo info;
        info.program = QStringLiteral("/bin/sh");
        info.arguments = {QStringLiteral("-c"), QStringLiteral("test \"$(id -u)\" = \"$1\" && test \"$CORLAN_STANDIN_SESSION_ID\" = 2"),
                          QStringLiteral("sh"), QString::number(nobody->uid)};
        const auto process = processes::startInSession(info, ids[0]);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0u);
        // The call record names the token's user.
        QCOMPARE(testing::calls(testing::Facility::Processes).constFirst().details.value(QStringLiteral("user")).toString(),
                 QStringLiteral("nobody"));
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("extraEnvironment");
        QTest::addColumn<quint32>("tokenSource");
        QTest::addColumn<int>("error");
        // Each row expects a null process and a specific lastError. A tokenSource of 0 means
        // borrowing winlogon's token; any other value is used as a process id.
        QTest::newRow("missing program") << QStringLiteral("/nonexistent/program") << QStringList() << 0u << int(ErrorFileNotFound);
        QTest::newRow("program not on the path") << QStringLiteral("no-such-program-here") << QStringList() << 0u << int(ErrorFileNotFound);
        // The file exists but lacks an execute bit, which gives ErrorAccessDenied rather than
        // ErrorFileNotFound.
        QTest::newRow("not executable") << m_folder.filePath(QStringLiteral("plain")) << QStringList() << 0u << int(ErrorAccessDenied);
        // An environment entry with an empty name before the = is refused.
        QTest::newRow("entry without name") << QStringLiteral("/bin/true") << QStringList{QStringLiteral("=x")} << 0u << int(ErrorInvalidParameter);
        // A process id that is not in the table cannot supply a token.
        QTest::newRow("unknown token source") << QStringLiteral("/bin/true") << QStringList() << 12345678u << int(ErrorInvalidParameter);
    }

    void startFailures()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, extraEnvironment);
        QFETCH(quint32, tokenSource);
        QFETCH(int, error);
        processes::StartInfo info;
        info.program = program;
        info.extraEnvironment = extraEnvironment;
        const auto source = tokenSource ? tokenSource : processes::findByName(QStringLiteral("winlogon.exe"), 1);
        QVERIFY(processes::startInSession(info, source).isNull());
        QCOMPARE(int(lastError()), error);
    }

    void terminateEndsProcessWithGivenCode()
    {
        processes::StartInfo info;
        info.program = QStringLiteral("sleep");
        info.arguments = {QStringLiteral("60")};
        const auto process = processes::startInSession(info, processes::findByName(QStringLiteral("winlogon"), 1));
        QVERIFY(process.isRunning());
        // While the process runs, exitCode reports StillActive instead of a real code, and a wait
        // with a zero timeout returns false at once.
        QCOMPARE(process.exitCode(), processes::Process::StillActive);
        QVERIFY(!process.waitForFinished(0));
        // The given code becomes the exit code the caller reads afterwards: 7 here.
        QVERIFY(process.terminate(7));
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 7u);
        // An ended process cannot be terminated again.
        QVERIFY(!process.terminate(0));
    }

    void terminateById()
    {
        processes::StartInfo info;
        info.program = QStringLiteral("sleep");
        info.arguments = {QStringLiteral("60")};
        const auto process = processes::startInSession(info, processes::findByName(QStringLiteral("winlogon"), 1));
        QVERIFY(processes::find(process.id()).has_value());
        // Terminating by id takes the exit code and a wait in milliseconds.
        QVERIFY(processes::terminate(process.id(), 0, 10000));
        QVERIFY(process.waitForFinished(10000));
        // Once the process has ended, a wait with a zero timeout succeeds.
        QVERIFY(processes::waitForExit(process.id(), 0));
        QVERIFY(!processes::terminate(InvalidProcess, 0, 0));
    }

    void playedProcessesOfTheDefaultSessions()
    {
        const auto logon = processes::findByName(QStringLiteral("WINLOGON.EXE"), 1);
        // The played logon process has an id from the synthetic range, and its name matches
        // regardless of case.
        QVERIFY(logon >= SyntheticProcessBase);
        const auto token = processes::openToken(logon);
        QVERIFY(token.has_value());
        QCOMPARE(token->sessionId, 1u);
        // Its token is root's in session 1, while the played shell carries the current user's uid.
        QCOMPARE(token->uid, 0u);
        const auto shell = processes::findByName(QStringLiteral("explorer.exe"), 1);
        QVERIFY(shell != InvalidProcess);
        QCOMPARE(processes::openToken(shell)->uid, processes::currentToken().uid);
        // Nobody is logged on to the services session.
        QCOMPARE(processes::findByName(QStringLiteral("explorer.exe"), 0), InvalidProcess);
        // The own process is listed with its session.
        const auto self = processes::find(ProcessId(QCoreApplication::applicationPid()));
        QVERIFY(self.has_value());
        QCOMPARE(self->sessionId, 1u);

        // Terminating a played process removes it from the table.
        QVERIFY(processes::terminate(shell, 0, 0));
        QCOMPARE(processes::findByName(QStringLiteral("explorer.exe"), 1), InvalidProcess);
    }

    void scriptedProcessTable()
    {
        // The two osk entries differ only in case and session. The entry marked false is the one
        // whose token cannot be opened below.
        const auto ids = testing::setProcesses({{0, 1, QStringLiteral("osk.exe"), QStringLiteral("alice"), true},
                                                {0, 2, QStringLiteral("OSK.EXE"), QStringLiteral("bob"), false},
                                                {0, 2, QStringLiteral("notepad.exe"), QStringLiteral("bob"), true}});
        QCOMPARE(ids.size(), 3);
        // InvalidSession searches every session and returns the first match in table order. A name
        // without .exe matches too, and session 3 has no match.
        QCOMPARE(processes::findByName(QStringLiteral("osk.exe"), InvalidSession), ids[0]);
        QCOMPARE(processes::findByName(QStringLiteral("osk"), 2), ids[1]);
        QCOMPARE(processes::findByName(QStringLiteral("osk.exe"), 3), InvalidProcess);
        QCOMPARE(processes::processName(ids[2]), QStringLiteral("notepad.exe"));
        QVERIFY(!processes::openToken(ids[1]).has_value());
        QCOMPARE(lastError(), ErrorAccessDenied);
        QCOMPARE(processes::openToken(ids[2])->sessionId, 2u);

        // Once the first osk.exe has ended, the search falls to the next one. The record holds the
        // id and the name of the process that was ended.
        QVERIFY(processes::terminate(ids[0], 0, 5000));
        QCOMPARE(processes::findByName(QStringLiteral("osk.exe"), InvalidSession), ids[1]);
        const auto calls = testing::calls(testing::Facility::Processes);
        QCOMPARE(calls.last().operation, QStringLiteral("terminate"));
        QCOMPARE(calls.last().arguments, (QStringList{QString::number(ids[0]), QStringLiteral("osk.exe")}));
    }

    void privileges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("error");
        QTest::newRow("held") << QStringLiteral("SeShutdownPrivilege") << true << int(NoError);
        QTest::newRow("held, other case") << QStringLiteral("seshutdownprivilege") << true << int(NoError);
        QTest::newRow("not held") << QStringLiteral("SeTcbPrivilege") << false << int(ErrorNotAllAssigned);
        QTest::newRow("unknown") << QStringLiteral("SeFlyingPrivilege") << false << int(ErrorNoSuchPrivilege);
    }

    void privileges()
    {
        QFETCH(QString, name);
        QFETCH(bool, result);
        QFETCH(int, error);
        // Only SeShutdownPrivilege is held, and names compare regardless of case.
        testing::setPrivileges({QStringLiteral("SeShutdownPrivilege")});
        // Cleared first, so that a success which sets no error still reads NoError below.
        setLastError(NoError);
        // Enabling a privilege that is not held fails with ErrorNotAllAssigned, and an unknown
        // name fails with ErrorNoSuchPrivilege. Disabling then returns the same result and leaves
        // the privilege off.
        QCOMPARE(processes::adjustPrivilege(name, true), result);
        QCOMPARE(int(lastError()), error);
        QCOMPARE(processes::isPrivilegeEnabled(name), result);
        QCOMPARE(processes::adjustPrivilege(name, false), result);
        QVERIFY(!processes::isPrivilegeEnabled(name));
    }

    void runElevatedReportsExitCode()
    {
        // runElevated returns the program's exit code, or nothing when the program cannot run. All
        // three attempts are recorded, the failed one included.
        QCOMPARE(processes::runElevated(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}), 3u);
        QCOMPARE(processes::runElevated(QStringLiteral("/bin/true"), {}), 0u);
        QVERIFY(!processes::runElevated(QStringLiteral("/nonexistent"), {}).has_value());
        QCOMPARE(testing::calls(testing::Facility::Processes).size(), 3);
    }

    void administratorFlagFollowsTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("administrator");

        // Only 1 and 0 set the flag. Any other value, even an empty one, falls back to whether the
        // effective user is root.
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("other text: the account decides") << QByteArray("yes") << (geteuid() == 0);
        QTest::newRow("empty: the account decides") << QByteArray() << (geteuid() == 0);
    }

    void administratorFlagFollowsTheEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, administrator);

        qputenv(processes::administratorEnvironmentVariable(), value);
        QCOMPARE(processes::isAdministrator(), administrator);

        // A scripted flag wins over the variable.
        testing::setAdministrator(!administrator);
        QCOMPARE(processes::isAdministrator(), !administrator);
        // reset drops the scripted flag and the variable is removed, so the next row starts from
        // the account again.
        testing::reset();
        qunsetenv(processes::administratorEnvironmentVariable());
    }

    void runElevatedStartsAnAdministrator()
    {
        // An administrator runs the program itself; the child is marked whatever the caller's
        // own marker said.
        testing::setAdministrator(true);
        // The caller's own marker says 0, yet the child must see 1.
        qputenv(processes::administratorEnvironmentVariable(), "0");
        // The script exits with 0 only when the child's variable is exactly 1.
        const auto script = QStringLiteral("test \"$%1\" = 1").arg(QLatin1String(processes::administratorEnvironmentVariable()));
        QCOMPARE(processes::runElevated(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}), 0u);
        testing::reset();
        qunsetenv(processes::administratorEnvironmentVariable());
    }

    void runElevatedKeepsTheCallersDisplay_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::newRow("the caller's display") << QByteArray(":12");
        QTest::newRow("none") << QByteArray();
    }

    // The program appears where its caller is, not on a display found for the session, which may
    // be any other program's (and gone by now).
    void runElevatedKeepsTheCallersDisplay()
    {
        QFETCH(QByteArray, display);

        QProcess leader;
        QProcessEnvironment leaderEnvironment;
        // The session leader runs with display :77. A display taken from the session would show up
        // as :77 instead of the caller's value.
        leaderEnvironment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":77"));
        leader.setProcessEnvironment(leaderEnvironment);
        leader.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
        QVERIFY(leader.waitForStarted());
        const auto sessionFile = m_folder.filePath(QStringLiteral("sessions"));
        // QSaveFile writes the file only on commit, in full.
        QSaveFile file(sessionFile);
        QVERIFY(file.open(QFile::WriteOnly));
        // A session file entry for session 6 of this user: active, with the sleeping process as
        // its leader. The variables below point the standin at this file and this session.
        file.write("[6]\nUID=" + QByteArray::number(getuid()) + "\nSTATE=active\nACTIVE=1\nTYPE=x11\nLEADER=" +
                   QByteArray::number(leader.processId()) + '\n');
        QVERIFY(file.commit());
        qputenv(sessions::sessionFileVariable(), QFile::encodeName(sessionFile));
        qputenv(sessions::sessionEnvironmentVariable(), "6");
        if (display.isEmpty()) {
            qunsetenv("DISPLAY");
        } else {
            qputenv("DISPLAY", display);
        }
        // Restores the environment and ends the leader however the test ends, including after a
        // failed check.
        const auto restore = qScopeGuard([&leader] {
            qunsetenv(sessions::sessionFileVariable());
            qunsetenv(sessions::sessionEnvironmentVariable());
            qunsetenv("DISPLAY");
            leader.kill();
            leader.waitForFinished();
        });

        testing::setAdministrator(true);
        const auto output = m_folder.filePath(QStringLiteral("elevated-display"));
        // ${DISPLAY-unset} prints "unset" only when DISPLAY is absent, so an absent variable and
        // an empty one can be told apart.
        const auto exitCode = processes::runElevated(
            QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("printf '%s' \"${DISPLAY-unset}\" > \"$0\""), output});
        testing::reset();
        QCOMPARE(exitCode, 0u);
        QFile written(output);
        QVERIFY(written.open(QFile::ReadOnly));
        QCOMPARE(written.readAll(), display.isEmpty() ? QByteArray("unset") : display);
    }

    void unprivilegedCallersElevateThroughPolkit()
    {
        // The caller is not an administrator, so runElevated has to go through pkexec.
        testing::setAdministrator(false);
        // A pkexec that notes how it was called and runs the program, as after a granted prompt.
        const auto bin = m_folder.filePath(QStringLiteral("polkit-bin"));
        QVERIFY(QDir().mkpath(bin));
        const auto log = m_folder.filePath(QStringLiteral("pkexec-arguments"));
        QFile pkexec(bin + QStringLiteral("/pkexec"));
        QVERIFY(pkexec.open(QFile::WriteOnly));
        // The fake pkexec writes one argument per line to the log, then runs those arguments as
        // its command.
        pkexec.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(log) + "'\nexec \"$@\"\n");
        pkexec.close();
        QVERIFY(pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const auto path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + path);

        QCOMPARE(processes::runElevated(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exit 4")}), 4u);
        QFile arguments(log);
        QVERIFY(arguments.open(QFile::ReadOnly));
        // pkexec receives the program as a full path, as findExecutable resolves sh, followed by
        // the arguments unchanged.
        QCOMPARE(arguments.readAll(), QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("sh"))) + "\n-c\nexit 4\n");

        // Without a way to elevate nothing runs, and the caller learns why.
        const auto marker = m_folder.filePath(QStringLiteral("ran-unelevated"));
        // No directory on PATH holds pkexec.
        qputenv("PATH", "/nonexistent");
        const auto result = processes::runElevated(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("touch \"$0\""), marker});
        // Read at once, before any further call can change the last error.
        const auto error = lastError();
        qputenv("PATH", path);
        QVERIFY(!result.has_value());
        QCOMPARE(error, ErrorPrivilegeNotHeld);
        // The marker shows that the program did not run unelevated instead.
        QVERIFY(!QFile::exists(marker));
    }

private:
    QTemporaryDir m_folder;
};

CORLAN_TEST_GUILESS_MAIN(ProcessesTest)
#include "test_processes.moc"
