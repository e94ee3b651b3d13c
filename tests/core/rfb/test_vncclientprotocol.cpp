/*
 * Tests VncClientProtocol, the client side of RFB, against two servers. One is a LibVNCServer run
 * in this process on a background thread, used for password checks and real framebuffer updates;
 * the other is a QTcpServer whose accepted socket lets each test write handshake and message bytes
 * by hand. Small helpers build big-endian fields, rectangle headers, FramebufferUpdate messages
 * and ServerInit blocks. connectToFakeServer starts the protocol on a connected socket,
 * completeHandshake walks it through version 3.8 without authentication, and connectRunning then
 * detaches the automatic reader so each test calls receiveMessage or receiveMessagePart itself.
 * Data-driven tests cover accepted and refused messages, delivery in parts and messages the client
 * sends.
 */
#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <rfb/rfb.h>

#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include "TestEnvironment.h"
#include "VncClientProtocol.h"
#include "FreePort.h"

namespace
{
// Upper bound in milliseconds for every wait; waitFor returns false once it passes, and the
// QVERIFY around it then fails the test.
constexpr int WaitTimeout = 30000;
constexpr int Width = 64;
constexpr int Height = 48;
// Matches the password set on LibVncServer; the fake-server handshake also encrypts its challenge
// with these eight characters.
const char* const ServerPassword = "secretpw";

bool waitFor(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, WaitTimeout);
}

using FreePort::freePort;

// Writes the low 16 bits of value big-endian, as RFB sends its multi-byte fields; u16(64) gives
// the bytes 00 40.
QByteArray u16(int value)
{
    QByteArray bytes(2, 0);
    qToBigEndian<quint16>(quint16(value), bytes.data());
    return bytes;
}

QByteArray u32(quint32 value)
{
    QByteArray bytes(4, 0);
    qToBigEndian<quint32>(value, bytes.data());
    return bytes;
}

// Builds a 12-byte rectangle header: position, size, then the encoding cast to unsigned, so
// negative pseudo-encodings keep their two's-complement bytes.
QByteArray rect(int x, int y, int w, int h, qint32 encoding)
{
    return u16(x) + u16(y) + u16(w) + u16(h) + u32(quint32(encoding));
}

// Builds a FramebufferUpdate from the message type, a padding byte, the rectangle count and the
// rectangles as given. The count is not checked against the rectangles, so tests can announce
// counts the data does not match.
QByteArray update(int rectangleCount, const QByteArray& rectangles)
{
    return QByteArray::fromHex("0000") + u16(rectangleCount) + rectangles;
}

// With a 16-byte pixel format, the name length starts at offset 20 and the name at 24;
// authentication() relies on this.
QByteArray serverInit(int width, int height, const QByteArray& pixelFormat, const QByteArray& name)
{
    return u16(width) + u16(height) + pixelFormat + u32(quint32(name.size())) + name;
}

// 32 bits per pixel, depth 24, little endian, true colour, maxima 255, shifts 16/8/0.
const QByteArray TrueColourFormat = QByteArray::fromHex("2018000100ff00ff00ff100800000000");

// Replaces LibVNCServer's logging so the test output stays quiet.
void discardLog(const char*, ...)
{
}

// A LibVNCServer server in this process with a password and a framebuffer that keeps changing.
class LibVncServer
{
public:
    // Sets up a screen whose 4-byte-per-pixel framebuffer is owned by this object. It listens on
    // fresh loopback ports for IPv4 and IPv6 and checks passwords against m_passwords. It then
    // starts the thread that both paints and serves.
    LibVncServer() :
        m_framebuffer(Width * Height * 4, 0)
    {
        rfbLog = rfbErr = discardLog;

        // rfbGetScreen takes command-line style arguments; a lone program name gives it no options
        // to parse.
        int argc = 1;
        char name[] = "test";
        char* argv[] = {name, nullptr};
        m_screen = rfbGetScreen(&argc, argv, Width, Height, 8, 3, 4);
        m_screen->frameBuffer = m_framebuffer.data();
        m_screen->desktopName = "corlan";
        // Depth 24 makes Tight send 3-byte pixels, the case that needs its own measure.
        m_screen->serverFormat.depth = 24;
        // Fixed ports from freePort replace the automatic search, so port() can report where to
        // connect.
        m_screen->autoPort = FALSE;
        m_screen->port = freePort();
        m_screen->listenInterface = htonl(INADDR_LOOPBACK);
        m_screen->ipv6port = freePort();
        m_screen->listen6Interface = m_listen6Interface;
        // The list ends with a null entry and points into member arrays, so the server must be
        // shut down before this object goes away, as the destructor does.
        m_screen->authPasswdData = m_passwords;
        m_screen->passwordCheck = rfbCheckPasswordByList;
        // No deferral, so an update goes out as soon as a request is pending.
        m_screen->deferUpdateTime = 0;
        rfbInitServer(m_screen);

        // After start-up, only this thread touches m_screen until the destructor joins it; m_stop
        // is atomic because the test thread sets it.
        m_thread = std::thread([this] {
            for (int frame = 0; !m_stop; ++frame) {
                // A moving band of changing pixels, so that every update request gets an answer.
                const int y = frame % Height;
                for (int x = 0; x < Width; ++x) {
                    reinterpret_cast<quint32*>(m_framebuffer.data())[y * Width + x] = quint32(frame * 7919 + x * 31);
                }
                // The second corner lies one past the changed row, so only row y is marked, across
                // the full width.
                rfbMarkRectAsModified(m_screen, 0, y, Width, y + 1);
                // Waits up to 5000 microseconds for client traffic, which also paces the painting
                // loop.
                rfbProcessEvents(m_screen, 5000);
            }
        });
    }

    ~LibVncServer()
    {
        // The thread must stop before the screen is shut down, since it still calls into m_screen.
        m_stop = true;
        m_thread.join();
        rfbShutdownServer(m_screen, TRUE);
        rfbScreenCleanup(m_screen);
    }

    quint16 port() const
    {
        return quint16(m_screen->port);
    }

private:
    QByteArray m_framebuffer;
    // Nine bytes hold the eight characters and their terminator.
    char m_password[9] = "secretpw";
    char* m_passwords[2] = {m_password, nullptr};
    char m_listen6Interface[4] = "::1";
    rfbScreenInfoPtr m_screen;
    std::atomic_bool m_stop{false};
    std::thread m_thread;
};

}

class VncClientProtocolTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // One LibVNCServer and one listening fake server serve every test function.
    void initTestCase()
    {
        m_vncServer = std::make_unique<LibVncServer>();
        QVERIFY(m_fakeServer.listen(QHostAddress::LocalHost));
    }

    void cleanupTestCase()
    {
        m_vncServer.reset();
    }

    void authentication_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("accepted");
        // Where a refused client stands when the connection closes.
        QTest::addColumn<int>("closedIn");

        // closedIn is only read for refused rows, so accepted rows give 0.
        QTest::newRow("right") << QByteArray(ServerPassword) << true << 0;
        // VNC authentication builds its DES key from at most eight password bytes, so the rest is
        // ignored.
        QTest::newRow("only the first 8 bytes count") << QByteArrayLiteral("secretpw and more") << true << 0;
        // A wrong password gets through the challenge and is refused at the security result.
        QTest::newRow("wrong") << QByteArrayLiteral("secret") << false << int(VncClientProtocol::SecurityResult);
        // An empty password makes the all-zero key, a weak DES key the cipher refuses: the client
        // gives up instead of sending the challenge back unencrypted.
        QTest::newRow("empty") << QByteArray() << false << int(VncClientProtocol::SecurityChallenge);
    }

    void authentication()
    {
        QFETCH(QByteArray, password);
        QFETCH(bool, accepted);
        QFETCH(int, closedIn);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, password);
        connectToLibVncServer(socket, protocol);

        if (accepted) {
            QVERIFY(waitFor([&] { return protocol.state() == VncClientProtocol::Running; }));
            QCOMPARE(protocol.framebufferWidth(), Width);
            QCOMPARE(protocol.framebufferHeight(), Height);
            QCOMPARE(protocol.serverInitMessage().left(4), u16(Width) + u16(Height));
            // Offset 20 skips width, height and the 16-byte pixel format, leaving the name length
            // 6 and the name.
            QCOMPARE(protocol.serverInitMessage().mid(20), u32(6) + "corlan");
            QCOMPARE(protocol.pixelFormat().bitsPerPixel, 32);
            QCOMPARE(protocol.pixelFormat().depth, 24);
            QCOMPARE(protocol.pixelFormat().redMax, 255);
        } else {
            // A refused client must close the socket itself; its state tells at which step it gave
            // up.
            QVERIFY(waitFor([&] { return !socket.isOpen(); }));
            QCOMPARE(int(protocol.state()), closedIn);
        }
    }

    void framebufferUpdates_data()
    {
        QTest::addColumn<quint32>("encoding");

        // Each encoding is requested alone, so every rectangle in the answers must carry it.
        QTest::newRow("raw") << quint32(rfbEncodingRaw);
        QTest::newRow("Hextile") << quint32(rfbEncodingHextile);
        QTest::newRow("Zlib") << quint32(rfbEncodingZlib);
        QTest::newRow("Tight") << quint32(rfbEncodingTight);
    }

    void framebufferUpdates()
    {
        QFETCH(quint32, encoding);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        connectToLibVncServer(socket, protocol);
        QVERIFY(waitFor([&] { return protocol.state() == VncClientProtocol::Running; }));

        QList<QByteArray> messages;
        // Collects each complete message; receiveMessage returns false while a message is
        // incomplete, and the next readyRead tries again.
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            while (protocol.receiveMessage()) {
                messages.append(protocol.lastMessage());
            }
        });

        protocol.setEncodings({encoding});
        QVERIFY(protocol.sendEncodings());
        // The first request is not incremental, so the whole framebuffer comes back. Later
        // requests are incremental and still get answers because the painted band keeps moving.
        protocol.requestFramebufferUpdate(false);

        for (int i = 0; i < 4; ++i) {
            const auto count = messages.count();
            QVERIFY(waitFor([&] { return messages.count() > count; }));
            if (i == 0 && encoding == rfbEncodingRaw) {
                // A full update in raw: the header of every rectangle plus every pixel, nothing more.
                const auto rectangleCount = qFromBigEndian<quint16>(messages.constLast().constData() + 2);
                // With one rectangle this is 4 + 12 + 64 × 48 × 4 = 12304 bytes.
                QCOMPARE(messages.constLast().size(), 4 + rectangleCount * 12 + Width * Height * 4);
            }
            protocol.requestFramebufferUpdate(true);
        }

        for (const auto& message : std::as_const(messages)) {
            QCOMPARE(message.at(0), char(rfbFramebufferUpdate));
            // Offset 4 skips the update header and 8 more skip the first rectangle's position and
            // size, reaching its encoding; only the first rectangle of each update is checked.
            QCOMPARE(qFromBigEndian<quint32>(message.constData() + 4 + 8), encoding);
        }
        QVERIFY(socket.isOpen());
        QCOMPARE(protocol.state(), VncClientProtocol::Running);
    }

    void handshake_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QByteArray>("securityTypes");
        QTest::addColumn<QByteArray>("expectedChoice");
        QTest::addColumn<bool>("securityResult");

        // The client answers with the same version string it received, 3.889 included.
        QTest::newRow("3.8 none") << QByteArrayLiteral("RFB 003.008\n") << QByteArray::fromHex("0101")
                                  << QByteArray::fromHex("01") << true;
        QTest::newRow("3.889 none") << QByteArrayLiteral("RFB 003.889\n") << QByteArray::fromHex("0101")
                                    << QByteArray::fromHex("01") << true;
        // Before 3.8 no security result follows when there is no authentication.
        QTest::newRow("3.7 none") << QByteArrayLiteral("RFB 003.007\n") << QByteArray::fromHex("0101")
                                  << QByteArray::fromHex("01") << false;
        // With both no authentication and VNC authentication offered, the client must pick VNC
        // authentication.
        QTest::newRow("3.8 none and VNC") << QByteArrayLiteral("RFB 003.008\n") << QByteArray::fromHex("020102")
                                          << QByteArray::fromHex("02") << true;
        // An empty securityTypes marks a version the client refuses; it closes without sending
        // anything back.
        QTest::newRow("3.6") << QByteArrayLiteral("RFB 003.006\n") << QByteArray() << QByteArray() << false;
        // An empty type list and a list with only unknown types both make the client close.
        QTest::newRow("no types") << QByteArrayLiteral("RFB 003.008\n") << QByteArray::fromHex("00") << QByteArray()
                                  << false;
        QTest::newRow("unsupported types") << QByteArrayLiteral("RFB 003.008\n") << QByteArray::fromHex("0110")
                                           << QByteArray() << false;
    }

    void handshake()
    {
        QFETCH(QByteArray, version);
        QFETCH(QByteArray, securityTypes);
        QFETCH(QByteArray, expectedChoice);
        QFETCH(bool, securityResult);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectToFakeServer(socket, protocol);
        QVERIFY(server);

        server->write(version);
        if (securityTypes.isEmpty()) {
            QVERIFY(waitFor([&] { return !socket.isOpen(); }));
            return;
        }
        // The client's version answer is 12 bytes, like the server's.
        QVERIFY(receive(*server, 12) == version);

        server->write(securityTypes);
        if (expectedChoice.isEmpty()) {
            QVERIFY(waitFor([&] { return !socket.isOpen(); }));
            return;
        }
        QCOMPARE(receive(*server, 1), expectedChoice);

        if (expectedChoice == QByteArray::fromHex("02")) {
            // VNC authentication: the 16-byte challenge, DES-encrypted with the password.
            QByteArray challenge = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
            server->write(challenge);
            char key[] = "secretpw";
            // Encrypts the 16 bytes in place with the key, giving what the client must send back.
            rfbEncryptBytes(reinterpret_cast<unsigned char*>(challenge.data()), key);
            QCOMPARE(receive(*server, 16), challenge);
        }

        // The 32-bit result of 0 is written only where the row expects one; otherwise the client
        // must go on without waiting for it.
        if (securityResult) {
            server->write(u32(0));
        }
        // The byte after security is ClientInit; 01 means the client asks for a shared session.
        QCOMPARE(receive(*server, 1), QByteArray::fromHex("01"));

        const auto init = serverInit(Width, Height, TrueColourFormat, "fake");
        // 27 of the 28 bytes: the name is one byte short, so the client must stay in
        // FramebufferInit.
        server->write(init.left(27));
        // A short pause gives a wrongly early state change time to show up before the state is
        // checked.
        QTest::qWait(20);
        QCOMPARE(protocol.state(), VncClientProtocol::FramebufferInit);
        server->write(init.mid(27));
        QVERIFY(waitFor([&] { return protocol.state() == VncClientProtocol::Running; }));
        // The stored ServerInit is the whole block, joined from both writes.
        QCOMPARE(protocol.serverInitMessage(), init);
    }

    void securityResultFailure()
    {
        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectToFakeServer(socket, protocol);
        // Version 3.8 followed by a list of one type, the one without authentication.
        server->write("RFB 003.008\n\x01\x01");
        // 13 bytes are the echoed version plus the chosen type.
        QCOMPARE(receive(*server, 13).right(1), QByteArray::fromHex("01"));
        // A non-zero security result means failure, and the client must close.
        server->write(u32(1));
        QVERIFY(waitFor([&] { return !socket.isOpen(); }));
    }

    void serverInitChecks_data()
    {
        QTest::addColumn<QByteArray>("init");
        QTest::addColumn<bool>("accepted");

        // Names up to 255 bytes are accepted and 256 is refused.
        QTest::newRow("name of 255") << serverInit(Width, Height, TrueColourFormat, QByteArray(255, 'n')) << true;
        QTest::newRow("name of 256") << serverInit(Width, Height, TrueColourFormat, QByteArray(256, 'n')) << false;
        // 16384 in each dimension is accepted; one more in width, or a height of zero, is refused.
        QTest::newRow("16384 square") << serverInit(16384, 16384, TrueColourFormat, "x") << true;
        QTest::newRow("16385 wide") << serverInit(16385, 16, TrueColourFormat, "x") << false;
        QTest::newRow("0 high") << serverInit(16, 0, TrueColourFormat, "x") << false;
        QTest::newRow("24 bits per pixel")
            << serverInit(16, 16, QByteArray::fromHex("1818000100ff00ff00ff100800000000"), "x") << false;
        QTest::newRow("depth 0") << serverInit(16, 16, QByteArray::fromHex("2000000100ff00ff00ff100800000000"), "x")
                                 << false;
        // The 8-bit format passes even with an empty name.
        QTest::newRow("8 bits") << serverInit(16, 16, QByteArray::fromHex("08080001000700070003000306000000"), "")
                                << true;
    }

    void serverInitChecks()
    {
        QFETCH(QByteArray, init);
        QFETCH(bool, accepted);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectToFakeServer(socket, protocol);
        QVERIFY(server);
        // completeHandshake returns once the protocol is Running or the client has closed, so both
        // outcomes are checked below.
        completeHandshake(*server, init, protocol, socket);
        if (accepted) {
            QVERIFY(waitFor([&] { return protocol.state() == VncClientProtocol::Running; }));
            QCOMPARE(protocol.serverInitMessage(), init);
        } else {
            QVERIFY(waitFor([&] { return !socket.isOpen(); }));
            // A refused ServerInit is not kept.
            QVERIFY(protocol.serverInitMessage().isEmpty());
        }
    }

    void messages_data()
    {
        QTest::addColumn<QByteArray>("message");

        // 2×2 pixels at 4 bytes each make the 16 bytes after the header.
        QTest::newRow("raw") << update(1, rect(1, 2, 2, 2, rfbEncodingRaw) + QByteArray(16, 'p'));
        // CopyRect carries only the source position, as two 16-bit values.
        QTest::newRow("CopyRect") << update(1, rect(0, 0, 8, 8, rfbEncodingCopyRect) + u16(10) + u16(12));
        // RRE: a count of 2, a 4-byte background pixel, then 12 bytes per subrectangle, which is a
        // pixel plus four 16-bit values.
        QTest::newRow("RRE") << update(1, rect(0, 0, 8, 8, rfbEncodingRRE) + u32(2) + QByteArray(4 + 2 * 12, 'r'));
        // CoRRE packs each subrectangle into a pixel and four single bytes, 8 bytes, after the
        // 4-byte background.
        QTest::newRow("CoRRE") << update(1, rect(0, 0, 8, 8, rfbEncodingCoRRE) + u32(1) + QByteArray(4 + 8, 'c'));
        // A width of 20 makes two tiles in the row: a full 16-pixel tile and a 4-pixel edge tile.
        // Each is two rows high and sent raw after its flag byte, taking 16×2×4 and 4×2×4 bytes.
        QTest::newRow("Hextile raw edge tile")
            << update(1, rect(0, 0, 20, 2, rfbEncodingHextile) + "\x01" + QByteArray(16 * 2 * 4, 'h') + "\x01" +
                             QByteArray(4 * 2 * 4, 'e'));
        // The two subrectangle rows differ in the size of each subrectangle that follows the
        // count: 6 bytes in this one and 2 in the next.
        QTest::newRow("Hextile subrects")
            << update(1, rect(0, 0, 16, 16, rfbEncodingHextile) + "\x1e" + QByteArray(8, 'b') + "\x02" +
                             QByteArray(2 * 6, 's'));
        QTest::newRow("Hextile plain subrects")
            << update(1, rect(0, 0, 16, 16, rfbEncodingHextile) + "\x0a" + QByteArray(4, 'b') + "\x03" +
                             QByteArray(3 * 2, 's'));
        // The length field decides how many bytes follow; the bytes need not be valid compressed
        // data, since only their count matters here.
        QTest::newRow("Zlib") << update(1, rect(0, 0, 8, 8, rfbEncodingZlib) + u32(5) + "zzzzz");
        QTest::newRow("ZRLE") << update(1, rect(0, 0, 8, 8, rfbEncodingZRLE) + u32(3) + "zrl");
        // Tight sends 3 bytes per pixel here, so the fill colour is 3 bytes.
        QTest::newRow("Tight fill") << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + "\x80" + "rgb");
        // JPEG data follows a compact length: 0xc8 gives its low seven bits, 72, and 0x01 adds 1 ×
        // 128, making 200.
        QTest::newRow("Tight JPEG")
            << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + "\x90" + "\xc8\x01" + QByteArray(200, 'j'));
        // 2×1 pixels at 3 bytes make 6 bytes, below Tight's 12-byte threshold, so the data is sent
        // without a length.
        QTest::newRow("Tight small raw") << update(1, rect(0, 0, 2, 1, rfbEncodingTight) + QByteArray(1, 0) + "123456");
        // 8×8 pixels are past the threshold, so a compact length of 10 precedes the data.
        QTest::newRow("Tight compressed")
            << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + QByteArray(1, 0) + "\x0a" + QByteArray(10, 'd'));
        // At 1 bit per pixel with rows padded to whole bytes, 16×2 pixels take 2 × 2 = 4 bytes;
        // the palette is two 3-byte colours.
        QTest::newRow("Tight two-colour palette")
            << update(1, rect(0, 0, 16, 2, rfbEncodingTight) + "\x40\x01\x01" + QByteArray(6, 'c') + "bits");
        // Gradient keeps 3 bytes per pixel, so 2×1 pixels make 6 bytes, again under the threshold.
        QTest::newRow("Tight gradient")
            << update(1, rect(0, 0, 2, 1, rfbEncodingTight) + "\x40\x02" + "123456");
        QTest::newRow("Tight without zlib")
            << update(1, rect(0, 0, 2, 1, rfbEncodingTight) + "\xa0" + "123456");
        // A screen count, padding, then 16 bytes for the one screen.
        QTest::newRow("ExtDesktopSize")
            << update(1, rect(0, 0, Width, Height, rfbEncodingExtDesktopSize) + QByteArray::fromHex("01000000") + QByteArray(16, 's'));
        // SupportedMessages carries 64 bytes whatever the rectangle size, here 0×0.
        QTest::newRow("SupportedMessages")
            << update(1, rect(0, 0, 0, 0, rfbEncodingSupportedMessages) + QByteArray(64, 'm'));
        // The payload length is the rectangle width, 5 for the text.
        QTest::newRow("ServerIdentity") << update(1, rect(0, 0, 5, 1, rfbEncodingServerIdentity) + "ident");
        // Two 3-byte colours, then a bitmap and a mask of 8 rows at 1 byte each.
        QTest::newRow("XCursor") << update(1, rect(1, 1, 8, 8, rfbEncodingXCursor) + QByteArray(6 + 2 * 8, 'x'));
        // 8×8 pixels at 4 bytes, then a mask of 8 rows at 1 byte each.
        QTest::newRow("RichCursor")
            << update(1, rect(1, 1, 8, 8, rfbEncodingRichCursor) + QByteArray(8 * 8 * 4 + 8, 'r'));
        // PointerPos has no payload, and its position is not checked against the framebuffer.
        QTest::newRow("PointerPos anywhere") << update(1, rect(5000, 6000, 0, 0, rfbEncodingPointerPos));
        // LastRect ends the update long before the announced count is reached.
        QTest::newRow("LastRect ends 65535 rectangles")
            << update(0xFFFF, rect(0, 0, 1, 1, rfbEncodingRaw) + "pppp" + rect(0, 0, 0, 0, rfbEncodingLastRect));
        QTest::newRow("two rectangles") << update(2, rect(0, 0, 1, 1, rfbEncodingRaw) + "pppp" +
                                                         rect(0, 0, 8, 8, rfbEncodingZlib) + u32(1) + "z");
        // Header, then 6 bytes per colour-map entry; two entries here.
        QTest::newRow("SetColourMapEntries") << QByteArray::fromHex("01000000" "0002") + QByteArray(12, 'c');
        QTest::newRow("ServerCutText") << QByteArray::fromHex("03000000") + u32(3) + "cut";
        // A 4-byte message that must be taken whole.
        QTest::newRow("xvp") << QByteArray::fromHex("fa000101");
    }

    // Each message is taken whole and only whole: byte by byte nothing is consumed until the last
    // byte is there, and a following Bell shows that exactly the message was taken.
    void messages()
    {
        QFETCH(QByteArray, message);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        // Two partial deliveries: the type byte alone, then everything but the last byte; for the
        // 4-byte xvp message that is 1 byte, then 2.
        for (const auto& piece : {message.left(1), message.mid(1, message.size() - 2)}) {
            // Counted before writing, so the wait knows when this piece has arrived.
            const auto available = socket.bytesAvailable() + piece.size();
            server->write(piece);
            QVERIFY(waitFor([&] { return socket.bytesAvailable() == available; }));
            QVERIFY(!protocol.receiveMessage());
            QCOMPARE(socket.bytesAvailable(), available);
        }

        // The last byte completes the message; the extra byte must still be there for the second
        // call.
        server->write(message.right(1) + QByteArray::fromHex("02"));
        QVERIFY(waitFor([&] { return socket.bytesAvailable() == message.size() + 1; }));
        QVERIFY(protocol.receiveMessage());
        QCOMPARE(protocol.lastMessage(), message);
        QVERIFY(protocol.receiveMessage());
        QCOMPARE(protocol.lastMessage(), QByteArray::fromHex("02"));
        QVERIFY(socket.isOpen());
    }

    void messagesInParts_data()
    {
        messages_data();
    }

    // A relay that does not wait for whole updates gets the same bytes in order, knows while it is
    // inside an update, and gets other messages only whole.
    void messagesInParts()
    {
        QFETCH(QByteArray, message);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        const bool isUpdate = message.at(0) == rfbFramebufferUpdate;
        QByteArray taken;
        qint64 sent = 0;
        // The last byte comes last, with a following Bell.
        const auto second = message.mid(1, std::min<qsizetype>(3, message.size() - 2));
        // Everything left except the last byte; for a 4-byte message the second piece takes 2
        // bytes and this one is empty.
        const auto third = message.mid(1 + second.size(), message.size() - 2 - second.size());
        for (const auto& piece : {message.left(1), second, third}) {
            server->write(piece);
            sent += piece.size();
            // Bytes already taken plus those still in the socket must add up to all bytes sent.
            QVERIFY(waitFor([&] { return taken.size() + socket.bytesAvailable() == sent; }));
            while (protocol.receiveMessagePart()) {
                taken += protocol.lastMessage();
            }
            QVERIFY(message.startsWith(taken));
            // Only an update whose header is complete counts as being inside a message.
            QCOMPARE(protocol.isInsideMessage(), isUpdate && taken.size() >= 4);
            if (!isUpdate) {
                // Other messages are never passed on in parts.
                QVERIFY(taken.isEmpty());
            }
        }

        server->write(message.right(1) + QByteArray::fromHex("02"));
        QVERIFY(waitFor([&] { return taken.size() + socket.bytesAvailable() == message.size() + 1; }));
        while (protocol.receiveMessagePart()) {
            taken += protocol.lastMessage();
        }
        // The Bell comes through receiveMessagePart as well, once the update has ended.
        QCOMPARE(taken, message + QByteArray::fromHex("02"));
        QVERIFY(!protocol.isInsideMessage());
        QVERIFY(socket.isOpen());
    }

    // The pixels of a raw rectangle are passed on as they arrive.
    void rawPixelsInParts()
    {
        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        const QByteArray pixels(Width * Height * 4, 'p');
        // The update announces two rectangles, but the second is a LastRect sent later. This write
        // carries the 16 header bytes and 1000 of the 12288 pixel bytes.
        server->write(update(2, rect(0, 0, Width, Height, rfbEncodingRaw) + pixels.left(1000)));
        QByteArray taken;
        // The lambda drains on each poll, since no readyRead handler remains after connectRunning.
        QVERIFY(waitFor([&] {
            while (protocol.receiveMessagePart()) {
                taken += protocol.lastMessage();
            }
            // Exactly what has arrived is passed on: 4 + 12 header bytes and 1000 pixel bytes.
            return taken.size() == 4 + 12 + 1000;
        }));
        QVERIFY(protocol.isInsideMessage());

        server->write(pixels.mid(1000) + rect(0, 0, 0, 0, rfbEncodingLastRect));
        QVERIFY(waitFor([&] {
            while (protocol.receiveMessagePart()) {
                taken += protocol.lastMessage();
            }
            return !protocol.isInsideMessage();
        }));
        // The parts joined together equal the message as if it had been sent whole.
        QCOMPARE(taken, update(2, rect(0, 0, Width, Height, rfbEncodingRaw) + pixels + rect(0, 0, 0, 0, rfbEncodingLastRect)));
    }

    void resize_data()
    {
        QTest::addColumn<QByteArray>("message");
        // Type, padding, then the new width and height.
        QTest::newRow("UltraVNC") << QByteArray::fromHex("0400") + u16(100) + u16(80);
        // The screen's size first, then the scaled one the updates come in.
        QTest::newRow("PalmVNC") << QByteArray::fromHex("0f00") + u16(200) + u16(160) + u16(100) + u16(80) + u16(0);
    }

    void resize()
    {
        QFETCH(QByteArray, message);

        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        server->write(message);
        QVERIFY(waitFor([&] { return protocol.receiveMessage(); }));
        QCOMPARE(protocol.lastMessage(), message);
        // For PalmVNC the second pair, 100×80, becomes the framebuffer size, not the screen's
        // 200×160.
        QCOMPARE(protocol.framebufferWidth(), 100);
        QCOMPARE(protocol.framebufferHeight(), 80);

        // Rectangles are checked against the new size.
        const auto copy = update(1, rect(90, 70, 10, 10, rfbEncodingCopyRect) + u32(0));
        // A 10×10 rectangle at 90,70 ends exactly at 100,80, so it fits only after the resize from
        // 64×48.
        server->write(copy);
        QVERIFY(waitFor([&] { return protocol.receiveMessage(); }));
        QCOMPARE(protocol.lastMessage(), copy);
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("message");

        // 63 + 2 = 65 is past the width of 64.
        QTest::newRow("rectangle outside") << update(1, rect(63, 0, 2, 1, rfbEncodingRaw) + QByteArray(8, 'p'));
        // 40 + 9 = 49 is past the height of 48; the header alone triggers the refusal, with no
        // pixels sent.
        QTest::newRow("rectangle below") << update(1, rect(0, 40, 1, 9, rfbEncodingRaw));
        QTest::newRow("ExtDesktopSize larger") << update(1, rect(0, 0, 100, 100, rfbEncodingExtDesktopSize));
        // A count of 16385 is refused; the accepted 65535 of the LastRect row ends early.
        QTest::newRow("16385 rectangles") << update(16385, QByteArray());
        // Encodings the client does not take, given only by number, are refused.
        QTest::newRow("ZlibHex") << update(1, rect(0, 0, 8, 8, 8));
        QTest::newRow("TRLE") << update(1, rect(0, 0, 8, 8, 15));
        // At 12 bytes per subrectangle this count would come to 96 MiB.
        QTest::newRow("RRE too large") << update(1, rect(0, 0, 8, 8, rfbEncodingRRE) + u32(0x00800000));
        QTest::newRow("Zlib too large") << update(1, rect(0, 0, 8, 8, rfbEncodingZlib) + u32(64 * 1024 * 1024));
        QTest::newRow("Tight bad subencoding") << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + "\xc0");
        QTest::newRow("Tight bad filter") << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + "\x40\x05");
        QTest::newRow("Tight one-colour palette") << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + QByteArray::fromHex("400100"));
        // A compact length of zero is refused.
        QTest::newRow("Tight zero length")
            << update(1, rect(0, 0, 8, 8, rfbEncodingTight) + QByteArray(1, 0) + QByteArray(1, 0));
        // With its 8-byte header the whole message would be 64 MiB + 1 bytes.
        QTest::newRow("cut text too large") << QByteArray::fromHex("03000000") + u32(64 * 1024 * 1024 - 7);
        QTest::newRow("resize to nothing") << QByteArray::fromHex("0400") + u16(0) + u16(10);
        QTest::newRow("resize too large") << QByteArray::fromHex("0400") + u16(16385) + u16(10);
        QTest::newRow("PalmVNC resize to nothing") << QByteArray::fromHex("0f00") + u16(64) + u16(48) + u16(0) + u16(0) + u16(0);
        // Only the type byte is sent; an unknown type is refused at once.
        QTest::newRow("unknown message type") << QByteArray::fromHex("07");
    }

    // Whole or in parts: the connection is closed.
    void refused()
    {
        QFETCH(QByteArray, message);

        // Each row runs both ways, each on a fresh connection.
        for (const bool inParts : {false, true}) {
            QTcpSocket socket;
            VncClientProtocol protocol(&socket, ServerPassword);
            auto server = connectRunning(socket, protocol);
            QVERIFY(server);

            server->write(message);
            QVERIFY(waitFor([&] { return socket.bytesAvailable() == message.size(); }));
            // A whole-message read must never succeed; a read in parts may hand out leading parts
            // before the bad field is reached.
            while (inParts ? protocol.receiveMessagePart() : protocol.receiveMessage()) {
                QVERIFY(inParts);
            }
            // The message names the mode in which the socket stayed open.
            QVERIFY2(!socket.isOpen(), inParts ? "in parts" : "whole");
        }
    }

    void clientMessages()
    {
        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        // A 16-bit true-colour format with 5, 6 and 5 bits and shifts 11, 5 and 0, sent as
        // SetPixelFormat.
        rfbPixelFormat format{};
        format.bitsPerPixel = 16;
        format.depth = 16;
        format.trueColour = 1;
        format.redMax = 31;
        format.greenMax = 63;
        format.blueMax = 31;
        format.redShift = 11;
        format.greenShift = 5;
        protocol.setPixelFormat(format);
        QVERIFY(protocol.sendPixelFormat());
        // Type and three padding bytes, then the 16-byte format as set.
        QCOMPARE(receive(*server, 20), QByteArray::fromHex("00000000" "10100001001f003f001f0b0500000000"));

        protocol.setEncodings({rfbEncodingTight, quint32(rfbEncodingLastRect)});
        QVERIFY(protocol.sendEncodings());
        // Type, padding, a count of 2, then each encoding big-endian; LastRect's negative value
        // shows as its two's-complement bytes.
        QCOMPARE(receive(*server, 12), QByteArray::fromHex("02000002" "00000007" "ffffff20"));

        protocol.requestFramebufferUpdate(true);
        // An incremental request for the whole current framebuffer: the flag, position 0,0, then
        // width and height.
        QCOMPARE(receive(*server, 10), QByteArray::fromHex("0301" "0000" "0000") + u16(Width) + u16(Height));

        // A list of 65 encodings makes sendEncodings fail.
        protocol.setEncodings(QList<quint32>(65, 0));
        QVERIFY(!protocol.sendEncodings());

        // Rectangles are measured in the format now in force: 2 bytes per pixel.
        const auto message = update(1, rect(0, 0, 2, 2, rfbEncodingRaw) + QByteArray(8, 'p'));
        server->write(message);
        QVERIFY(waitFor([&] { return protocol.receiveMessage(); }));
        QCOMPARE(protocol.lastMessage(), message);
    }

    void reset()
    {
        QTcpSocket socket;
        VncClientProtocol protocol(&socket, ServerPassword);
        auto server = connectRunning(socket, protocol);
        QVERIFY(server);

        // After reset nothing learned in the handshake remains, and read returns false.
        protocol.reset();
        QCOMPARE(protocol.state(), VncClientProtocol::Disconnected);
        QVERIFY(protocol.serverInitMessage().isEmpty());
        QCOMPARE(protocol.framebufferWidth(), 0);
        QCOMPARE(protocol.pixelFormat().bitsPerPixel, 0);
        QVERIFY(!protocol.read());
    }

private:
    void connectToLibVncServer(QTcpSocket& socket, VncClientProtocol& protocol)
    {
        // read runs in a loop on each readyRead until it returns false, so all handshake bytes
        // that have arrived get handled.
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            while (protocol.read()) {
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, m_vncServer->port());
        QVERIFY(socket.waitForConnected());
        protocol.start();
    }

    std::unique_ptr<QTcpSocket> connectToFakeServer(QTcpSocket& socket, VncClientProtocol& protocol)
    {
        connect(&socket, &QTcpSocket::readyRead, &socket, [&] {
            while (protocol.read()) {
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, m_fakeServer.serverPort());
        // Both ends must exist, the client connected and the connection accepted; otherwise a null
        // pointer lets the test's QVERIFY fail.
        if (!socket.waitForConnected() || !m_fakeServer.waitForNewConnection(WaitTimeout)) {
            return {};
        }
        protocol.start();
        // The returned pointer owns the server-side socket.
        return std::unique_ptr<QTcpSocket>(m_fakeServer.nextPendingConnection());
    }

    // Version 3.8, no authentication, then the given ServerInit.
    void completeHandshake(QTcpSocket& server, const QByteArray& init, VncClientProtocol& protocol, QTcpSocket& socket)
    {
        server.write("RFB 003.008\n\x01\x01");
        // The client echoes the version and picks the one offered type.
        QCOMPARE(receive(server, 13), QByteArrayLiteral("RFB 003.008\n\x01"));
        server.write(u32(0));
        QCOMPARE(receive(server, 1), QByteArray::fromHex("01"));
        server.write(init);
        // Waits for either outcome; the caller decides which one it expects.
        QVERIFY(waitFor([&] { return protocol.state() == VncClientProtocol::Running || !socket.isOpen(); }));
    }

    std::unique_ptr<QTcpSocket> connectRunning(QTcpSocket& socket, VncClientProtocol& protocol)
    {
        auto server = connectToFakeServer(socket, protocol);
        if (server) {
            completeHandshake(*server, serverInit(Width, Height, TrueColourFormat, "fake"), protocol, socket);
            // From here on the test drives receiveMessage() itself.
            disconnect(&socket, &QTcpSocket::readyRead, nullptr, nullptr);
        }
        // A null result makes the caller's QVERIFY fail when the handshake did not reach Running.
        return protocol.state() == VncClientProtocol::Running ? std::move(server) : nullptr;
    }

    static QByteArray receive(QTcpSocket& socket, qint64 count)
    {
        // The wait's result is ignored: after a timeout the read returns fewer bytes, and the
        // caller's comparison fails.
        waitFor([&] { return socket.bytesAvailable() >= count; });
        return socket.read(count);
    }

    // Created in initTestCase and destroyed in cleanupTestCase, which joins its thread.
    std::unique_ptr<LibVncServer> m_vncServer;
    QTcpServer m_fakeServer;
};

CORLAN_TEST_GUILESS_MAIN(VncClientProtocolTest)
#include "test_vncclientprotocol.moc"
