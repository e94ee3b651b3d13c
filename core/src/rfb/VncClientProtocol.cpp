/*
 * Implements the client side of an RFB (VNC) connection over a QIODevice. read() drives the
 * handshake as a state machine: version, then security type, then VNC challenge or none, then
 * security result, then ServerInit, ending in Running. From Running on, receiveMessage() takes one
 * whole server message and receiveMessagePart() takes a framebuffer update piece by piece, each
 * leaving the bytes taken in m_lastMessage. Framebuffer updates are measured by parsing them with
 * MessageReader inside a read transaction, so a message leaves the socket only once it is
 * complete, and m_pendingUpdateSize tells how many bytes to wait for. The framebuffer size from
 * ServerInit and later resizes bounds every rectangle and sizes each update request; any message
 * that can never be valid closes the socket.
 */
#include <algorithm>
#include <functional>

#include <QIODevice>
#include <QRegularExpression>
#include <QtEndian>

#include "CorlanCore.h"
#include "VncAuthentication.h"
#include "VncClientProtocol.h"

namespace
{
// The server's version string has the form "RFB xxx.yyy\n", which is 12 bytes.
constexpr int ProtocolVersionLength = 12;
// The VNC authentication challenge is encrypted in place and sent back at the same length.
constexpr int ChallengeLength = 16;
// A big-endian 32-bit word that receiveSecurityResult accepts only when it is zero.
constexpr int SecurityResultLength = 4;
constexpr quint8 SecurityTypeNone = 1;
constexpr quint8 SecurityTypeVncAuth = 2;
// This rectangle count means no count: the update runs until a LastRect rectangle.
constexpr quint16 RectangleCountUntilLastRect = 0xFFFF;
// Hextile splits a rectangle into tiles of this size, with narrower or shorter tiles at the right
// and bottom edges.
constexpr int HextileTileSize = 16;
// Tight data shorter than this is sent as it is, with no compact length in front of it.
constexpr int TightMinimumCompressedSize = 12;
// The ClientInit byte asking the server to share the desktop with other clients.
constexpr quint8 ClientInitShared = 1;
// Bounds of MessageReader's read-ahead block: small messages still copy a kilobyte at a time, and
// large ones never more than 64 KiB beyond what they need.
constexpr qint64 MinReadAheadSize = 1024;
constexpr qint64 MaxReadAheadSize = 65536;
// Sent by announceVersion; readProtocol then demands exactly this reply from the server.
const QByteArray AnnouncedVersion = QByteArrayLiteral("RFB 003.008\n");

// Both sides must lie within 1..MaxFramebufferSize, so a zero-sized framebuffer is rejected as
// well.
bool isValidFramebufferSize(int width, int height)
{
    return width >= 1 && width <= VncClientProtocol::MaxFramebufferSize && height >= 1 &&
           height <= VncClientProtocol::MaxFramebufferSize;
}

// Decodes the 12 bytes at bytes: x, y, width and height as big-endian 16-bit values, then the
// 32-bit encoding at offset 8. The caller must have that many bytes.
rfbFramebufferUpdateRectHeader rectHeader(const char* bytes)
{
    const auto data = reinterpret_cast<const uchar*>(bytes);
    // Value-initialised, so any fields not set below stay zero.
    rfbFramebufferUpdateRectHeader header{};
    header.r.x = qFromBigEndian<quint16>(data);
    header.r.y = qFromBigEndian<quint16>(data + 2);
    header.r.w = qFromBigEndian<quint16>(data + 4);
    header.r.h = qFromBigEndian<quint16>(data + 6);
    header.encoding = qFromBigEndian<quint32>(data + 8);
    return header;
}

// UltraVNC's resize message, with width and height at offset 2 (see receiveMessage).
constexpr int ResizeFramebufferMessageLength = 6;
constexpr int XvpMessageLength = 4;
// Message type, padding, then a signed 32-bit length at offset 4.
constexpr int ServerCutTextHeaderLength = 8;
}

// Reads a message from the device inside a read transaction, straight into the buffer that becomes
// the message, so that the bytes are copied out of the socket once and only when they are there: a
// read past the bytes available fails without touching them and remembers how many bytes the
// message needs at least, so that the owner knows how long to wait before trying again. Rolling
// back the transaction leaves the device as it was.
class VncClientProtocol::MessageReader
{
public:
    // The message is read into a buffer that no one else holds any more.
    MessageReader(QIODevice* device, QByteArray& message) :
        m_device(device),
        m_message(message),
        m_available(device->bytesAvailable())
    {
    }

    // How many bytes of the message have been consumed; receiveParsed drops exactly this many from
    // the socket.
    qint64 position() const
    {
        return m_position;
    }

    // After a failed take, the total length the message needs at least; receiveParsed keeps it as
    // m_pendingUpdateSize.
    qint64 required() const
    {
        return m_required;
    }

    // Moves past size bytes without looking at them. It fails, and records the length needed, when
    // they have not arrived.
    bool skip(qint64 size)
    {
        return take(size) != nullptr;
    }

    bool read(quint8& value)
    {
        return readBigEndian(value);
    }

    bool read(quint16& value)
    {
        return readBigEndian(value);
    }

    bool read(quint32& value)
    {
        return readBigEndian(value);
    }

    // Reads a rectangle header as the next 12 bytes, in the same layout that rectHeader decodes.
    bool read(rfbFramebufferUpdateRectHeader& header)
    {
        const auto data = take(sz_rfbFramebufferUpdateRectHeader);
        if (data == nullptr) {
            return false;
        }
        header = rectHeader(data);
        return true;
    }

    // Tight's 1 to 3 byte length: 7 bits per byte while the top bit is set, all 8 in the third.
    bool readCompactLength(quint32& length)
    {
        quint8 byte = 0;
        if (!read(byte)) {
            return false;
        }
        length = byte & 0x7F;
        if (byte & 0x80) {
            if (!read(byte)) {
                return false;
            }
            // For example, the bytes 0x90 0x01 give 0x10 | (1 << 7) = 144. With all three bytes
            // the largest length is 22 bits.
            length |= quint32(byte & 0x7F) << 7;
            if (byte & 0x80) {
                if (!read(byte)) {
                    return false;
                }
                length |= quint32(byte) << 14;
            }
        }
        return true;
    }

    // The message taken so far, without the bytes read ahead.
    QByteArray& message()
    {
        // Bytes read ahead past the position are cut off here. They are still in the socket,
        // because receiveParsed skips only position() bytes after rolling back.
        m_message.resize(m_position);
        return m_message;
    }

private:
    // Takes the next size bytes of the message and returns where they are, or null when they have
    // not all arrived. Small pieces are read from the device in larger blocks, as every read inside
    // a transaction has to find its position in the socket's buffer anew; the blocks grow with the
    // message, so that a small rectangle does not copy much more than itself.
    const char* take(qint64 size)
    {
        const auto end = m_position + size;
        // The check is made against the bytes counted at construction, so a missing piece fails
        // before anything is read.
        if (end > m_available) {
            m_required = end;
            return nullptr;
        }
        // The block grows with the bytes already copied. At first m_read is 0, so blocks are 1024
        // bytes; after 10000 bytes, blocks are 10000 bytes; the cap is 65536.
        const auto readAhead = std::clamp(m_read, MinReadAheadSize, MaxReadAheadSize);
        // The device is read only when end lies past the bytes already copied. It reads at least
        // up to end and never past what is available. For example, at position 0, needing 12 of
        // 5000 available bytes, it reads up to 1024.
        if (end > m_read && !readUpTo(std::max(end, std::min(m_position + readAhead, m_available)))) {
            m_required = end;
            return nullptr;
        }
        // The pointer is used at once by each caller, before the next take, which may reallocate
        // m_message.
        const auto data = m_message.constData() + m_position;
        m_position = end;
        return data;
    }

    bool readUpTo(qint64 end)
    {
        // The buffer is sized to its whole capacity, so later reads within it need no resize;
        // message() trims it to the real length.
        if (m_message.size() < end) {
            // Grows geometrically, so that many small rectangles do not reallocate each time.
            if (m_message.capacity() < end) {
                // For example, with a capacity of 1024 and end at 1500, it reserves 2048.
                m_message.reserve(std::max(end, 2 * qint64(m_message.capacity())));
            }
            m_message.resize(m_message.capacity());
        }
        const auto size = end - m_read;
        // A short read inside the transaction counts as a failure; the rollback in receiveParsed
        // undoes it.
        if (m_device->read(m_message.data() + m_read, size) != size) {
            return false;
        }
        m_read = end;
        return true;
    }

    template<typename T>
    bool readBigEndian(T& value)
    {
        // qFromBigEndian reads from an unaligned char pointer, so the value may start anywhere in
        // the message.
        const auto data = take(sizeof(T));
        if (data == nullptr) {
            return false;
        }
        value = qFromBigEndian<T>(data);
        return true;
    }

    QIODevice* m_device;
    // The buffer handed in by freeMessageBuffer, filled in place and later swapped into
    // m_lastMessage.
    QByteArray& m_message;
    // Snapshot of bytesAvailable at construction. The reader never asks the device for more than
    // this.
    const qint64 m_available;
    // How many bytes have been copied from the device into m_message; this can be ahead of
    // m_position by the read-ahead.
    qint64 m_read{0};
    qint64 m_position{0};
    qint64 m_required{0};
};

VncClientProtocol::VncClientProtocol(QIODevice* socket, const crypto::SecureArray& vncPassword) :
    m_socket(socket),
    m_vncPassword(vncPassword)
{
}

VncClientProtocol::~VncClientProtocol() = default;

// From Protocol, read() waits for the server's version, and announceVersion may send ours first.
void VncClientProtocol::start()
{
    m_state = Protocol;
}

// Works only in the Protocol state, before readProtocol moves on, and only once per connection. A
// failed write leaves m_versionAnnounced false, so the announcement can be tried again.
bool VncClientProtocol::announceVersion()
{
    if (m_state != Protocol || m_versionAnnounced) {
        return false;
    }
    m_versionAnnounced = m_socket->write(AnnouncedVersion) == AnnouncedVersion.size();
    return m_versionAnnounced;
}

// Returns to Disconnected and forgets every per-connection value, including the recycled message
// buffers, so the object can serve a new connection after start().
void VncClientProtocol::reset()
{
    m_state = Disconnected;
    m_serverInitMessage.clear();
    m_pixelFormat = {};
    m_encodings.clear();
    m_framebufferWidth = 0;
    m_framebufferHeight = 0;
    m_lastMessage.clear();
    m_messageBuffers = {};
    m_serverMinorVersion = 0;
    m_versionAnnounced = false;
    m_pendingUpdateSize = 0;
    m_requiredMessageSize = 0;
    m_updateInProgress = false;
    m_rectanglesLeft = 0;
    m_rawBytesLeft = 0;
}

// Returns true when a handshake step was completed, and false while waiting for bytes or after
// closing. In Running and Disconnected it does nothing, as messages then go through receiveMessage
// or receiveMessagePart.
bool VncClientProtocol::read()
{
    switch (m_state) {
    case Protocol:
        return readProtocol();
    case SecurityInit:
        return receiveSecurityTypes();
    case SecurityChallenge:
        return receiveSecurityChallenge();
    case SecurityResult:
        return receiveSecurityResult();
    case FramebufferInit:
        return receiveServerInitMessage();
    case Disconnected:
    case Running:
        break;
    }

    return false;
}

bool VncClientProtocol::receiveMessage()
{
    // More than MaxMessageSize buffered bytes is treated as invalid and ends the connection.
    if (m_socket->bytesAvailable() > MaxMessageSize) {
        vCritical() << "Message too big or invalid";
        close();
        return false;
    }

    quint8 messageType = 0;
    // The type is only peeked; each handler reads its message whole, type byte included.
    if (m_socket->peek(reinterpret_cast<char*>(&messageType), 1) != 1) {
        return false;
    }

    switch (messageType) {
    case rfbFramebufferUpdate:
        return receiveFramebufferUpdateMessage();
    case rfbSetColourMapEntries:
        return receiveColourMapEntriesMessage();
    case rfbBell:
        return receiveBellMessage();
    case rfbServerCutText:
        return receiveServerCutTextMessage();
    case rfbResizeFrameBuffer:
        // The two resize messages carry width and height at different offsets: 2 in UltraVNC's and
        // 6 in PalmVNC's.
        return receiveResizeFramebufferMessage(ResizeFramebufferMessageLength, 2);
    case rfbPalmVNCReSizeFrameBuffer:
        return receiveResizeFramebufferMessage(sz_rfbPalmVNCReSizeFrameBufferMsg, 6);
    case rfbXvp:
        return receiveXvpMessage();
    default:
        break;
    }

    // With an unknown type the message length is unknown, so the stream cannot continue.
    vCritical() << "received unknown message type" << messageType;
    close();
    return false;
}

bool VncClientProtocol::receiveMessagePart()
{
    // Inside an update, rectangles come one at a time, and a raw rectangle's pixels come in
    // whatever chunks have arrived. Messages of any other type are read whole.
    if (m_updateInProgress) {
        return m_rawBytesLeft > 0 ? receiveRawPixels() : receiveRectangle();
    }

    quint8 messageType = 0;
    if (m_socket->peek(reinterpret_cast<char*>(&messageType), 1) != 1) {
        return false;
    }
    if (messageType != rfbFramebufferUpdate) {
        return receiveMessage();
    }

    return receiveFramebufferUpdatePart();
}

bool VncClientProtocol::receiveFramebufferUpdatePart()
{
    if (m_socket->bytesAvailable() < sz_rfbFramebufferUpdateMsg) {
        return false;
    }

    // Only the update header is read here; its rectangle count is the big-endian value at offset
    // 2.
    m_lastMessage = m_socket->read(sz_rfbFramebufferUpdateMsg);
    const auto rectangleCount = qFromBigEndian<quint16>(m_lastMessage.constData() + 2);
    if (rectangleCount > MaxRectangles && rectangleCount != RectangleCountUntilLastRect) {
        vCritical() << "too many rectangles in framebuffer update" << rectangleCount;
        close();
        return false;
    }

    m_rectanglesLeft = rectangleCount;
    // An update with no rectangles is over at once.
    m_updateInProgress = rectangleCount > 0;

    return true;
}

// A raw rectangle's header goes on alone and its pixels follow as they arrive; any other rectangle
// is measured whole, as its length is only known by parsing it.
bool VncClientProtocol::receiveRectangle()
{
    // After an incomplete parse, this waits for the length the reader asked for instead of parsing
    // again on every new byte.
    if (m_socket->bytesAvailable() < std::max<qint64>(m_pendingUpdateSize, sz_rfbFramebufferUpdateRectHeader)) {
        return false;
    }

    char headerData[sz_rfbFramebufferUpdateRectHeader];
    // The header is peeked, so a non-raw rectangle is read again, header included, by
    // receiveParsed.
    m_socket->peek(headerData, sizeof(headerData));
    const auto header = rectHeader(headerData);

    // LastRect ends the update and is passed on as a message of its own.
    if (header.encoding == rfbEncodingLastRect) {
        m_lastMessage = m_socket->read(sizeof(headerData));
        m_rectanglesLeft = 0;
        m_updateInProgress = false;
        return true;
    }

    // The fields are 16-bit and summed as int, so the sum cannot overflow. For example, x 1000
    // plus width 100 is 1100, which exceeds a width of 1024. Pseudo-encodings use these fields for
    // other values and are not checked.
    if (!isPseudoEncoding(header) &&
        (header.r.x + header.r.w > m_framebufferWidth || header.r.y + header.r.h > m_framebufferHeight)) {
        vCritical() << "framebuffer update rectangle outside framebuffer";
        close();
        return false;
    }

    if (header.encoding == rfbEncodingRaw) {
        // For example, 100 × 50 pixels at 4 bytes per pixel is 20000 bytes.
        const auto size = qint64(header.r.w) * header.r.h * bytesPerPixel();
        if (size > MaxMessageSize) {
            vCritical() << "raw rectangle too large" << size;
            close();
            return false;
        }
        // The header becomes m_lastMessage alone, and receiveRawPixels then delivers the
        // m_rawBytesLeft pixel bytes.
        m_lastMessage = m_socket->read(sizeof(headerData));
        m_rawBytesLeft = size;
        // A raw rectangle with zero width or height has no pixels, so it ends at once.
        if (m_rawBytesLeft == 0) {
            finishRectangle();
        }
        return true;
    }

    // The reader steps over the 12 header bytes peeked above before handleRect measures the body,
    // so the whole rectangle lands in m_lastMessage.
    if (!receiveParsed([&](MessageReader& reader) {
            reader.skip(sizeof(headerData));
            return handleRect(reader, header);
        })) {
        return false;
    }

    finishRectangle();
    return true;
}

bool VncClientProtocol::receiveRawPixels()
{
    // For example, with 20000 bytes due and 6000 available, it reads 6000 and leaves 14000.
    const auto size = std::min(m_socket->bytesAvailable(), m_rawBytesLeft);
    if (size <= 0) {
        return false;
    }

    m_lastMessage = m_socket->read(size);
    if (m_lastMessage.size() != size) {
        close();
        return false;
    }

    m_rawBytesLeft -= size;
    if (m_rawBytesLeft == 0) {
        finishRectangle();
    }

    return true;
}

// Lowers the raw bytes still due by size, clamped at zero, without touching the socket; reaching
// zero finishes the rectangle.
void VncClientProtocol::skipRawPixels(qint64 size)
{
    m_rawBytesLeft -= std::min(size, m_rawBytesLeft);
    if (m_rawBytesLeft == 0) {
        finishRectangle();
    }
}

void VncClientProtocol::finishRectangle()
{
    // Under the 0xFFFF count, only a LastRect ends the update, so the count stays as it is.
    if (m_rectanglesLeft != RectangleCountUntilLastRect) {
        --m_rectanglesLeft;
        m_updateInProgress = m_rectanglesLeft > 0;
    }
}

// Sends m_pixelFormat, as last read from ServerInit or set since, as a SetPixelFormat message.
// Bytes 1 to 3 stay zero as padding, and the format starts at offset 4.
bool VncClientProtocol::sendPixelFormat()
{
    QByteArray message(sz_rfbSetPixelFormatMsg, 0);
    auto data = reinterpret_cast<uchar*>(message.data());
    data[0] = rfbSetPixelFormat;
    data[4] = m_pixelFormat.bitsPerPixel;
    data[5] = m_pixelFormat.depth;
    data[6] = m_pixelFormat.bigEndian;
    data[7] = m_pixelFormat.trueColour;
    qToBigEndian<quint16>(m_pixelFormat.redMax, data + 8);
    qToBigEndian<quint16>(m_pixelFormat.greenMax, data + 10);
    qToBigEndian<quint16>(m_pixelFormat.blueMax, data + 12);
    data[14] = m_pixelFormat.redShift;
    data[15] = m_pixelFormat.greenShift;
    data[16] = m_pixelFormat.blueShift;

    return m_socket->write(message) == message.size();
}

bool VncClientProtocol::sendEncodings()
{
    // Refused beyond MaxSetEncodings, so the count always fits its 16-bit field.
    if (m_encodings.size() > MaxSetEncodings) {
        return false;
    }

    QByteArray message(sz_rfbSetEncodingsMsg + m_encodings.size() * 4, 0);
    auto data = reinterpret_cast<uchar*>(message.data());
    data[0] = rfbSetEncodings;
    qToBigEndian<quint16>(quint16(m_encodings.size()), data + 2);
    for (const auto encoding : m_encodings) {
        // The pointer moves before each write, so the n-th encoding lands at offset 4n, the first
        // right after the type, padding and count.
        data += 4;
        qToBigEndian<quint32>(encoding, data);
    }

    return m_socket->write(message) == message.size();
}

// Asks for the whole framebuffer from (0, 0). The size is the current one, so a resize seen
// earlier is already reflected.
void VncClientProtocol::requestFramebufferUpdate(bool incremental)
{
    QByteArray message(sz_rfbFramebufferUpdateRequestMsg, 0);
    auto data = reinterpret_cast<uchar*>(message.data());
    data[0] = rfbFramebufferUpdateRequest;
    data[1] = incremental ? 1 : 0;
    qToBigEndian<quint16>(m_framebufferWidth, data + 6);
    qToBigEndian<quint16>(m_framebufferHeight, data + 8);

    if (m_socket->write(message) != message.size()) {
        vDebug() << "could not write to socket - closing connection";
        close();
    }
}

// For these encodings, the header's geometry fields carry other data, so callers skip the
// framebuffer bounds check.
bool VncClientProtocol::isPseudoEncoding(const rfbFramebufferUpdateRectHeader& header)
{
    switch (header.encoding) {
    case rfbEncodingPointerPos:
    case rfbEncodingNewFBSize:
    case rfbEncodingKeyboardLedState:
    case rfbEncodingSupportedMessages:
    case rfbEncodingSupportedEncodings:
    case rfbEncodingServerIdentity:
        return true;
    default:
        break;
    }
    return false;
}

// True for the encodings this class can measure in handleRect and for LastRect and Xvp. It is also
// true within the inclusive ranges of quality, compression, fine-quality and subsampling levels.
bool VncClientProtocol::isRelayableEncoding(quint32 encoding)
{
    switch (encoding) {
    case rfbEncodingRaw:
    case rfbEncodingCopyRect:
    case rfbEncodingRRE:
    case rfbEncodingCoRRE:
    case rfbEncodingHextile:
    case rfbEncodingZlib:
    case rfbEncodingUltra:
    case rfbEncodingUltraZip:
    case rfbEncodingZRLE:
    case rfbEncodingZYWRLE:
    case rfbEncodingTight:
    case rfbEncodingExtDesktopSize:
    case rfbEncodingSupportedMessages:
    case rfbEncodingSupportedEncodings:
    case rfbEncodingServerIdentity:
    case rfbEncodingXCursor:
    case rfbEncodingRichCursor:
    case rfbEncodingNewFBSize:
    case rfbEncodingKeyboardLedState:
    case rfbEncodingPointerPos:
    case rfbEncodingLastRect:
    case rfbEncodingXvp:
        return true;
    default:
        break;
    }

    const auto within = [encoding](quint32 first, quint32 last) { return encoding >= first && encoding <= last; };
    return within(rfbEncodingQualityLevel0, rfbEncodingQualityLevel9) ||
           within(rfbEncodingCompressLevel0, rfbEncodingCompressLevel9) ||
           within(rfbEncodingFineQualityLevel0, rfbEncodingFineQualityLevel100) ||
           within(rfbEncodingSubsamp1X, rfbEncodingSubsampGray);
}

bool VncClientProtocol::readProtocol()
{
    if (m_socket->bytesAvailable() < ProtocolVersionLength) {
        return false;
    }

    const auto protocol = m_socket->read(ProtocolVersionLength);
    if (protocol.size() != ProtocolVersionLength) {
        vCritical() << "protocol initialization failed";
        close();
        return false;
    }

    static const QRegularExpression versionPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("RFB ([0-9]{3})\\.([0-9]{3})\n")));
    const auto match = versionPattern.match(QString::fromLatin1(protocol));
    // Major version 3 and minor version 7 or above: "RFB 003.008\n" is accepted, while "RFB
    // 003.003\n" and any major version 4 are refused.
    if (!match.hasMatch() || match.captured(1).toInt() != 3 || match.captured(2).toInt() < 7) {
        vCritical() << "invalid protocol version";
        close();
        return false;
    }

    // The minor version decides later whether a security result follows the None type.
    m_serverMinorVersion = match.captured(2).toInt();

    // Once 3.8 has been announced, the server has to answer with exactly that version.
    if (m_versionAnnounced) {
        if (protocol != AnnouncedVersion) {
            vCritical() << "server does not speak the announced protocol version";
            close();
            return false;
        }
    } else {
        // Announcing exactly the server's own version keeps the rest of the handshake as it expects.
        m_socket->write(protocol);
    }

    m_state = SecurityInit;

    return true;
}

bool VncClientProtocol::receiveSecurityTypes()
{
    quint8 typeCount = 0;
    // The count is peeked first, so nothing is consumed until the whole list has arrived.
    if (m_socket->peek(reinterpret_cast<char*>(&typeCount), 1) != 1) {
        return false;
    }

    // A count of zero cannot be served here and ends the connection.
    if (typeCount == 0) {
        vCritical() << "invalid number of security types received!";
        close();
        return false;
    }

    if (m_socket->bytesAvailable() < 1 + typeCount) {
        return false;
    }

    const auto securityTypes = m_socket->read(1 + typeCount).mid(1);
    if (securityTypes.size() != typeCount) {
        vCritical() << "could not read security types!";
        close();
        return false;
    }

    // VNC authentication is chosen over None whenever the server offers both.
    if (securityTypes.contains(char(SecurityTypeVncAuth))) {
        m_socket->putChar(char(SecurityTypeVncAuth));
        m_state = SecurityChallenge;
    } else if (securityTypes.contains(char(SecurityTypeNone))) {
        m_socket->putChar(char(SecurityTypeNone));
        // Before 3.8 a server sends no security result when there is no authentication.
        if (m_serverMinorVersion < 8) {
            // ClientInit goes out at once, as no result byte is awaited.
            m_socket->putChar(char(ClientInitShared));
            m_state = FramebufferInit;
        } else {
            m_state = SecurityResult;
        }
    } else {
        vCritical() << "unsupported security types!" << securityTypes.toHex(' ');
        close();
        return false;
    }

    return true;
}

bool VncClientProtocol::receiveSecurityChallenge()
{
    if (m_socket->bytesAvailable() < ChallengeLength) {
        return false;
    }

    auto challenge = m_socket->read(ChallengeLength);

    // The 16 bytes are encrypted in place with the password and written back in the same buffer.
    if (!crypto::VncAuthentication::encryptChallenge(reinterpret_cast<unsigned char*>(challenge.data()),
                                                     m_vncPassword.constData(), m_vncPassword.size())) {
        vCritical() << "could not encrypt the authentication challenge";
        close();
        return false;
    }

    m_socket->write(challenge);

    m_state = SecurityResult;

    return true;
}

bool VncClientProtocol::receiveSecurityResult()
{
    if (m_socket->bytesAvailable() < SecurityResultLength) {
        return false;
    }

    const auto result = m_socket->read(SecurityResultLength);
    if (result.size() != SecurityResultLength || qFromBigEndian<quint32>(result.constData()) != 0) {
        vCritical() << "authentication failed!";
        close();
        return false;
    }

    vDebug() << "authentication successful";

    // After success, ClientInit asks for a shared session, and the state waits for ServerInit.
    m_socket->putChar(char(ClientInitShared));

    m_state = FramebufferInit;

    return true;
}

bool VncClientProtocol::receiveServerInitMessage()
{
    if (m_socket->bytesAvailable() < sz_rfbServerInitMsg) {
        return false;
    }

    // Only the fixed part is peeked. The name length and pixel format are checked before waiting
    // for the name, so an oversized name is refused without being buffered.
    const auto head = m_socket->peek(sz_rfbServerInitMsg);
    const auto data = reinterpret_cast<const uchar*>(head.constData());

    // The name length is the last 4 bytes of the fixed part. Width and height are at 0 and 2, and
    // the pixel format starts at 4.
    const auto nameLength = qFromBigEndian<quint32>(data + sz_rfbServerInitMsg - 4);
    if (nameLength > MaxDesktopNameLength) {
        vCritical() << "size of desktop name > 255!";
        close();
        return false;
    }

    const auto format = data + 4;
    m_pixelFormat.bitsPerPixel = format[0];
    m_pixelFormat.depth = format[1];
    m_pixelFormat.bigEndian = format[2];
    m_pixelFormat.trueColour = format[3];
    m_pixelFormat.redMax = qFromBigEndian<quint16>(format + 4);
    m_pixelFormat.greenMax = qFromBigEndian<quint16>(format + 6);
    m_pixelFormat.blueMax = qFromBigEndian<quint16>(format + 8);
    m_pixelFormat.redShift = format[10];
    m_pixelFormat.greenShift = format[11];
    m_pixelFormat.blueShift = format[12];

    const auto bitsPerPixel = m_pixelFormat.bitsPerPixel;
    // For example, 32 bits per pixel with a depth of 24 passes, while 24 bits per pixel, or a
    // depth of 0, is refused.
    if ((bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) || m_pixelFormat.depth < 1 ||
        m_pixelFormat.depth > bitsPerPixel) {
        vCritical() << "invalid server pixel format" << bitsPerPixel << m_pixelFormat.depth;
        close();
        return false;
    }

    const qint64 messageLength = head.size() + nameLength;
    if (m_socket->bytesAvailable() < messageLength) {
        return false;
    }

    // The whole message, name included, is kept in m_serverInitMessage.
    m_serverInitMessage = m_socket->read(messageLength);

    // data points into head, the peeked copy, so it stays valid after the read above.
    const auto width = qFromBigEndian<quint16>(data);
    const auto height = qFromBigEndian<quint16>(data + 2);
    if (!isValidFramebufferSize(width, height)) {
        vCritical() << "invalid framebuffer size" << width << height;
        // A refused ServerInit leaves no message behind.
        m_serverInitMessage.clear();
        close();
        return false;
    }

    m_framebufferWidth = width;
    m_framebufferHeight = height;
    m_state = Running;

    return true;
}

bool VncClientProtocol::receiveFramebufferUpdateMessage()
{
    if (m_socket->bytesAvailable() < std::max<qint64>(m_pendingUpdateSize, sz_rfbFramebufferUpdateMsg)) {
        return false;
    }

    // The whole update is measured and read at once, unlike receiveFramebufferUpdatePart.
    return receiveParsed([this](MessageReader& reader) { return parseFramebufferUpdate(reader); });
}

// The message is read as it is parsed, inside a transaction that leaves it in the socket; only once
// it is complete are exactly its bytes dropped from there.
bool VncClientProtocol::receiveParsed(const std::function<RectResult(MessageReader&)>& parse)
{
    // The reader counts available bytes inside the transaction. The rollback then restores every
    // byte, and only position() bytes are skipped below.
    m_socket->startTransaction();
    MessageReader reader(m_socket, freeMessageBuffer());
    const auto result = parse(reader);
    m_socket->rollbackTransaction();

    // Incomplete keeps the required length so the next try waits for it; Invalid closes the
    // connection.
    if (result != RectResult::Complete) {
        if (result == RectResult::Invalid) {
            close();
        } else {
            m_pendingUpdateSize = reader.required();
        }
        return false;
    }

    m_socket->skip(reader.position());
    m_pendingUpdateSize = 0;
    // The swap puts the old m_lastMessage into the slot of m_messageBuffers that the reader
    // filled, so buffers rotate between message and pool.
    m_lastMessage.swap(reader.message());

    return true;
}

// A relayed message stays shared with the socket's write buffer until it has been sent. Of the two
// earlier messages kept here, the older one usually has been sent by now: reusing its memory spares
// allocating and faulting in a fresh buffer of the update's size every time.
QByteArray& VncClientProtocol::freeMessageBuffer()
{
    for (auto& buffer : m_messageBuffers) {
        if (buffer.isDetached()) {
            return buffer;
        }
    }

    // When every kept buffer is still shared, the last one is released to its other holders, and
    // an empty array takes its place.
    auto& buffer = m_messageBuffers.back();
    buffer = QByteArray();
    return buffer;
}

VncClientProtocol::RectResult VncClientProtocol::parseFramebufferUpdate(MessageReader& reader)
{
    quint16 rectangleCount = 0;
    // The first two bytes are the message type and padding.
    if (!reader.skip(2) || !reader.read(rectangleCount)) {
        return RectResult::Incomplete;
    }
    if (rectangleCount > MaxRectangles && rectangleCount != RectangleCountUntilLastRect) {
        vCritical() << "too many rectangles in framebuffer update" << rectangleCount;
        return RectResult::Invalid;
    }

    // With the 0xFFFF count, the loop runs until a LastRect or a parse failure.
    for (int i = 0; rectangleCount == RectangleCountUntilLastRect || i < rectangleCount; ++i) {
        rfbFramebufferUpdateRectHeader header{};
        if (!reader.read(header)) {
            return RectResult::Incomplete;
        }

        // A LastRect header has no body, so the update ends right after it.
        if (header.encoding == rfbEncodingLastRect) {
            break;
        }

        if (!isPseudoEncoding(header) &&
            (header.r.x + header.r.w > m_framebufferWidth || header.r.y + header.r.h > m_framebufferHeight)) {
            vCritical() << "framebuffer update rectangle outside framebuffer";
            return RectResult::Invalid;
        }

        const auto result = handleRect(reader, header);
        if (result != RectResult::Complete) {
            // Waiting cannot help a rectangle that can never be valid.
            return result;
        }
    }

    return RectResult::Complete;
}

bool VncClientProtocol::receiveColourMapEntriesMessage()
{
    const auto head = m_socket->peek(sz_rfbSetColourMapEntriesMsg);
    if (head.size() < sz_rfbSetColourMapEntriesMsg) {
        return false;
    }

    // The colour count is at offset 4, with 6 bytes (three 16-bit values) per colour. For example,
    // 256 colours add 1536 bytes.
    const auto colourCount = qFromBigEndian<quint16>(head.constData() + 4);

    return readMessage(sz_rfbSetColourMapEntriesMsg + qint64(colourCount) * 6);
}

bool VncClientProtocol::receiveBellMessage()
{
    return readMessage(sz_rfbBellMsg);
}

bool VncClientProtocol::receiveServerCutTextMessage()
{
    const auto head = m_socket->peek(ServerCutTextHeaderLength);
    if (head.size() < ServerCutTextHeaderLength) {
        return false;
    }

    // The extended clipboard form gives the length of its payload negated.
    const auto length = qint64(qFromBigEndian<qint32>(head.constData() + 4));
    // For example, a length of -20 gives a payload of 20 bytes.
    const auto payloadSize = length < 0 ? -length : length;
    // Checked before readMessage, so the connection closes instead of waiting for a payload that
    // could never fit.
    if (payloadSize > MaxMessageSize - ServerCutTextHeaderLength) {
        vCritical() << "server cut text message too large" << payloadSize;
        close();
        return false;
    }

    return readMessage(ServerCutTextHeaderLength + payloadSize);
}

// UltraVNC's resize message, and PalmVNC's, which gives the screen's size before the scaled size
// updates come in from then on.
bool VncClientProtocol::receiveResizeFramebufferMessage(qint64 length, int sizeOffset)
{
    const auto message = m_socket->peek(length);
    if (message.size() < length) {
        return false;
    }

    const auto width = qFromBigEndian<quint16>(message.constData() + sizeOffset);
    const auto height = qFromBigEndian<quint16>(message.constData() + sizeOffset + 2);
    if (!isValidFramebufferSize(width, height)) {
        vCritical() << "invalid resized framebuffer size" << width << height;
        close();
        return false;
    }

    // The new size is taken only once the message has been read, so a retry finds the framebuffer
    // unchanged.
    if (!readMessage(length)) {
        return false;
    }

    m_framebufferWidth = width;
    m_framebufferHeight = height;

    return true;
}

bool VncClientProtocol::receiveXvpMessage()
{
    return readMessage(XvpMessageLength);
}

// Reads one message of size bytes. When fewer are there, m_requiredMessageSize tells the owner how
// many to wait for; enough bytes reset it to zero.
bool VncClientProtocol::readMessage(qint64 size)
{
    if (size > MaxMessageSize) {
        vCritical() << "invalid RFB message size" << size;
        close();
        return false;
    }

    if (m_socket->bytesAvailable() < size) {
        m_requiredMessageSize = size;
        return false;
    }
    m_requiredMessageSize = 0;

    m_lastMessage = m_socket->read(size);
    // A short read returns false without closing and without setting m_requiredMessageSize.
    if (m_lastMessage.size() != size) {
        vWarning() << "only received" << m_lastMessage.size() << "of" << size << "bytes";
        return false;
    }

    return true;
}

// The reader stands just past the header. The result is Complete once the body has been passed,
// Incomplete while bytes are missing, and Invalid when the rectangle can never be valid.
VncClientProtocol::RectResult VncClientProtocol::handleRect(MessageReader& reader,
                                                            const rfbFramebufferUpdateRectHeader& header)
{
    const qint64 width = header.r.w;
    const qint64 height = header.r.h;

    switch (header.encoding) {
    case rfbEncodingRaw: {
        const auto size = width * height * bytesPerPixel();
        if (size > MaxMessageSize) {
            vCritical() << "raw rectangle too large" << size;
            return RectResult::Invalid;
        }
        return reader.skip(size) ? RectResult::Complete : RectResult::Incomplete;
    }
    case rfbEncodingCopyRect:
        return reader.skip(sz_rfbCopyRect) ? RectResult::Complete : RectResult::Incomplete;
    case rfbEncodingRRE:
        return handleRectEncodingRRE(reader, sz_rfbRectangle);
    case rfbEncodingCoRRE:
        return handleRectEncodingRRE(reader, sz_rfbCoRRERectangle);
    case rfbEncodingHextile:
        return handleRectEncodingHextile(reader, header);
    case rfbEncodingZlib:
    case rfbEncodingUltra:
    case rfbEncodingUltraZip:
    case rfbEncodingZRLE:
    case rfbEncodingZYWRLE:
        return handleRectEncodingZlib(reader);
    case rfbEncodingTight:
        return handleRectEncodingTight(reader, header);
    case rfbEncodingExtDesktopSize:
        // The new size is adopted before the body is read; an incomplete body retries and sets the
        // same size again.
        if (isValidFramebufferSize(header.r.w, header.r.h)) {
            m_framebufferWidth = header.r.w;
            m_framebufferHeight = header.r.h;
        }
        return handleRectEncodingExtDesktopSize(reader);
    case rfbEncodingSupportedMessages:
        return reader.skip(sz_rfbSupportedMessages) ? RectResult::Complete : RectResult::Incomplete;
    case rfbEncodingSupportedEncodings:
    case rfbEncodingServerIdentity:
        // These two carry their body length in the width field.
        return reader.skip(width) ? RectResult::Complete : RectResult::Incomplete;
    case rfbEncodingXCursor:
        return handleRectEncodingCursor(
            reader, width * height == 0 ? 0 : sz_rfbXCursorColors + 2 * height * ((width + 7) / 8));
    case rfbEncodingRichCursor:
        return handleRectEncodingCursor(
            reader, width * height == 0 ? 0 : width * height * bytesPerPixel() + height * ((width + 7) / 8));
    case rfbEncodingNewFBSize:
        // Update requests are measured against the framebuffer from now on.
        if (isValidFramebufferSize(header.r.w, header.r.h)) {
            m_framebufferWidth = header.r.w;
            m_framebufferHeight = header.r.h;
        }
        return RectResult::Complete;
    case rfbEncodingKeyboardLedState:
    case rfbEncodingPointerPos:
        return RectResult::Complete;
    default:
        break;
    }

    vCritical() << "Unsupported rect encoding" << QString::number(header.encoding, 16);
    return RectResult::Invalid;
}

// RRE and CoRRE: a count, the background pixel, then per subrectangle a pixel and its geometry.
VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingRRE(MessageReader& reader, int subrectGeometrySize)
{
    quint32 subrectCount = 0;
    if (!reader.read(subrectCount)) {
        return RectResult::Incomplete;
    }

    // For example, at 4 bytes per pixel and 8 bytes of geometry, 3 subrectangles take 4 + 3 × 12 =
    // 40 bytes.
    const qint64 size = bytesPerPixel() + qint64(subrectCount) * (bytesPerPixel() + subrectGeometrySize);
    if (size >= MaxMessageSize) {
        vCritical() << "RRE rectangle too large" << size;
        return RectResult::Invalid;
    }

    return reader.skip(size) ? RectResult::Complete : RectResult::Incomplete;
}

VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingHextile(MessageReader& reader,
                                                                           const rfbFramebufferUpdateRectHeader& header)
{
    const int bpp = bytesPerPixel();

    // Tiles go row by row, each starting with a subencoding byte. A width of 40 gives tiles 16, 16
    // and 8 pixels wide.
    for (int y = 0; y < header.r.h; y += HextileTileSize) {
        const int tileHeight = std::min(HextileTileSize, header.r.h - y);
        for (int x = 0; x < header.r.w; x += HextileTileSize) {
            const int tileWidth = std::min(HextileTileSize, header.r.w - x);

            quint8 subencoding = 0;
            if (!reader.read(subencoding)) {
                return RectResult::Incomplete;
            }

            // A raw tile is just its pixels; the other flags then add nothing.
            if (subencoding & rfbHextileRaw) {
                if (!reader.skip(tileWidth * tileHeight * bpp)) {
                    return RectResult::Incomplete;
                }
                continue;
            }

            if (((subencoding & rfbHextileBackgroundSpecified) && !reader.skip(bpp)) ||
                ((subencoding & rfbHextileForegroundSpecified) && !reader.skip(bpp))) {
                return RectResult::Incomplete;
            }

            if (subencoding & rfbHextileAnySubrects) {
                quint8 subrectCount = 0;
                // Each subrectangle has two bytes of packed position and size, after its own pixel
                // when the tile is coloured.
                const int subrectSize = (subencoding & rfbHextileSubrectsColoured) ? bpp + 2 : 2;
                if (!reader.read(subrectCount) || !reader.skip(subrectCount * subrectSize)) {
                    return RectResult::Incomplete;
                }
            }
        }
    }

    return RectResult::Complete;
}

// Zlib, Ultra, UltraZip, ZRLE and ZYWRLE: a length, then that many bytes.
VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingZlib(MessageReader& reader)
{
    quint32 length = 0;
    // A 32-bit big-endian length, then the compressed data.
    if (!reader.read(length)) {
        return RectResult::Incomplete;
    }

    if (length >= MaxMessageSize) {
        vCritical() << "compressed rectangle too large" << length;
        return RectResult::Invalid;
    }

    return reader.skip(length) ? RectResult::Complete : RectResult::Incomplete;
}

VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingTight(MessageReader& reader,
                                                                         const rfbFramebufferUpdateRectHeader& header)
{
    // 24-bit true colour travels as 3 bytes per pixel ("TPIXEL").
    const bool compactPixels = m_pixelFormat.bitsPerPixel == 32 && m_pixelFormat.depth == 24 &&
                               m_pixelFormat.redMax == 255 && m_pixelFormat.greenMax == 255 &&
                               m_pixelFormat.blueMax == 255;
    // With the compact form, Fill colours, palettes and filtered data all use 3 bytes, or 24 bits,
    // per pixel.
    const int pixelSize = compactPixels ? 3 : bytesPerPixel();
    const int pixelBits = compactPixels ? 24 : m_pixelFormat.bitsPerPixel;

    quint8 compressionControl = 0;
    if (!reader.read(compressionControl)) {
        return RectResult::Incomplete;
    }

    // The low nibble only resets zlib streams.
    int method = compressionControl >> 4;
    // With the no-zlib bits set, they are cleared, so the remaining value is judged like a plain
    // method.
    if ((method & rfbTightNoZlib) == rfbTightNoZlib) {
        method &= ~rfbTightNoZlib;
    }

    if (method == rfbTightFill) {
        // Fill is one pixel for the whole rectangle.
        return reader.skip(pixelSize) ? RectResult::Complete : RectResult::Incomplete;
    }

    quint32 length = 0;
    // JPEG data follows a compact length.
    if (method == rfbTightJpeg) {
        return reader.readCompactLength(length) && reader.skip(length) ? RectResult::Complete
                                                                        : RectResult::Incomplete;
    }

    if (method > rfbTightMaxSubencoding) {
        vWarning() << "bad subencoding value received";
        return RectResult::Invalid;
    }

    int bitsPerPixel = pixelBits;
    // Methods with the explicit-filter bit set carry a filter byte first.
    if (method & rfbTightExplicitFilter) {
        quint8 filter = 0;
        if (!reader.read(filter)) {
            return RectResult::Incomplete;
        }

        switch (filter) {
        case rfbTightFilterPalette: {
            quint8 lastColour = 0;
            if (!reader.read(lastColour)) {
                return RectResult::Incomplete;
            }
            // The byte holds the colour count minus one, so zero would mean a palette of one
            // colour, which is refused.
            if (lastColour == 0) {
                vWarning() << "invalid palette size";
                return RectResult::Invalid;
            }
            const int colourCount = lastColour + 1;
            if (!reader.skip(colourCount * pixelSize)) {
                return RectResult::Incomplete;
            }
            // Two colours pack 1 bit per pixel, and larger palettes use 8.
            bitsPerPixel = colourCount == 2 ? 1 : 8;
            break;
        }
        case rfbTightFilterCopy:
        case rfbTightFilterGradient:
            break;
        default:
            vWarning() << "invalid filter ID";
            return RectResult::Invalid;
        }
    }

    // Rows are padded to whole bytes. For example, a 10 × 5 rectangle at 1 bit per pixel gives 5 ×
    // 2 = 10 bytes, below 12, so they come uncompressed.
    const qint64 dataSize = qint64(header.r.h) * ((qint64(header.r.w) * bitsPerPixel + 7) / 8);
    if (dataSize < TightMinimumCompressedSize) {
        return reader.skip(dataSize) ? RectResult::Complete : RectResult::Incomplete;
    }

    if (!reader.readCompactLength(length)) {
        return RectResult::Incomplete;
    }
    // A compressed length of zero is refused.
    if (length == 0) {
        vWarning() << "bad compressed length received";
        return RectResult::Invalid;
    }

    return reader.skip(length) ? RectResult::Complete : RectResult::Incomplete;
}

VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingExtDesktopSize(MessageReader& reader)
{
    quint8 screenCount = 0;
    // A screen count, 3 bytes of padding, then 16 bytes per screen.
    return reader.read(screenCount) && reader.skip(3 + qint64(screenCount) * 16) ? RectResult::Complete
                                                                                  : RectResult::Incomplete;
}

VncClientProtocol::RectResult VncClientProtocol::handleRectEncodingCursor(MessageReader& reader, qint64 size)
{
    // The size comes from 16-bit dimensions and can exceed MaxMessageSize, which is refused.
    if (size > MaxMessageSize) {
        vCritical() << "cursor shape too large" << size;
        return RectResult::Invalid;
    }

    return reader.skip(size) ? RectResult::Complete : RectResult::Incomplete;
}

void VncClientProtocol::close()
{
    // Only the socket is closed here; m_state is left for reset() to clear.
    m_socket->close();
}
