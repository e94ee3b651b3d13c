#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "ComputerControlListModel.h"
#include "ComputerManager.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "LbxPairing.h"
#include "MasterTestSupport.h"
#include "ServerProgramConfiguration.h"
#include "TcpConnections.h"
#include "TestProgram.h"
#include "FreePort.h"

// Real corlan-server processes for the master's view tests, each with the offscreen VNC server and
// a configuration folder of its own, and a master over the test directory that lists computers
// reaching them.
namespace MasterServerSupport
{

// Generous: under load a first handshake can stall until the server drops it after 30 s and the
// computer connects again.
constexpr int Timeout = 75000;

using FreePort::freePort;

class ServerProcess
{
public:
    // Writes the server's configuration into a folder of its own and, with the default folder, the
    // master's (key-file authentication with the "teacher" pair); no core may exist meanwhile.
    explicit ServerProcess(bool alsoDefault = false) :
        m_port(freePort())
    {
        const auto defaultFolder = qgetenv("CORLAN_SYSTEM_CONFIG_DIR");
        CoreTestSupport::PluginFolder plugins;
        const auto vncPort = freePort();
        const auto workerPort = freePort();
        const auto store = [&]() {
            CoreTestSupport::storeServerProgramConfiguration(m_port, vncPort, workerPort,
                                                             [](CorlanConfiguration& configuration) {
                                                                 configuration.setHideLocalComputer(false);
                                                             });
        };
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", m_configFolder.path().toLocal8Bit());
        store();
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", defaultFolder);
        if (alsoDefault) {
            store();
        }
    }

    ~ServerProcess()
    {
        stop();
    }

    quint16 port() const
    {
        return m_port;
    }

    QString hostAddress() const
    {
        return QStringLiteral("127.0.0.1:%1").arg(m_port);
    }

    bool start()
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        environment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), m_configFolder.path());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        if (!m_process.waitForStarted()) {
            return false;
        }
        QTcpSocket probe;
        return QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                return probe.waitForConnected(100);
            },
            Timeout);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) {
            return;
        }
        m_process.terminate();
        if (!m_process.waitForFinished(Timeout)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

private:
    QTemporaryDir m_configFolder;
    const quint16 m_port;
    QProcess m_process;
};

// The "teacher" key pair and a started server whose configuration the master's shares; null when
// either fails.
inline std::unique_ptr<ServerProcess> startTeacherServer()
{
    if (!CoreTestSupport::writeKeyPair(QStringLiteral("teacher"))) {
        return {};
    }
    std::unique_ptr<ServerProcess> server(new ServerProcess(true));
    return server->start() ? std::move(server) : nullptr;
}

// The master's core over the test directory with the objects, and the master object below the core
// (where the views look for it), the operator's settings in a folder of their own.
class MasterCore
{
public:
    MasterCore(const QString& logName, const NetworkObjectList& objects, const QString& userFolder,
               const QStringList& plugins = {}) :
        m_directoryCore(logName, objects, plugins)
    {
        auto* configuration = m_directoryCore.core().configuration();
        configuration->setUserConfigurationDirectory(userFolder);
        configuration->setHideLocalComputer(false);
        LbxPairing::loadTeacherKey();
        m_master = new CorlanMaster(&m_directoryCore.core());
    }

    ~MasterCore()
    {
        // Before the core, whose configuration its destructor reads; the core then ends the
        // connection threads itself.
        delete m_master;
    }

    CorlanMaster& master()
    {
        return *m_master;
    }

    // The interface of the listed computer with this name; null when none is listed.
    ComputerControlInterface::Pointer computer(const QString& name) const
    {
        for (const auto& controlInterface : m_master->computerControlListModel()->computerControlInterfaces()) {
            if (controlInterface->computer().displayName() == name) {
                return controlInterface;
            }
        }
        return {};
    }

    // Checks (or unchecks) a location or computer of the tree given by names.
    bool check(const QStringList& path, Qt::CheckState state = Qt::Checked)
    {
        auto* tree = m_master->computerManager().computerTreeModel();
        MasterTestSupport::render(tree);
        return tree->setData(MasterTestSupport::find(tree, path), state, Qt::CheckStateRole);
    }

private:
    MasterTestSupport::DirectoryCore m_directoryCore;
    CorlanMaster* m_master;
};

inline NetworkObject host(const QString& name, const QString& address, const NetworkObject& location)
{
    return NetworkObject(NetworkObject::Type::Host, name, address, {}, {}, {}, location.uid());
}

}
