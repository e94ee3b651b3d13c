/*
 * Turns chat messages into bytes and parses them back incrementally. The encode helpers serialise
 * each message with a QDataStream fixed to one version and big-endian order, with no length
 * prefix: message boundaries come only from the field layout. Reader keeps unconsumed bytes in a
 * buffer with a read offset. Each read builds a Cursor at that offset and pulls fields one by one;
 * Cursor stops at the first short or over-limit field. A message is consumed only when the whole
 * message parsed, and m_needed remembers how far the buffer must grow before the next attempt.
 */
#include "LbxChatProtocol.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace LbxChatProtocol
{

namespace
{

// QDataStream writes this length for a null QString or QByteArray, so it is not a real size and
// must not be checked against limits.
constexpr quint32 NullLength = 0xFFFFFFFF;

QDataStream& prepared(QDataStream& stream)
{
    // Both ends must use the same stream version, because the version fixes how QString,
    // QByteArray and bool are laid out on the wire.
    stream.setVersion(QDataStream::Qt_6_0); // 19
    // Cursor decodes by hand with qFromBigEndian, so the writer's byte order must match it.
    stream.setByteOrder(QDataStream::BigEndian);
    return stream;
}

template<typename Writer>
QByteArray encode(Writer write)
{
    // The lambda writes the fields back to back; whatever it streams, in that order, is the whole
    // message.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    write(prepared(stream));
    return bytes;
}

// Walks the buffer; every read either succeeds, runs short (need says how far the buffer must
// reach), or finds a length beyond its limit.
class Cursor
{
public:
    // Short and Bad are sticky: once a read fails, has() refuses every later read, so the
    // following fields come back as zero or empty and only the final state matters.
    enum State
    {
        Ok,
        Short,
        Bad,
    };

    Cursor(const QByteArray& buffer, qint64 start) : m_buffer(buffer), m_position(start) {}

    State state() const { return m_state; }
    qint64 position() const { return m_position; }
    qint64 need() const { return m_need; }

    // For example, with a 10-byte buffer, position 8 and count 4, the state becomes Short and need
    // becomes 12, the buffer size required before retrying.
    bool has(qint64 count)
    {
        if (m_state != Ok) {
            return false;
        }
        if (m_buffer.size() - m_position < count) {
            m_state = Short;
            m_need = m_position + count;
            return false;
        }
        return true;
    }

    quint8 u8()
    {
        if (!has(1)) {
            return 0;
        }
        // The byte is cast from char, so values above 127 come back unsigned.
        return quint8(m_buffer.at(m_position++));
    }

    quint16 u16()
    {
        if (!has(2)) {
            return 0;
        }
        const auto value = qFromBigEndian<quint16>(m_buffer.constData() + m_position);
        m_position += 2;
        return value;
    }

    quint32 u32()
    {
        if (!has(4)) {
            return 0;
        }
        const auto value = qFromBigEndian<quint32>(m_buffer.constData() + m_position);
        m_position += 4;
        return value;
    }

    // A null string (length 0xFFFFFFFF) stays apart from an empty one.
    QString string(qint64 maxBytes)
    {
        // QDataStream writes a QString as its UTF-16 byte count followed by big-endian code units;
        // a two-character text is a length of 4 and then four bytes.
        const auto length = u32();
        if (m_state != Ok || length == NullLength) {
            return {};
        }
        // The limit is checked before has(), so a huge declared length is refused at once instead
        // of making the reader wait for those bytes. An odd count cannot be whole UTF-16 units.
        if (length % 2 != 0 || qint64(length) > maxBytes) {
            m_state = Bad;
            return {};
        }
        if (!has(length)) {
            return {};
        }
        // The string is sized first and filled unit by unit, which converts from big-endian
        // regardless of the host's byte order.
        QString text(qsizetype(length / 2), Qt::Uninitialized);
        auto* out = text.data();
        for (quint32 i = 0; i < length / 2; ++i) {
            out[i] = QChar(qFromBigEndian<quint16>(m_buffer.constData() + m_position + 2 * i));
        }
        m_position += length;
        return text;
    }

    // Reads the length of a byte array; the content is taken separately so that an oversized one
    // can be skipped.
    bool byteArrayLength(quint32* length)
    {
        *length = u32();
        // On Short the caller must not use the length; u32 then returned 0.
        return m_state == Ok;
    }

    QByteArray bytes(quint32 length)
    {
        // A null array comes back as an empty QByteArray, so after reading, null and empty cannot
        // be told apart.
        if (length == NullLength || !has(length)) {
            return {};
        }
        // Copies the content out, so the frame stays valid after the reader's buffer is compacted.
        const auto result = m_buffer.mid(m_position, length);
        m_position += length;
        return result;
    }

    void fail() { m_state = Bad; }

private:
    const QByteArray& m_buffer;
    qint64 m_position;
    qint64 m_need{0};
    State m_state{Ok};
};

// Names are limited in characters but strings are checked in UTF-16 bytes, so 256 characters
// become a 512-byte limit.
constexpr qint64 MaxNameBytes = 2 * MaxNameLength;

}

QByteArray encodeHello(const QByteArray& token, const QString& name)
{
    // The field order here is the order readHello expects: magic, version, token, name.
    return encode([&](QDataStream& s) { s << quint32(Magic) << qint16(Version) << token << name; });
}

QByteArray encodeStatus(qint8 status)
{
    // Streaming a qint8 writes exactly one byte, which readStatus takes raw without a Cursor.
    return encode([&](QDataStream& s) { s << status; });
}

QByteArray encodeText(qint32 conversation, const QString& senderName, const QString& text)
{
    // Every frame starts with its type byte; readFrame chooses the remaining layout from it.
    return encode([&](QDataStream& s) { s << qint8(Text) << conversation << senderName << text; });
}

QByteArray encodePermission(bool allowed)
{
    return encode([&](QDataStream& s) { s << qint8(Permission) << allowed; });
}

QByteArray encodeMembership(qint32 groupId, const QString& groupName, bool member)
{
    return encode([&](QDataStream& s) { s << qint8(Membership) << groupId << groupName << member; });
}

QByteArray encodeFile(qint32 conversation, const QString& senderName, const QString& fileName, const QByteArray& data)
{
    return encode([&](QDataStream& s) { s << qint8(File) << conversation << senderName << fileName << data; });
}

void Reader::append(const QByteArray& data)
{
    // What was taken goes here, once per arrival rather than once per message: a segment holding
    // thousands of small frames is read in one pass.
    if (m_offset > 0) {
        // m_needed is an absolute buffer size, so it shifts with the removed prefix. For example,
        // offset 100 and needed 150 become offset 0 and needed 50.
        m_buffer.remove(0, m_offset);
        m_needed = qMax<qint64>(0, m_needed - m_offset);
        m_offset = 0;
    }
    if (m_skipRemaining > 0) {
        // The bytes still owed by an oversized attachment are cut from the front of each arrival.
        // With 1000 bytes left to skip, a 400-byte arrival is dropped whole and 600 remain; a
        // 1500-byte arrival loses 1000 and keeps 500.
        const auto dropped = qMin<qint64>(m_skipRemaining, data.size());
        m_skipRemaining -= dropped;
        m_buffer.append(data.constData() + dropped, data.size() - dropped);
        return;
    }
    m_buffer.append(data);
}

void Reader::consume(qint64 count)
{
    m_offset += count;
    // The old requirement belonged to the message just taken; the next one sets its own.
    m_needed = 0;
    // A fully read buffer is released at once, so an idle connection holds no memory.
    if (m_offset >= m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
}

Reader::Result Reader::readHello(Hello* hello)
{
    // Skips re-parsing from the start on every small arrival while a known-long message is still
    // incomplete.
    if (m_buffer.size() < m_needed) {
        return Result::NeedMore;
    }
    Cursor cursor(m_buffer, m_offset);
    Hello result;
    result.magic = cursor.u32();
    // Magic and version are compared only when fully read; a short read falls through to the
    // NeedMore path below.
    if (cursor.state() == Cursor::Ok && result.magic != Magic) {
        return Result::Invalid;
    }
    result.version = qint16(cursor.u16());
    if (cursor.state() == Cursor::Ok && result.version != Version) {
        return Result::Invalid;
    }
    quint32 tokenLength = 0;
    // The token's length is judged before its bytes are waited for; a null length is allowed
    // through and yields an empty token.
    if (cursor.byteArrayLength(&tokenLength) && tokenLength != 0xFFFFFFFF && qint64(tokenLength) > MaxTokenSize) {
        return Result::Invalid;
    }
    result.token = cursor.bytes(tokenLength);
    result.name = cursor.string(MaxNameBytes);
    if (cursor.state() == Cursor::Bad) {
        return Result::Invalid;
    }
    if (cursor.state() == Cursor::Short) {
        m_needed = cursor.need();
        return Result::NeedMore;
    }
    // Only now is the hello taken; on NeedMore or Invalid the offset stays put.
    consume(cursor.position() - m_offset);
    *hello = result;
    return Result::Message;
}

Reader::Result Reader::readStatus(qint8* status)
{
    if (m_buffer.size() <= m_offset) {
        return Result::NeedMore;
    }
    *status = qint8(m_buffer.at(m_offset));
    consume(1);
    return Result::Message;
}

Reader::Result Reader::readFrame(Frame* frame)
{
    // While an oversized attachment is still being dropped, no frame can start; append consumes
    // those bytes as they come.
    if (m_skipRemaining > 0) {
        return Result::NeedMore;
    }
    if (m_buffer.size() <= m_offset || m_buffer.size() < m_needed) {
        return Result::NeedMore;
    }
    Cursor cursor(m_buffer, m_offset);
    Frame result;
    result.type = qint8(cursor.u8());
    // The hub accepts only Text and File from students, while a student accepts all four types
    // from the hub.
    const bool known = m_side == Side::Hub ? (result.type == Text || result.type == File)
                                           : (result.type >= Text && result.type <= File);
    if (!known) {
        // The type byte is not consumed, so the bytes stay in the buffer and the caller decides
        // what happens to the connection.
        m_unknownType = result.type;
        return Result::Unknown;
    }
    switch (result.type) {
    case Text:
        result.conversation = qint32(cursor.u32());
        result.senderName = cursor.string(MaxNameBytes);
        result.text = cursor.string(MaxTextBytes);
        break;
    case Permission:
        result.flag = cursor.u8() != 0;
        break;
    case Membership:
        result.conversation = qint32(cursor.u32());
        result.text = cursor.string(MaxNameBytes);
        result.flag = cursor.u8() != 0;
        break;
    case File: {
        result.conversation = qint32(cursor.u32());
        result.senderName = cursor.string(MaxNameBytes);
        result.text = cursor.string(MaxNameBytes);
        quint32 length = 0;
        // The frame header up to the length is consumed, together with whatever content has
        // already arrived. For example, a 60,000,000-byte file with 1,000,000 bytes buffered after
        // the header drops those bytes and leaves 59,000,000 in m_skipRemaining.
        if (cursor.byteArrayLength(&length) && length != 0xFFFFFFFF && qint64(length) > MaxFileSize) {
            // Dropped as its bytes arrive: the link stays up, nothing of it is kept.
            const auto dropped = qMin<qint64>(length, m_buffer.size() - cursor.position());
            m_skipRemaining = length - dropped;
            consume(cursor.position() + dropped - m_offset);
            return Result::Skipped;
        }
        result.data = cursor.bytes(length);
        break;
    }
    }
    // Bad is checked before Short because an over-limit length must end the link even if later
    // fields would also be short.
    if (cursor.state() == Cursor::Bad) {
        return Result::Invalid;
    }
    if (cursor.state() == Cursor::Short) {
        m_needed = cursor.need();
        return Result::NeedMore;
    }
    // The offset advances past exactly the bytes the cursor read, so a following frame in the same
    // buffer is read on the next call.
    consume(cursor.position() - m_offset);
    *frame = result;
    return Result::Message;
}

}
