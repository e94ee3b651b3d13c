/*
 * Serves the server side of an RFB 3.8 session on one local TCP socket at a time, so tests can
 * drive a real master connection. acceptConnection adopts the newest socket and resets the parse
 * state. processInput buffers the bytes and runs processHandshake through the Phase steps, then
 * processClientMessage cuts the stream into whole messages. Framebuffer requests and fill()
 * decide, through m_updateRequested and m_screenChanged, when a raw full-screen frame is written,
 * and feature messages are recorded and then answered from m_answers. All of this runs on the test
 * thread's event loop, so a test must spin that loop for the server to make progress.
 */
#include <QBuffer>
#include <QRect>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include "ComputerControlInterface.h"
#include "CorlanTestServer.h"
#include "MonitoringMode.h"
#include "VariantArrayMessage.h"

namespace
{

// Sent as the second value of the variant message in the SecurityType phase. The client's reply
// and its token are then dropped unread by takeVariantMessage.
constexpr int TokenMethod = 5;
constexpr quint8 FramebufferUpdateMessage = 0;

// Lengths of the client messages that have a fixed one; the others are parsed where they occur.
int fixedClientMessageLength(quint8 type)
{
    // Each length counts the leading type byte; a FramebufferUpdateRequest, for example, is its
    // type byte plus nine more, 10 in all. For -1, processClientMessage reads a length field from
    // the message or, if it does not know the type, aborts the connection.
    switch (type) {
    case 0: // SetPixelFormat
        return 20;
    case 3: // FramebufferUpdateRequest
        return 10;
    case 4: // KeyEvent
        return 8;
    case 5: // PointerEvent
        return 6;
    case 8: // server-side scaling
        return 4;
    default:
        return -1;
    }
}

// Truncates the value to 16 bits and writes the high byte first, so 640 becomes 0x02 0x80.
QByteArray bigEndian16(int value)
{
    QByteArray bytes(2, 0);
    qToBigEndian<quint16>(quint16(value), bytes.data());
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

}

// answer() replies only to feature uids equal to one of these. A message with any other uid is
// still recorded, but it gets no reply.
const Feature::Uid CorlanTestServer::MonitoringModeFeatureUid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"));
const Feature::Uid CorlanTestServer::QueryApplicationVersionFeatureUid(
    QStringLiteral("58f5d5d5-9929-48f4-a995-f221c150ae26"));
const Feature::Uid CorlanTestServer::QueryActiveFeaturesFeatureUid(
    QStringLiteral("a0a96fba-425d-414a-aaf4-352b76d7c4f3"));
const Feature::Uid CorlanTestServer::UserInfoFeatureUid(QStringLiteral("79a5e74d-50bd-4aab-8012-0e70dc08cc72"));
const Feature::Uid CorlanTestServer::SessionInfoFeatureUid(QStringLiteral("699ed9dd-f58b-477b-a0af-df8105571b3c"));
const Feature::Uid CorlanTestServer::QueryScreensFeatureUid(QStringLiteral("d5bbc486-7bc5-4c36-a9a8-1566c8b0091a"));

// Port 0 lets the system pick a free port, which port() reports afterwards. The screen starts
// black with m_screenChanged false, so until fill() is called only a non-incremental request gets
// a frame.
CorlanTestServer::CorlanTestServer(QSize size, CorlanCore::ApplicationVersion version) :
    m_screen(size, QImage::Format_RGB32),
    m_version(version)
{
    m_screen.fill(Qt::black);
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &CorlanTestServer::acceptConnection);
}

// Works in either order. If a request is pending, the frame goes out at once; otherwise
// m_screenChanged makes the next incremental request answer at once.
void CorlanTestServer::fill(quint32 rgb)
{
    m_screen.fill(QColor::fromRgb(rgb));
    m_screenChanged = true;
    if (m_updateRequested) {
        sendFramebufferUpdate();
    }
}

QList<FeatureMessage> CorlanTestServer::received(Feature::Uid featureUid, FeatureMessage::Command command) const
{
    QList<FeatureMessage> messages;
    for (const auto& message : m_receivedMessages) {
        if (message.featureUid() == featureUid && message.command() == command) {
            messages.append(message);
        }
    }
    return messages;
}

void CorlanTestServer::acceptConnection()
{
    while (auto socket = m_server.nextPendingConnection()) {
        // a reconnecting master replaces the previous connection
        if (m_socket) {
            // Disconnecting first keeps readyRead on the dropped socket from feeding its leftover
            // bytes into the new connection's m_input.
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
        }

        m_socket = socket;
        m_input.clear();
        m_phase = Phase::Version;
        m_updateRequested = false;
        ++m_connectionCount;

        connect(m_socket, &QTcpSocket::readyRead, this, &CorlanTestServer::processInput);
        m_socket->write("RFB 003.008\n");
    }
}

void CorlanTestServer::processInput()
{
    // Bytes may arrive split or merged in any way, so they are buffered and parsed in a loop. Each
    // handler either consumes one whole step and returns true, or returns false and leaves the
    // rest for the next readyRead. A handshake step that reaches Running lets the same loop go on
    // to client messages already in the buffer.
    m_input += m_socket->readAll();

    while (m_phase == Phase::Running ? processClientMessage() : processHandshake()) {
    }
}

bool CorlanTestServer::processHandshake()
{
    switch (m_phase) {
    case Phase::Version:
        if (m_input.size() < 12) {
            return false;
        }
        m_input.remove(0, 12);
        m_socket->write(QByteArray::fromHex("0128"));
        m_phase = Phase::SecurityType;
        return true;

    case Phase::SecurityType:
        if (m_input.isEmpty()) {
            return false;
        }
        m_input.remove(0, 1);
        sendVariantMessage({1, TokenMethod});
        m_phase = Phase::MethodChoice;
        return true;

    case Phase::MethodChoice:
        if (!takeVariantMessage()) {
            return false;
        }
        sendVariantMessage({});
        m_phase = Phase::Token;
        return true;

    case Phase::Token:
        if (!takeVariantMessage()) {
            return false;
        }
        m_socket->write(bigEndian32(0));
        m_phase = Phase::ClientInit;
        return true;

    case Phase::ClientInit: {
        if (m_input.isEmpty()) {
            return false;
        }
        m_input.remove(0, 1);

        // 32 bits per pixel, depth 24, little endian, true colour, 0xRRGGBB
        const auto name = QByteArrayLiteral("corlan-test");
        // Width and height go out as 16-bit big-endian values (64x48 gives 0x0040 0x0030). The
        // pixel format with three colour maxima of 255 follows, then the name's 32-bit length, 11
        // here, and the name's bytes.
        m_socket->write(bigEndian16(m_screen.width()) + bigEndian16(m_screen.height()) +
                        QByteArray::fromHex("20180001") + bigEndian16(255) + bigEndian16(255) + bigEndian16(255) +
                        QByteArray::fromHex("100800000000") + bigEndian32(quint32(name.size())) + name);
        m_phase = Phase::Running;
        return true;
    }

    case Phase::Running:
        break;
    }

    return false;
}

bool CorlanTestServer::processClientMessage()
{
    if (m_input.isEmpty()) {
        return false;
    }

    const auto type = quint8(m_input.at(0));
    int length = fixedClientMessageLength(type);

    // The length of a variable-length type is known only once its header is in. SetEncodings with
    // 3 encodings, for example, is 4 + 4*3 = 16 bytes; until the header is complete, length stays
    // -1.
    if (type == 2 && m_input.size() >= 4) { // SetEncodings
        length = 4 + 4 * qFromBigEndian<quint16>(m_input.constData() + 2);
    } else if (type == 6 && m_input.size() >= 8) { // ClientCutText
        length = 8 + int(qFromBigEndian<quint32>(m_input.constData() + 4));
    } else if (type == quint8(FeatureMessage::RfbMessageType) && m_input.size() >= 5) {
        length = 5 + int(qFromBigEndian<quint32>(m_input.constData() + 1));
    }

    // -1 means one of two things. Either the header of a variable-length type is incomplete and
    // the code waits for more data, or the type is unknown; the stream cannot be resynchronised
    // after an unknown type, so the connection is aborted.
    if (length < 0) {
        if (type != 2 && type != 6 && type != quint8(FeatureMessage::RfbMessageType)) {
            qCritical() << "unknown client message type" << type;
            m_socket->abort();
        }
        return false;
    }
    if (m_input.size() < length) {
        return false;
    }

    const auto message = m_input.left(length);
    m_input.remove(0, length);

    if (type == 3) {
        // Byte 1 is the incremental flag. The request stays outstanding until a frame is sent, and
        // fill() answers an incremental request whose screen had not changed.
        const auto incremental = message.at(1) != 0;
        m_updateRequested = true;
        if (!incremental || m_screenChanged) {
            sendFramebufferUpdate();
        }
    } else if (type == 8) {
        m_scaleDivisors.append(quint8(message.at(1)));
    } else if (type == quint8(FeatureMessage::RfbMessageType)) {
        QBuffer buffer;
        // Skips the type byte. A message that receive() rejects is consumed but neither recorded
        // nor answered; a message it accepts is recorded before answer() runs, so tests see it
        // even while the server is silent.
        buffer.setData(message.mid(1));
        buffer.open(QBuffer::ReadOnly);
        FeatureMessage featureMessage;
        if (featureMessage.receive(&buffer)) {
            m_receivedMessages.append(featureMessage);
            answer(featureMessage);
        }
    }

    return true;
}

void CorlanTestServer::answer(const FeatureMessage& message)
{
    if (m_silent) {
        return;
    }

    using Argument = MonitoringMode::Argument;

    const auto uid = message.featureUid();
    FeatureMessage reply(uid, 0);

    if (uid == MonitoringModeFeatureUid) {
        // Only command 0 is echoed, with no arguments. Other commands of this feature, such as the
        // command-1 interval messages the tests read, are recorded but never answered.
        if (message.command() != 0) {
            return;
        }
        // pings are echoed
    } else if (uid == QueryApplicationVersionFeatureUid) {
        reply.setArgument(Argument::ApplicationVersion, int(m_version));
    } else if (uid == QueryActiveFeaturesFeatureUid) {
        reply.setArgument(Argument::ActiveFeaturesList, m_answers.activeFeatures);
    } else if (uid == UserInfoFeatureUid) {
        reply.setArgument(Argument::UserLoginName, m_answers.userLoginName)
            .setArgument(Argument::UserFullName, m_answers.userFullName);
    } else if (uid == SessionInfoFeatureUid) {
        const auto& sessionInfo = m_answers.sessionInfo;
        reply.setArgument(Argument::SessionId, sessionInfo.id)
            .setArgument(Argument::SessionUptime, sessionInfo.uptime)
            .setArgument(Argument::SessionClientAddress, sessionInfo.clientAddress)
            .setArgument(Argument::SessionClientName, sessionInfo.clientName)
            .setArgument(Argument::SessionHostName, sessionInfo.hostName)
            .setArgument(Argument::SessionMetaData, sessionInfo.metaData);
    } else if (uid == QueryScreensFeatureUid) {
        reply.setArgument(Argument::ScreenInfoList, m_answers.screens);
    } else {
        return;
    }

    reply.sendAsRfbMessage(m_socket);
}

void CorlanTestServer::sendFramebufferUpdate()
{
    // Returning early leaves both flags set, so a request made while silent still counts as
    // pending for the next fill() after silence ends.
    if (m_silent || !m_socket) {
        return;
    }

    QByteArray update;
    update += char(FramebufferUpdateMessage);
    update += char(0);
    update += bigEndian16(1);
    update += bigEndian16(0) + bigEndian16(0) + bigEndian16(m_screen.width()) + bigEndian16(m_screen.height());
    update += bigEndian32(0); // raw
    // A Format_RGB32 scan line holds one 32-bit 0xffRRGGBB word per pixel. Masking off the top
    // byte and writing little endian gives the 0xRRGGBB layout announced in ServerInit. A 64x48
    // screen makes 16 header bytes plus 3072 pixels * 4, 12304 bytes in all.
    for (int y = 0; y < m_screen.height(); ++y) {
        const auto line = reinterpret_cast<const quint32*>(m_screen.constScanLine(y));
        for (int x = 0; x < m_screen.width(); ++x) {
            char pixel[4];
            qToLittleEndian<quint32>(line[x] & 0xffffff, pixel);
            update.append(pixel, 4);
        }
    }

    m_socket->write(update);
    m_screenChanged = false;
    m_updateRequested = false;
}

void CorlanTestServer::sendVariantMessage(const QVariantList& values)
{
    VariantArrayMessage message(m_socket);
    for (const auto& value : values) {
        message.write(value);
    }
    message.send();
}

bool CorlanTestServer::takeVariantMessage()
{
    // Parses through a buffer over m_input, so nothing is removed while the message is still
    // incomplete. On success, exactly the bytes read, buffer.pos(), are removed.
    QBuffer buffer(&m_input);
    buffer.open(QBuffer::ReadOnly);
    VariantArrayMessage message(&buffer);
    if (!message.isReadyForReceive() || !message.receive()) {
        return false;
    }

    m_input.remove(0, int(buffer.pos()));
    return true;
}

bool CorlanTestServer::waitForEverythingSentBefore(ComputerControlInterface& computer, int timeout)
{
    // A fresh uid cannot match any earlier message. The server records unknown feature messages
    // without answering them, so once this one arrives, everything queued before it on the same
    // connection has been parsed.
    const auto marker = Feature::Uid::createUuid();
    computer.sendFeatureMessage(FeatureMessage(marker, 0));
    return QTest::qWaitFor([&]() { return !received(marker).isEmpty(); }, timeout);
}
