#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include "LbxDemoProtocol.h"

class QDataStream;
class QHostAddress;
class QIODevice;

// The stream parameters a broadcast server announces to its viewers, in the handshake reply and in
// every session update. Twelve fields, written in this order.
struct LbxDemoSessionInfo
{
    qint8 codec = 0;
    qint16 width = 0;
    qint16 height = 0;
    qint16 fps = 30;
    qint32 originX = 0;
    qint32 originY = 0;
    // Dotted IPv4 group, or empty when the server offers no multicast.
    QString multicastGroup;
    quint16 mediaPort = 0;
    quint32 videoSsrc = 0;
    quint32 fecSsrc = 0;
    quint32 cursorSsrc = 0;
    quint32 audioSsrc = 0;

    bool operator==(const LbxDemoSessionInfo& other) const;
    bool operator!=(const LbxDemoSessionInfo& other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(LbxDemoSessionInfo)

// The stream must be set to LbxDemoControl::StreamVersion. Reading is bounded: a group text longer
// than LbxDemoControl::MaxGroupBytes, or of an odd byte length, sets ReadCorruptData and leaves the
// record as it was.
QDataStream& operator<<(QDataStream& stream, const LbxDemoSessionInfo& info);
QDataStream& operator>>(QDataStream& stream, LbxDemoSessionInfo& info);

// The bytes of the broadcast's TCP control channel, both directions. Messages carry no length
// prefix: each is the concatenation of its fields as QDataStream (version 17, big-endian) writes
// them, and a reader finds the end by parsing. The readers here never consume a partial message
// and never allocate for a field before its declared length has been judged against its limit, so
// a peer that has proved nothing cannot make the other end buffer without bound.
namespace LbxDemoControl
{

// "LDM1"
constexpr quint32 Magic = 0x4C444D31;
constexpr qint16 ProtocolVersion = 4;
// QDataStream::Qt_5_6
constexpr int StreamVersion = 17;

enum HelloFlag : qint32 {
    MulticastCapable = 0x1,
    ViewerWindow = 0x2,
    AlwaysSet = 0x4
};

enum class ReplyStatus : qint8 {
    Accepted = 0,
    InvalidToken = 1,
    VersionMismatch = 3
};

// Limits of what a reader accepts. A legitimate peer stays far below each of them.
constexpr int MaxTokenSize = 1024;
constexpr int PublicKeySize = 32;
// Public key and wrapped key fields of a reply; their exact sizes are the key exchange's business.
constexpr int MaxReplyKeySize = 1024;
// UTF-16 bytes of the multicast group text (a dotted IPv4 address needs at most 30).
constexpr int MaxGroupBytes = 256;
// One SRTP or SRTCP packet inside a Media or Rtcp message.
constexpr int MaxPacketSize = 65536;
// The pixels of one cursor shape (a 1024 x 1024 cursor at 4 bytes a pixel).
constexpr int MaxCursorImageSize = 4 * 1024 * 1024;
// What a server keeps unread from a connection that has not completed its hello; a complete hello
// with the longest token takes 1074 bytes.
constexpr int MaxUnreadBeforeHello = 4096;
// How long a connection may stay without a completed hello.
constexpr int HelloTimeoutMilliseconds = 10000;
// What a server keeps unread from a joined viewer (its messages are small).
constexpr int MaxUnreadFromViewer = 4 * MaxPacketSize;

// The UDP endpoints and the group that belong to the control port P.
int mediaPort(int controlPort);
int rtcpPort(int controlPort);
QString multicastGroup(int controlPort);

// The IPv4 form of an IPv4-mapped IPv6 address, any other address as it is.
QHostAddress plainAddress(const QHostAddress& address);
// Whether the network interface that holds this local address is a wireless one (Wi-Fi or
// IEEE 802.16); false when no interface holds it. Multicast over such a link is not offered.
bool isWirelessInterfaceAddress(const QHostAddress& address);

struct Hello
{
    quint32 magic = Magic;
    qint16 version = ProtocolVersion;
    QByteArray token;
    qint32 flags = 0;
    QByteArray publicKey;
};

struct Reply
{
    quint32 magic = Magic;
    qint8 status = qint8(ReplyStatus::Accepted);
    QByteArray serverPublicKey;
    QByteArray wrappedKey;
    LbxDemoSessionInfo session;
    quint32 clientSsrc = 0;
};

struct CursorShape
{
    qint32 shapeId = 0;
    qint16 hotspotX = 0;
    qint16 hotspotY = 0;
    qint16 width = 0;
    qint16 height = 0;
    // width x height pixels, QImage::Format_ARGB32 memory layout, rows top to bottom.
    QByteArray image;
};

// One message from the server: session for SessionUpdate, cursorShape for CursorShape, packet for Media.
struct ServerMessage
{
    LbxDemoProtocol::ControlMessage type = LbxDemoProtocol::ControlMessage::SessionUpdate;
    LbxDemoSessionInfo session;
    CursorShape cursorShape;
    QByteArray packet;
};

// One message from a viewer: packet for Rtcp.
struct ClientMessage
{
    LbxDemoProtocol::ControlMessage type = LbxDemoProtocol::ControlMessage::UseTcp;
    QByteArray packet;
};

// Writers. Every message is built whole, so the same bytes can go to many sockets.
QByteArray helloMessage(const Hello& hello);
QByteArray helloMessage(const QByteArray& token, qint32 flags, const QByteArray& publicKey);
// The accepted reply: magic, status 0, the server's key, the wrapped master key, the session, the SSRC.
QByteArray acceptReply(const QByteArray& serverPublicKey, const QByteArray& wrappedKey,
                       const LbxDemoSessionInfo& session, quint32 clientSsrc);
// A refusal is the magic and the status only.
QByteArray rejectReply(ReplyStatus status);
QByteArray sessionUpdateMessage(const LbxDemoSessionInfo& session);
QByteArray cursorShapeMessage(const CursorShape& shape);
QByteArray mediaMessage(const QByteArray& packet);
QByteArray useTcpMessage();
QByteArray rtcpMessage(const QByteArray& packet);
QByteArray useMulticastMessage();

enum class ReadStatus {
    // Bytes are missing; nothing was consumed. Read again when more have arrived.
    Incomplete,
    // One message was read and consumed.
    Complete,
    // Hello: the magic is right and the version (value) is not ours. Magic and version (6 bytes)
    // were consumed; the rest of the hello was never looked at.
    VersionMismatch,
    // Hello: complete, but the magic is wrong. Nothing consumed.
    BadMagic,
    // Reply: the magic is wrong or the status (value) is not 0. Magic and status were consumed.
    Rejected,
    // Control message of a type (value) this direction does not know. Nothing consumed.
    UnknownType,
    // A declared length is beyond its limit or not the size the field must have (reason says
    // which). Nothing consumed; the connection cannot be trusted any further.
    Invalid
};

struct ReadResult
{
    ReadStatus status = ReadStatus::Incomplete;
    // The version, status or type the status speaks of.
    int value = 0;
    // Bytes the message took (Complete, VersionMismatch, Rejected), else 0.
    qsizetype consumed = 0;
    // Incomplete: the buffer size at which reading can get further.
    qsizetype needed = 0;
    // Invalid: which field, without its content.
    QString reason;
};

// Parsers over bytes already received; they take the message from the front of data and say in
// consumed how much it took. Outputs are set only on Complete.
ReadResult parseHello(QByteArrayView data, Hello& hello);
ReadResult parseReply(QByteArrayView data, Reply& reply);
ReadResult parseClientMessage(QByteArrayView data, ClientMessage& message);
ReadResult parseServerMessage(QByteArrayView data, ServerMessage& message);

// The same over a device (a socket): the bytes are peeked, and only what the result reports as
// consumed is taken from the device. The device is peeked in growing steps, so a large message
// that is still arriving is not copied again with every read.
ReadResult readHello(QIODevice& device, Hello& hello);
ReadResult readReply(QIODevice& device, Reply& reply);
ReadResult readClientMessage(QIODevice& device, ClientMessage& message);
ReadResult readServerMessage(QIODevice& device, ServerMessage& message);

}
