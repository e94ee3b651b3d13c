/*
 * Tests the VNC proxy of ComputerControlServer from both ends: a FakeVncServer sits behind it and
 * a RawMaster speaks raw RFB bytes in front of it. The free helper functions build client messages
 * byte by byte. MasterStream cuts what the master receives back into whole messages, so a test can
 * tell whether a reply was spliced into the middle of a relayed one. One server-side core, made in
 * initTestCase, holds the token that every master hands over. Each test function calls startServer
 * and then connectMaster, and cleanup destroys both again so the next test starts fresh.
 */
#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlServer.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FakeVncServer.h"
#include "../core/feature/LogCapture.h"
#include "FeatureMessage.h"
#include "MonitoringMode.h"
#include "RawMaster.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"
#include "VncProxyConnection.h"
#include "FreePort.h"

namespace
{

// The same bytes are set as the core's token in initTestCase and handed over by connectMaster, so
// the handshake succeeds; only the length has to match TokenSize.
const QByteArray token(AuthenticationCredentials::TokenSize, 'k');
const Feature::Uid monitoringUid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"));

using FreePort::freePort;

// Each int is narrowed to one char, so callers pass values 0 to 255 and split wider fields into
// bytes themselves.
QByteArray message(std::initializer_list<int> bytes)
{
    QByteArray data;
    for (const auto byte : bytes) {
        data.append(char(byte));
    }
    return data;
}

// Builds a 20-byte SetPixelFormat: type 0 and three padding bytes, then bits per pixel and depth,
// little-endian, true colour, each maximum 255 as two bytes, shifts 16/8/0, and three padding
// bytes.
QByteArray pixelFormatMessage(int bitsPerPixel, int depth)
{
    auto data = message({0, 0, 0, 0, bitsPerPixel, depth, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    return data;
}

// A SetPixelFormat with every field given: maxima are 16-bit, the rest bytes.
QByteArray fullPixelFormatMessage(int bitsPerPixel, int depth, int bigEndian, int trueColour, int redMax, int greenMax,
    int blueMax, int redShift, int greenShift, int blueShift)
{
    // A 16-bit maximum goes in as high byte then low byte, e.g. 31 gives 0, 31 and 255 gives 0,
    // 255.
    return message({0, 0, 0, 0, bitsPerPixel, depth, bigEndian, trueColour, redMax >> 8, redMax & 0xff, greenMax >> 8,
        greenMax & 0xff, blueMax >> 8, blueMax & 0xff, redShift, greenShift, blueShift, 0, 0, 0});
}

QByteArray setEncodingsMessage(int count)
{
    // The header is type 2, padding and a 16-bit count, followed by 4 bytes per encoding. For
    // example, 64 encodings make 4 + 64 * 4 = 260 bytes.
    QByteArray data = message({2, 0, count >> 8, count & 0xff});
    // Encodings the relay can measure, so that all of them are passed on.
    const int encodings[] = {0, 1, 2, 4, 5, 6, 7, 16};
    // i % 8 repeats the eight codes, so a count above eight still only names encodings the relay
    // accepts. Only the count (64 against 65) decides the outcome.
    for (int i = 0; i < count; ++i) {
        data += message({0, 0, 0, encodings[i % 8]});
    }
    return data;
}

// Serialises the message exactly as a peer would put it on the wire, so tests can write it raw or
// split it at any byte.
QByteArray featureMessageBytes(const FeatureMessage& featureMessage)
{
    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    featureMessage.sendAsRfbMessage(&buffer);
    return buffer.data();
}

// The master's stream as whole messages: type 0 (framebuffer updates of raw rectangles, 32 bits per
// pixel), type 3 (cut text) and type 41 (feature messages) are all this test's VNC server and the
// server program send after the handshake.
struct MasterStream
{
    // Each entry is one complete update including its 4-byte header, as updateSize measured it.
    QList<QByteArray> updates;
    QList<QByteArray> cutTexts;
    QList<FeatureMessage> featureMessages;
    // Updates ('u') and monitoring pings ('p') in the order they arrived.
    QByteArray order;
    // Set on an unknown message type or a feature message that fails to parse. After that, feed
    // stops parsing and leaves the bytes pending.
    bool broken{false};

    // Bytes received but not yet making up a whole message. A half-delivered update shows up here
    // with its exact size.
    qsizetype pendingSize() const
    {
        return m_pending.size();
    }

    // Takes what arrived; an incomplete message waits for the rest.
    MasterStream& feed(QTcpSocket& socket)
    {
        m_pending += socket.readAll();
        while (!broken && !m_pending.isEmpty()) {
            // Only a message that has fully arrived is taken. On a partial one the loop breaks and
            // waits for the next feed.
            const auto type = m_pending.at(0);
            if (type == 0) {
                const auto size = updateSize();
                if (size < 0) {
                    break;
                }
                updates.append(m_pending.left(size));
                order.append('u');
                m_pending.remove(0, size);
                continue;
            }
            // ServerCutText has type, three padding bytes and a 4-byte length (8 bytes). A feature
            // message has type and a 4-byte length (5 bytes). In both, the length sits in the last
            // four header bytes.
            const auto headerSize = type == 3 ? 8 : 5;
            // Any other type means the stream is misaligned, for example because a reply landed
            // inside a relayed message.
            if (type != 3 && type != FeatureMessage::RfbMessageType) {
                broken = true;
            } else if (m_pending.size() < headerSize) {
                break;
            } else {
                const auto length = qFromBigEndian<quint32>(m_pending.constData() + headerSize - 4);
                if (m_pending.size() < headerSize + qsizetype(length)) {
                    break;
                }
                if (type == 3) {
                    cutTexts.append(m_pending.mid(8, length));
                } else {
                    QBuffer buffer;
                    // The length field plus payload, without the type byte, is what
                    // FeatureMessage::receive reads.
                    buffer.setData(m_pending.mid(1, 4 + length));
                    buffer.open(QBuffer::ReadOnly);
                    FeatureMessage featureMessage;
                    broken = !featureMessage.receive(&buffer);
                    // The message is appended even when parsing failed; broken then ends the loop.
                    featureMessages.append(featureMessage);
                    if (isPing(featureMessage)) {
                        order.append('p');
                    }
                }
                // Drops the header plus the payload.
                m_pending.remove(0, headerSize + length);
            }
        }
        return *this;
    }

    qsizetype pingCount() const
    {
        return std::count_if(featureMessages.begin(), featureMessages.end(), isPing);
    }

private:
    // A ping reply from the monitoring feature is the reply these tests ask for.
    static bool isPing(const FeatureMessage& message)
    {
        return message.featureUid() == monitoringUid && message.command() == int(MonitoringMode::Command::Ping);
    }

    // The size of the whole update at the front, or -1 while it has not all arrived.
    qsizetype updateSize() const
    {
        // The 4-byte header holds type, padding and a 16-bit rectangle count at offset 2.
        if (m_pending.size() < 4) {
            return -1;
        }
        qsizetype size = 4;
        for (int i = qFromBigEndian<quint16>(m_pending.constData() + 2); i > 0; --i) {
            // Each rectangle has a 12-byte header with 16-bit width at +4 and height at +6,
            // followed by width * height pixels of 4 bytes. For example, rawUpdate(1, 1) is 4 + 12
            // + 4 = 20 bytes and rawUpdate(64, 48) is 4 + 12 + 12288 = 12304.
            if (m_pending.size() < size + 12) {
                return -1;
            }
            const auto rectangle = m_pending.constData() + size;
            size += 12 + qsizetype(qFromBigEndian<quint16>(rectangle + 4)) * qFromBigEndian<quint16>(rectangle + 6) * 4;
        }
        return m_pending.size() < size ? -1 : size;
    }

    QByteArray m_pending;
};

QByteArray rawUpdate(int width, int height, char fill)
{
    // One rectangle at 0, 0 in raw encoding (encoding 0), then the pixel bytes all filled with one
    // value, so the update's end can be recognised.
    QByteArray data = message({0, 0, 0, 1, 0, 0, 0, 0, width >> 8, width & 0xff, height >> 8, height & 0xff, 0, 0, 0, 0});
    return data + QByteArray(width * height * 4, fill);
}

}

class VncProxyTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once for all test functions: the core, its configuration and its token stay while each
    // test makes its own proxy.
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("VncProxyTest"));
        // connectMaster asks the proxy for its port through serverPort() and does not read this
        // setting.
        m_core->configuration()->setCorlanServerPort(0);
        m_core->configuration()->setFeatureWorkerManagerPort(freePort());
        m_core->configuration()->setLocalConnectOnly(true);
        // Matches the token that connectMaster sends.
        m_core->credentials()->setToken(crypto::SecureArray(token));
    }

    void cleanup()
    {
        // The proxy goes first, so its connections are gone before the VNC server they relay to.
        m_server.reset();
        m_vncServer.reset();
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void relaysTheVncServersInitialisation()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);
        QCOMPARE(master->serverInit(), FakeVncServer::serverInit());
        QCOMPARE(m_server->vncProxyServer().connections().size(), 1);
    }

    // The internal VNC server starts after the proxy listens; a master that comes first gets in
    // once it is there.
    void waitsForTheVncServerToListen()
    {
        // The proxy is told to relay to this port before anything listens on it. The fake VNC
        // server only takes it up 500 ms later, while connectMaster is still waiting.
        const auto port = FreePort::freePort();
        QVERIFY(port != 0);
        m_server = std::make_unique<ComputerControlServer>(m_core.get());
        QVERIFY(m_server->vncProxyServer().start(port, {}));
        QTimer::singleShot(500, this, [this, port]() { m_vncServer = std::make_unique<FakeVncServer>(port); });

        auto master = connectMaster();
        QVERIFY(master);
        QCOMPARE(master->serverInit(), FakeVncServer::serverInit());
    }

    void forwardsWholeMessagesUnchanged_data()
    {
        QTest::addColumn<QByteArray>("data");

        // Each row is one complete client message the proxy must pass on byte for byte. The pixel
        // formats are ones the proxy accepts.
        QTest::newRow("FramebufferUpdateRequest") << message({3, 1, 0, 0, 0, 0, 0, 64, 0, 48});
        QTest::newRow("KeyEvent") << message({4, 1, 0, 0, 0, 0, 0xff, 0x0d});
        QTest::newRow("PointerEvent") << message({5, 1, 0, 10, 0, 20});
        QTest::newRow("SetScale") << message({8, 2, 0, 0});
        QTest::newRow("SetScaleFactor") << message({15, 2, 0, 0});
        QTest::newRow("Xvp") << message({250, 0, 1, 2});
        QTest::newRow("SetPixelFormat 32") << pixelFormatMessage(32, 24);
        QTest::newRow("SetPixelFormat 16") << pixelFormatMessage(16, 16);
        QTest::newRow("SetPixelFormat 8") << pixelFormatMessage(8, 8);
        QTest::newRow("SetPixelFormat 8 colour map") << fullPixelFormatMessage(8, 8, 0, 0, 0, 0, 0, 0, 0, 0);
        QTest::newRow("SetPixelFormat 8 332") << fullPixelFormatMessage(8, 8, 0, 1, 7, 7, 3, 5, 2, 0);
        QTest::newRow("SetPixelFormat 16 565 big-endian") << fullPixelFormatMessage(16, 16, 1, 1, 31, 63, 31, 11, 5, 0);
        QTest::newRow("SetPixelFormat 32 big-endian") << fullPixelFormatMessage(32, 24, 1, 1, 255, 255, 255, 16, 8, 0);
        QTest::newRow("no encodings") << setEncodingsMessage(0);
        QTest::newRow("64 encodings") << setEncodingsMessage(VncProxyConnection::MaxEncodings);
    }

    void forwardsWholeMessagesUnchanged()
    {
        // Sending the first half alone, with a pause, checks that the proxy holds it until the
        // rest arrives instead of forwarding a fragment.
        QFETCH(QByteArray, data);

        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        // Split: only the whole message may reach the VNC server, and then unchanged.
        const auto half = data.size() / 2;
        master->socket().write(data.left(half));
        master->socket().flush();
        QTest::qWait(20);
        master->socket().write(data.mid(half));
        // A KeyEvent follows as a marker. The size wait below only succeeds once it has passed as
        // well, so nothing of the data is still being held back.
        const auto next = message({4, 0, 0, 0, 0, 0, 0, 0x41});
        master->socket().write(next);

        // Waiting on the size alone is enough because forwarding is in order. The content is
        // compared afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), data.size() + next.size(),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(m_vncServer->relayed(), data + next);
    }

    void checksMessagesBeforeForwarding_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("forwarded");

        // The VNC server's framebuffer is 64 x 48.
        QTest::newRow("empty request") << message({3, 0, 0, 10, 0, 10, 0, 0, 0, 20}) << QByteArray();
        // Requests of zero width or height, or starting at or beyond 64 x 48, are dropped: nothing
        // reaches the VNC server but the following marker.
        QTest::newRow("empty incremental request") << message({3, 1, 0, 10, 0, 10, 0, 20, 0, 0}) << QByteArray();
        QTest::newRow("request right of the framebuffer") << message({3, 0, 0, 64, 0, 0, 0, 10, 0, 10}) << QByteArray();
        QTest::newRow("request below the framebuffer") << message({3, 1, 0, 0, 0, 48, 0, 10, 0, 10}) << QByteArray();
        // Clipped to the framebuffer: from 60, 40 a 10 x 10 request keeps 64 - 60 = 4 by 48 - 40 =
        // 8.
        QTest::newRow("request across the edge") << message({3, 1, 0, 60, 0, 40, 0, 10, 0, 10})
                                                 << message({3, 1, 0, 60, 0, 40, 0, 4, 0, 8});
        // From 1, 2 the width becomes 64 - 1 = 63 and the height 48 - 2 = 46.
        QTest::newRow("request of 65535 x 65535") << message({3, 0, 0, 1, 0, 2, 0xff, 0xff, 0xff, 0xff})
                                                  << message({3, 0, 0, 1, 0, 2, 0, 63, 0, 46});
        // The pointer is clamped to the last pixel, 63, 47, in both axes.
        QTest::newRow("pointer outside") << message({5, 1, 0xff, 0xff, 0, 100}) << message({5, 1, 0, 63, 0, 47});
        // Of four encodings, the two outside the set the relay can measure are removed. The count
        // drops from 4 to 2 and the kept ones stay in order.
        QTest::newRow("encodings the relay cannot measure")
            << message({2, 0, 0, 4, 0, 0, 0, 0, 0xc0, 0xa1, 0xe5, 0xce, 0xff, 0xff, 0xfe, 0xfc, 0, 0, 0, 6})
            << message({2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 6});
    }

    void checksMessagesBeforeForwarding()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, forwarded);

        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        const auto next = message({4, 0, 0, 0, 0, 0, 0, 0x41});
        master->socket().write(data + next);

        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), forwarded.size() + next.size(),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(m_vncServer->relayed(), forwarded + next);
    }

    void closesMasterOnInvalidMessage_data()
    {
        QTest::addColumn<QByteArray>("data");

        // Each row is one message the proxy refuses. The connection is closed and none of its
        // bytes is relayed.
        QTest::newRow("ClientCutText") << message({6, 0, 0, 0, 0, 0, 0, 1, 'x'});
        QTest::newRow("65 encodings") << setEncodingsMessage(VncProxyConnection::MaxEncodings + 1);
        QTest::newRow("24 bits per pixel") << pixelFormatMessage(24, 24);
        QTest::newRow("depth above bits per pixel") << pixelFormatMessage(16, 24);
        // What the built-in VNC server cannot translate never reaches a VNC server.
        QTest::newRow("0 bits per pixel") << fullPixelFormatMessage(0, 0, 0, 1, 255, 255, 255, 16, 8, 0);
        QTest::newRow("7 bits per pixel") << fullPixelFormatMessage(7, 6, 0, 1, 3, 3, 3, 4, 2, 0);
        QTest::newRow("64 bits per pixel") << fullPixelFormatMessage(64, 24, 0, 1, 255, 255, 255, 16, 8, 0);
        QTest::newRow("colour map at 16 bits") << fullPixelFormatMessage(16, 16, 0, 0, 0, 0, 0, 0, 0, 0);
        QTest::newRow("colour map at 32 bits") << fullPixelFormatMessage(32, 24, 1, 0, 0, 0, 0, 0, 0, 0);
        QTest::newRow("zero red maximum") << fullPixelFormatMessage(32, 24, 0, 1, 0, 255, 255, 16, 8, 0);
        QTest::newRow("zero blue maximum") << fullPixelFormatMessage(16, 16, 0, 1, 31, 63, 0, 11, 5, 0);
        QTest::newRow("shift of 32") << fullPixelFormatMessage(32, 24, 0, 1, 255, 255, 255, 32, 8, 0);
        QTest::newRow("unknown type") << message({200, 0, 0, 0});
    }

    void closesMasterOnInvalidMessage()
    {
        QFETCH(QByteArray, data);

        startServer();
        auto master = connectMaster();
        QVERIFY(master);
        // The spy is made before the bad message is written, so the single close it counts belongs
        // to this connection.
        QSignalSpy closed(&m_server->vncProxyServer(), &VncProxyServer::connectionClosed);

        master->socket().write(data);

        QVERIFY(master->waitForDisconnected());
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, TestEnvironment::ConditionTimeout);
        QVERIFY(m_server->vncProxyServer().connections().isEmpty());
        // Nothing at all reached the VNC server, not even the valid start of the message.
        QCOMPARE(m_vncServer->relayed(), QByteArray());
    }

    void closesSilentMasterAfterHandshakeTimeout()
    {
        startServer();
        // Checks the default before shortening it to 300 ms, so the test does not have to wait 30
        // s.
        QCOMPARE(VncProxyConnection::DefaultHandshakeTimeout, 30000);
        m_server->vncProxyServer().setHandshakeTimeout(300);

        LogCapture log;
        // RawMaster connects but never answers the handshake, which is what triggers the timeout.
        RawMaster master;
        QVERIFY(master.connectTo(m_server->vncProxyServer().serverPort()));

        QVERIFY(master.waitForDisconnected());
        QCOMPARE(LogCapture::count(QStringLiteral("closing connection after RFB handshake timeout from \"127.0.0.1\"")), 1);
        // The master received only the proxy's protocol version before being closed.
        QCOMPARE(master.socket().readAll(), QByteArrayLiteral("RFB 003.008\n"));
    }

    // Once the handshake is over, the handshake timeout no longer applies: after twice its length
    // the connection still stands.
    void handshakeTimeoutEndsWithRelay()
    {
        startServer();
        m_server->vncProxyServer().setHandshakeTimeout(300);
        auto master = connectMaster();
        QVERIFY(master);

        QTest::qWait(600);
        QCOMPARE(master->socket().state(), QAbstractSocket::ConnectedState);
    }

    void cutsMasterWithOversizedBacklog_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("cut");

        // An 8 MiB cut text fits under the default 64 MiB limit but not under 1 MiB.
        QTest::newRow("default limit") << VncProxyConnection::DefaultPendingBytesLimit << false;
        QTest::newRow("1 MiB") << qint64(1024 * 1024) << true;
    }

    void cutsMasterWithOversizedBacklog()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, cut);

        // Pins the default limit that the first row depends on.
        QCOMPARE(VncProxyConnection::DefaultPendingBytesLimit, 64 * 1024 * 1024);

        startServer();
        m_server->vncProxyServer().setPendingBytesLimit(limit);
        auto master = connectMaster();
        QVERIFY(master);

        LogCapture log;
        const QByteArray text(8 * 1024 * 1024, 'x');
        // The master reads nothing meanwhile, so everything relayed to it piles up in the proxy's
        // write buffer.
        m_vncServer->send(FakeVncServer::serverCutText(text));

        if (cut) {
            // The master reads nothing, so the whole message stays pending towards it.
            QVERIFY(master->waitForDisconnected());
            QCOMPARE(LogCapture::count(QStringLiteral("closing slow client with oversized pending write buffer")), 1);
        } else {
            MasterStream stream;
            // A broken stream also ends the wait, so a parse failure fails the comparison at once
            // instead of running into the timeout.
            QTRY_VERIFY_WITH_TIMEOUT(!stream.feed(master->socket()).cutTexts.isEmpty() || stream.broken,
                                     TestEnvironment::ConditionTimeout);
            QCOMPARE(stream.cutTexts, QList<QByteArray>{text});
            QCOMPARE(master->socket().state(), QAbstractSocket::ConnectedState);
        }
    }

    void limitsSimultaneousConnections_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("secondAccepted");

        // A limit of 0 is treated as 1 (qMax(1, limit)), so a second master is refused.
        QTest::newRow("0 counts as 1") << 0 << false;
        QTest::newRow("1") << 1 << false;
        QTest::newRow("2") << 2 << true;
    }

    void limitsSimultaneousConnections()
    {
        QFETCH(int, limit);
        QFETCH(bool, secondAccepted);

        m_core->configuration()->setServerConnectionLimit(limit);
        startServer();
        // Restored right after start: the proxy keeps the limit it read when it started, as the
        // comparison with qMax(1, limit) then shows.
        m_core->configuration()->setServerConnectionLimit(128);
        QCOMPARE(m_server->vncProxyServer().connectionLimit(), qMax(1, limit));

        auto first = connectMaster();
        QVERIFY(first);

        LogCapture log;
        RawMaster second;
        QVERIFY(second.connectTo(m_server->vncProxyServer().serverPort()));
        if (secondAccepted) {
            QCOMPARE(second.read(12), QByteArrayLiteral("RFB 003.008\n"));
        } else {
            QVERIFY(second.waitForDisconnected());
            // A refused master is closed before it gets even the protocol version.
            QCOMPARE(second.socket().readAll(), QByteArray());
            QCOMPARE(LogCapture::count(QStringLiteral("rejecting connection from \"127.0.0.1\" because the connection "
                                                      "limit of 1 has been reached")),
                     1);
        }
        // Refusing the second master leaves the first one untouched.
        QCOMPARE(first->socket().state(), QAbstractSocket::ConnectedState);
    }

    void vncServerClosingEndsMasterConnectionOnce()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);
        QSignalSpy closed(&m_server->vncProxyServer(), &VncProxyServer::connectionClosed);

        // Closing the VNC server's side must end the master's connection through the proxy.
        m_vncServer->socket()->close();

        QVERIFY(master->waitForDisconnected());
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, TestEnvironment::ConditionTimeout);
        // A short wait, so that a second connectionClosed emitted later would still be counted.
        QTest::qWait(50);
        QCOMPARE(closed.count(), 1);
    }

    void stopDeletesConnectionsSilently()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);
        QSignalSpy closed(&m_server->vncProxyServer(), &VncProxyServer::connectionClosed);

        // stop removes the connections at once and emits no connectionClosed for them.
        m_server->vncProxyServer().stop();

        QVERIFY(m_server->vncProxyServer().connections().isEmpty());
        QVERIFY(master->waitForDisconnected());
        QCOMPARE(closed.count(), 0);
    }

    void startsOnlyOnce()
    {
        startServer();
        LogCapture log;
        // A second start on a listening proxy returns false and logs the message below.
        QVERIFY(!m_server->vncProxyServer().start(m_vncServer->port(), {}));
        QCOMPARE(LogCapture::count(QStringLiteral("VNC proxy server is already listening")), 1);
    }

    void failsOnPortInUse()
    {
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));

        // The proxy is made to listen on a port the occupant already holds, so start fails when it
        // tries to listen.
        VncProxyServer proxy(QHostAddress::LocalHost, occupant.serverPort(), nullptr);
        LogCapture log;
        QVERIFY(!proxy.start(1, {}));
        QCOMPARE(LogCapture::count(QStringLiteral("could not listen on port %1").arg(occupant.serverPort())), 1);
    }

    void featureMessageSplitOverSegmentsIsHandledOnce()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        const auto ping = featureMessageBytes(FeatureMessage(monitoringUid, int(MonitoringMode::Command::Ping)));
        // The ping is split after 7 bytes with a pause in between, so the proxy receives the
        // feature message in two reads.
        master->socket().write(ping.left(7));
        master->socket().flush();
        QTest::qWait(20);
        master->socket().write(ping.mid(7));

        MasterStream stream;
        QTRY_VERIFY_WITH_TIMEOUT(stream.feed(master->socket()).pingCount() > 0, TestEnvironment::ConditionTimeout);
        // The extra wait gives a duplicate reply time to arrive before the count is checked to be
        // exactly 1.
        QTest::qWait(100);
        QCOMPARE(stream.feed(master->socket()).pingCount(), 1);
        QVERIFY(!stream.broken);
    }

    void repliesNeverSplitRelayedMessages()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        const QByteArray text(4 * 1024 * 1024, 'y');
        const auto ping = featureMessageBytes(FeatureMessage(monitoringUid, int(MonitoringMode::Command::Ping)));
        // Four 4 MiB cut texts are relayed while four pings are answered. A reply written into the
        // middle of a cut text would turn its bytes into an unknown message type and break the
        // stream.
        for (int i = 0; i < 4; ++i) {
            m_vncServer->send(FakeVncServer::serverCutText(text));
            master->socket().write(ping);
        }

        MasterStream stream;
        QTRY_VERIFY_WITH_TIMEOUT(stream.feed(master->socket()).broken ||
                                     (stream.cutTexts.size() == 4 && stream.pingCount() == 4),
                                 30000);
        QVERIFY(!stream.broken);
        for (const auto& cutText : std::as_const(stream.cutTexts)) {
            QCOMPARE(cutText, text);
        }
    }

    // A framebuffer update reaches the master while it is still arriving; a reply asked for
    // meanwhile follows the update's end instead of landing inside it.
    void relaysUpdatesAsTheyArriveAndHoldsRepliesUntilTheirEnd()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        const auto update = rawUpdate(64, 48, 'u');
        const auto firstPart = update.left(update.size() / 2);
        // Half of a 12304-byte update is sent, so the proxy has an unfinished update in flight.
        m_vncServer->send(firstPart);

        MasterStream stream;
        // The whole half reaches the master while the update is still incomplete, which shows the
        // proxy does not wait for the end.
        QTRY_COMPARE_WITH_TIMEOUT(stream.feed(master->socket()).pendingSize(), firstPart.size(),
                                  TestEnvironment::ConditionTimeout);

        const auto ping = featureMessageBytes(FeatureMessage(monitoringUid, int(MonitoringMode::Command::Ping)));
        master->socket().write(ping);
        QTest::qWait(200);
        // After 200 ms the ping's reply has still not arrived, because it is held until the
        // update's end.
        QCOMPARE(stream.feed(master->socket()).pendingSize(), firstPart.size());
        QCOMPARE(stream.pingCount(), 0);

        m_vncServer->send(update.mid(firstPart.size()) + rawUpdate(1, 1, 'v'));
        // Three entries are expected: the big update, then the ping reply, then the 1 x 1 update
        // sent right after the first update's end.
        QTRY_VERIFY_WITH_TIMEOUT(stream.feed(master->socket()).broken || stream.order.size() == 3,
                                 TestEnvironment::ConditionTimeout);
        QVERIFY(!stream.broken);
        QCOMPARE(stream.order, QByteArray("upu"));
        QCOMPARE(stream.updates.value(0), update);
        QCOMPARE(stream.updates.value(1), rawUpdate(1, 1, 'v'));
        QCOMPARE(stream.pingCount(), 1);
    }

    void thinsOutIncrementalUpdateRequests()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        // FramebufferUpdateRequests for the whole 64 x 48 framebuffer, once incremental and once
        // full.
        const auto incremental = message({3, 1, 0, 0, 0, 0, 0, 64, 0, 48});
        const auto full = message({3, 0, 0, 0, 0, 0, 0, 64, 0, 48});
        const auto setInterval = [](int interval) {
            return featureMessageBytes(
                FeatureMessage(monitoringUid, int(MonitoringMode::Command::SetMinimumFramebufferUpdateInterval))
                    .setArgument(MonitoringMode::Argument::MinimumFramebufferUpdateInterval, interval));
        };

        // Within the interval since the connection began and since the last forwarded request,
        // incremental requests are dropped; a full one always goes through.
        master->socket().write(setInterval(3600000));
        master->socket().write(incremental);
        master->socket().write(full);
        master->socket().write(incremental);
        master->socket().write(setInterval(0));
        master->socket().write(incremental);

        // The last one waits for the update the full request is owed.
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), full.size(), TestEnvironment::ConditionTimeout);
        // A 1 x 1 update answers the full request and releases the held incremental request.
        m_vncServer->send(rawUpdate(1, 1, 'u'));
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), full.size() + incremental.size(),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(m_vncServer->relayed(), full + incremental);
    }

    // While the VNC server owes an update, further requests are merged and go when it begins, or
    // before any other message of the master.
    void mergesUpdateRequestsWhileAnUpdateIsOwed()
    {
        startServer();
        auto master = connectMaster();
        QVERIFY(master);

        const auto request = [](bool incremental, quint8 x, quint8 y, quint8 width, quint8 height) {
            return message({3, quint8(incremental ? 1 : 0), 0, x, 0, y, 0, width, 0, height});
        };

        // Incremental requests may stay unanswered: a full one goes at once all the same.
        master->socket().write(request(true, 0, 0, 64, 48));
        master->socket().write(request(false, 0, 0, 8, 8));
        // Both requests pass at once, 10 bytes each.
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed(), request(true, 0, 0, 64, 48) + request(false, 0, 0, 8, 8),
                                  TestEnvironment::ConditionTimeout);

        // Now one is owed for sure: the next ones wait, merged.
        master->socket().write(request(true, 4, 4, 8, 8));
        master->socket().write(request(true, 20, 10, 4, 4));
        master->socket().write(request(false, 2, 30, 2, 2));
        QTest::qWait(200);
        // Still only the first two requests, 2 * 10 = 20 bytes: the merged one waits.
        QCOMPARE(m_vncServer->relayed().size(), 20);

        m_vncServer->send(rawUpdate(1, 1, 'u'));
        // The update's start releases the merged request, making 20 + 10 = 30 bytes.
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), 30, TestEnvironment::ConditionTimeout);
        QCOMPARE(m_vncServer->relayed().mid(20), request(false, 2, 4, 22, 28));

        // A held request goes before a later message of another kind.
        master->socket().write(request(true, 0, 0, 64, 48));
        master->socket().write(message({4, 1, 0, 0, 0, 0, 0, 0x61}));
        // 30 bytes plus the held 10-byte request plus the 8-byte KeyEvent make 48, and the request
        // comes first.
        QTRY_COMPARE_WITH_TIMEOUT(m_vncServer->relayed().size(), 48, TestEnvironment::ConditionTimeout);
        QCOMPARE(m_vncServer->relayed().mid(30), request(true, 0, 0, 64, 48) + message({4, 1, 0, 0, 0, 0, 0, 0x61}));
    }

private:
    void startServer()
    {
        // A new fake VNC server is created on each call, and the proxy is started towards its
        // port.
        m_vncServer = std::make_unique<FakeVncServer>();
        m_server = std::make_unique<ComputerControlServer>(m_core.get());
        QVERIFY(m_server->vncProxyServer().start(m_vncServer->port(), {}));
    }

    // Returns an empty pointer if connecting or the token handshake fails, so callers only need
    // QVERIFY(master).
    std::unique_ptr<RawMaster> connectMaster()
    {
        auto master = std::make_unique<RawMaster>();
        if (!master->connectTo(m_server->vncProxyServer().serverPort()) || !master->handshakeWithToken(token)) {
            return {};
        }
        return master;
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Reset in cleanup after m_server, so the proxy never outlives its VNC server between tests.
    std::unique_ptr<FakeVncServer> m_vncServer;
    std::unique_ptr<ComputerControlServer> m_server;
};

CORLAN_TEST_GUILESS_MAIN(VncProxyTest)

#include "test_vncproxy.moc"
