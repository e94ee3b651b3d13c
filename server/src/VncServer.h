#pragma once

#include <QThread>

#include "CryptoCore.h"

class VncServerPluginInterface;

// Chooses the VNC server plug-in of this session, knows the port and password on which the proxy
// reaches it, and runs the plug-in's blocking server loop as its thread. The thread ends when that
// loop returns.
class VncServer : public QThread
{
    Q_OBJECT
public:
    // Makes the internal VNC server password of this process and chooses the plug-in.
    explicit VncServer(QObject* parent = nullptr);
    // Asks a thread that still runs to end and waits for it.
    ~VncServer() override;

    // Once, on the main thread, before the thread starts.
    void prepare();

    // Without the session offset.
    int serverBasePort() const;
    int serverPort() const;
    CryptoCore::PlaintextPassword password() const;

    VncServerPluginInterface* plugin() const
    {
        return m_plugin;
    }

    static constexpr int PasswordLength = 8;

protected:
    void run() override;

private:
    static VncServerPluginInterface* choosePlugin();

    VncServerPluginInterface* m_plugin{nullptr};
    int m_runPort{0};
    CryptoCore::PlaintextPassword m_runPassword;
};
