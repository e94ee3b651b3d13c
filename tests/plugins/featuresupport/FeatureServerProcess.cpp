/*
 * Runs a real corlan-server as a child process for end-to-end feature tests. The constructor
 * writes keys and a configuration with free ports, and sets environment variables that every
 * program started later inherits. start writes a session record, launches the server and polls its
 * port until it accepts connections. stop and kill end it and keep its standard error. Workers are
 * found by scanning /proc, and windows by running xwininfo and xprop. The destructor stops the
 * server before it removes the variables.
 */
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRect>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <pwd.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "FeatureServerProcess.h"
#include "TestEnvironment.h"
#include "FreePort.h"
#include "ServerProgramConfiguration.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"

namespace
{

// Bounds each wait on a child program: finishing, starting, or ending after terminate.
constexpr int Timeout = 30000;
// Bounds only the port poll in start, since loading the plug-ins and reading the keys can take
// long.
constexpr int StartupTimeout = 120000;

// Returns the program's standard output, or an empty string when it does not finish within Timeout
// (a program that fails to start also gives empty). Standard error is not read.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(Timeout)) {
        process.kill();
        // Waiting after kill reaps the child before the QProcess goes out of scope.
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

}

FeatureServerProcess::FeatureServerProcess(const std::function<void(CorlanConfiguration&)>& change)
{
    // The ports are only free at this moment; they go into the configuration the server reads when
    // it starts.
    m_serverPort = freePort();
    const auto vncServerPort = freePort();
    const auto workerManagerPort = freePort();

    // The configuration is written by a core over the test platform; everything else uses the
    // build's real plug-ins.
    {
        CoreTestSupport::PluginFolder testPlatform;
        // False when no key pair came back; the server could not be authenticated against then.
        m_prepared = CoreTestSupport::writeKeyPair(QStringLiteral("teacher")).has_value();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, vncServerPort, workerManagerPort, change);
    }

    // Resolved against the test binary, so a binary in build/tests gives build/plugins.
    qputenv("CORLAN_PLUGIN_DIR",
            QFile::encodeName(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins"))));
    qputenv(standin::testing::ActionLogVariable, QFile::encodeName(actionLogPath()));
    // The temporary directory holds the action log and the session file, so without it nothing can
    // be prepared.
    m_prepared = m_prepared && m_dir.isValid();
}

FeatureServerProcess::~FeatureServerProcess()
{
    // The server is ended while the variables it was started with are still set in this process.
    stop();
    qunsetenv(standin::testing::ActionLogVariable);
    qunsetenv(standin::sessions::sessionFileVariable());
    qunsetenv("CORLAN_PLUGIN_DIR");
}

bool FeatureServerProcess::start(const QString& sessionUser)
{
    // A second start first ends the server that is running.
    stop();

    // The session's leader is this test, so the server and everything it starts belong to it.
    QByteArray record = "[2]\nUID=0\nSTATE=active\nACTIVE=1\nTYPE=x11\nSEAT=seat0\n";
    // An empty user gives a greeter session with no USER line; "student" gives
    // "CLASS=user\nUSER=student\n".
    record += sessionUser.isEmpty() ? QByteArray("CLASS=greeter\n") : "CLASS=user\nUSER=" + sessionUser.toUtf8() + '\n';
    record += "DISPLAY=" + qgetenv("DISPLAY") + '\n';
    record += "LEADER=" + QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    // Microseconds: 1,700,000,000,000 ms becomes 1,700,000,000,000,000.
    record += "REALTIME=" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() * 1000) + '\n';
    const auto sessionFile = m_dir.filePath(QStringLiteral("sessions"));
    QFile file(sessionFile);
    // A short write fails the start before the session variable is set, so the server never reads
    // a partial record.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(record) != record.size()) {
        return false;
    }
    file.close();
    // Set before the server starts so that it inherits the path.
    qputenv(standin::sessions::sessionFileVariable(), QFile::encodeName(sessionFile));

    // Errors are kept per run, so a restart drops what the previous server wrote.
    m_errors.clear();
    TestProgram::start(m_server, QStringLiteral("corlan-server"), {});
    if (!m_server.waitForStarted(Timeout)) {
        return false;
    }

    // The server opens its port only after its plug-ins loaded and its keys were read: beside a
    // full parallel run on two cores that took more than 30 s. The wait is for the port, bounded
    // by the clock, with room for a loaded machine.
    for (QDeadlineTimer deadline(StartupTimeout); !deadline.hasExpired();) {
        // A new socket for each attempt, so a failed connect leaves no state behind.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_serverPort);
        // A refused connection returns at once, and the loop then retries about every 100 ms. A
        // connection that hangs costs up to 1.1 s per round.
        if (socket.waitForConnected(1000)) {
            return true;
        }
        // A server that exited will never open the port, so there is no point waiting out the
        // deadline.
        if (m_server.state() == QProcess::NotRunning) {
            return false;
        }
        QThread::msleep(100);
    }
    return false;
}

void FeatureServerProcess::stop()
{
    // Does nothing when no server runs, so the destructor and start can always call it.
    if (m_server.state() == QProcess::NotRunning) {
        return;
    }
    m_server.terminate();
    if (!m_server.waitForFinished(Timeout)) {
        m_server.kill();
        m_server.waitForFinished();
    }
    // Appended, so standard error read earlier through errors() is kept.
    m_errors += m_server.readAllStandardError();
    // Stopped after a failed test function: what the server and the workers it started wrote
    // tells why a window or a file never came.
    if (QTest::currentTestFailed()) {
        // Only the last 16384 bytes, which hold the most recent output.
        qInfo("the server and its workers wrote:\n%s", m_errors.right(16384).constData());
    }
}

void FeatureServerProcess::kill()
{
    if (m_server.state() == QProcess::NotRunning) {
        return;
    }
    m_server.kill();
    m_server.waitForFinished(Timeout);
    m_errors += m_server.readAllStandardError();
}

QByteArray FeatureServerProcess::errors()
{
    // Pulls in whatever the server wrote since the last read, so repeated calls return everything
    // from this run.
    m_errors += m_server.readAllStandardError();
    return m_errors;
}

QList<qint64> FeatureServerProcess::workerProcesses(const QUuid& featureUid) const
{
    const auto server = m_server.processId();
    // processId is 0 while no server runs, and then there are no workers to find.
    if (server <= 0) {
        return {};
    }
    return anyWorkerProcesses(featureUid, server);
}

QList<qint64> FeatureServerProcess::anyWorkerProcesses(const QUuid& featureUid, qint64 parent)
{
    QList<qint64> workers;
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const auto& entry : entries) {
        bool ok = false;
        // Skips entries of /proc that are not process ids.
        const auto pid = entry.toLongLong(&ok);
        if (!ok) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // The process may have ended between the listing and the open.
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const auto text = stat.readAll();
        // Example: "812 (corlan-worker) S 700 ..." gives name "corlan-worker", fields[0] "S" and
        // fields[1] "700". The last ')' ends the name even if the name contains one.
        const auto nameEnd = text.lastIndexOf(')');
        const auto name = text.mid(text.indexOf('(') + 1, nameEnd - text.indexOf('(') - 1);
        // nameEnd + 2 skips ") ", so the state is field 0 and the parent pid is field 1.
        const auto fields = text.mid(nameEnd + 2).split(' ');
        // A zombie has ended already.
        if (name != "corlan-worker" || fields.value(0) == "Z" || (parent > 0 && fields.value(1).toLongLong() != parent)) {
            continue;
        }
        // The worker's one argument is the feature's uid.
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // cmdline separates arguments with NUL, so index 1 is the first argument. It is compared
        // with the uid's braced text form.
        if (commandLine.open(QIODevice::ReadOnly) &&
            commandLine.readAll().split('\0').value(1) == featureUid.toString().toLatin1() &&
            TestEnvironment::isOwnProcess(pid)) {
            workers.append(pid);
        }
    }
    return workers;
}

QString FeatureServerProcess::ownUserName()
{
    const auto* entry = getpwuid(getuid());
    // getpwuid gives null for an unknown uid, and the name is empty then.
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

quint16 FeatureServerProcess::freePort()
{
    return FreePort::freePort();
}

QString FeatureServerProcess::actionLogPath() const
{
    // Inside the temporary directory, so the log goes when this object does.
    return m_dir.filePath(QStringLiteral("actions.log"));
}

QList<QVariantMap> FeatureServerProcess::actionLog() const
{
    return standin::testing::actionLog(actionLogPath());
}

void FeatureServerProcess::clearActionLog()
{
    // actionLog reads the same path afterwards.
    QFile::remove(actionLogPath());
}

TestProgram::Result FeatureServerProcess::feature(const QStringList& arguments)
{
    // The command line shows nothing: it stays off the test's display.
    const auto platform = qgetenv("QT_QPA_PLATFORM");
    // The old value is put back afterwards, so later programs see the test's own platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto result = TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("feature")} + arguments);
    qputenv("QT_QPA_PLATFORM", platform);
    return result;
}

QList<FeatureServerProcess::Window> FeatureServerProcess::visibleWindows(const std::function<bool(const Window&)>& filter)
{
    // Lines of the tree such as:  0x200007 "Title": ("corlan-worker" "corlan-worker")  300x120+10+20  +10+20
    static const QRegularExpression line(
        QStringLiteral(R"re(^\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):.*\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+-?\d+\+-?\d+\s*$)re"));

    // Example line: 0x200007 "Title": (...)  300x120+10+20  +10+20 gives id 0x200007, title
    // "Title" and QRect(10, 20, 300, 120). A window with no name gets an empty title.
    QList<Window> windows;
    const auto tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")});
    for (const auto& text : tree.split(QLatin1Char('\n'))) {
        const auto match = line.match(text);
        if (!match.hasMatch()) {
            continue;
        }
        Window window;
        window.id = match.captured(1);
        window.title = match.captured(2);
        window.geometry = QRect(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(3).toInt(),
                                match.captured(4).toInt());
        // The filter runs before the two extra program runs, so rejected windows cost nothing
        // more.
        if (filter && !filter(window)) {
            continue;
        }
        const auto attributes = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window.id});
        // Windows that exist but are not mapped are skipped.
        if (!attributes.contains(QLatin1String("Map State: IsViewable"))) {
            continue;
        }
        const auto pid = run(QStringLiteral("xprop"), {QStringLiteral("-id"), window.id, QStringLiteral("_NET_WM_PID")});
        // "_NET_WM_PID(CARDINAL) = 4321" gives 4321. Output without an '=' gives 0.
        window.pid = pid.section(QLatin1Char('='), 1).trimmed().toLongLong();
        windows.append(window);
    }
    return windows;
}
