#pragma once

#include <algorithm>
#include <array>
#include <functional>

#include <QByteArray>
#include <QList>

// The header declares LibVNCServer's C functions without C linkage of its own.
extern "C" {
#include <rfb/rfbproto.h>
}

#include "SecureArray.h"

class QIODevice;

// The server program's RFB client of its internal VNC server. It does the handshake (VNC
// authentication with the password), keeps the server's ServerInit, and then takes the server's
// messages one at a time, so that they can be relayed to a master unchanged. Pixels are never
// decoded: each rectangle is only measured. Nothing is consumed before it can be measured whole: a
// message, or with receiveMessagePart() a rectangle or the raw pixels that have arrived.
//
// The owner calls start() once connected, read() while it returns true whenever data arrives
// until the state is Running, and from then on receiveMessage() while it returns true, relaying
// lastMessage() each time. A relay that must not wait for whole framebuffer updates calls
// receiveMessagePart() instead (never both on one stream).
class CORLAN_CORE_EXPORT VncClientProtocol
{
public:
    enum State {
        Disconnected,
        Protocol,
        SecurityInit,
        SecurityChallenge,
        SecurityResult,
        FramebufferInit,
        Running
    };

    static constexpr qint64 MaxMessageSize = 64 * 1024 * 1024;
    static constexpr int MaxFramebufferSize = 16384;
    static constexpr int MaxRectangles = 16384;
    static constexpr int MaxDesktopNameLength = 255;
    static constexpr int MaxSetEncodings = 64;

    VncClientProtocol(QIODevice* socket, const crypto::SecureArray& vncPassword);
    ~VncClientProtocol();

    State state() const
    {
        return m_state;
    }

    void start();
    // Sends the client's protocol version (3.8) right after connecting instead of in answer to
    // the server's: a server that waits a while for its clients' first bytes (to tell other
    // protocols apart) then serves new connections at once. The server must then speak 3.8.
    bool announceVersion();
    void reset();
    bool read();
    bool receiveMessage();

    // Takes the next piece of the server's stream that has arrived and can be measured into
    // lastMessage(): a whole message, or a piece of a framebuffer update (its header, a rectangle
    // or part of a raw rectangle's pixels), so that a large update reaches the master while it is
    // still arriving instead of one update later. False while nothing can be taken.
    bool receiveMessagePart();

    // Whether the stream taken so far ends inside a framebuffer update: nothing of the relay's own
    // may be sent in between then.
    bool isInsideMessage() const
    {
        return m_updateInProgress;
    }

    // Bytes of a raw rectangle's pixels still to come in the framebuffer update in progress. A relay
    // may take them from the socket itself, as they need no measuring, and say so with
    // skipRawPixels().
    qint64 rawBytesLeft() const
    {
        return m_updateInProgress ? m_rawBytesLeft : 0;
    }

    void skipRawPixels(qint64 size);

    // How many bytes the next piece needs in the socket at least before it can be taken; a reader
    // that bounds its socket's read buffer must let at least that many in.
    qint64 requiredBytes() const
    {
        return std::max(m_pendingUpdateSize, m_requiredMessageSize);
    }

    const QByteArray& serverInitMessage() const
    {
        return m_serverInitMessage;
    }

    const QByteArray& lastMessage() const
    {
        return m_lastMessage;
    }

    quint16 framebufferWidth() const
    {
        return m_framebufferWidth;
    }

    quint16 framebufferHeight() const
    {
        return m_framebufferHeight;
    }

    const rfbPixelFormat& pixelFormat() const
    {
        return m_pixelFormat;
    }

    // The format in which the server sends pixels from now on (a master's SetPixelFormat that was
    // forwarded); rectangles are measured in it.
    void setPixelFormat(const rfbPixelFormat& pixelFormat)
    {
        m_pixelFormat = pixelFormat;
        m_pendingUpdateSize = 0;
    }

    void setEncodings(const QList<quint32>& encodings)
    {
        m_encodings = encodings;
    }

    bool sendPixelFormat();
    bool sendEncodings();
    void requestFramebufferUpdate(bool incremental);

    static bool isPseudoEncoding(const rfbFramebufferUpdateRectHeader& header);

    // Whether a relay can take the server's messages whole once a client has announced this
    // encoding: the rectangle encodings it measures and the pseudo-encodings that only set
    // parameters or produce messages it measures.
    static bool isRelayableEncoding(quint32 encoding);

private:
    class MessageReader;
    enum class RectResult {
        Complete,
        Incomplete,
        Invalid
    };

    bool readProtocol();
    bool receiveSecurityTypes();
    bool receiveSecurityChallenge();
    bool receiveSecurityResult();
    bool receiveServerInitMessage();

    bool receiveFramebufferUpdateMessage();
    bool receiveParsed(const std::function<RectResult(MessageReader&)>& parse);
    bool receiveFramebufferUpdatePart();
    bool receiveRectangle();
    bool receiveRawPixels();
    void finishRectangle();
    QByteArray& freeMessageBuffer();
    RectResult parseFramebufferUpdate(MessageReader& reader);
    bool receiveColourMapEntriesMessage();
    bool receiveBellMessage();
    bool receiveServerCutTextMessage();
    bool receiveResizeFramebufferMessage(qint64 length, int sizeOffset);
    bool receiveXvpMessage();
    bool readMessage(qint64 size);

    RectResult handleRect(MessageReader& reader, const rfbFramebufferUpdateRectHeader& header);
    RectResult handleRectEncodingRRE(MessageReader& reader, int subrectGeometrySize);
    RectResult handleRectEncodingHextile(MessageReader& reader, const rfbFramebufferUpdateRectHeader& header);
    RectResult handleRectEncodingZlib(MessageReader& reader);
    RectResult handleRectEncodingTight(MessageReader& reader, const rfbFramebufferUpdateRectHeader& header);
    RectResult handleRectEncodingExtDesktopSize(MessageReader& reader);
    RectResult handleRectEncodingCursor(MessageReader& reader, qint64 size);

    int bytesPerPixel() const
    {
        return m_pixelFormat.bitsPerPixel / 8;
    }

    void close();

    QIODevice* m_socket;
    State m_state{Disconnected};
    crypto::SecureArray m_vncPassword;
    QByteArray m_serverInitMessage;
    rfbPixelFormat m_pixelFormat{};
    QList<quint32> m_encodings;
    quint16 m_framebufferWidth{0};
    quint16 m_framebufferHeight{0};
    QByteArray m_lastMessage;
    // Earlier messages whose memory the next framebuffer update is read into, once no socket
    // holds them any more; a complete update swaps places with the last message.
    std::array<QByteArray, 2> m_messageBuffers;
    int m_serverMinorVersion{0};
    bool m_versionAnnounced{false};
    // Bytes a framebuffer update in progress needs at least before parsing it again can get
    // further, so that a large update arriving in small pieces is not copied and parsed anew for
    // every piece.
    qint64 m_pendingUpdateSize{0};
    // Bytes a whole message other than a framebuffer update waits for.
    qint64 m_requiredMessageSize{0};
    // The framebuffer update that receiveMessagePart() is taking piece by piece.
    bool m_updateInProgress{false};
    // Rectangles of it still to come; RectangleCountUntilLastRect: until a LastRect rectangle.
    quint16 m_rectanglesLeft{0};
    qint64 m_rawBytesLeft{0};
};
