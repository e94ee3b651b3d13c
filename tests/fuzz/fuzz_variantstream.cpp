// Feeds arbitrary bytes to the variant reader, once as the payload of a message and once as a
// stream of length-prefixed messages, as a hostile peer would send them.

#include <QBuffer>

#include "VariantArrayMessage.h"

namespace
{
void discardMessages(QtMsgType, const QMessageLogContext&, const QString&)
{
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Refused values are logged; printing that for every input would slow fuzzing down to a crawl.
    qInstallMessageHandler(discardMessages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    QBuffer payload;
    payload.setData(input);
    payload.open(QIODevice::ReadOnly);
    VariantStream stream(&payload);
    // Every accepted value consumes at least its header, and a refused one ends the stream.
    while (stream.read().isValid()) {
    }

    QBuffer socket;
    socket.setData(input);
    socket.open(QIODevice::ReadOnly);
    for (;;) {
        VariantArrayMessage message(&socket);
        if (!message.isReadyForReceive() || !message.receive()) {
            break;
        }
        while (message.read().isValid()) {
        }
    }

    return 0;
}
