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

// Whole messages and pieces of them must take the same bytes: the relay in pieces passes on
// exactly what the relay of whole messages would, up to where the whole relay has to stop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    QByteArray taken[2];

    for (const bool inParts : {false, true}) {
        FuzzSocket socket(input);
        VncClientProtocol protocol(&socket, QByteArrayLiteral("password"));

        protocol.start();
        while (protocol.read()) {
        }
        if (protocol.state() != VncClientProtocol::Running) {
            return 0;
        }

        while (inParts ? protocol.receiveMessagePart() : protocol.receiveMessage()) {
            if (protocol.lastMessage().isEmpty()) {
                __builtin_trap();
            }
            taken[inParts] += protocol.lastMessage();
        }
    }

    if (!taken[1].startsWith(taken[0])) {
        __builtin_trap();
    }

    return 0;
}
