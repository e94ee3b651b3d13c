#pragma once

#include "PluginInterface.h"
#include "StandaloneVncServerConfiguration.h"
#include "VncServerPluginInterface.h"

// Lets the server program relay a VNC server that runs on this computer apart from it: the plug-in
// serves nothing, it names that server's port and password and keeps the VNC server thread alive.
class StandaloneVncServer : public QObject, PluginInterface, VncServerPluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.StandaloneVncServer")
    Q_INTERFACES(PluginInterface VncServerPluginInterface)
public:
    // Stored passwords shorter than this were written in plain text by versions before 1.1.
    static constexpr int MinimumEncryptedPasswordLength = 64;

    explicit StandaloneVncServer(QObject* parent = nullptr);
    ~StandaloneVncServer() override;

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("67dfc1c1-8f37-4539-a298-16e74e34fd8b"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 1);
    }

    QString name() const override
    {
        return QStringLiteral("StandaloneVncServer");
    }

    QString description() const override
    {
        return tr("Standalone VNC server");
    }

    QString vendor() const override
    {
        return QStringLiteral("Labrix");
    }

    QString copyright() const override
    {
        return QStringLiteral("Labrix developers");
    }

    Plugin::Flags flags() const override
    {
        return Plugin::NoFlags;
    }

    void upgrade(const QVersionNumber& oldVersion) override;

    QStringList supportedSessionTypes() const override
    {
        return {};
    }

    QWidget* createConfigurationWidget() override;

    void prepareServer() override
    {
    }

    // Runs an event loop in the calling thread until that thread is told to quit.
    bool runServer(int serverPort, const crypto::SecureArray& password) override;

    int configuredServerPort() override
    {
        return m_configuration.serverPort();
    }

    crypto::SecureArray configuredPassword() override;

private:
    StandaloneVncServerConfiguration m_configuration;
};
