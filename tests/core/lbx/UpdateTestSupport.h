#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "TestHttpsServer.h"

// What the updater's tests in this process stand on: the core of a component over the build's
// real platform plug-in (alone in a plug-in folder of its own), a state folder of its own, and,
// when asked for, an HTTPS server the core trusts with a publisher key made for the test.
class UpdateTestCore
{
public:
    ~UpdateTestCore()
    {
        server.reset();
        delete core;
        LbxUpdate::setClock({});
    }

    // Empty on success, else what failed.
    QString start(CorlanCore::Component component, const QString& name, bool withServer)
    {
        const auto plugin = QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins/win32-platform.so");
        if (!QFile::copy(plugin, m_plugins.filePath(QStringLiteral("win32-platform.so")))) {
            return QStringLiteral("cannot copy ") + plugin;
        }
        qputenv("CORLAN_PLUGIN_DIR", m_plugins.path().toLocal8Bit());
        qputenv("ProgramData", m_programData.path().toLocal8Bit());

        core = new CorlanCore(QCoreApplication::instance(), component, name);
        if (core->platformPlugin() == nullptr) {
            return QStringLiteral("no platform plug-in");
        }
        if (!withServer) {
            return {};
        }
        server = std::make_unique<TestHttpsServer>();
        if (!server->isValid()) {
            return server->errorText();
        }
        config().setUpdateExtraCaCertificates(server->caCertificateFile());
        const auto publicKey = TestSigning::makeEd25519Key(m_keys.path(), &signingKey);
        if (publicKey.size() != 64) {
            return QStringLiteral("no publisher key");
        }
        config().setUpdatePublisherKey(publicKey);
        return {};
    }

    CorlanConfiguration& config()
    {
        return *core->configuration();
    }

    QString programDataPath() const
    {
        return m_programData.path();
    }

    CorlanCore* core = nullptr;
    std::unique_ptr<TestHttpsServer> server;
    QString signingKey;

private:
    QTemporaryDir m_plugins;
    QTemporaryDir m_programData;
    QTemporaryDir m_keys;
};

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the folders on the way.
inline bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}
