/*
 * Drives DemoClient viewers against a ScriptedDemoServer that listens on a local port and records,
 * for each connection, the hello it received and the control messages that followed. A single
 * ViewerCore and the recording TestPlatform it exposes live for the whole case. Each test slot
 * gets a fresh listening server and transport mode 0 from init, and cleanup drops the server
 * again. streamingWindow opens a client, waits for its first hello and receiver, then sends the
 * first scripted key frame so that the stream turns active. LogCapture counts log lines that match
 * a pattern, and cursorShape builds cursor-shape control messages whose image length the test
 * chooses.
 */
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoClient.h"
#include "DemoConfiguration.h"
#include "DemoView.h"
#include "DemoViewerTestSupport.h"
#include "LbxDemoReceiver.h"
#include "ScriptedDemoServer.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

using LbxDemoProtocol::ControlMessage;

namespace
{

// Wait is the timeout in ms for every QTRY and qWaitFor below. Token is the credential the core is
// built with, and tests expect it back in the client's hello.
constexpr int Wait = 15000;
const QByteArray Token = QByteArray(128, 'T');

// Builds a cursor-shape message with hotspot (2, 3) from an image filled with one colour. qMax(1,
// …) keeps the QImage valid for a zero width or height.
QByteArray cursorShape(qint32 id, int width, int height, int imageBytes, QRgb colour = qRgba(255, 0, 0, 255))
{
    LbxDemoControl::CursorShape shape;
    shape.shapeId = id;
    shape.hotspotX = 2;
    shape.hotspotY = 3;
    shape.width = qint16(width);
    shape.height = qint16(height);
    QImage image(qMax(1, width), qMax(1, height), QImage::Format_ARGB32);
    image.fill(colour);
    // The pixel bytes are cut to imageBytes, then resized to it, so the payload length can differ
    // from width × height × 4. For example, a 4×4 shape matches with 64 bytes and is short with
    // 60.
    shape.image = QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()).left(imageBytes);
    shape.image.resize(imageBytes);
    return LbxDemoControl::cursorShapeMessage(shape);
}

// Log lines of this process, whatever thread wrote them (the core's own handler keeps printing).
class LogCapture
{
public:
    // The previous handler is kept so every line is still forwarded to it, and it is reinstalled
    // when the capture ends.
    LogCapture() { s_previous = qInstallMessageHandler(handler); }
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // The pattern is a regular expression matched against each stored line. The lock is needed
    // because the handler can run on the receiver thread at the same moment.
    static int count(const QString& pattern)
    {
        const QRegularExpression expression(pattern);
        const QMutexLocker locker(&s_mutex);
        return int(std::count_if(s_lines.cbegin(), s_lines.cend(),
                                 [&expression](const QString& line) { return expression.match(line).hasMatch(); }));
    }

private:
    // The line is stored under the lock, but the previous handler is called outside it, so slow
    // printing never holds the mutex.
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            const QMutexLocker locker(&s_mutex);
            s_lines.append(message);
        }
        if (s_previous) {
            s_previous(type, context, message);
        }
    }

    // The storage is static and never cleared, so a count covers every line captured in the
    // process so far. This is not limited to lines seen since the current LogCapture was made.
    static inline QtMessageHandler s_previous = nullptr;
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
};

}

// The viewer against a broadcast server scripted from the control channel's wire description,
// with the recording test platform under the core.
class DemoClientTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<ViewerCore> m_viewer;
    TestPlatform* m_platform = nullptr;
    // Key frames from ScriptedBroadcast::keyFrames(4), each one a list of packets. Index 0 is the
    // first frame of a stream, and index 1 is sent after a reconnect.
    QList<QList<QByteArray>> m_frames;
    // Replaced in init and reset in cleanup. Reconnect tests swap in a new server on the same port
    // in the middle of a test.
    std::unique_ptr<ScriptedDemoServer> m_server;

    void setTransportMode(int mode) { m_viewer->setTransportMode(mode); }

    // A viewer window on the scripted server, streaming its first frame.
    std::unique_ptr<DemoClient> streamingWindow(QSignalSpy** spy = nullptr)
    {
        auto client = std::make_unique<DemoClient>(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        // The spy is parented to the client, so it dies with it. The pointer handed out through
        // spy must not be used after the client is reset.
        auto* active = new QSignalSpy(client.get(), &DemoClient::streamActiveChanged);
        active->setParent(client.get());
        if (spy) {
            *spy = active;
        }
        // The test waits for exactly one hello and a live receiver, so that the frame goes to this
        // client's connection. On timeout, the client is returned without a frame and the caller's
        // spy check fails.
        if (!QTest::qWaitFor([&] { return m_server->helloCount() == 1 && client->receiver(); }, Wait)) {
            return client;
        }
        m_server->sendFrame(m_server->last().socket, m_frames.at(0));
        // The callers check the spy at once; the log says why it is empty.
        if (!QTest::qWaitFor([&] { return active->size() == 1; }, Wait)) {
            // Only warns, because the caller's QCOMPARE on the spy produces the failure itself.
            qWarning("the stream did not become active within %d ms", Wait);
        }
        return client;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Four key frames. Tests index only 0 and 1.
        m_frames = ScriptedBroadcast::keyFrames(4);
        QVERIFY(!m_frames.isEmpty());
        m_viewer = std::make_unique<ViewerCore>(QStringLiteral("DemoClientTest"), Token);
        m_platform = m_viewer->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase() { m_viewer.reset(); }

    void init()
    {
        // Every test starts in mode 0. tcpOnlyTransport switches to 1 for its own run.
        setTransportMode(0);
        m_platform->clearCalls();
        m_server = std::make_unique<ScriptedDemoServer>();
        // listen() with no port picks a free one. Reconnect tests later pass the saved port back
        // to listen(port).
        QVERIFY(m_server->listen());
    }

    void cleanup() { m_server.reset(); }

    void tcpOnlyTransport()
    {
        // Mode 1 while the session announces a multicast group: the hello carries flags 6, and the
        // first control message is UseTcp.
        setTransportMode(1);
        m_server->stream().session().multicastGroup = QStringLiteral("239.255.83.152");
        QSignalSpy* active = nullptr;
        auto client = streamingWindow(&active);
        QCOMPARE(active->size(), 1);
        auto& connection = m_server->last();
        QCOMPARE(connection.hello.flags, 6);
        QCOMPARE(connection.hello.token, Token);
        // The hello's public key must be 32 bytes long.
        QCOMPARE(connection.hello.publicKey.size(), 32);
        QCOMPARE(client->helloFlags(), 6);
        QTRY_VERIFY_WITH_TIMEOUT(!connection.messages.isEmpty(), Wait);
        QCOMPARE(connection.messages.first().type, ControlMessage::UseTcp);
        QCOMPARE(active->first().first().toBool(), true);
        QVERIFY(!client->view()->frame().isNull());
        QCOMPARE(client->view()->area(), QRect(0, 0, 64, 64));

        // Receiver reports come back through the control channel.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->hasMessage(connection, ControlMessage::Rtcp), Wait);
        for (const auto& message : connection.messages) {
            if (message.type == ControlMessage::Rtcp) {
                // Each Rtcp feedback must carry the client SSRC that the scripted server handed
                // out.
                QCOMPARE(m_server->stream().feedback(message.packet).senderSsrc, ScriptedDemoServer::ClientSsrc);
            }
        }

        // The window: title, flags without a close button, raised without staying on top, the
        // screen saver off while it exists.
        auto* window = client->hostWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Labrix Demo"));
        QCOMPARE(window->windowFlags(), Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                            Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
        QVERIFY(!window->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(m_platform->callsOf(QStringLiteral("raiseWindow")).size(), 1);
        // raiseWindow gets the host window and false, meaning it is raised without staying on top.
        QCOMPARE(m_platform->callsOf(QStringLiteral("raiseWindow")).first().arguments,
                 (QVariantList{QVariant::fromValue<QObject*>(window), false}));
        QCOMPARE(m_platform->callsOf(QStringLiteral("disableScreenSaver")).size(), 1);
        QCOMPARE(active->size(), 1);
        client.reset();
        // Destroying the client restores the screen saver settings exactly once.
        QCOMPARE(m_platform->callsOf(QStringLiteral("restoreScreenSaverSettings")).size(), 1);
    }

    void multicastHelloFlags()
    {
        // With the group announced and the default mode, the hello carries flags 7 instead of 6.
        m_server->stream().session().multicastGroup = QStringLiteral("239.255.83.152");
        DemoClient client(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_VERIFY_WITH_TIMEOUT(client.receiver(), Wait);
        QCOMPARE(m_server->last().hello.flags, 7);
        // Multicast was announced and offered: no switch to TCP right after the handshake.
        QTest::qWait(300);
        QVERIFY(!m_server->hasMessage(m_server->last(), ControlMessage::UseTcp));
    }

    void replyAndFirstMessagesInOneSegment()
    {
        LbxDemoSessionInfo update = m_server->stream().session();
        update.width = 48;
        update.height = 32;
        // A session update and a cursor shape are queued to go out right behind the handshake
        // reply. The client must parse all three and apply the 48×32 size by the time its receiver
        // exists.
        m_server->afterReply = LbxDemoControl::sessionUpdateMessage(update) + cursorShape(9, 4, 4, 64);
        DemoClient client(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_VERIFY_WITH_TIMEOUT(client.receiver(), Wait);
        QCOMPARE(client.session().width, qint16(48));
        QCOMPARE(client.viewArea(), QRect(0, 0, 48, 32));
    }

    void rejectedHandshakeRetries()
    {
        // Status 1 rejects every handshake. The client logs each rejection and says hello again.
        m_server->status = 1;
        LogCapture log;
        const auto rejected = QStringLiteral("demo handshake rejected by server - status 1$");
        DemoClient client(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_COMPARE_WITH_TIMEOUT(m_server->helloCount(), 1, Wait);
        QElapsedTimer timer;
        timer.start();
        QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(rejected), 1, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->helloCount(), 2, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(LogCapture::count(rejected), 2, Wait);
        // The timer runs from the first hello to the second logged rejection. A gap of at least
        // 1500 ms shows that the client waits before retrying.
        QVERIFY2(timer.elapsed() >= 1500, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!client.receiver());
    }

    void keyForAnotherTokenFails()
    {
        // The key is sealed for a different token, so key exchange fails. The client then closes
        // the socket without creating a receiver.
        m_server->sealToken = "another token";
        LogCapture log;
        DemoClient client(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_COMPARE_WITH_TIMEOUT(m_server->helloCount(), 1, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->last().socket->state(), QAbstractSocket::UnconnectedState, Wait);
        QVERIFY(!client.receiver());
        QCOMPARE(LogCapture::count(QStringLiteral("demo key exchange failed$")), 1);
    }

    void unknownMessageAborts()
    {
        QSignalSpy* active = nullptr;
        auto client = streamingWindow(&active);
        QCOMPARE(active->size(), 1);
        LogCapture log;
        // A single byte 7 is not a known control message. The client drops the stream (active goes
        // false, the receiver goes away) and reconnects with a second hello.
        m_server->last().socket->write(QByteArray(1, char(7)));
        QTRY_COMPARE_WITH_TIMEOUT(active->size(), 2, Wait);
        QCOMPARE(active->at(1).first().toBool(), false);
        QVERIFY(!client->receiver());
        QCOMPARE(LogCapture::count(QStringLiteral("unknown demo control message 7 - aborting$")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->helloCount(), 2, Wait);
    }

    void connectionLossAndReconnect()
    {
        QSignalSpy* active = nullptr;
        auto client = streamingWindow(&active);
        QCOMPARE(active->size(), 1);
        // The port is saved so the replacement server can listen where the client keeps
        // reconnecting.
        const auto port = m_server->port();
        m_server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(active->size(), 2, Wait);
        QCOMPARE(active->at(1).first().toBool(), false);
        QTest::qWait(500);
        // 500 ms of silence shows that the loss is reported once, not repeatedly.
        QCOMPARE(active->size(), 2);

        m_server = std::make_unique<ScriptedDemoServer>();
        QVERIFY(m_server->listen(port));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->helloCount() == 1 && client->receiver(), Wait);
        // A new connection needs a key frame before the stream turns active again, so the second
        // frame is sent.
        m_server->sendFrame(m_server->last().socket, m_frames.at(1));
        QTRY_COMPARE_WITH_TIMEOUT(active->size(), 3, Wait);
        QCOMPARE(active->at(2).first().toBool(), true);
    }

    void viewport_data()
    {
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<QRect>("viewport");
        QTest::addColumn<QRect>("area");
        // Expected areas inside the 64×64 scripted frame. An empty, 10×10, outside or inverted
        // viewport falls back to the whole frame. The rectangle (40, 40, 100, 100) is cut at 64,
        // giving 24×24. With origin (1920, 0), the viewport (1930, 10) maps to (10, 10).
        const QRect whole(0, 0, 64, 64);
        QTest::newRow("none") << QPoint() << QRect() << whole;
        QTest::newRow("10 x 10") << QPoint() << QRect(5, 5, 10, 10) << whole;
        QTest::newRow("outside") << QPoint() << QRect(100, 100, 40, 40) << whole;
        QTest::newRow("16 x 16") << QPoint() << QRect(8, 4, 16, 16) << QRect(8, 4, 16, 16);
        QTest::newRow("cut to the frame") << QPoint() << QRect(40, 40, 100, 100) << QRect(40, 40, 24, 24);
        QTest::newRow("origin 1920, 0") << QPoint(1920, 0) << QRect(1930, 10, 20, 20) << QRect(10, 10, 20, 20);
        QTest::newRow("invalid") << QPoint() << QRect(QPoint(30, 30), QPoint(10, 10)) << whole;
    }

    void viewport()
    {
        QFETCH(QPoint, origin);
        QFETCH(QRect, viewport);
        QFETCH(QRect, area);
        // The origin is set in the session before the client connects, so the handshake already
        // carries it.
        m_server->stream().session().originX = origin.x();
        m_server->stream().session().originY = origin.y();
        DemoClient client(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_VERIFY_WITH_TIMEOUT(client.receiver(), Wait);
        client.setViewport(viewport);
        QCOMPARE(client.viewArea(), area);
    }

    void cursorShapesAndVisibility()
    {
        QSignalSpy* active = nullptr;
        auto client = streamingWindow(&active);
        QCOMPARE(active->size(), 1);
        auto* socket = m_server->last().socket;
        // Only the matching shape is kept; an oversized and a mismatched one are ignored.
        socket->write(cursorShape(1, 4, 4, 64) + cursorShape(2, 4, 4, 60) + cursorShape(3, 300, 2, 2400));
        // Builds a cursor RTP packet at (10, 12), marked visible, that refers to a shape id. It is
        // wrapped as a media message on the control channel.
        auto cursorPacket = [this](quint16 sequence, quint32 shape) {
            return LbxDemoControl::mediaMessage(m_server->stream().packet(
                ScriptedBroadcast::CursorSsrc, LbxDemoRtp::PayloadCursor, sequence, 0, false,
                LbxDemoRtp::buildCursorPayload(10, 12, true, shape)));
        };
        socket->write(cursorPacket(1, 1));
        auto* view = client->view();
        QTRY_VERIFY_WITH_TIMEOUT(view->isCursorVisible(), Wait);
        QCOMPARE(view->cursorImage().size(), QSize(4, 4));
        QCOMPARE(view->cursorImage().pixel(0, 0), qRgba(255, 0, 0, 255));
        QCOMPARE(view->cursorPosition(), QPoint(10, 12));

        socket->write(cursorPacket(2, 2));
        // Shape 2 was ignored, so a packet that refers to it hides the cursor and leaves no image.
        // Shape 3 does the same below.
        QTRY_VERIFY_WITH_TIMEOUT(!view->isCursorVisible(), Wait);
        QVERIFY(view->cursorImage().isNull());
        socket->write(cursorPacket(3, 1));
        QTRY_VERIFY_WITH_TIMEOUT(view->isCursorVisible(), Wait);
        socket->write(cursorPacket(4, 3));
        QTRY_VERIFY_WITH_TIMEOUT(!view->isCursorVisible(), Wait);

        socket->write(cursorPacket(5, 1));
        QTRY_VERIFY_WITH_TIMEOUT(view->isCursorVisible(), Wait);
        // Hiding from the client clears the cursor at once. The next packet for shape 1 must not
        // bring it back until visibility is turned on again.
        client->setCursorVisible(false);
        QVERIFY(!view->isCursorVisible());
        QVERIFY(view->cursorImage().isNull());
        socket->write(cursorPacket(6, 1));
        QTest::qWait(300);
        QVERIFY(!view->isCursorVisible());
        client->setCursorVisible(true);
        socket->write(cursorPacket(7, 1));
        QTRY_VERIFY_WITH_TIMEOUT(view->isCursorVisible(), Wait);
    }

    void embeddedClient()
    {
        m_server->stream().session().multicastGroup = QStringLiteral("239.255.83.152");
        QWidget parent;
        parent.resize(320, 200);
        parent.show();
        // This constructor takes a token and a parent widget. It leads to hello flags 4 and a
        // UseTcp message even though a multicast group is announced.
        auto* client = new DemoClient(QStringLiteral("127.0.0.1"), m_server->port(), QByteArray("embedded"), &parent);
        QSignalSpy active(client, &DemoClient::streamActiveChanged);
        QTRY_VERIFY_WITH_TIMEOUT(client->receiver(), Wait);
        auto& connection = m_server->last();
        QCOMPARE(connection.hello.flags, 4);
        QCOMPARE(connection.hello.token, QByteArray("embedded"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->hasMessage(connection, ControlMessage::UseTcp), Wait);
        m_server->sendFrame(connection.socket, m_frames.at(0));
        QTRY_COMPARE_WITH_TIMEOUT(active.size(), 1, Wait);

        auto* view = client->view();
        QCOMPARE(view->parentWidget(), &parent);
        // The embedded view ignores the mouse, fills the parent and follows its resizes. The
        // parent is its host window.
        QVERIFY(view->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(view->size(), QSize(320, 200));
        parent.resize(400, 300);
        QTRY_COMPARE(view->size(), QSize(400, 300));
        QCOMPARE(client->hostWindow(), &parent);
        delete client;
        // An embedded client never raises a window and never touches the screen saver.
        QVERIFY(m_platform->callsOf(QStringLiteral("raiseWindow")).isEmpty());
        QVERIFY(m_platform->callsOf(QStringLiteral("disableScreenSaver")).isEmpty());
        QVERIFY(m_platform->callsOf(QStringLiteral("restoreScreenSaverSettings")).isEmpty());
    }

    // A viewer that reaches no server for its limit ends, and a full-screen one gives the input
    // devices back; one whose server comes back within the limit reconnects. The limit counts from
    // the last moment a server was reachable.
    void unreachableServerEndsTheViewer_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::addColumn<bool>("serverReturns");
        QTest::newRow("window, no server") << false << false;
        QTest::newRow("full screen, no server") << true << false;
        QTest::newRow("full screen, short drop") << true << true;
    }

    void unreachableServerEndsTheViewer()
    {
        QFETCH(bool, fullScreen);
        QFETCH(bool, serverReturns);
        // Kept short so the whole row stays well within Wait. Each phase below is measured against
        // it.
        constexpr int Limit = 4000;
        // QPointer is used because the client deletes itself when it gives up.
        QPointer<DemoClient> client =
            new DemoClient(QStringLiteral("127.0.0.1"), m_server->port(), fullScreen, QRect());
        client->setUnreachableLimit(Limit);
        QSignalSpy gaveUp(client.data(), &DemoClient::gaveUp);
        QTRY_VERIFY_WITH_TIMEOUT(client->receiver(), Wait);
        m_server->sendFrame(m_server->last().socket, m_frames.at(0));
        QTRY_VERIFY_WITH_TIMEOUT(client->isStreamActive(), Wait);
        // Longer than the limit with the server there: the time streaming does not count.
        QTest::qWait(Limit + 500);
        QVERIFY(!client.isNull());
        QCOMPARE(m_platform->callsOf(QStringLiteral("enableInputDevices")).size(), 0);

        const auto port = m_server->port();
        QElapsedTimer sinceLoss;
        sinceLoss.start();
        m_server.reset();
        if (serverReturns) {
            // The server comes back after half the limit. The client must then reconnect and last
            // a whole further limit without giving up.
            QTest::qWait(Limit / 2);
            m_server = std::make_unique<ScriptedDemoServer>();
            QVERIFY(m_server->listen(port));
            QTRY_VERIFY_WITH_TIMEOUT(m_server->helloCount() == 1 && client && client->receiver(), Wait);
            QTest::qWait(Limit);
            QVERIFY(!client.isNull());
            QCOMPARE(gaveUp.size(), 0);
            // The client is deleted here, and the test returns early. The server is already
            // listening for cleanup.
            delete client.data();
            return;
        }
        // The timeout is Limit + Wait because the client may only end once the limit has run out
        // since the loss.
        QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), Limit + Wait);
        const auto ended = sinceLoss.elapsed();
        QCOMPARE(gaveUp.size(), 1);
        QVERIFY2(ended >= Limit, qPrintable(QString::number(ended)));
        if (fullScreen) {
            // The lock went with the window.
            QCOMPARE(m_platform->callsOf(QStringLiteral("enableInputDevices")).size(), 1);
        }
        // The server's listener comes back for the next test.
        m_server = std::make_unique<ScriptedDemoServer>();
        QVERIFY(m_server->listen());
    }

    void hostWindowDestroyedEndsTheClient()
    {
        QPointer<DemoClient> client = new DemoClient(QStringLiteral("127.0.0.1"), m_server->port(), false, QRect());
        QTRY_VERIFY_WITH_TIMEOUT(client->receiver(), Wait);
        // Deleting the host window alone must end the client, which the QPointer then shows as
        // null.
        delete client->hostWindow();
        QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), Wait);
    }

    // A receiver thread held up beyond the wait: the client goes, the thread and the receiver end
    // and delete themselves afterwards.
    void blockedReceiverThread()
    {
        QSignalSpy* active = nullptr;
        auto client = streamingWindow(&active);
        QCOMPARE(active->size(), 1);
        QPointer<LbxDemoReceiver> receiver = client->receiver();
        QPointer<QThread> thread = client->receiverThread();
        QVERIFY(receiver && thread);
        // Blocks the receiver's thread for 6000 ms. The qWait lets the sleep begin before the
        // client is destroyed.
        QMetaObject::invokeMethod(receiver, [] { QThread::msleep(6000); }, Qt::QueuedConnection);
        QTest::qWait(100);
        QElapsedTimer timer;
        timer.start();
        client.reset();
        // Destruction returns after roughly 3 s, not after the whole sleep. This means the client
        // stops waiting for the blocked thread.
        QVERIFY2(timer.elapsed() >= 2900 && timer.elapsed() < 5800, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(thread);
        // The thread outlives the client. It then finishes the sleep and deletes itself, and the
        // receiver goes with it.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), Wait);
        QVERIFY(receiver.isNull());
    }
};

int main(int argc, char** argv)
{
    // The environment is isolated before QApplication exists, so everything the core sets up sees
    // the isolated paths.
    TestEnvironment::isolate();
    QApplication app(argc, argv);
    DemoClientTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_democlient.moc"
