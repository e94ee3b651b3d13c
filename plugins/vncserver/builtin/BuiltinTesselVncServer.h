#pragma once

#include <memory>

#include "PluginInterface.h"
#include "TesselVncConfiguration.h"
#include "VncServerPluginInterface.h"

class LogoffEventFilter;

// The VNC server built into the server program: serves the session's desktop over RFB with VNC
// authentication on the loopback interface, for the server program's proxy.
class BuiltinTesselVncServer : public QObject, VncServerPluginInterface, PluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.BuiltinTesselVncServer")
    Q_INTERFACES(VncServerPluginInterface PluginInterface)
public:
    // The server program's default VNC server: chosen when no other plug-in is configured.
    static constexpr Plugin::Flags PluginFlags = Plugin::ProvidesDefaultImplementation;

    explicit BuiltinTesselVncServer(QObject* parent = nullptr);
    ~BuiltinTesselVncServer() override;

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("39d7a07f-94db-4912-aa1a-c4df8aee3879"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 1);
    }

    QString name() const override
    {
        return QStringLiteral("BuiltinTesselVncServer");
    }

    QString description() const override
    {
        return tr("Builtin VNC server (TesselVNC)");
    }

    QString vendor() const override
    {
        return QStringLiteral("Corlan Community");
    }

    QString copyright() const override
    {
        return QStringLiteral("Corlan developers");
    }

    Plugin::Flags flags() const override
    {
        return PluginFlags;
    }

    QStringList supportedSessionTypes() const override
    {
        return {QStringLiteral("console"), QStringLiteral("rdp")};
    }

    QWidget* createConfigurationWidget() override;
    void prepareServer() override;
    // Serves until the stop event is set or the calling thread is asked to stop; false when the
    // password has not exactly 8 bytes.
    bool runServer(int serverPort, const crypto::SecureArray& password) override;
    // Steps of runServer before the server starts: takes the port and the password and (re)loads
    // the server's settings through the hooks; false when the password has not exactly 8 bytes.
    bool loadSettings(int serverPort, const crypto::SecureArray& password);

    int configuredServerPort() override
    {
        return -1;
    }

    crypto::SecureArray configuredPassword() override
    {
        return {};
    }

    // The hooks through which the server code reads its settings.
    bool readIntegerSetting(const char* key, int* value) const;
    bool readPasswordSetting(char* buffer, int size) const;

    static BuiltinTesselVncServer* instance();

    TesselVncConfiguration& configuration()
    {
        return m_configuration;
    }

    LogoffEventFilter* logoffEventFilter() const
    {
        return m_logoffEventFilter.get();
    }

private:
    TesselVncConfiguration m_configuration;
    int m_serverPort{5900};
    crypto::SecureArray m_password;
    std::unique_ptr<LogoffEventFilter> m_logoffEventFilter;
};
