/*
 * Frames a list of variants for a device: each value is serialised into an internal buffer, and
 * send() writes a 4-byte big-endian length followed by the buffer. isReadyForReceive() peeks at
 * the header to tell whether a whole message has arrived. receive() reads one frame into the
 * buffer, after which read() decodes the values in order. Frames longer than the size limit close
 * the device.
 */
#include <QtEndian>

#include "CorlanCore.h"
#include "VariantArrayMessage.h"

// The stream is bound to the buffer, which must be open before the first write or read.
VariantArrayMessage::VariantArrayMessage(QIODevice* ioDevice) :
    m_stream(&m_buffer),
    m_ioDevice(ioDevice)
{
    m_buffer.open(QBuffer::ReadWrite);
}

VariantArrayMessage& VariantArrayMessage::write(const QVariant& value)
{
    m_stream.write(value);
    return *this;
}

bool VariantArrayMessage::send()
{
    if (!fitsSizeLimit()) {
        vCritical() << "refusing to send oversized variant message" << size();
        return false;
    }

    // E.g. a 300-byte body gives the header bytes 00 00 01 2C.
    const auto length = qToBigEndian(quint32(size()));
    if (m_ioDevice->write(reinterpret_cast<const char*>(&length), LengthSize) != LengthSize) {
        return false;
    }

    return m_ioDevice->write(m_buffer.data()) == size();
}

// peek() consumes nothing, so the header is still there for receive().
bool VariantArrayMessage::isReadyForReceive()
{
    quint32 length = 0;
    if (m_ioDevice->peek(reinterpret_cast<char*>(&length), LengthSize) != LengthSize) {
        return false;
    }

    length = qFromBigEndian(length);
    if (length > m_sizeLimit) {
        vWarning() << "invalid variant message size" << length;
        m_ioDevice->close();
        return false;
    }

    // True only when the header and the whole body are buffered.
    return m_ioDevice->bytesAvailable() >= qint64(length) + LengthSize;
}

bool VariantArrayMessage::receive()
{
    // A caller that reads a message header of its own (an RFB type byte) may already hold a
    // transaction on the device; then rolling back a short read is its business.
    const auto ownTransaction = m_ioDevice->isOpen() && !m_ioDevice->isTransactionStarted();
    if (ownTransaction) {
        m_ioDevice->startTransaction();
    }
    const auto rollback = [&]() {
        if (ownTransaction) {
            m_ioDevice->rollbackTransaction();
        }
        return false;
    };

    quint32 length = 0;
    if (m_ioDevice->read(reinterpret_cast<char*>(&length), LengthSize) != LengthSize) {
        vDebug() << "could not read message size!";
        return rollback();
    }

    length = qFromBigEndian(length);
    if (length > m_sizeLimit) {
        vDebug() << "invalid message size" << length;
        rollback();
        m_ioDevice->close();
        return false;
    }

    auto data = m_ioDevice->read(length);
    if (data.size() != qint64(length)) {
        vDebug() << "could not read message data!";
        return rollback();
    }

    if (ownTransaction) {
        m_ioDevice->commitTransaction();
    }

    // Reopening resets the read position, so read() starts at the first value of the new body.
    m_buffer.close();
    m_buffer.setData(data);
    m_buffer.open(QBuffer::ReadOnly);

    return true;
}

QVariant VariantArrayMessage::read()
{
    return m_stream.read();
}
