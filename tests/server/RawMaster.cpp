/*
 * Drives the master side of the connection over one socket. connectTo comes first. startHandshake
 * then checks and echoes the protocol version, accepts only security type 40, reads the offered
 * methods and sends the chosen one with the user name. The token and key-file paths send their
 * credential, and finishHandshake sends ClientInit and keeps the ServerInit. Every step reads
 * through read or readMessage, which wait in waitFor; a step that times out yields empty data, so
 * the whole chain returns false.
 */
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTest>
#include <QtEndian>

#include "RawMaster.h"
#include "VariantArrayMessage.h"

namespace
{
const QByteArray protocolVersion = QByteArrayLiteral("RFB 003.008\n");
constexpr char SecurityTypeCorlan = 40;
constexpr int ServerInitHeaderLength = 24;
}

bool RawMaster::connectTo(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return waitFor([this]() { return m_socket.state() == QAbstractSocket::ConnectedState; }, m_handshakeTimeout);
}

bool RawMaster::startHandshake(RfbCorlanAuth::Type type)
{
    // The server speaks first; the version is echoed only once it matches.
    if (read(protocolVersion.size(), m_handshakeTimeout) != protocolVersion) {
        return false;
    }
    m_socket.write(protocolVersion);

    // A count of one security type, and that type is 40; any other offer ends the handshake.
    if (read(2, m_handshakeTimeout) != QByteArray::fromHex("0128")) {
        return false;
    }
    m_socket.putChar(SecurityTypeCorlan);

    // The offered methods: the choice is the caller's.
    if (readMessage(1, m_handshakeTimeout).isEmpty()) {
        return false;
    }

    // The server acknowledges the chosen method with four zero bytes.
    return sendMessage({RfbCorlanAuth::toVariant(type), QStringLiteral("teacher")}) &&
           read(4, m_handshakeTimeout) == QByteArray(4, 0);
}

bool RawMaster::handshakeWithToken(const QByteArray& token)
{
    return startHandshake(RfbCorlanAuth::Type::Token) && sendMessage({token}) && finishHandshake();
}

bool RawMaster::handshakeWithKey(const QString& keyName, const crypto::PrivateKey& key)
{
    if (!startHandshake(RfbCorlanAuth::Type::KeyFile)) {
        return false;
    }

    // The challenge is the first value; its signature goes back together with the key name.
    const auto challenge = readMessage(1, m_handshakeTimeout);
    return !challenge.isEmpty() && sendMessage({keyName, key.signMessage(challenge.first().toByteArray())}) &&
           finishHandshake();
}

bool RawMaster::finishHandshake()
{
    // RFB security result: four zero bytes mean success.
    if (read(4, m_handshakeTimeout) != QByteArray(4, 0)) {
        return false;
    }

    // ClientInit with the shared flag set.
    m_socket.putChar(1);

    const auto header = read(ServerInitHeaderLength, m_handshakeTimeout);
    if (header.size() != ServerInitHeaderLength) {
        return false;
    }
    // The header's last four bytes give the desktop name length; a length of 4 means 4 more bytes,
    // 28 in all.
    const auto nameLength = qFromBigEndian<quint32>(header.constData() + ServerInitHeaderLength - 4);
    m_serverInit = header + read(nameLength, m_handshakeTimeout);

    // A name read that timed out comes back empty, so the size check fails.
    return m_serverInit.size() == ServerInitHeaderLength + qsizetype(nameLength);
}

bool RawMaster::waitForBytes(qint64 count, int timeout)
{
    return waitFor([this, count]() { return m_socket.bytesAvailable() >= count; }, timeout);
}

QByteArray RawMaster::read(qint64 count, int timeout)
{
    if (count == 0) {
        return {};
    }
    // All or nothing: fewer bytes than asked are left unread.
    return waitForBytes(count, timeout) ? m_socket.read(count) : QByteArray();
}

bool RawMaster::waitForDisconnected(int timeout)
{
    return waitFor([this]() { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeout);
}

QVariantList RawMaster::readMessage(int valueCount, int timeout)
{
    VariantArrayMessage message(&m_socket);
    // The message is decoded only once it has arrived whole; then exactly valueCount values are
    // taken in order.
    if (!waitFor([&message]() { return message.isReadyForReceive(); }, timeout) || !message.receive()) {
        return {};
    }

    QVariantList values;
    for (int i = 0; i < valueCount; ++i) {
        values.append(message.read());
    }
    return values;
}

bool RawMaster::sendMessage(const QVariantList& values)
{
    VariantArrayMessage message(&m_socket);
    for (const auto& value : values) {
        message.write(value);
    }
    return message.send();
}

bool RawMaster::waitFor(const std::function<bool()>& condition, int timeout)
{
    // Running events lets a server in the same thread go on answering.
    if (m_wait == Wait::EventLoop) {
        return QTest::qWaitFor(condition, timeout);
    }

    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired() || m_socket.state() == QAbstractSocket::UnconnectedState) {
            // The condition is checked once more, so data that came just before the time-out or
            // the close still counts.
            return condition();
        }
        if (m_socket.state() == QAbstractSocket::ConnectedState) {
            // Each wait lasts at most 100 ms, so expiry and state changes are noticed.
            m_socket.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 100)));
        } else {
            m_socket.waitForConnected(int(qMin<qint64>(deadline.remainingTime(), 100)));
        }
    }
    return true;
}
