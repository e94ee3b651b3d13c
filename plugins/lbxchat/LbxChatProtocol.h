#pragma once

#include <QByteArray>
#include <QString>

// The bytes of the chat connection: QDataStream version 19, big-endian, no length prefix. The
// reader judges every declared length as soon as it is read, so a peer can neither make us hold an
// oversized attachment nor announce a gigantic text.
namespace LbxChatProtocol
{

constexpr quint32 Magic = 0x4C434831; // "LCH1"
constexpr qint16 Version = 2;
constexpr quint16 DefaultPort = 21600;

constexpr qint64 MaxFileSize = 52428800;
constexpr qint64 MaxTextBytes = 1048576;   // UTF-16 bytes of a message text
constexpr int MaxNameLength = 256;         // characters of a name or a file name
constexpr qint64 MaxTokenSize = 4096;

enum FrameType : qint8
{
    Text = 1,
    Permission = 2,
    Membership = 3,
    File = 4,
};

enum HelloStatus : qint8
{
    Joined = 0,
    Rejected = 1,
};

struct Frame
{
    qint8 type{0};
    qint32 conversation{0}; // the group id of a Membership frame
    QString senderName;
    QString text;           // message text, group name or file name
    QByteArray data;
    bool flag{false};       // allowed or member
};

struct Hello
{
    quint32 magic{0};
    qint16 version{0};
    QByteArray token;
    QString name;
};

QByteArray encodeHello(const QByteArray& token, const QString& name);
QByteArray encodeStatus(qint8 status);
QByteArray encodeText(qint32 conversation, const QString& senderName, const QString& text);
QByteArray encodePermission(bool allowed);
QByteArray encodeMembership(qint32 groupId, const QString& groupName, bool member);
QByteArray encodeFile(qint32 conversation, const QString& senderName, const QString& fileName, const QByteArray& data);

// Incremental reader of one direction of a connection. Bytes are appended as they arrive; a message
// is taken whole or not at all.
class Reader
{
public:
    enum class Side
    {
        Hub,     // reads the hello, then frames 1 and 4
        Student, // reads the status byte, then frames 1 to 4
    };

    enum class Result
    {
        NeedMore,  // wait for more bytes
        Message,   // one message was taken
        Skipped,   // an oversized attachment is being dropped as it arrives
        Unknown,   // a type byte this side does not read; the bytes stay
        Invalid,   // a length beyond its limit or malformed data: the link must go
    };

    explicit Reader(Side side) : m_side(side) {}

    void append(const QByteArray& data);

    Result readHello(Hello* hello);
    Result readStatus(qint8* status);
    Result readFrame(Frame* frame);

    qint64 bufferedBytes() const { return m_buffer.size() - m_offset; }
    qint8 unknownType() const { return m_unknownType; }

private:
    void consume(qint64 count);

    Side m_side;
    QByteArray m_buffer;
    qint64 m_offset{0}; // bytes at the front of the buffer already taken
    qint64 m_skipRemaining{0};
    qint64 m_needed{0}; // no parse is tried before the buffer holds this many bytes
    qint8 m_unknownType{0};
};

}
