#pragma once

#include <QByteArray>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

// A libvncclient viewer for tests of a VNC server (kept apart from the server's headers, whose RFB
// types share names with libvncclient's). Everything runs on the calling thread:
//
//   VncTestClient viewer("raw copyrect", 32);
//   QVERIFY2(viewer.connect(port, "k3Y9pA2z"), qPrintable(viewer.error()));
//   QVERIFY(viewer.waitForFrame(expectedPixels));         // serves messages until the frame equals
//   const int before = viewer.updates();
//   ... change the screen ...
//   QVERIFY(viewer.waitUntil([&] { return viewer.updates() > before; }));
//   viewer.rectsSince(before);                            // the rectangles those updates painted
//
// Pixels are 0x00RRGGBB. encodings is libvncclient's list ("raw", "copyrect", "hextile", "tight",
// ...; Tight without JPEG); remoteCursor asks for cursor shapes (and PointerPos). libvncclient asks for an incremental
// update after each update by itself.
class VncTestClient
{
public:
    struct Copy
    {
        int srcX, srcY, width, height, destX, destY;
    };

    explicit VncTestClient(const char* encodings = "raw copyrect", int bitsPerPixel = 32, bool remoteCursor = false);
    ~VncTestClient();

    VncTestClient(const VncTestClient&) = delete;
    VncTestClient& operator=(const VncTestClient&) = delete;

    // Connects to 127.0.0.1:port and runs the handshake; false with error() when it fails (the
    // server's reason, e.g. "authentication rejected", is in error()).
    bool connect(quint16 port, const QByteArray& password = "k3Y9pA2z");
    // libvncclient's log and error lines since construction.
    QString error() const;

    // Serves server messages until cond holds (checked after every message) or the time is up.
    bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 30000);
    bool waitForUpdates(int count, int timeoutMs = 30000);
    // Serves messages until no update has come for quietMs (at most timeoutMs in all).
    bool waitQuiet(int quietMs = 1000, int timeoutMs = 30000);
    // Until the frame equals pixels (same size), apart from the ignored area.
    bool waitForFrame(const std::vector<uint32_t>& pixels, int timeoutMs = 30000, const QRect& ignore = QRect());
    bool requestUpdate(bool incremental);
    // For failure messages: the update count, the size and the first pixel that differs.
    QString difference(const std::vector<uint32_t>& pixels, const QRect& ignore = QRect()) const;
    // The colour 0x00RRGGBB as the viewer's pixel format holds it.
    uint32_t held(uint32_t rgb) const;

    int width() const;
    int height() const;
    uint32_t pixel(int x, int y) const;
    std::vector<uint32_t> frame() const;
    // How many FramebufferUpdates were completed.
    int updates() const { return m_updates; }
    // The areas painted by pixel rectangles of the updates after the first `update` ones.
    std::vector<QRect> rectsSince(int update) const;
    std::vector<Copy> copiesSince(int update) const;
    int cursorShapes() const { return m_cursorShapes; }
    int sizeChanges() const { return m_sizeChanges; }
    bool connected() const { return m_connected; }

    // For the callbacks.
    struct Private;

private:
    Private* d;
    int m_updates{0};
    int m_cursorShapes{0};
    int m_sizeChanges{0};
    bool m_connected{false};
};

// A plain socket client for byte-exact checks of the RFB exchange.
class RawRfbClient
{
public:
    RawRfbClient() = default;
    ~RawRfbClient();

    RawRfbClient(const RawRfbClient&) = delete;
    RawRfbClient& operator=(const RawRfbClient&) = delete;

    // receiveBuffer: the socket's receive buffer in bytes before it connects (0: the system's),
    // small for a viewer that is to stall the server's writes soon.
    bool connect(quint16 port, int receiveBuffer = 0);
    bool send(const QByteArray& bytes);
    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    QByteArray read(int n, int timeoutMs = 10000);
    // Whether the peer closes the connection (reads and drops anything before it) within the time.
    bool closedByPeer(int timeoutMs = 10000);
    // Nothing arrives within the time (and the connection stays open).
    bool silentFor(int timeoutMs);

    // Version 3.8, security type 2 with the password; the 4-byte SecurityResult (empty on failure
    // before it).
    QByteArray authenticate(const QByteArray& password = "k3Y9pA2z");
    // authenticate in steps, for viewers that answer at a moment of their own: the challenge (empty
    // when a step before it fails), then the 16-byte answer sent and the SecurityResult read.
    QByteArray readChallenge();
    QByteArray answerChallenge(const QByteArray& response);
    // VNC authentication's response to the challenge for the password (its first 8 bytes).
    static QByteArray vncResponse(const QByteArray& challenge, const QByteArray& password);
    // authenticate, ClientInit with the flags (and name bytes, already encoded), ServerInit read
    // into width/height/name; false when any step fails.
    bool handshake(const QByteArray& password = "k3Y9pA2z", const QByteArray& clientInit = QByteArray(1, '\x01'));

    // Encodings and a full update request; 32-bit little-endian true colour 888 is the server's
    // own format, so raw rectangles are width × height × 4 bytes.
    bool setEncodings(const std::vector<int32_t>& encodings);
    bool requestUpdate(bool incremental, int x = 0, int y = 0, int width = 0xFFFF, int height = 0xFFFF);

    struct Rect
    {
        int x, y, width, height;
        int32_t encoding;
        QByteArray body;
    };
    // Reads one FramebufferUpdate of raw, CopyRect, cache, zipped-cache and pseudo rectangles
    // (the count may be open, 0xFFFF, ended by LastRect); false on anything else.
    bool readUpdate(std::vector<Rect>& rects, int& announced, int timeoutMs = 10000);

    static uint16_t get16(const QByteArray& bytes, int at);
    static uint32_t get32(const QByteArray& bytes, int at);
    static QByteArray be16(uint32_t value);
    static QByteArray be32(uint32_t value);

    int width{0};
    int height{0};
    QByteArray name;
    QByteArray pixelFormat;

private:
    int m_fd{-1};
};
