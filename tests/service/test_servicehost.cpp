#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServiceHostSupport.h"
#include "TcpConnections.h"
#include "TestEnvironment.h"

using namespace ServiceHostSupport;

namespace
{

constexpr int StartTimeout = 60000;
// The service gives servers 5 s, terminates them and waits up to 5 s more.
constexpr int StopTimeout = 30000;

}

// corlan-service as the service manager would run it, with the build's corlan-server in the
// sessions of a session file: the servers it starts, restarts, replaces and ends.
class ServiceHostTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
    }

    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_sessionFile = m_folder->filePath(QStringLiteral("sessions"));
        m_base = freeBasePort(4);
        QVERIFY(m_base != 0);
    }

    void cleanup()
    {
        killServiceAndServers(m_service, m_sessionFile);
        for (const auto& worker : workers(m_sessionFile)) {
            ::kill(pid_t(worker.first), SIGKILL);
        }
    }

    void refusesToRunOutsideTheServiceManager()
    {
        QVERIFY(writeSessionFile(m_sessionFile, {{QStringLiteral("2"), QStringLiteral("alice"), true}}));
        storeServiceConfiguration(m_base, false);
        m_service.setProcessEnvironment(serviceEnvironment(m_sessionFile, false));
        m_service.setProcessChannelMode(QProcess::SeparateChannels);
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForFinished(StartTimeout));
        QCOMPARE(m_service.exitCode(), 255);
        QVERIFY(m_service.readAllStandardError().contains("StartServiceCtrlDispatcher failed."));
        QVERIFY(servers(m_sessionFile).isEmpty());
    }

    void multiModeRunsAServerPerSession()
    {
        // The console session and three remote users.
        QList<SessionRecord> sessions{{QStringLiteral("2"), QStringLiteral("alice"), true},
                                      {QStringLiteral("10"), QStringLiteral("bob"), false},
                                      {QStringLiteral("11"), QStringLiteral("carol"), false},
                                      {QStringLiteral("12"), QStringLiteral("dave"), false}};
        QVERIFY(writeSessionFile(m_sessionFile, sessions));
        storeServiceConfiguration(m_base, true);
        // An id inherited from whoever started the service must not reach the servers.
        auto environment = serviceEnvironment(m_sessionFile);
        environment.insert(QStringLiteral("CORLAN_SESSION_ID"), QStringLiteral("7"));
        startService(environment);

        // The console holds id 0, the others 1 and up in session order.
        for (int id = 0; id < 4; ++id) {
            QTRY_VERIFY2_WITH_TIMEOUT(answersRfb(quint16(m_base + id)), qPrintable(QString::number(id)), StartTimeout);
        }
        const auto running = servers(m_sessionFile);
        QCOMPARE(running.size(), 4);
        for (const auto& server : running) {
            QCOMPARE(server.token.size(), 256);
            QCOMPARE(server.token, running.first().token);
            QVERIFY(server.sessionIdVariable.isEmpty());
        }
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{256}$")).match(QString::fromLatin1(running.first().token)).hasMatch());

        // A server that dies is started again in the next pass.
        const auto carol = serverOfSession(m_sessionFile, 11);
        QVERIFY(carol);
        QCOMPARE(::kill(pid_t(carol->pid), SIGKILL), 0);
        QElapsedTimer restart;
        restart.start();
        const auto restarted = [&]() {
            const auto server = serverOfSession(m_sessionFile, 11);
            return server && server->pid != carol->pid;
        };
        QTRY_VERIFY_WITH_TIMEOUT(restarted(), StartTimeout);
        // The pass is the service's; how long the new server then takes to listen is the load's.
        qInfo() << "server started again after" << restart.elapsed() << "ms";
        QVERIFY2(restart.elapsed() <= 8000 * 2, "starting again took far longer than the pass");
        QTRY_VERIFY_WITH_TIMEOUT(answersRfb(quint16(m_base + 2)), StartTimeout);

        // A session that ends loses its server; its id goes to the next new session.
        const auto bob = serverOfSession(m_sessionFile, 10);
        QVERIFY(bob);
        sessions.removeAt(1);
        QVERIFY(writeSessionFile(m_sessionFile, sessions));
        QTRY_VERIFY_WITH_TIMEOUT(!serverOfSession(m_sessionFile, 10), StartTimeout);
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(bob->pid)) || !answersRfb(quint16(m_base + 1)));
        sessions.append({QStringLiteral("13"), QStringLiteral("erin"), false});
        QVERIFY(writeSessionFile(m_sessionFile, sessions));
        QTRY_VERIFY_WITH_TIMEOUT(serverOfSession(m_sessionFile, 13) && answersRfb(quint16(m_base + 1)), StartTimeout);

        // Stopping the service ends every server.
        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));
        QCOMPARE(m_service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_service.exitCode(), 0);
        QVERIFY(servers(m_sessionFile).isEmpty());
    }

    // In mode Local the console session has one server for as long as it keeps its id: a log-on
    // in another session, or the console's user logging off and on again, starts no second one.
    // A session that ended is no error, neither for the service nor for the server still asking
    // about it until it is stopped.
    void localModeKeepsTheServerOfASessionThatKeepsItsId()
    {
        const SessionRecord alice{QStringLiteral("2"), QStringLiteral("alice"), true};
        const SessionRecord bob{QStringLiteral("10"), QStringLiteral("bob"), false};
        QVERIFY(writeSessionFile(m_sessionFile, {alice}));
        storeServiceConfiguration(m_base, false);
        const auto temporaryFolder = m_folder->filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(temporaryFolder));
        auto environment = serviceEnvironment(m_sessionFile);
        environment.insert(QStringLiteral("TMPDIR"), temporaryFolder);
        environment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("info"));
        const auto outputPath = m_folder->filePath(QStringLiteral("output.log"));
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.setStandardOutputFile(outputPath);
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());

        QTRY_VERIFY_WITH_TIMEOUT(answersRfb(m_base), StartTimeout);
        const auto first = serverOfSession(m_sessionFile, 2);
        QVERIFY(first);

        // Alice logs off: her session is gone, and so is its server.
        QVERIFY(writeSessionFile(m_sessionFile, {}));
        QTRY_VERIFY_WITH_TIMEOUT(servers(m_sessionFile).isEmpty(), StopTimeout);

        // She logs on again and gets her session id back; bob logs on in a session of his own.
        const auto output = [&outputPath]() {
            QFile file(outputPath);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        const auto logOnAt = output().size();
        QVERIFY(writeSessionFile(m_sessionFile, {alice}));
        QTRY_VERIFY_WITH_TIMEOUT(answersRfb(m_base), StartTimeout);
        const auto second = serverOfSession(m_sessionFile, 2);
        QVERIFY(second);
        QVERIFY(second->pid != first->pid);
        QVERIFY(writeSessionFile(m_sessionFile, {alice, bob}));

        // Four passes of the service and more: her server stays, the only one started since.
        QTest::qWait(20000);
        const auto running = servers(m_sessionFile);
        QCOMPARE(running.size(), 1);
        QCOMPARE(running.first().pid, second->pid);
        QVERIFY(answersRfb(m_base));
        const auto sinceLogOn = output().mid(logOnAt);
        QVERIFY2(sinceLogOn.count(QStringLiteral("Starting server for WTS session")) == 1, qPrintable(sinceLogOn));
        QVERIFY2(!sinceLogOn.contains(QStringLiteral("Terminating server")), qPrintable(sinceLogOn));
        QVERIFY2(!sinceLogOn.contains(QStringLiteral("Session ID changed from 2 to 2")), qPrintable(sinceLogOn));

        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));
        QCOMPARE(m_service.exitCode(), 0);
        QVERIFY(servers(m_sessionFile).isEmpty());

        // No program logged an error about the session that ended.
        QStringList errors;
        const QDir logFolder(personalLogFolder(temporaryFolder));
        const auto logs = logFolder.entryInfoList({QStringLiteral("*.log")}, QDir::Files);
        QVERIFY(!logs.isEmpty());
        for (const auto& info : logs) {
            QFile file(info.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const auto& line : file.readAll().split('\n')) {
                if ((line.contains("[ERR]") || line.contains("[CRIT]")) && line.contains("WtsSessionManager")) {
                    errors.append(info.fileName() + QStringLiteral(": ") + QString::fromUtf8(line));
                }
            }
        }
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    }

    // Every program of the computer reads the session file: a malformed one is one warning, from
    // the service that acts on the sessions; its server reads it too and says so at debug level
    // only. The logs of all of them are read back.
    void refusedSessionFileIsLoggedOnce()
    {
        QList<SessionRecord> sessions{{QStringLiteral("2"), QStringLiteral("alice"), true}};
        QVERIFY(writeSessionFile(m_sessionFile, sessions));
        storeServiceConfiguration(m_base, true);
        const auto temporaryFolder = m_folder->filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(temporaryFolder));
        const auto logFolder = personalLogFolder(temporaryFolder);
        auto environment = serviceEnvironment(m_sessionFile);
        environment.insert(QStringLiteral("TMPDIR"), temporaryFolder);
        environment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.setStandardOutputFile(m_folder->filePath(QStringLiteral("output.log")));
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(answersRfb(m_base), StartTimeout);

        // The service's output and every program's log file, each line with the file it is in.
        const auto refusals = [this, &logFolder](const QByteArray& level) {
            const QByteArray marker = "[" + level + "] session file";
            QStringList lines;
            auto files = QDir(logFolder).entryInfoList({QStringLiteral("*.log")}, QDir::Files);
            files.append(QFileInfo(m_folder->filePath(QStringLiteral("output.log"))));
            for (const auto& info : std::as_const(files)) {
                QFile file(info.filePath());
                if (!file.open(QIODevice::ReadOnly)) {
                    continue;
                }
                for (const auto& line : file.readAll().split('\n')) {
                    if (line.contains(marker) && line.contains("refused")) {
                        lines.append(info.fileName() + QStringLiteral(": ") + QString::fromUtf8(line));
                    }
                }
            }
            return lines;
        };
        QVERIFY(refusals("WARN").isEmpty());

        QSaveFile file(m_sessionFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QFile good(m_sessionFile);
        QVERIFY(good.open(QIODevice::ReadOnly));
        file.write(good.readAll() + "garbage\n");
        QVERIFY(file.commit());

        // The service warns; the server, asked about its session, reads the file too.
        QTRY_VERIFY_WITH_TIMEOUT(!refusals("WARN").isEmpty(), StartTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(refusals("DEBUG").join(QLatin1Char('\n')).contains(QStringLiteral("CorlanServer")),
                                 StartTimeout);
        const auto warnings = refusals("WARN");
        // The service's lines are both in its output and in its log file: one event, two copies.
        QStringList events;
        for (const auto& line : warnings) {
            if (!line.startsWith(QStringLiteral("output.log"))) {
                events.append(line);
            }
        }
        QVERIFY2(events.size() == 1 && events.first().startsWith(QStringLiteral("CorlanService")),
                 qPrintable(warnings.join(QLatin1Char('\n'))));
        QVERIFY(events.first().contains(QStringLiteral("line 9")) && events.first().contains(QStringLiteral("garbage")));

        // The sessions stay as the last good file listed them: the server goes on.
        QVERIFY(serverOfSession(m_sessionFile, 2));
        QVERIFY(answersRfb(m_base));
        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));
        QCOMPARE(m_service.exitCode(), 0);
    }

    void multiModeWorkersReachTheirOwnServer_data()
    {
        QTest::addColumn<QString>("remoteUser");
        const auto* account = getpwuid(geteuid());
        QVERIFY(account);
        QTest::newRow("two sessions of one user") << QString::fromLocal8Bit(account->pw_name);
        QTest::newRow("two users") << QStringLiteral("nobody");
    }

    // The console session (id 0) and a remote one (id 1): the tray worker each server starts in
    // its session reaches the worker port of its own server, the base plus that server's session
    // id, and is accepted there, whoever the remote session's user is.
    void multiModeWorkersReachTheirOwnServer()
    {
        QFETCH(QString, remoteUser);
        const auto* account = getpwuid(geteuid());
        QVERIFY(account);
        const auto consoleUser = QString::fromLocal8Bit(account->pw_name);
        const auto* remoteAccount = getpwnam(remoteUser.toLocal8Bit().constData());
        if (remoteUser != consoleUser && (geteuid() != 0 || remoteAccount == nullptr)) {
            QSKIP("a worker as another user needs root and that user");
        }
        QVERIFY(remoteAccount);
        const auto remoteUid = remoteAccount->pw_uid;

        // What the other user's worker reads (the sessions, the machine's configuration) and where
        // every program logs are open to that user; this test's own folders are not.
        QTemporaryDir shared(QStringLiteral("/tmp/corlan-sessionworkers-XXXXXX"));
        QVERIFY(shared.isValid());
        // Qt gives a program of a user without a runtime folder one in the temporary folder.
        const auto runtimeFolder = QStringLiteral("/tmp/runtime-%1").arg(remoteUser);
        const bool hadRuntimeFolder = QFileInfo::exists(runtimeFolder);
        // Whatever still writes there ends before the folder goes, also when the test fails.
        const auto stopPrograms = qScopeGuard([this, &runtimeFolder, hadRuntimeFolder]() {
            cleanup();
            if (!hadRuntimeFolder) {
                QDir().rmdir(runtimeFolder);
            }
        });
        const auto configFolder = shared.filePath(QStringLiteral("etc"));
        const auto logFolder = shared.filePath(QStringLiteral("logs"));
        QVERIFY(QDir().mkpath(configFolder) && QDir().mkpath(logFolder));
        QCOMPARE(::chmod(QFile::encodeName(shared.path()).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(logFolder).constData(), 01777), 0);
        m_sessionFile = shared.filePath(QStringLiteral("sessions"));
        const QByteArray sessions = "[2]\nUSER=" + consoleUser.toLocal8Bit() +
                                    "\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=tty\nSEAT=seat0\n"
                                    "[10]\nUSER=" + remoteUser.toLocal8Bit() +
                                    "\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=tty\nREMOTE=1\nREMOTE_HOST=10.0.0.10\n";
        QFile sessionFile(m_sessionFile);
        QVERIFY(sessionFile.open(QIODevice::WriteOnly) && sessionFile.write(sessions) == sessions.size());
        sessionFile.close();

        const auto ownConfigFolder = qgetenv("CORLAN_SYSTEM_CONFIG_DIR");
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", QFile::encodeName(configFolder));
        storeServiceConfiguration(m_base, true, [&logFolder](CorlanConfiguration& configuration) {
            configuration.setLogLevel(Logger::LogLevel::Debug);
            configuration.setLogFileDirectory(logFolder);
        });
        auto environment = serviceEnvironment(m_sessionFile);
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", ownConfigFolder);
        environment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), configFolder);
        environment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.setStandardOutputFile(shared.filePath(QStringLiteral("output.log")));
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());

        const QList<QPair<quint32, int>> sessionIds{{2, 0}, {10, 1}};
        const auto workerOfServer = [this](quint32 session, int id) -> qint64 {
            for (const auto& worker : workers(m_sessionFile)) {
                if (worker.second == session && TcpConnections::clientConnectedTo(worker.first, quint16(m_base + 20 + id))) {
                    return worker.first;
                }
            }
            return 0;
        };
        QMap<quint32, qint64> connected;
        for (const auto& [session, id] : sessionIds) {
            QTRY_VERIFY2_WITH_TIMEOUT(answersRfb(quint16(m_base + id)), qPrintable(QString::number(id)), StartTimeout);
            // The server starts its tray worker as it comes up.
            QTRY_VERIFY2_WITH_TIMEOUT((connected[session] = workerOfServer(session, id)) != 0,
                                      qPrintable(QStringLiteral("no worker of session %1 at its server").arg(session)),
                                      TestEnvironment::ConditionTimeout);
        }
        QCOMPARE(processUid(connected.value(10)), remoteUid);

        // Accepted, not merely connected: a refused worker loses its connection and ends.
        QTest::qWait(5000);
        for (const auto& [session, id] : sessionIds) {
            QCOMPARE(workerOfServer(session, id), connected.value(session));
        }
        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));

        QStringList refusals;
        QMap<QString, int> accepted;
        const auto logs = QDir(logFolder).entryInfoList({QStringLiteral("*.log")}, QDir::Files);
        for (const auto& info : logs) {
            QFile file(info.filePath());
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const auto& line : file.readAll().split('\n')) {
                if (line.contains("failed to authenticate") || line.contains("rejecting message from unauthenticated socket")) {
                    refusals.append(info.fileName() + QStringLiteral(": ") + QString::fromUtf8(line));
                }
                if (line.contains("authenticated successfully")) {
                    ++accepted[info.fileName()];
                }
            }
        }
        QVERIFY2(refusals.isEmpty(), qPrintable(refusals.join(QLatin1Char('\n'))));
        QVERIFY2(accepted.value(QStringLiteral("CorlanServer.log")) > 0 && accepted.value(QStringLiteral("CorlanServer-1.log")) > 0,
                 qPrintable(QStringList(accepted.keys()).join(QLatin1Char(' '))));
    }

private:
    static uint processUid(qint64 pid)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) {
            return uint(-1);
        }
        for (const auto& line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                return line.simplified().split(' ').value(1).toUInt();
            }
        }
        return uint(-1);
    }

    // Where the service and its servers, all running as this test's user, write their logs by
    // default in that temporary folder.
    static QString personalLogFolder(const QString& temporaryFolder)
    {
        return QDir(temporaryFolder).filePath(QStringLiteral("corlan-%1").arg(::geteuid()));
    }

    void startService(const QProcessEnvironment& environment)
    {
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());
    }

    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_sessionFile;
    quint16 m_base{0};
    QProcess m_service;
};

CORLAN_TEST_GUILESS_MAIN(ServiceHostTest)

#include "test_servicehost.moc"
