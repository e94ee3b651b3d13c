#pragma once

#include <algorithm>

#include <QBuffer>

#include "VariantStream.h"

// One length-prefixed block of variant values: a 4-byte big-endian payload length followed by
// the values as a VariantStream writes them. A sender fills a message and sends it to the target
// device; a receiver takes one whole message from the device and reads its values one by one,
// each validated as VariantStream::read() does.
class CORLAN_CORE_EXPORT VariantArrayMessage
{
public:
    static constexpr quint32 MaxMessageSize = 32 * 1024 * 1024;

    explicit VariantArrayMessage(QIODevice* ioDevice);

    VariantArrayMessage(const VariantArrayMessage&) = delete;
    VariantArrayMessage& operator=(const VariantArrayMessage&) = delete;

    VariantArrayMessage& write(const QVariant& value);

    qint64 size() const
    {
        return m_buffer.size();
    }

    bool fitsSizeLimit() const
    {
        return size() <= MaxMessageSize;
    }

    bool send();

    // The largest message accepted on receiving (at most MaxMessageSize); a peer that is not
    // trusted yet has no reason to send large ones.
    void setSizeLimit(quint32 bytes)
    {
        m_sizeLimit = std::min(bytes, MaxMessageSize);
    }

    // True when a complete message is available on the target device; never consumes anything.
    // A length prefix over the limit means the peer is broken or hostile: the device is closed.
    bool isReadyForReceive();

    // Takes one whole message from the target device. When the device cannot deliver the whole
    // message at once, nothing is consumed, so a later attempt starts at the length prefix again.
    bool receive();

    QVariant read();

    // See VariantStream::setStringListLimit().
    void setStringListLimit(quint32 elements)
    {
        m_stream.setStringListLimit(elements);
    }

    // The device the message is sent to and received from, where a reply to it goes as well.
    QIODevice* ioDevice() const
    {
        return m_ioDevice;
    }

private:
    static constexpr int LengthSize = 4;

    QBuffer m_buffer;
    VariantStream m_stream;
    QIODevice* m_ioDevice;
    quint32 m_sizeLimit{MaxMessageSize};
};
