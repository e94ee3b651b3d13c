// Plays arbitrary bytes as the internal VNC server: handshake first, then server messages, each of
// which must be measured without reading outside the data or taking more than has arrived.

#include <QCoreApplication>

#include "FuzzSocket.h"
#include "VncClientProtocol.h"

namespace
{
void discardMessages(QtMsgType, const QMessageLogContext&, const QString&)
{
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(discardMessages);
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzSocket socket(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    VncClientProtocol protocol(&socket, QByteArrayLiteral("password"));

    protocol.start();
    while (protocol.read()) {
    }

    if (protocol.state() == VncClientProtocol::Running) {
        while (protocol.receiveMessage()) {
            if (protocol.lastMessage().isEmpty()) {
                __builtin_trap();
            }
        }
    }

    return 0;
}
