/*
 * Checks how the standin sessions layer turns logind records into numbered sessions, and how
 * processes started into a session get their environment. The data flows from a fixture folder,
 * from scripted records, or from a session file through sessions::list, find, activeConsoleSession
 * and currentSession, then into processes::environmentFor and startInSession. The fixture folder
 * feeds sessionsFromLogin; testing::setLoginSessions installs scripted records; writeSessionFile
 * names a session file through the session-file variable. init clears the scripted state and both
 * session variables before each test. startLeader spawns helper processes, and cleanup kills them,
 * so leaders and session files never carry over from one test to the next.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "standin/Processes.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

namespace
{

// The fixtures are read from the source tree, so the path is built on TestEnvironment::sourceDir()
// rather than on the working directory.
QString fixtureFolder()
{
    return TestEnvironment::sourceDir() + QStringLiteral("/standin/fixtures/logind-sessions");
}

// Linear scan that returns a copy of the first session whose logind id matches, or nullopt when
// none does.
std::optional<sessions::Session> findByLoginId(const QList<sessions::Session>& all, const QString& loginId)
{
    for (const auto& session : all) {
        if (session.loginId == loginId) {
            return session;
        }
    }
    return std::nullopt;
}

// Name of the account this process runs as, or an empty QString when users::findUserById finds
// none; tests compare session user names against it.
QString currentUserName()
{
    const auto user = users::findUserById(getuid());
    return user ? user->name : QString();
}

}

class LoginSessionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt calls this once before any test function, so the isolation holds for the whole run.
    void initTestCase()
    {
        TestEnvironment::isolate();
    }

    // Runs before every test function, so no test inherits scripted sessions, a session id or a
    // session file from an earlier test or from the shell that launched the suite.
    void init()
    {
        testing::reset();
        qunsetenv(sessions::sessionEnvironmentVariable());
        qunsetenv(sessions::sessionFileVariable());
    }

    // Kills each leader started by startLeader and waits for it, so no sleeping helper outlives
    // its test or is still counted as a session member by the next one.
    void cleanup()
    {
        qunsetenv(sessions::sessionFileVariable());
        for (auto& process : m_processes) {
            process->kill();
            process->waitForFinished();
        }
        m_processes.clear();
    }

    void logindStateFiles_data()
    {
        QTest::addColumn<QString>("loginId");
        QTest::addColumn<uint>("number");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("clientName");
        QTest::addColumn<uint>("addressFamily");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<uint>("leader");

        const auto active = int(sessions::State::Active);
        QTest::newRow("local x11 on seat0") << "2" << 2u << "alice" << active << "Console" << "x11" << "" << 0u
                                            << QByteArray(18, '\0') << 1234u;
        QTest::newRow("greeter has no user") << "c3" << 0x10003u << "" << int(sessions::State::Disconnected) << "Console"
                                             << "x11" << "" << 0u << QByteArray(18, '\0') << 2001u;
        QTest::newRow("remote IPv4") << "5" << 5u << "bob" << active << "RDP-Tcp" << "tty" << "10.0.0.7" << 2u
                                     << QByteArray(2, '\0') + QByteArray("\x0A\x00\x00\x07", 4) + QByteArray(12, '\0') << 3001u;
        QTest::newRow("closing remote IPv6") << "6" << 6u << "carol" << int(sessions::State::Down) << "RDP-Tcp" << "tty"
                                             << "::1" << 23u << QByteArray(17, '\0') + QByteArray("\x01", 1)
                                             << 3002u;
        QTest::newRow("second seat") << "7" << 7u << "dave" << active << "multiseat" << "wayland" << "" << 0u
                                     << QByteArray(18, '\0') << 4001u;
    }

    // Reads the whole fixture folder for each row. It also checks sessionNumber(loginId) against
    // the converted id, so the direct numbering and the conversion cannot drift apart. Only the
    // first 18 address bytes are compared, and every fixture session must carry a valid logon
    // time.
    void logindStateFiles()
    {
        QFETCH(QString, loginId);
        QFETCH(uint, number);
        QFETCH(QString, user);
        QFETCH(int, state);
        QFETCH(QString, station);
        QFETCH(QString, type);
        QFETCH(QString, clientName);
        QFETCH(uint, addressFamily);
        QFETCH(QByteArray, address);
        QFETCH(uint, leader);

        const auto all = sessions::sessionsFromLogin(sessions::readLoginSessionFolder(fixtureFolder()));
        const auto session = findByLoginId(all, loginId);
        QVERIFY(session);
        QCOMPARE(session->id, number);
        QCOMPARE(sessions::sessionNumber(loginId), number);
        QCOMPARE(session->userName, user);
        QCOMPARE(int(session->state), state);
        QCOMPARE(session->windowStation, station);
        QCOMPARE(session->type, type);
        QCOMPARE(session->clientName, clientName);
        QCOMPARE(session->clientAddress.family, addressFamily);
        QCOMPARE(session->clientAddress.address.left(18), address);
        QCOMPARE(session->leader, leader);
        QVERIFY(session->logonTime.isValid());
    }

    // Six records go in and six ids come out, because session 0 is added and the background record
    // is dropped. consoleFromLogin must pick 2, the active x11 session on seat0.
    void logindSessionList()
    {
        const auto records = sessions::readLoginSessionFolder(fixtureFolder());
        QCOMPARE(records.size(), 6);
        const auto all = sessions::sessionsFromLogin(records);
        QList<uint> ids;
        for (const auto& session : all) {
            ids.append(session.id);
        }
        // Session 0 always, the background session never; ordered by number.
        QCOMPARE(ids, (QList<uint>{0u, 2u, 5u, 6u, 7u, 0x10003u}));
        QCOMPARE(all.first().windowStation, QStringLiteral("Services"));
        QVERIFY(all.first().userName.isEmpty());
        // The logon time is compared to the millisecond in UTC, so the fixture's timestamp and its
        // conversion must both be exact.
        QCOMPARE(findByLoginId(all, QStringLiteral("2"))->logonTime,
                 QDateTime::fromMSecsSinceEpoch(1765650000000LL, Qt::UTC));
        QCOMPARE(sessions::consoleFromLogin(records), 2u);
    }

    void scriptedLogind()
    {
        // Makes this process the leader of record "5". currentSession() is expected to return 5
        // only because of this edit.
        auto records = sessions::readLoginSessionFolder(fixtureFolder());
        // This process runs in bob's session.
        for (auto& record : records) {
            if (record.id == QLatin1String("5")) {
                record.leader = getpid();
            }
        }
        // From here on, sessions::list, find and the other queries answer from these records
        // instead of from the system.
        testing::setLoginSessions(records);

        QCOMPARE(sessions::list().size(), 6);
        QCOMPARE(sessions::activeConsoleSession(), 2u);
        QCOMPARE(sessions::currentSession(), 5u);
        QCOMPARE(sessions::find(5)->userName, QStringLiteral("bob"));
        // The greeter has an empty user name, so no token is expected for it and lastError must
        // report ErrorNoToken.
        QVERIFY(!sessions::queryUserToken(0x10003));
        QCOMPARE(lastError(), ErrorNoToken);

        // The greeter wins the seat: nobody is logged on at the console.
        for (auto& record : records) {
            // Only c3 stays active; every other record is set to "online", which session 2 must
            // then report as Disconnected.
            record.active = record.id == QLatin1String("c3");
            record.state = record.active ? QStringLiteral("active") : QStringLiteral("online");
        }
        testing::setLoginSessions(records);
        QCOMPARE(sessions::activeConsoleSession(), 0x10003u);
        QVERIFY(sessions::find(0x10003)->userName.isEmpty());
        QCOMPARE(sessions::find(2)->state, sessions::State::Disconnected);
    }

    // Plain numeric ids keep their number, and a c prefix adds 0x10000. The id "0" is pushed to
    // 0x20000 plus the low 16 bits of its qHash, so it can never collide with the synthesized
    // services session 0.
    void sessionNumbers_data()
    {
        QTest::addColumn<QString>("loginId");
        QTest::addColumn<uint>("number");
        QTest::newRow("plain") << "17" << 17u;
        QTest::newRow("console") << "c1" << 0x10001u;
        QTest::newRow("zero is the services session") << "0" << uint(0x20000u + (qHash(QStringLiteral("0")) & 0xFFFF));
    }

    void sessionNumbers()
    {
        QFETCH(QString, loginId);
        QFETCH(uint, number);
        QCOMPARE(sessions::sessionNumber(loginId), number);
        // Any id that is neither numeric nor c-prefixed must land at 0x20000 or above.
        QVERIFY(sessions::sessionNumber(QStringLiteral("weird-id")) >= 0x20000u);
    }

    // With logind present, sessions would come from it, so the check runs only where the fallback
    // path is used.
    void fallbackIsTheRealUser()
    {
        // Without logind and a session file, the console user is the one this process runs as.
        if (QFileInfo::exists(QStringLiteral("/run/systemd/system"))) {
            QSKIP("logind manages this machine");
        }
        const auto console = sessions::find(sessions::activeConsoleSession());
        QVERIFY(console);
        QCOMPARE(console->userName, currentUserName());
        QCOMPARE(console->uid, uint(getuid()));
    }

    // Runs SESSION_PROBE as nobody through runuser. The probe's first two output lines must read 1
    // and its third nobody. Its stderr becomes the failure message when fewer than three lines
    // arrive.
    void anotherUserSeesItself()
    {
        // runuser keeps the terminal's login name; the session's user is who the process runs as.
        const auto runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"));
        if (getuid() != 0 || runuser.isEmpty() || !users::findUser(QStringLiteral("nobody"))) {
            QSKIP("needs root, runuser and the account nobody");
        }
        if (QFileInfo::exists(QStringLiteral("/run/systemd/system"))) {
            QSKIP("logind manages this machine");
        }
        // The probe must be reachable for nobody.
        QTemporaryDir folder(QStringLiteral("/tmp/corlan-probe-XXXXXX"));
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                         QFile::ReadOther | QFile::ExeOther));
        const auto probe = folder.filePath(QStringLiteral("probe"));
        QVERIFY(QFile::copy(QStringLiteral(SESSION_PROBE), probe));
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        // Both session variables are removed from the child's environment, so the probe cannot
        // inherit a session file or id from this test process.
        environment.remove(QLatin1String(sessions::sessionEnvironmentVariable()));
        environment.remove(QLatin1String(sessions::sessionFileVariable()));
        // The library from the build tree.
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(QStringLiteral(SESSION_PROBE)).absolutePath() +
                                                                  QStringLiteral("/../lib"));
        process.setProcessEnvironment(environment);
        process.start(runuser, {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), probe});
        // The probe gets up to 20 seconds to start under runuser and print its lines.
        QVERIFY(process.waitForFinished(20000));
        const auto lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'));
        QVERIFY2(lines.size() >= 3, process.readAllStandardError().constData());
        QCOMPARE(lines[0], QStringLiteral("1"));
        QCOMPARE(lines[1], QStringLiteral("1"));
        QCOMPARE(lines[2], QStringLiteral("nobody"));
    }

    void sessionFileGivesTheSessionsEnvironment()
    {
        // The session leader: a process with the desktop's variables, as a display manager starts it.
        auto* leader = startLeader({{QStringLiteral("DISPLAY"), QStringLiteral(":77")},
                                    {QStringLiteral("XAUTHORITY"), QStringLiteral("/tmp/corlan-test-authority")},
                                    {QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8")},
                                    {QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("/tmp/corlan-test-runtime")},
                                    {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/tmp/corlan-test-bus")}});
        const auto leaderId = ProcessId(leader->processId());
        // The session file has a [id] header followed by KEY=value lines; %1, %2 and %3 take the
        // uid, the user name and the leader's pid, in that order.
        writeSessionFile(QStringLiteral("[4]\nUID=%1\nUSER=%2\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\n"
                                        "SEAT=seat0\nDISPLAY=:77\nLEADER=%3\n")
                             .arg(getuid())
                             .arg(currentUserName())
                             .arg(leaderId));
        // Without DISPLAY in this process, a DISPLAY=:77 later seen in the child can only have
        // come from the leader or the session.
        qunsetenv("DISPLAY");

        QCOMPARE(sessions::activeConsoleSession(), 4u);
        QCOMPARE(sessions::find(4)->userName, currentUserName());
        QCOMPARE(processes::find(leaderId)->sessionId, 4u);
        // This process is not a descendant of the leader: it runs outside the sessions.
        QCOMPARE(sessions::currentSession(), 0u);

        // A process named explorer.exe must be found in session 4. It then serves as the anchor
        // that startInSession starts into.
        const auto shell = processes::findByName(QStringLiteral("explorer.exe"), 4);
        QVERIFY(shell != InvalidProcess);
        QTemporaryDir folder;
        const auto output = folder.filePath(QStringLiteral("environment"));
        processes::StartInfo info;
        info.program = QStringLiteral("/bin/sh");
        // sh -c gets "sh" as $0 and the output path as $1, so the path never has to be quoted into
        // the script text.
        info.arguments = {QStringLiteral("-c"), QStringLiteral("env > \"$1\""), QStringLiteral("sh"), output};
        const auto process = processes::startInSession(info, shell);
        QVERIFY(!process.isNull());
        QVERIFY(process.waitForFinished(10000));
        QFile file(output);
        QVERIFY(file.open(QFile::ReadOnly));
        const auto environment = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
        // Besides the leader's five variables, the child must see CORLAN_STANDIN_SESSION_ID set to
        // the session's number.
        for (const auto& expected : {"DISPLAY=:77", "XAUTHORITY=/tmp/corlan-test-authority", "LANG=de_DE.UTF-8",
                                     "XDG_RUNTIME_DIR=/tmp/corlan-test-runtime",
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/corlan-test-bus",
                                     "CORLAN_STANDIN_SESSION_ID=4"}) {
            QVERIFY2(environment.contains(QLatin1String(expected)), expected);
        }
        // What it starts reads the same sessions.
        QVERIFY(environment.contains(QStringLiteral("CORLAN_STANDIN_SESSION_FILE=") + m_sessionFile));
    }

    // The leader has no DISPLAY, and this process's :99 is set only around the call. The session
    // file's :55 must be chosen over this process's own value.
    void displayFromTheSessionWhenTheLeaderHasNone()
    {
        auto* leader = startLeader({});
        writeSessionFile(QStringLiteral("[9]\nUSER=%1\nSTATE=active\nACTIVE=1\nSEAT=seat0\nDISPLAY=:55\nLEADER=%2\n")
                             .arg(currentUserName())
                             .arg(leader->processId()));
        processes::Token token{currentUserName(), uint(getuid()), uint(getgid()), 9, QDir::homePath()};
        qputenv("DISPLAY", ":99");
        const auto environment = processes::environmentFor(token);
        qunsetenv("DISPLAY");
        QVERIFY(environment.contains(QStringLiteral("DISPLAY=:55")));
        QVERIFY(!environment.contains(QStringLiteral("DISPLAY=:99")));
    }

    // A program that runs as another user than the session's (the server as root in a student's
    // session) must not be handed the student's runtime folder, which it may not use.
    void programOfAnotherUserGetsItsOwnRuntimeFolder()
    {
        // Changing a folder's owner requires root.
        if (getuid() != 0) {
            QSKIP("needs root to hand a folder to another user");
        }
        QTemporaryDir folder;
        const auto studentRuntime = folder.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkdir(studentRuntime));
        // Hands the runtime folder to uid 65534, the student of session 5, so that root is not its
        // owner.
        QCOMPARE(chown(QFile::encodeName(studentRuntime).constData(), 65534, 65534), 0);
        auto* leader = startLeader({{QStringLiteral("DISPLAY"), QStringLiteral(":78")},
                                    {QStringLiteral("XDG_RUNTIME_DIR"), studentRuntime},
                                    {QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-1")}});
        writeSessionFile(QStringLiteral("[5]\nUID=65534\nUSER=nobody\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\n"
                                        "SEAT=seat0\nDISPLAY=:78\nLEADER=%1\n")
                             .arg(leader->processId()));

        const processes::Token root{currentUserName(), 0, 0, 5, QDir::homePath()};
        QString runtime;
        QString wayland;
        // Both prefixes are 16 characters long, so mid(16) leaves just the value.
        for (const auto& variable : processes::environmentFor(root)) {
            if (variable.startsWith(QLatin1String("XDG_RUNTIME_DIR="))) {
                runtime = variable.mid(16);
            } else if (variable.startsWith(QLatin1String("WAYLAND_DISPLAY="))) {
                wayland = variable.mid(16);
            }
        }
        // Root must get a runtime folder of its own: not the student's, owned by uid 0, and a real
        // directory rather than a symlink.
        QVERIFY(!runtime.isEmpty());
        QVERIFY2(runtime != studentRuntime, qPrintable(runtime));
        QCOMPARE(QFileInfo(runtime).ownerId(), 0u);
        QVERIFY(QFileInfo(runtime).isDir() && !QFileInfo(runtime).isSymLink());
        // The session's Wayland display stays reachable by its full path.
        QCOMPARE(wayland, QDir(studentRuntime).filePath(QStringLiteral("wayland-1")));

        // The student's own programs keep the session's folder.
        const processes::Token student{QStringLiteral("nobody"), 65534, 65534, 5, QStringLiteral("/nonexistent")};
        // A token with the session's own uid, 65534, keeps the session's runtime folder unchanged.
        QVERIFY(processes::environmentFor(student).contains(QStringLiteral("XDG_RUNTIME_DIR=") + studentRuntime));
    }

    void displayOnlyFromTheSessionsOwnProcesses()
    {
        // Another program of the same user on some display: not the session's, so never its display.
        startLeader({{QStringLiteral("DISPLAY"), QStringLiteral(":98")}});
        // The leader heads a process session of its own and knows no display; a member of that
        // process session does.
        auto* leader = startLeader({}, QStringLiteral("DISPLAY=:66 sleep 20 & exec sleep 60"));
        writeSessionFile(QStringLiteral("[9]\nUSER=%1\nSTATE=active\nACTIVE=1\nSEAT=seat0\nLEADER=%2\n")
                             .arg(currentUserName())
                             .arg(leader->processId()));
        processes::Token token{currentUserName(), uint(getuid()), uint(getgid()), 9, QDir::homePath()};
        qunsetenv("DISPLAY");
        // Returns the value after "DISPLAY=", which is 8 characters, or an empty string when
        // environmentFor yields no DISPLAY entry.
        const auto displayOf = [&token] {
            const auto environment = processes::environmentFor(token);
            const auto entry = std::find_if(environment.cbegin(), environment.cend(), [](const QString& variable) {
                return variable.startsWith(QStringLiteral("DISPLAY="));
            });
            return entry == environment.cend() ? QString() : entry->mid(8);
        };
        // The backgrounded sleep may not exist yet on the first query, so the lookup is retried
        // for up to 10 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(displayOf(), QStringLiteral(":66"), 10000);

        // A leader whose process session has no other member. After the file is rewritten to name
        // it, no display may be found at all, not even the :98 program's.
        auto* alone = startLeader({}, QStringLiteral("exec sleep 60"));
        writeSessionFile(QStringLiteral("[9]\nUSER=%1\nSTATE=active\nACTIVE=1\nSEAT=seat0\nLEADER=%2\n")
                             .arg(currentUserName())
                             .arg(alone->processId()));
        QCOMPARE(displayOf(), QString());
    }

    void displayFromTheLeadersDescendantsBeforeNamesakes()
    {
        // Programs of the user on another X server that has the same number (as X servers in other
        // mount namespaces have), before and after the session starts: their authority file would
        // not open the session's display.
        const QMap<QString, QString> namesake{{QStringLiteral("DISPLAY"), QStringLiteral(":66")},
                                              {QStringLiteral("XAUTHORITY"), QStringLiteral("/tmp/corlan-test-other")}};
        // Three namesakes are started before the leader and three after it. Start order alone
        // therefore cannot pick the right one; since the session file names :66 for all of them,
        // only XAUTHORITY tells them apart.
        for (int i = 0; i < 3; ++i) {
            startLeader(namesake);
        }
        // The leader knows no display; a program it started, in a process session of its own, does.
        auto* leader = startLeader({}, QStringLiteral("setsid env DISPLAY=:66 XAUTHORITY=/tmp/corlan-test-own sleep 20 & "
                                                      "exec sleep 60"));
        for (int i = 0; i < 3; ++i) {
            startLeader(namesake);
        }
        writeSessionFile(QStringLiteral("[9]\nUSER=%1\nSTATE=active\nACTIVE=1\nSEAT=seat0\nDISPLAY=:66\nLEADER=%2\n")
                             .arg(currentUserName())
                             .arg(leader->processId()));
        processes::Token token{currentUserName(), uint(getuid()), uint(getgid()), 9, QDir::homePath()};
        qunsetenv("DISPLAY");
        qunsetenv("XAUTHORITY");
        // The descendant may still be starting, so the check retries for up to 10 seconds; once it
        // succeeds, DISPLAY must also be :66.
        QTRY_VERIFY_WITH_TIMEOUT(processes::environmentFor(token).contains(QStringLiteral("XAUTHORITY=/tmp/corlan-test-own")),
                                 10000);
        QVERIFY(processes::environmentFor(token).contains(QStringLiteral("DISPLAY=:66")));
    }

    void ownVariablesBeforeNamesakesOfTheProcessSession()
    {
        // Without logind and a session file, the console is the session of this process's process
        // session: every program of it counts as the session's own (in a test run, the other tests'
        // too), and one started earlier may name the same display number for an X server that has
        // ended since, with that server's authority file.
        if (QFileInfo::exists(QStringLiteral("/run/systemd/system"))) {
            QSKIP("logind manages this machine");
        }
        // No session file is set here, because init cleared it, so the console is found through
        // this process's process session. The namesakes join that session, since startLeader
        // without a command does not use setsid.
        const QMap<QString, QString> namesake{{QStringLiteral("DISPLAY"), QStringLiteral(":67")},
                                              {QStringLiteral("XAUTHORITY"), QStringLiteral("/tmp/corlan-test-other")}};
        for (int i = 0; i < 3; ++i) {
            startLeader(namesake);
        }
        // These values are set only for the environmentFor call. They must win over the three
        // earlier namesakes that carry the same display number.
        qputenv("DISPLAY", ":67");
        qputenv("XAUTHORITY", "/tmp/corlan-test-own");
        const auto console = sessions::find(sessions::activeConsoleSession());
        QVERIFY(console);
        processes::Token token{currentUserName(), uint(getuid()), uint(getgid()), console->id, QDir::homePath()};
        const auto environment = processes::environmentFor(token);
        qunsetenv("DISPLAY");
        qunsetenv("XAUTHORITY");
        // On failure, the message lists every DISPLAY and XAUTHORITY entry that was returned.
        QVERIFY2(environment.contains(QStringLiteral("XAUTHORITY=/tmp/corlan-test-own")),
                 qPrintable(environment.filter(QRegularExpression(QStringLiteral("^(DISPLAY|XAUTHORITY)="))).join(QLatin1Char(' '))));
        QVERIFY(environment.contains(QStringLiteral("DISPLAY=:67")));
    }

    void programAppearsOnTheSessionsDisplay()
    {
        XvfbServer server;
        CORLAN_REQUIRE_XVFB(server);
        // This process has no display; the session's leader has the X server's.
        qunsetenv("DISPLAY");
        qunsetenv("XAUTHORITY");
        // The session file has no DISPLAY line, so the X server's display can reach xmessage only
        // through the leader.
        auto* leader = startLeader({{QStringLiteral("DISPLAY"), server.display()},
                                    {QStringLiteral("XAUTHORITY"), server.authorityFile()}});
        writeSessionFile(QStringLiteral("[3]\nUSER=%1\nSTATE=active\nACTIVE=1\nSEAT=seat0\nTYPE=x11\nLEADER=%2\n")
                             .arg(currentUserName())
                             .arg(leader->processId()));

        // The pid in the title keeps windows from parallel runs on the same server apart.
        const auto title = QStringLiteral("Corlan session probe %1").arg(getpid());
        processes::StartInfo info;
        info.program = QStringLiteral("xmessage");
        info.arguments = {QStringLiteral("-title"), title, QStringLiteral("hello")};
        auto process = processes::startInSession(info, processes::findByName(QStringLiteral("explorer"), 3));
        QVERIFY(!process.isNull());

        QProcess xwininfo;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), server.display());
        environment.insert(QStringLiteral("XAUTHORITY"), server.authorityFile());
        xwininfo.setProcessEnvironment(environment);
        bool shown = false;
        // Polls the window tree every 100 ms for up to 20 seconds. The title is matched with its
        // surrounding quotes, so only a window named exactly this counts.
        for (QDeadlineTimer deadline(20000); !shown && !deadline.hasExpired(); QTest::qWait(100)) {
            xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            QVERIFY(xwininfo.waitForFinished(10000));
            shown = xwininfo.readAllStandardOutput().contains(QByteArray('"' + title.toUtf8() + '"'));
        }
        // Stops xmessage before the check, because a failing QVERIFY returns at once and would
        // leave the window's process running.
        process.terminate(0);
        QVERIFY(shown);
    }

    void changesAreNotified()
    {
        // notifySessionsChanged must call the monitor's callback synchronously, exactly once.
        writeSessionFile(QStringLiteral("[2]\nUSER=root\nSTATE=active\n"));
        int changes = 0;
        sessions::ChangeMonitor monitor([&changes] { ++changes; });
        testing::notifySessionsChanged();
        QCOMPARE(changes, 1);

        // Rewriting the file must notify again within 10 seconds without any manual trigger, and
        // "closing" must map to State::Down.
        writeSessionFile(QStringLiteral("[2]\nUSER=root\nSTATE=closing\n"));
        QTRY_VERIFY_WITH_TIMEOUT(changes > 1, 10000);
        QCOMPARE(sessions::find(2)->state, sessions::State::Down);
    }

private:
    // A sleeping process with exactly these variables (plus PATH).
    // With a shell command the process heads a process session of its own (setsid) and runs it.
    QProcess* startLeader(const QMap<QString, QString>& variables, const QString& sessionCommand = QString())
    {
        auto process = std::make_unique<QProcess>();
        // A default QProcessEnvironment is empty, so the leader carries only PATH and the given
        // variables; nothing leaks from the test process. PATH lets sleep and setsid be found.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
            environment.insert(it.key(), it.value());
        }
        process->setProcessEnvironment(environment);
        if (sessionCommand.isEmpty()) {
            process->start(QStringLiteral("sleep"), {QStringLiteral("60")});
        } else {
            process->start(QStringLiteral("setsid"), {QStringLiteral("sh"), QStringLiteral("-c"), sessionCommand});
        }
        // qFatal is used because QVERIFY cannot return a value from a function that returns a
        // pointer. A missing leader stops the whole run.
        if (!process->waitForStarted()) {
            qFatal("sleep did not start");
        }
        // m_processes owns the process. The returned pointer stays valid until cleanup clears the
        // vector.
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    void writeSessionFile(const QString& text)
    {
        // The path is the same on every call, so each call replaces the session file that the
        // previous one wrote.
        m_sessionFile = m_folder.filePath(QStringLiteral("sessions"));
        // QSaveFile writes to a temporary file and renames it on commit, so readers never see a
        // half-written session file.
        QSaveFile file(m_sessionFile);
        QVERIFY(file.open(QFile::WriteOnly));
        file.write(text.toUtf8());
        QVERIFY(file.commit());
        // The variable is set only after the commit, so the library is pointed at a file that is
        // already complete.
        qputenv(sessions::sessionFileVariable(), QFile::encodeName(m_sessionFile));
    }

    // Lives as long as the test object, so a session file written by one test stays on disk. init
    // and cleanup only unset the variable that points at it.
    QTemporaryDir m_folder;
    QString m_sessionFile;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Provides a QCoreApplication event loop without a GUI, which the QTRY waits and the xwininfo
// polling use.
QTEST_GUILESS_MAIN(LoginSessionsTest)
#include "test_loginsessions.moc"
