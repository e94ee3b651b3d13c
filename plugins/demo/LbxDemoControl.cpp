/*
 * Serialises and parses the control channel's messages: a hello, an accept or reject reply, and
 * the typed messages each side sends afterwards. Writers go through a QDataStream set to
 * LbxDemoControl::StreamVersion, so integers go out big-endian and byte arrays as a 32-bit length
 * followed by the bytes. Parsers use FieldReader over a plain byte view, which checks every length
 * against a limit before reading. They return Complete, Incomplete with the total byte count
 * needed, or Invalid with a reason. readFromDevice peeks at a device, parses, and only skips bytes
 * once a message is settled. The port and multicast group for the media are derived from the
 * control port.
 */
#include <functional>

#include <QDataStream>
#include <QHostAddress>
#include <QIODevice>
#include <QNetworkInterface>
#include <QtEndian>

#include "LbxDemoControl.h"

bool LbxDemoSessionInfo::operator==(const LbxDemoSessionInfo& other) const
{
    // Compares every field of the session record, group text and SSRCs included.
    return codec == other.codec && width == other.width && height == other.height && fps == other.fps &&
           originX == other.originX && originY == other.originY && multicastGroup == other.multicastGroup &&
           mediaPort == other.mediaPort && videoSsrc == other.videoSsrc && fecSsrc == other.fecSsrc &&
           cursorSsrc == other.cursorSsrc && audioSsrc == other.audioSsrc;
}

namespace
{

// QDataStream's length marker for a null byte array or string.
constexpr quint32 NullLength = 0xFFFFFFFFu;

// Fixed part of the session record around its group text: 1 + 2 + 2 + 2 + 4 + 4 before it,
// 2 + 4 x 4 after it.
constexpr int SessionBytesBeforeGroup = 15;
constexpr int SessionBytesAfterGroup = 18;

// The group is written by hand so that the length is always a byte count, twice the UTF-16 units,
// and operator>> can bound it before it reads the text.
void writeGroup(QDataStream& stream, const QString& group)
{
    // An empty group goes out as an empty (not null) text, whatever QString the caller holds.
    stream << quint32(group.size() * 2);
    for (const auto c : group) {
        stream << quint16(c.unicode());
    }
}

// Reads fields from the front of a buffer; a field that runs past the end records how many bytes
// would be needed, a length beyond its limit records why.
class FieldReader
{
public:
    explicit FieldReader(QByteArrayView data) :
        m_data(data)
    {
    }

    qsizetype position() const { return m_position; }
    bool isShort() const { return m_needed > 0; }
    qsizetype needed() const { return m_needed; }
    bool isInvalid() const { return !m_reason.isEmpty(); }
    const QString& reason() const { return m_reason; }
    bool failed() const { return isShort() || isInvalid(); }

    // Every read stops once any earlier read has failed, so a chain of && calls halts at the first
    // bad field. Values are decoded big-endian, matching QDataStream's default.
    template <typename T> bool read(T& value)
    {
        if (failed() || !require(qsizetype(sizeof(T)))) {
            return false;
        }
        value = qFromBigEndian<T>(m_data.data() + m_position);
        m_position += qsizetype(sizeof(T));
        return true;
    }

    // A QDataStream byte array of at most maxSize bytes (exactly maxSize when exact); a null array
    // counts as empty.
    bool readBytes(QByteArray& value, int maxSize, const char* field, bool exact = false)
    {
        const auto start = m_position;
        quint32 length = 0;
        if (!read(length)) {
            return false;
        }
        if (length == NullLength) {
            length = 0;
        }
        // Rewinding to the length field leaves position() at the start of the rejected field.
        if (length > quint32(maxSize) || (exact && length != quint32(maxSize))) {
            m_position = start;
            m_reason = QStringLiteral("%1 of %2 bytes").arg(QLatin1String(field)).arg(length);
            return false;
        }
        if (!require(qsizetype(length))) {
            return false;
        }
        value = QByteArray(m_data.data() + m_position, qsizetype(length));
        m_position += qsizetype(length);
        return true;
    }

    bool readGroup(QString& value)
    {
        quint32 length = 0;
        if (!read(length)) {
            return false;
        }
        if (length == NullLength) {
            value.clear();
            return true;
        }
        if (length > quint32(LbxDemoControl::MaxGroupBytes) || length % 2 != 0) {
            m_reason = QStringLiteral("multicast group of %1 bytes").arg(length);
            return false;
        }
        if (!require(qsizetype(length))) {
            return false;
        }
        QString text;
        text.reserve(int(length / 2));
        for (quint32 i = 0; i < length; i += 2) {
            text.append(QChar(qFromBigEndian<quint16>(m_data.data() + m_position + i)));
        }
        m_position += qsizetype(length);
        value = text;
        return true;
    }

    // Fields are read into a copy in the order operator<< writes them; info is changed only when
    // all of them are read.
    bool readSession(LbxDemoSessionInfo& info)
    {
        LbxDemoSessionInfo next;
        if (read(next.codec) && read(next.width) && read(next.height) && read(next.fps) && read(next.originX) &&
            read(next.originY) && readGroup(next.multicastGroup) && read(next.mediaPort) && read(next.videoSsrc) &&
            read(next.fecSsrc) && read(next.cursorSsrc) && read(next.audioSsrc)) {
            info = next;
            return true;
        }
        return false;
    }

private:
    // needed is counted from the buffer's start, not from the position: with 10 bytes, position 8
    // and a 4-byte field it becomes 12.
    bool require(qsizetype count)
    {
        if (m_data.size() - m_position < count) {
            m_needed = m_position + count;
            return false;
        }
        return true;
    }

    QByteArrayView m_data;
    qsizetype m_position = 0;
    qsizetype m_needed = 0;
    QString m_reason;
};

// A length over its limit is reported as Invalid, which takes precedence; otherwise the buffer ran
// short and the caller learns how many bytes it needs.
LbxDemoControl::ReadResult failure(const FieldReader& reader)
{
    LbxDemoControl::ReadResult result;
    if (reader.isInvalid()) {
        result.status = LbxDemoControl::ReadStatus::Invalid;
        result.reason = reader.reason();
    } else {
        result.status = LbxDemoControl::ReadStatus::Incomplete;
        result.needed = reader.needed();
    }
    return result;
}

// value carries the status's detail: the peer's version, the reply status or the unknown message
// type.
LbxDemoControl::ReadResult done(LbxDemoControl::ReadStatus status, qsizetype consumed, int value = 0)
{
    LbxDemoControl::ReadResult result;
    result.status = status;
    result.consumed = consumed;
    result.value = value;
    return result;
}

// The parse callback sees only peeked bytes, so nothing leaves the device until a result other
// than Incomplete comes back. Example: a 200-byte message with 300 bytes buffered is peeked at 64
// bytes first, then at whatever size the parser asks for. The peek size grows on every retry and
// is capped by what is available, so the loop ends.
template <typename Message, typename Parse>
LbxDemoControl::ReadResult readFromDevice(QIODevice& device, Message& message, Parse parse)
{
    // Most messages are small; a larger one is peeked whole only once all of it is there.
    constexpr qint64 FirstPeek = 64;
    qint64 peekSize = qMin(device.bytesAvailable(), FirstPeek);
    for (;;) {
        const auto bytes = device.peek(peekSize);
        auto result = parse(QByteArrayView(bytes), message);
        if (result.status == LbxDemoControl::ReadStatus::Incomplete) {
            // Retrying helps only if the parser wants more than was peeked and the device holds
            // more. Otherwise the caller must wait for more data.
            if (result.needed > bytes.size() && device.bytesAvailable() > bytes.size()) {
                peekSize = qMin(device.bytesAvailable(), qint64(result.needed));
                continue;
            }
            return result;
        }
        // BadMagic and UnknownType report 0 consumed, so the offending bytes stay in the device.
        if (result.consumed > 0) {
            device.skip(result.consumed);
        }
        return result;
    }
}

// Every message is built on a stream set to the shared version, so that both sides agree on
// QDataStream's encoding.
QByteArray build(const std::function<void(QDataStream&)>& write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(LbxDemoControl::StreamVersion);
    write(stream);
    return bytes;
}

}

QDataStream& operator<<(QDataStream& stream, const LbxDemoSessionInfo& info)
{
    stream << info.codec << info.width << info.height << info.fps << info.originX << info.originY;
    writeGroup(stream, info.multicastGroup);
    // The port is written as 16 bits and the SSRCs as 32 bits, whatever int types the record holds
    // them in.
    stream << qint16(info.mediaPort) << qint32(info.videoSsrc) << qint32(info.fecSsrc) << qint32(info.cursorSsrc)
           << qint32(info.audioSsrc);
    return stream;
}

// Nothing is read before its size is known: first 19 bytes, which are the fixed head plus the
// group length, then exactly the group and the 18 trailing bytes. Example: a 26-byte group makes
// 19 + 26 + 18 = 63 bytes in all.
QDataStream& operator>>(QDataStream& stream, LbxDemoSessionInfo& info)
{
    // Through the bounded field reader: the fixed part is read first, then the group text only
    // once its declared length has been judged.
    QByteArray bytes(SessionBytesBeforeGroup + 4, Qt::Uninitialized);
    if (stream.readRawData(bytes.data(), int(bytes.size())) != bytes.size()) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return stream;
    }
    auto groupLength = qFromBigEndian<quint32>(bytes.constData() + SessionBytesBeforeGroup);
    if (groupLength == NullLength) {
        groupLength = 0;
    }
    if (groupLength > quint32(LbxDemoControl::MaxGroupBytes) || groupLength % 2 != 0) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return stream;
    }
    const auto head = bytes.size();
    // The group length was checked above, so this resize is bounded by MaxGroupBytes.
    bytes.resize(head + qsizetype(groupLength) + SessionBytesAfterGroup);
    if (stream.readRawData(bytes.data() + head, int(bytes.size() - head)) != bytes.size() - head) {
        stream.setStatus(QDataStream::ReadPastEnd);
        return stream;
    }
    FieldReader reader{QByteArrayView(bytes)};
    // On failure info keeps its old value, because readSession only assigns on success.
    if (!reader.readSession(info)) {
        stream.setStatus(QDataStream::ReadCorruptData);
    }
    return stream;
}

namespace LbxDemoControl
{

// The media port is offset by the control port's last two decimal digits and then cut to 16 bits.
// Example: 11100 gives 11200, and 11123 gives 11123 + 23 + 100 = 11246.
int mediaPort(int controlPort)
{
    return quint16(controlPort + controlPort % 100 + 100);
}

// This is always one above mediaPort for the same control port, for example 11247 for 11123.
int rtcpPort(int controlPort)
{
    return quint16(controlPort + controlPort % 100 + 101);
}

QString multicastGroup(int controlPort)
{
    // The group is built from the control port's two low bytes. Example: 11100 is 43 × 256 + 92,
    // which gives 239.255.43.92.
    return QStringLiteral("239.255.%1.%2").arg((controlPort >> 8) & 255).arg(controlPort & 255);
}

QHostAddress plainAddress(const QHostAddress& address)
{
    bool isIpv4 = false;
    const auto ipv4 = address.toIPv4Address(&isIpv4);
    // An IPv4-mapped IPv6 address becomes the plain IPv4 address, so it compares equal to an
    // interface's IPv4 entry. A plain IPv4 address is returned as it is.
    return isIpv4 && address.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress(ipv4) : address;
}

bool isWirelessInterfaceAddress(const QHostAddress& address)
{
    const auto local = plainAddress(address);
    const auto interfaces = QNetworkInterface::allInterfaces();
    // The first interface found holding the address decides the answer. An address that belongs to
    // no interface counts as wired.
    for (const auto& networkInterface : interfaces) {
        const auto entries = networkInterface.addressEntries();
        for (const auto& entry : entries) {
            if (plainAddress(entry.ip()) == local) {
                return networkInterface.type() == QNetworkInterface::Wifi ||
                       networkInterface.type() == QNetworkInterface::Ieee80216;
            }
        }
    }
    return false;
}

QByteArray helloMessage(const Hello& hello)
{
    return build([&](QDataStream& stream) {
        // The field order here is the order parseHello reads.
        stream << hello.magic << hello.version << hello.token << hello.flags << hello.publicKey;
    });
}

QByteArray helloMessage(const QByteArray& token, qint32 flags, const QByteArray& publicKey)
{
    Hello hello;
    hello.token = token;
    hello.flags = flags;
    hello.publicKey = publicKey;
    return helloMessage(hello);
}

QByteArray acceptReply(const QByteArray& serverPublicKey, const QByteArray& wrappedKey,
                       const LbxDemoSessionInfo& session, quint32 clientSsrc)
{
    return build([&](QDataStream& stream) {
        // These fields follow the same order that parseReply reads after the magic and the status
        // byte.
        stream << Magic << qint8(ReplyStatus::Accepted) << serverPublicKey << wrappedKey << session
               << qint32(clientSsrc);
    });
}

QByteArray rejectReply(ReplyStatus status)
{
    // This carries only the magic and the status, which is all parseReply reads before it returns
    // Rejected.
    return build([&](QDataStream& stream) { stream << Magic << qint8(status); });
}

QByteArray sessionUpdateMessage(const LbxDemoSessionInfo& session)
{
    return build([&](QDataStream& stream) {
        stream << qint8(LbxDemoProtocol::ControlMessage::SessionUpdate) << session;
    });
}

QByteArray cursorShapeMessage(const CursorShape& shape)
{
    return build([&](QDataStream& stream) {
        stream << qint8(LbxDemoProtocol::ControlMessage::CursorShape) << shape.shapeId << shape.hotspotX
               << shape.hotspotY << shape.width << shape.height << shape.image;
    });
}

QByteArray mediaMessage(const QByteArray& packet)
{
    return build([&](QDataStream& stream) { stream << qint8(LbxDemoProtocol::ControlMessage::Media) << packet; });
}

QByteArray useTcpMessage()
{
    return build([](QDataStream& stream) { stream << qint8(LbxDemoProtocol::ControlMessage::UseTcp); });
}

QByteArray rtcpMessage(const QByteArray& packet)
{
    return build([&](QDataStream& stream) { stream << qint8(LbxDemoProtocol::ControlMessage::Rtcp) << packet; });
}

QByteArray useMulticastMessage()
{
    return build([](QDataStream& stream) { stream << qint8(LbxDemoProtocol::ControlMessage::UseMulticast); });
}

ReadResult parseHello(QByteArrayView data, Hello& hello)
{
    FieldReader reader(data);
    Hello next;
    if (!reader.read(next.magic) || !reader.read(next.version)) {
        return failure(reader);
    }
    // A matching magic with another version is answered before the rest is parsed, since the rest
    // may follow another layout. Only the magic and the version are consumed.
    if (next.magic == Magic && next.version != ProtocolVersion) {
        return done(ReadStatus::VersionMismatch, reader.position(), next.version);
    }
    if (!reader.readBytes(next.token, MaxTokenSize, "token") || !reader.read(next.flags) ||
        !reader.readBytes(next.publicKey, PublicKeySize, "public key", true)) {
        return failure(reader);
    }
    // A wrong magic is reported only after the whole message has been read, and with 0 bytes
    // consumed.
    if (next.magic != Magic) {
        return done(ReadStatus::BadMagic, 0);
    }
    hello = next;
    return done(ReadStatus::Complete, reader.position());
}

ReadResult parseReply(QByteArrayView data, Reply& reply)
{
    FieldReader reader(data);
    Reply next;
    if (!reader.read(next.magic) || !reader.read(next.status)) {
        return failure(reader);
    }
    // A wrong magic or any status other than Accepted gives Rejected. The status is passed on, and
    // the magic and the status byte count as consumed.
    if (next.magic != Magic || next.status != qint8(ReplyStatus::Accepted)) {
        return done(ReadStatus::Rejected, reader.position(), next.status);
    }
    if (!reader.readBytes(next.serverPublicKey, MaxReplyKeySize, "server public key") ||
        !reader.readBytes(next.wrappedKey, MaxReplyKeySize, "wrapped key") || !reader.readSession(next.session) ||
        !reader.read(next.clientSsrc)) {
        return failure(reader);
    }
    reply = next;
    return done(ReadStatus::Complete, reader.position());
}

ReadResult parseClientMessage(QByteArrayView data, ClientMessage& message)
{
    using LbxDemoProtocol::ControlMessage;
    FieldReader reader(data);
    qint8 type = 0;
    if (!reader.read(type)) {
        return failure(reader);
    }
    ClientMessage next;
    // Any byte is accepted into the enum here; the switch below turns types it does not handle
    // into UnknownType.
    next.type = ControlMessage(type);
    switch (next.type) {
    // These types carry no payload, so the type byte is the whole message.
    case ControlMessage::UseTcp:
    case ControlMessage::UseMulticast:
        break;
    case ControlMessage::Rtcp:
        if (!reader.readBytes(next.packet, MaxPacketSize, "RTCP packet")) {
            return failure(reader);
        }
        break;
    default:
        return done(ReadStatus::UnknownType, 0, type);
    }
    message = next;
    return done(ReadStatus::Complete, reader.position());
}

ReadResult parseServerMessage(QByteArrayView data, ServerMessage& message)
{
    using LbxDemoProtocol::ControlMessage;
    FieldReader reader(data);
    qint8 type = 0;
    if (!reader.read(type)) {
        return failure(reader);
    }
    ServerMessage next;
    next.type = ControlMessage(type);
    switch (next.type) {
    case ControlMessage::SessionUpdate:
        if (!reader.readSession(next.session)) {
            return failure(reader);
        }
        break;
    case ControlMessage::CursorShape: {
        auto& shape = next.cursorShape;
        // The hotspot and size are read as separate fields. The image is bounded only by
        // MaxCursorImageSize, not checked against width × height here.
        if (!reader.read(shape.shapeId) || !reader.read(shape.hotspotX) || !reader.read(shape.hotspotY) ||
            !reader.read(shape.width) || !reader.read(shape.height) ||
            !reader.readBytes(shape.image, MaxCursorImageSize, "cursor image")) {
            return failure(reader);
        }
        break;
    }
    case ControlMessage::Media:
        if (!reader.readBytes(next.packet, MaxPacketSize, "media packet")) {
            return failure(reader);
        }
        break;
    default:
        return done(ReadStatus::UnknownType, 0, type);
    }
    message = next;
    return done(ReadStatus::Complete, reader.position());
}

ReadResult readHello(QIODevice& device, Hello& hello)
{
    // This is one hello at most per call. On Incomplete the caller waits for more bytes and calls
    // again.
    return readFromDevice(device, hello, parseHello);
}

ReadResult readReply(QIODevice& device, Reply& reply)
{
    return readFromDevice(device, reply, parseReply);
}

ReadResult readClientMessage(QIODevice& device, ClientMessage& message)
{
    return readFromDevice(device, message, parseClientMessage);
}

ReadResult readServerMessage(QIODevice& device, ServerMessage& message)
{
    return readFromDevice(device, message, parseServerMessage);
}

}
