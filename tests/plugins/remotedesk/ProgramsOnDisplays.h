#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "TestProgram.h"
#include "XvfbServer.h"
#include "FreePort.h"

// The real corlan-server and corlan-cli of the build, each with the build's plug-ins and, when
// given one, on a private X display of its own.
namespace ProgramsOnDisplays
{

constexpr int Timeout = 30000;

using FreePort::freePort;

// The test's environment, with the build's plug-ins; on the display when there is one.
inline QProcessEnvironment environment(const XvfbServer* display)
{
    auto result = QProcessEnvironment::systemEnvironment();
    result.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                  QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
    if (display != nullptr) {
        result.insert(QStringLiteral("DISPLAY"), display->display());
        result.insert(QStringLiteral("XAUTHORITY"), display->authorityFile());
        result.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    // Programs with windows want a private run-time folder.
    if (!result.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        const auto runtimeDirectory = QDir::temp().filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtimeDirectory);
        QFile::setPermissions(runtimeDirectory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        result.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDirectory);
    }
    return result;
}

inline void start(QProcess& process, const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment)
{
    process.setProcessEnvironment(environment);
    // The server's own lines tell why a session did not come up.
    if (program == QLatin1String("corlan-server")) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    process.start(TestProgram::path(program), arguments);
    process.waitForStarted(Timeout);
}

inline bool waitUntilListening(const QProcess& server, quint16 port)
{
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200) || server.state() != QProcess::Running;
        },
        Timeout) &&
           server.state() == QProcess::Running;
}

// Ends a program, by force when it does not end by itself.
inline void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(Timeout)) {
        process.kill();
        process.waitForFinished();
    }
}

}
