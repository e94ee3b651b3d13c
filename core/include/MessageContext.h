#pragma once

#include <QIODevice>
#include <QPointer>

// Names the master connection a server-side feature message came from. Replies go to its device,
// and providers keep per-connection state on the device as dynamic properties. Both pointers
// become null when their objects are destroyed, so a copy kept beyond the call is safe to use.
class MessageContext
{
public:
    explicit MessageContext(QIODevice* ioDevice = nullptr, QObject* connection = nullptr) :
        m_ioDevice(ioDevice),
        m_connection(connection)
    {
    }

    QIODevice* ioDevice() const
    {
        return m_ioDevice;
    }

    // The server's object for the master connection; null for asynchronous messages.
    QObject* connection() const
    {
        return m_connection;
    }

private:
    QPointer<QIODevice> m_ioDevice;
    QPointer<QObject> m_connection;
};
