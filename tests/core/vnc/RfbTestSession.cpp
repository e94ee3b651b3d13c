/*
 * Plays the server side of RFB for tests. Bytes arriving on the socket drive readData, which calls
 * readStep for as long as it makes progress. readStep walks the handshake states and, once
 * Running, hands each complete client message to readClientMessage. Update requests are answered
 * by sendUpdate from m_size, m_rgb and m_modified, which fill sets, and feature messages are
 * collected in arrival order. A protocol violation closes the socket through fail, which also ends
 * the read loop.
 */
#include <QTcpSocket>
#include <QtEndian>

#include "RfbTestSession.h"

namespace
{

const QByteArray protocolVersion = QByteArrayLiteral("RFB 003.008\n");
const QByteArray desktopName = QByteArrayLiteral("test");

constexpr char FramebufferUpdate = 0;
constexpr int SetPixelFormatSize = 20;
constexpr int FramebufferUpdateRequestSize = 10;
constexpr int KeyEventSize = 8;
constexpr int PointerEventSize = 6;
constexpr int ClientCutTextHeadSize = 8;
// Upper bound on one client message, 1 << 20 = 1048576 bytes; a larger declared length closes the
// connection instead of waiting to buffer it.
constexpr int MaxClientMessageSize = 1 << 20;

// Appends value in network byte order, as RFB requires: append<quint16>(b, 32) adds the bytes 00
// 20.
template<typename T>
void append(QByteArray& bytes, T value)
{
    char buffer[sizeof(T)];
    qToBigEndian<T>(value, buffer);
    bytes.append(buffer, sizeof(T));
}

// Reads a big-endian T at offset without consuming anything; callers first check that offset +
// sizeof(T) bytes are present.
template<typename T>
T peekAt(const QByteArray& bytes, int offset)
{
    return qFromBigEndian<T>(bytes.constData() + offset);
}

}

// Parenting the session to the socket ties their lifetimes: deleting the socket deletes the
// session. Without startHandshake the session starts in Running.
RfbTestSession::RfbTestSession(QTcpSocket* socket, QSize size, quint32 rgb) :
    QObject(socket),
    m_socket(socket),
    m_size(size),
    m_rgb(rgb)
{
}

QByteArray RfbTestSession::serverInitMessage(QSize size)
{
    QByteArray message;
    append<quint16>(message, quint16(size.width()));
    append<quint16>(message, quint16(size.height()));
    // 32 bits per pixel, depth 24, little endian, true colour, maxima 255, shifts 16/8/0, padding
    message.append(QByteArray::fromHex("20180001"));
    append<quint16>(message, 255);
    append<quint16>(message, 255);
    append<quint16>(message, 255);
    message.append(QByteArray::fromHex("100800000000"));
    append<quint32>(message, quint32(desktopName.size()));
    return message + desktopName;
}

void RfbTestSession::startHandshake()
{
    // Set before connecting, so the first readyRead is parsed as the client's version line.
    m_state = State::Version;
    connect(m_socket, &QTcpSocket::readyRead, this, &RfbTestSession::readData);
    // The server speaks first in RFB; the client replies with its own version line.
    m_socket->write(protocolVersion);
}

void RfbTestSession::startRunning()
{
    m_state = State::Running;
    connect(m_socket, &QTcpSocket::readyRead, this, &RfbTestSession::readData);
    // the client's first messages may have arrived before the handshake's owner let go
    readData();
}

void RfbTestSession::fill(quint32 rgb)
{
    m_rgb = rgb;
    m_modified = true;
}

void RfbTestSession::sendFeatureMessage(const FeatureMessage& message)
{
    message.sendAsRfbMessage(m_socket);
}

void RfbTestSession::readData()
{
    // Loops while a step consumed something; it stops when more bytes are needed or when fail has
    // closed the socket.
    while (m_socket->isOpen() && readStep()) {
    }
}

bool RfbTestSession::readStep()
{
    switch (m_state) {
    case State::Version:
        // Waits for the full 12-byte version line; the text must match exactly, so a client
        // answering with another version is rejected.
        if (m_socket->bytesAvailable() < protocolVersion.size()) {
            return false;
        }
        if (m_socket->read(protocolVersion.size()) != protocolVersion) {
            fail("unexpected protocol version");
            return false;
        }
        // Offers the security list; the client's one-byte answer is checked in the next state.
        m_socket->write(QByteArray::fromHex("0101"));
        m_state = State::SecurityType;
        return true;
    case State::SecurityType:
        if (m_socket->bytesAvailable() < 1) {
            return false;
        }
        if (m_socket->read(1) != QByteArray::fromHex("01")) {
            fail("unexpected security type");
            return false;
        }
        // A 32-bit SecurityResult of zero tells the client that the security phase succeeded.
        m_socket->write(QByteArray(4, 0));
        m_state = State::ClientInit;
        return true;
    case State::ClientInit:
        if (m_socket->bytesAvailable() < 1) {
            return false;
        }
        // The ClientInit byte is read and ignored; this session serves its one socket either way.
        m_socket->read(1);
        m_socket->write(serverInitMessage(m_size));
        m_state = State::Running;
        return true;
    case State::Running:
        return readClientMessage();
    }
    // Reached only for a value outside the enum.
    return false;
}

qint64 RfbTestSession::clientMessageSize(const QByteArray& head)
{
    constexpr qint64 NotYetKnown = -1;
    // The type byte as RFB numbers client messages: 0 SetPixelFormat, 2 SetEncodings, 3
    // FramebufferUpdateRequest, 4 KeyEvent, 5 PointerEvent, 6 ClientCutText.
    switch (int(quint8(head.at(0)))) {
    case 0:
        return SetPixelFormatSize;
    case 2:
        // SetEncodings has a 4-byte header and then 4 bytes per encoding; a count of 3 at offset 2
        // gives 4 + 12 = 16.
        return head.size() < 4 ? NotYetKnown : 4 + 4 * qint64(peekAt<quint16>(head, 2));
    case 3:
        return FramebufferUpdateRequestSize;
    case 4:
        return KeyEventSize;
    case 5:
        return PointerEventSize;
    case 6:
        // ClientCutText has an 8-byte header ending in a 32-bit text length; a length of 5 gives
        // 13.
        return head.size() < ClientCutTextHeadSize ? NotYetKnown
                                                   : ClientCutTextHeadSize + qint64(peekAt<quint32>(head, 4));
    case FeatureMessage::RfbMessageType:
        // the type byte, then a variant message framed by its 32-bit length
        return head.size() < 5 ? NotYetKnown : 5 + qint64(peekAt<quint32>(head, 1));
    }
    // For an unknown type the caller treats 0 as fatal, since a message it cannot size cannot be
    // skipped.
    return 0;
}

bool RfbTestSession::readClientMessage()
{
    // peek leaves the bytes in the socket. Up to 8 bytes are enough to size every known message,
    // and a shorter head yields NotYetKnown where the size field is missing.
    const auto head = m_socket->peek(ClientCutTextHeadSize);
    if (head.isEmpty()) {
        return false;
    }

    const auto size = clientMessageSize(head);
    // Checked before waiting for data, so an unknown type or a huge declared length fails at once
    // instead of stalling.
    if (size == 0 || size > MaxClientMessageSize) {
        fail("unknown or oversized client message");
        return false;
    }
    // Nothing is consumed until the whole message is buffered, so a message split across reads is
    // retried on the next readyRead.
    if (size < 0 || m_socket->bytesAvailable() < size) {
        return false;
    }

    // The type byte is dropped here, and FeatureMessage parses the rest from the socket itself.
    if (head.at(0) == FeatureMessage::RfbMessageType) {
        m_socket->read(1);
        FeatureMessage message;
        if (!message.receive(m_socket)) {
            fail("unreadable feature message");
            return false;
        }
        m_featureMessages.append(message);
        return true;
    }

    // Every other known message is consumed whole; only update requests trigger a reply, and the
    // rest are discarded.
    const auto message = m_socket->read(size);
    if (message.at(0) == 3) {
        ++m_updateRequests;
        // Byte 1 of FramebufferUpdateRequest is the incremental flag. A full request is always
        // answered; an incremental one is answered only after fill has changed the picture, and
        // otherwise gets no reply.
        const bool incremental = message.at(1) != 0;
        if (!incremental || m_modified) {
            sendUpdate();
        }
    }
    return true;
}

void RfbTestSession::sendUpdate()
{
    QByteArray update;
    // Only the first update is preceded by a FramebufferUpdate with zero rectangles: type, padding
    // byte and 16-bit count.
    if (!m_firstUpdateSent) {
        update.append(FramebufferUpdate);
        update.append(char(0));
        append<quint16>(update, 0);
        m_firstUpdateSent = true;
    }

    update.append(FramebufferUpdate);
    update.append(char(0));
    // One rectangle at 0,0 covering the whole framebuffer, with encoding 0, raw.
    append<quint16>(update, 1);
    append<quint16>(update, 0);
    append<quint16>(update, 0);
    append<quint16>(update, quint16(m_size.width()));
    append<quint16>(update, quint16(m_size.height()));
    append<qint32>(update, 0); // raw

    QByteArray pixel(4, 0);
    // Raw pixels use the ServerInit format of 32-bit little-endian words; 32x24 gives 768 repeats,
    // 3072 bytes.
    qToLittleEndian<quint32>(m_rgb, pixel.data());
    update.append(pixel.repeated(m_size.width() * m_size.height()));

    m_socket->write(update);
    // Cleared after sending, so later incremental requests wait for the next fill.
    m_modified = false;
}

void RfbTestSession::fail(const char* reason)
{
    qWarning("RfbTestSession: %s - closing", reason);
    // Closing makes isOpen false, which ends the loop in readData.
    m_socket->close();
}
