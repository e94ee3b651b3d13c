#pragma once

#include <QIODevice>

#include "CorlanCoreExport.h"

// A sequential device whose reads and writes go through a dispatcher function, e.g. the RFB
// client library's socket of a connection. Reads block until all requested bytes have arrived
// or the dispatcher gives up; open it unbuffered so that no read asks for more than needed.
class CORLAN_CORE_EXPORT SocketDevice : public QIODevice
{
    Q_OBJECT
public:
    enum class SocketOperation {
        Read,
        Write
    };
    Q_ENUM(SocketOperation)

    using SocketDispatcher = qint64 (*)(char* buffer, const qint64 bytes, SocketOperation operation, void* user);

    SocketDevice(SocketDispatcher dispatcher, void* user, QObject* parent = nullptr);

    bool isSequential() const override
    {
        return true;
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    SocketDispatcher m_dispatcher;
    void* m_user;
};
