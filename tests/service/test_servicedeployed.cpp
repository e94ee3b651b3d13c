#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>

#include "ServiceHostSupport.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

using namespace ServiceHostSupport;

namespace
{

constexpr int StartTimeout = 60000;
constexpr int StopTimeout = 30000;
// As in the unit: the display's authority appears this long after the service started.
constexpr int DisplayDelay = 10000;

// A display number that no X server of this machine has: the display that never comes.
QString absentDisplay()
{
    for (int number = 600; number < 1000; ++number) {
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
            return QStringLiteral(":%1").arg(number);
        }
    }
    return {};
}

QList<QPair<qint64, quint32>> sortedWorkers(const QString& sessionFile)
{
    auto result = workers(sessionFile);
    std::sort(result.begin(), result.end());
    return result;
}

QSet<quint32> sessionsOf(const QList<QPair<qint64, quint32>>& workers)
{
    QSet<quint32> sessions;
    for (const auto& worker : workers) {
        sessions.insert(worker.second);
    }
    return sessions;
}

// Whether the process holds a connection to the X server of the display (from ss: the peer of
// one of its Unix sockets is a socket of the display's listening path).
bool connectedToDisplay(qint64 pid, const QString& display)
{
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-xpn")});
    if (!ss.waitForFinished(20000)) {
        return false;
    }
    const auto path = QStringLiteral("/tmp/.X11-unix/X%1").arg(display.mid(1));
    QSet<QString> displaySockets;
    QList<QStringList> ofProcess;
    const auto marker = QStringLiteral("pid=%1,").arg(pid);
    for (const auto& line : QString::fromLocal8Bit(ss.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const auto fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 8) {
            continue;
        }
        if (fields[4].endsWith(path)) {
            displaySockets.insert(fields[5]);
        }
        if (line.contains(marker)) {
            ofProcess.append(fields);
        }
    }
    for (const auto& fields : std::as_const(ofProcess)) {
        if (displaySockets.contains(fields[7])) {
            return true;
        }
    }
    return false;
}

QString describe(const QList<ServerProcess>& servers)
{
    QStringList parts;
    for (const auto& server : servers) {
        parts.append(QStringLiteral("%1 in session %2").arg(server.pid).arg(server.session));
    }
    return parts.join(QStringLiteral(", "));
}

}

// corlan-service as its systemd unit runs it on a lab machine: no QT_QPA_PLATFORM, the marker
// variable, and a DISPLAY that cannot be opened yet (the X server is up, the authority file this
// process needs comes 10 s later, as at boot or for root without the cookie). Beside the console a
// remote session without a display and one whose display never comes. Every server and tray
// worker comes up and stays up; the console's server takes its display up once it can.
class ServiceDeployedTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
    }

    void cleanup()
    {
        killServiceAndServers(m_service, m_sessionFile);
        // What the service and its servers said is the only account of a failure that happens
        // once in many runs on a loaded machine: it goes into the test's output, and stays.
        if (QTest::currentTestFailed() && m_folder) {
            m_folder->setAutoRemove(false);
            QFile log(m_folder->filePath(QStringLiteral("service.log")));
            if (log.open(QIODevice::ReadOnly)) {
                qInfo().noquote() << "service and server log (kept in" << log.fileName() << "):\n" << log.readAll();
            }
        }
        m_folder.reset();
        for (const auto& worker : workers(m_sessionFile)) {
            ::kill(pid_t(worker.first), SIGKILL);
        }
        if (m_leader.state() != QProcess::NotRunning) {
            m_leader.kill();
            m_leader.waitForFinished();
        }
    }

    void serversAndWorkersRunWithoutADisplayAndTakeItUpLater()
    {
        XvfbServer xvfb;
        CORLAN_REQUIRE_XVFB(xvfb);
        if (QStandardPaths::findExecutable(QStringLiteral("ss")).isEmpty()) {
            QSKIP("needs ss (iproute2)");
        }
        const auto never = absentDisplay();
        QVERIFY(!never.isEmpty());

        m_folder = std::make_unique<QTemporaryDir>();
        auto& folder = *m_folder;
        m_sessionFile = folder.filePath(QStringLiteral("sessions"));
        const auto lateAuthority = folder.filePath(QStringLiteral("authority"));
        // The users are this test's own: session workers start as a user who has processes.
        const auto* account = getpwuid(getuid());
        QVERIFY(account);
        const auto user = QString::fromLocal8Bit(account->pw_name);
        // The console's login has a leader that carries the display's environment, as a desktop
        // login has. Without one the stand-in takes the environment of any process of the user
        // that names the same display: on a machine where other tests' made-up sessions name
        // ":0" too, that was a process with another authority file whenever this test's X server
        // got display 0, and the console's server could never open it.
        auto leaderEnvironment = QProcessEnvironment::systemEnvironment();
        leaderEnvironment.insert(QStringLiteral("DISPLAY"), xvfb.display());
        leaderEnvironment.insert(QStringLiteral("XAUTHORITY"), lateAuthority);
        m_leader.setProcessEnvironment(leaderEnvironment);
        m_leader.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(m_leader.waitForStarted());
        const auto text = QStringLiteral("[2]\nUSER=%3\nSTATE=active\nACTIVE=1\nCLASS=user\nTYPE=x11\nSEAT=seat0\nDISPLAY=%1\n"
                                         "LEADER=%4\n"
                                         "[10]\nUSER=%3\nSTATE=active\nCLASS=user\nTYPE=tty\nREMOTE=1\nREMOTE_HOST=10.0.0.10\n"
                                         "[11]\nUSER=%3\nSTATE=active\nCLASS=user\nTYPE=x11\nREMOTE=1\nDISPLAY=%2\n")
                              .arg(xvfb.display(), never, user)
                              .arg(m_leader.processId());
        QFile sessions(m_sessionFile);
        QVERIFY(sessions.open(QFile::WriteOnly));
        sessions.write(text.toUtf8());
        sessions.close();

        const auto base = freeBasePort(3);
        QVERIFY(base != 0);
        storeServiceConfiguration(base, true);
        auto environment = serviceEnvironment(m_sessionFile);
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("DISPLAY"), xvfb.display());
        environment.insert(QStringLiteral("XAUTHORITY"), lateAuthority);
        environment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("info"));
        m_service.setProcessEnvironment(environment);
        m_service.setProcessChannelMode(QProcess::MergedChannels);
        m_service.setStandardOutputFile(folder.filePath(QStringLiteral("service.log")));
        QElapsedTimer sinceStart;
        sinceStart.start();
        m_service.start(QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"), {});
        QVERIFY(m_service.waitForStarted());

        for (int id = 0; id < 3; ++id) {
            QVERIFY2(QTest::qWaitFor([&]() { return answersRfb(quint16(base + id)); }, StartTimeout),
                     qPrintable(QString::number(id)));
        }
        const auto firstServers = servers(m_sessionFile);
        QCOMPARE(firstServers.size(), 3);
        // The servers' tray workers come up.
        QTRY_VERIFY_WITH_TIMEOUT(!workers(m_sessionFile).isEmpty(), StartTimeout);
        const auto workerSessions = sessionsOf(workers(m_sessionFile));
        qInfo() << "workers in sessions" << workerSessions;
        const auto console = serverOfSession(m_sessionFile, 2);
        QVERIFY(console);
        QVERIFY(!connectedToDisplay(console->pid, xvfb.display()));

        // The display's authority arrives: the console's server takes the display up in place.
        QTest::qWait(int(qMax<qint64>(0, DisplayDelay - sinceStart.elapsed())));
        QVERIFY(QFile::copy(xvfb.authorityFile(), lateAuthority));
        qInfo() << "authority in place at" << QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        QVERIFY2(QTest::qWaitFor([&]() { return connectedToDisplay(console->pid, xvfb.display()); }, StartTimeout),
                 qPrintable(QStringLiteral("console server %1 not on the display at %2; servers now: %3")
                                .arg(console->pid)
                                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), describe(servers(m_sessionFile)))));
        QTRY_VERIFY_WITH_TIMEOUT(answersRfb(base), StartTimeout);

        // The console's tray worker follows its server's restart: the workers settle first (the
        // same set twice a few seconds apart), then every server and worker stays: no crash, no
        // restart.
        QList<QPair<qint64, quint32>> settledWorkers;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                const auto before = sortedWorkers(m_sessionFile);
                QTest::qWait(3000);
                settledWorkers = sortedWorkers(m_sessionFile);
                return sessionsOf(settledWorkers) == workerSessions && settledWorkers == before;
            },
            StartTimeout));
        QTest::qWait(15000);
        const auto laterServers = servers(m_sessionFile);
        QCOMPARE(laterServers.size(), 3);
        for (const auto& server : laterServers) {
            const auto first = std::find_if(firstServers.cbegin(), firstServers.cend(),
                                            [&server](const ServerProcess& s) { return s.session == server.session; });
            QVERIFY(first != firstServers.cend());
            QVERIFY2(first->pid == server.pid, qPrintable(QStringLiteral("session %1 restarted").arg(server.session)));
        }
        QCOMPARE(sortedWorkers(m_sessionFile), settledWorkers);
        QVERIFY(connectedToDisplay(console->pid, xvfb.display()));
        for (int id = 0; id < 3; ++id) {
            QVERIFY2(answersRfb(quint16(base + id)), qPrintable(QString::number(id)));
        }

        QCOMPARE(::kill(pid_t(m_service.processId()), SIGTERM), 0);
        QVERIFY(m_service.waitForFinished(StopTimeout));
        QCOMPARE(m_service.exitCode(), 0);
        QVERIFY(servers(m_sessionFile).isEmpty());
    }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_sessionFile;
    QProcess m_service;
    QProcess m_leader;
};

CORLAN_TEST_GUILESS_MAIN(ServiceDeployedTest)

#include "test_servicedeployed.moc"
