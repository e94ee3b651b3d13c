#pragma once

#include "OffscreenVncConfiguration.h"
#include "PluginInterface.h"
#include "VncServerPluginInterface.h"

// A VNC server that serves a fixed 640 x 480 screen of one colour on the loopback interface, so
// the server program runs without any screen capture.
class OffscreenVncServer : public QObject, PluginInterface, VncServerPluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.OffscreenVncServer")
    Q_INTERFACES(PluginInterface VncServerPluginInterface)
public:
    static constexpr int ScreenWidth = 640;
    static constexpr int ScreenHeight = 480;
    static constexpr int EventInterval = 25;
    static constexpr int LogMessageSize = 256;

    explicit OffscreenVncServer(QObject* parent = nullptr);
    ~OffscreenVncServer() override;

    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("OffscreenVncServer");
    }

    QString description() const override
    {
        return tr("Offscreen VNC server");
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

    QStringList supportedSessionTypes() const override
    {
        return {};
    }

    QWidget* createConfigurationWidget() override
    {
        return nullptr;
    }

    void prepareServer() override
    {
    }

    // Serves until the calling thread is asked to stop (QThread::requestInterruption); false when
    // the screen cannot be made or the loopback port cannot be listened on.
    bool runServer(int serverPort, const crypto::SecureArray& password) override;

    int configuredServerPort() override
    {
        return -1;
    }

    crypto::SecureArray configuredPassword() override
    {
        return {};
    }

    static void rfbLogDebug(const char* format, ...);
    static void rfbLogNone(const char* format, ...);

    // What a library log line becomes: formatted and cut to LogMessageSize - 1 bytes.
    static QByteArray formatLogMessage(const char* format, va_list arguments);

private:
    OffscreenVncConfiguration m_configuration;
};
