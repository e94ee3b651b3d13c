#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>

#include <csignal>

#include "CoreTestSupport.h"
#include "EventNamespace.h"
#include "FreePort.h"
#include "ServerProgramConfiguration.h"

// What the tests of the service host share: the sessions it sees (a session file), ports for its
// servers, and a look at the corlan-server processes it started.
namespace ServiceHostSupport
{

struct SessionRecord
{
    QString id;  // logind session id, such as "2"
    QString user;
    bool console = false;  // the active session of seat0; else an active remote session
};

// Replaced in one step, so the service never reads half a file.
inline bool writeSessionFile(const QString& path, const QList<SessionRecord>& records)
{
    QByteArray text;
    for (const auto& record : records) {
        text += "[" + record.id.toUtf8() + "]\nUSER=" + record.user.toUtf8() + "\nSTATE=active\nACTIVE=1\nCLASS=user\n";
        text += record.console ? QByteArray("TYPE=x11\nSEAT=seat0\nDISPLAY=:0\n")
                               : QByteArray("TYPE=x11\nREMOTE=1\nREMOTE_HOST=10.0.0.") + record.id.toUtf8() + '\n';
    }
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

// A base port with count free ports from it for the server, from base + 10 for the VNC servers
// and from base + 20 for the worker managers (or from the other offsets given).
inline quint16 freeBasePort(int count, const QList<int>& offsets = {0, 10, 20})
{
    QList<int> ports;
    for (int offset : offsets) {
        for (int i = 0; i < count; ++i) {
            ports.append(offset + i);
        }
    }
    return FreePort::freeBase(offsets.last() + count, ports);
}

// Stores the configuration the service and its servers read: the servers of the test with the
// offscreen VNC server on ports from base, in mode Multi or Local, and what the test adds.
inline void storeServiceConfiguration(quint16 base, bool multiSession,
                                      const std::function<void(CorlanConfiguration&)>& change = {})
{
    CoreTestSupport::PluginFolder plugins;
    CoreTestSupport::storeServerProgramConfiguration(base, quint16(base + 10), quint16(base + 20),
                                                     [multiSession, &change](CorlanConfiguration& configuration) {
                                                         configuration.setMultiSession(multiSession);
                                                         configuration.setActiveSession(false);
                                                         if (change) {
                                                             change(configuration);
                                                         }
                                                     });
}

// The build's plug-ins (the Windows platform, the offscreen VNC server), the session file, and
// the marker of a service started by the service manager.
inline QProcessEnvironment serviceEnvironment(const QString& sessionFile, bool asService = true)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                       QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
    environment.insert(QStringLiteral("CORLAN_STANDIN_SESSION_FILE"), sessionFile);
    environment.insert(QStringLiteral("CORLAN_STANDIN_EVENT_NAMESPACE"),
                       QString::fromLatin1(TestEnvironment::derivedEventNamespace()));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("CORLAN_SESSION_ID"));
    if (asService) {
        environment.insert(QStringLiteral("CORLAN_STANDIN_SERVICE"), QStringLiteral("CorlanService"));
    }
    return environment;
}

// Whether the process is still the named program started with this session file. Process ids
// come round again soon on a busy machine: an id kept from earlier may name another test's
// process by now, which must not be killed.
inline bool isProcessOfSessionFile(qint64 pid, const QByteArray& name, const QString& sessionFile)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    return pid > 0 && comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name &&
           environ.open(QIODevice::ReadOnly) &&
           environ.readAll().split('\0').contains("CORLAN_STANDIN_SESSION_FILE=" + QFile::encodeName(sessionFile));
}

struct ServerProcess
{
    qint64 pid = 0;
    quint32 session = 0;  // the stand-in session it was started in
    QByteArray token;     // its CORLAN_SERVICE_DATA_TOKEN
    QByteArray sessionIdVariable;  // its CORLAN_SESSION_ID, empty when unset
};

// The live processes of the program that see this session file: pid and environment.
inline QList<QPair<qint64, QList<QByteArray>>> programProcesses(const QByteArray& name, const QString& sessionFile)
{
    QList<QPair<qint64, QList<QByteArray>>> result;
    const QByteArray marker = "CORLAN_STANDIN_SESSION_FILE=" + QFile::encodeName(sessionFile);
    for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const auto pid = entry.toLongLong(&ok);
        if (!ok) {
            continue;
        }
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name || !stat.open(QIODevice::ReadOnly) ||
            !environ.open(QIODevice::ReadOnly)) {
            continue;
        }
        const auto statText = stat.readAll();
        if (statText.mid(statText.lastIndexOf(')') + 2, 1) == "Z") {
            continue;
        }
        const auto variables = environ.readAll().split('\0');
        if (variables.contains(marker)) {
            result.append({pid, variables});
        }
    }
    return result;
}

// The corlan-server processes that see this session file, by pid.
inline QList<ServerProcess> servers(const QString& sessionFile)
{
    QList<ServerProcess> result;
    for (const auto& [pid, variables] : programProcesses("corlan-server", sessionFile)) {
        ServerProcess server;
        server.pid = pid;
        for (const auto& variable : variables) {
            if (variable.startsWith("CORLAN_STANDIN_SESSION_ID=")) {
                server.session = variable.mid(26).toUInt();
            } else if (variable.startsWith("CORLAN_SERVICE_DATA_TOKEN=")) {
                server.token = variable.mid(26);
            } else if (variable.startsWith("CORLAN_SESSION_ID=")) {
                server.sessionIdVariable = variable.mid(18);
            }
        }
        result.append(server);
    }
    return result;
}

// The corlan-worker processes that see this session file, as pid and the stand-in session.
inline QList<QPair<qint64, quint32>> workers(const QString& sessionFile)
{
    QList<QPair<qint64, quint32>> result;
    for (const auto& [pid, variables] : programProcesses("corlan-worker", sessionFile)) {
        quint32 session = 0;
        for (const auto& variable : variables) {
            if (variable.startsWith("CORLAN_STANDIN_SESSION_ID=")) {
                session = variable.mid(26).toUInt();
            }
        }
        result.append({pid, session});
    }
    return result;
}

inline std::optional<ServerProcess> serverOfSession(const QString& sessionFile, quint32 session)
{
    for (const auto& server : servers(sessionFile)) {
        if (server.session == session) {
            return server;
        }
    }
    return std::nullopt;
}

// Ends a service a test started and every server of its sessions, whatever state they are in.
inline void killServiceAndServers(QProcess& service, const QString& sessionFile)
{
    if (service.state() != QProcess::NotRunning) {
        service.kill();
        service.waitForFinished();
    }
    for (const auto& server : servers(sessionFile)) {
        ::kill(pid_t(server.pid), SIGKILL);
    }
}

// Whether an RFB server answers on the port with its protocol version.
inline bool answersRfb(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000)) {
        return false;
    }
    while (socket.bytesAvailable() < 12 && socket.waitForReadyRead(3000)) {
    }
    return socket.read(12).startsWith("RFB ");
}

}
