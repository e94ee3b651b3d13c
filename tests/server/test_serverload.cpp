#include <QBuffer>
#include <QDir>
#include <QMutex>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "PublicKey.h"
#include "RawMaster.h"
#include "ServerTestSupport.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

namespace
{

using AuthType = RfbCorlanAuth::Type;
using Method = CorlanCore::AuthenticationMethod;

using ServerTest::Timeout;
constexpr qint64 MiB = 1024 * 1024;
// The pending-bytes limit of one master.
constexpr qint64 Cap = 64 * MiB;
const QUuid offscreenVncServerUid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));

// The offscreen screen the server serves.
constexpr int ScreenWidth = 640;
constexpr int ScreenHeight = 480;

quint16 freePort()
{
    return quint16(ServerTest::freeLocalPort());
}

QByteArray setEncodings(const QList<quint32>& encodings)
{
    QByteArray message(4 + 4 * encodings.size(), 0);
    auto* data = reinterpret_cast<uchar*>(message.data());
    data[0] = 2;
    qToBigEndian<quint16>(quint16(encodings.size()), data + 2);
    for (int i = 0; i < encodings.size(); ++i) {
        qToBigEndian<quint32>(encodings[i], data + 4 + 4 * i);
    }
    return message;
}

QByteArray updateRequest(bool incremental, quint16 x, quint16 y, quint16 width, quint16 height)
{
    QByteArray message(10, 0);
    auto* data = reinterpret_cast<uchar*>(message.data());
    data[0] = 3;
    data[1] = incremental ? 1 : 0;
    qToBigEndian<quint16>(x, data + 2);
    qToBigEndian<quint16>(y, data + 4);
    qToBigEndian<quint16>(width, data + 6);
    qToBigEndian<quint16>(height, data + 8);
    return message;
}

// The type of the server's next message that is not a feature message of the server's own (those
// come whenever the stream is between two messages); 0xFF when none came.
quint8 nextMessageType(RawMaster& master)
{
    for (;;) {
        const auto type = master.read(1);
        if (type.isEmpty()) {
            return 0xFF;
        }
        if (quint8(type.at(0)) != 41) {
            return quint8(type.at(0));
        }
        const auto length = master.read(4);
        if (length.size() != 4 || master.read(qFromBigEndian<quint32>(length.constData())).isEmpty()) {
            return 0xFF;
        }
    }
}

QByteArray fullUpdateRequest()
{
    return updateRequest(false, 0, 0, ScreenWidth, ScreenHeight);
}

// Reads the rest of a raw framebuffer update whose type byte was read; false when it is not whole.
bool readRawUpdate(RawMaster& master)
{
    const auto header = master.read(3);
    if (header.size() != 3) {
        return false;
    }
    for (int i = 0; i < qFromBigEndian<quint16>(header.constData() + 1); ++i) {
        const auto rectangle = master.read(12);
        if (rectangle.size() != 12 || qFromBigEndian<qint32>(rectangle.constData() + 8) != 0) {
            return false;
        }
        const auto size = qint64(qFromBigEndian<quint16>(rectangle.constData() + 4)) *
                          qFromBigEndian<quint16>(rectangle.constData() + 6) * 4;
        if (size > 0 && master.read(size).size() != size) {
            return false;
        }
    }
    return true;
}

// Milliseconds a small update takes from request to its last byte; -1 when it does not come whole.
qint64 updateRoundTrip(RawMaster& master)
{
    QElapsedTimer timer;
    timer.start();
    master.socket().write(updateRequest(false, 0, 0, 32, 32));
    if (nextMessageType(master) != 0 || !readRawUpdate(master)) {
        return -1;
    }
    return timer.elapsed();
}

// A ping of the monitoring mode near the size limit, its arguments nested as deep as they may be:
// millions of values to decode, echo and free.
QByteArray largePing()
{
    QVariantList numbers;
    for (int i = 0; i < 1024; ++i) {
        numbers.append(i);
    }
    QVariantList lists;
    for (int i = 0; i < 1024; ++i) {
        lists.append(QVariant(numbers));
    }
    QVariantMap arguments;
    for (int i = 0; i < 3; ++i) {
        arguments[QString::number(i)] = lists;
    }

    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    buffer.putChar(41);
    VariantArrayMessage message(&buffer);
    message.write(QUuid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"))).write(0).write(arguments);
    return message.send() ? buffer.data() : QByteArray();
}

}

// corlan-server as a process of its own with the offscreen VNC server, met by clients that do what
// an untrusted client on the network may do: requests the VNC server cannot serve, silent and
// oversized handshakes, replayed logons, masters that ask for more than they read.
class ServerLoadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("teacher"));
        QVERIFY(key.has_value());
        m_key = *key;

        m_pamFolder = QDir::homePath() + QStringLiteral("/pam");
        QVERIFY(QDir().mkpath(m_pamFolder));
        // Any password passes: what decides is whether the server can decrypt it at all.
        QFile service(m_pamFolder + QStringLiteral("/corlan"));
        QVERIFY(service.open(QFile::WriteOnly));
        service.write("auth required pam_permit.so\naccount required pam_permit.so\n");

        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
    }

    void cleanup()
    {
        if (!m_keepServer) {
            stopServer();
        }
    }

    void cleanupTestCase()
    {
        m_keepServer = false;
        stopServer();
    }

    // The 14 bytes that once ended the whole server: SetEncodings then an empty update request; and
    // every other request outside the screen, per encoding. The cases run side by side, each master
    // from an address of its own; after its request it is served on, and so is another master.
    void survivesRequestsItCannotServe()
    {
        const QList<QPair<const char*, quint32>> encodings{{"Raw", 0},     {"Hextile", 5}, {"Zlib", 6},
                                                            {"Tight", 7},  {"Ultra", 9},   {"ZRLE", 16}};
        const QList<QPair<const char*, QByteArray>> requests{
            {"width 0", updateRequest(false, 10, 10, 0, 100)},
            {"incremental width 0", updateRequest(true, 10, 10, 0, 100)},
            {"height 0", updateRequest(false, 10, 10, 100, 0)},
            {"right of the screen", updateRequest(false, ScreenWidth, 0, 10, 10)},
            {"below the screen", updateRequest(true, 0, ScreenHeight + 5, 10, 10)},
            {"overflowing", updateRequest(false, 600, 400, 0xFFFF, 0xFFFF)},
            {"far outside", updateRequest(false, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF)},
        };

        startServer(Method::KeyFileAuthentication);

        QMutex mutex;
        QStringList failures;
        std::vector<std::thread> threads;
        for (const auto& [encodingName, encoding] : encodings) {
            for (const auto& [requestName, request] : requests) {
                const auto name = QStringLiteral("%1, %2").arg(QLatin1String(encodingName), QLatin1String(requestName));
                const QHostAddress address(QStringLiteral("127.0.1.%1").arg(threads.size() + 1));
                threads.emplace_back([&, name, address, encoding = encoding, request = request]() {
                    const auto fail = [&](const char* what) {
                        const QMutexLocker locker(&mutex);
                        failures.append(name + QStringLiteral(": ") + QLatin1String(what));
                    };
                    RawMaster master(RawMaster::Wait::Blocking);
                    if (!master.socket().bind(address) || !master.connectTo(m_serverPort) ||
                        !master.handshakeWithKey(QStringLiteral("teacher"), m_key)) {
                        return fail("no login");
                    }
                    master.socket().write(setEncodings({encoding}) + request);
                    // Served on after it: an update for a request the VNC server can serve.
                    master.socket().write(fullUpdateRequest());
                    if (nextMessageType(master) != 0) {
                        return fail("not served after the request");
                    }

                    RawMaster other(RawMaster::Wait::Blocking);
                    if (!other.socket().bind(address) || !other.connectTo(m_serverPort) ||
                        !other.handshakeWithKey(QStringLiteral("teacher"), m_key)) {
                        return fail("no login of another master");
                    }
                    other.socket().write(setEncodings({encoding}) + fullUpdateRequest());
                    if (nextMessageType(other) != 0) {
                        return fail("another master not served");
                    }
                });
            }
        }
        for (auto& thread : threads) {
            thread.join();
        }

        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("; "))));
        QCOMPARE(m_server->state(), QProcess::Running);
    }

    // While one master's message of millions of values is decoded, echoed and freed, the others
    // are served on.
    void largeFeatureMessageDoesNotHoldOtherMasters()
    {
        startServer(Method::KeyFileAuthentication);
        const auto ping = largePing();
        QVERIFY(ping.size() > 24 * MiB);

        RawMaster sender;
        QVERIFY(sender.connectTo(m_serverPort));
        QVERIFY(sender.handshakeWithKey(QStringLiteral("teacher"), m_key));
        RawMaster other;
        QVERIFY(other.connectTo(m_serverPort));
        QVERIFY(other.handshakeWithKey(QStringLiteral("teacher"), m_key));
        other.socket().write(setEncodings({0}));
        QVERIFY(updateRoundTrip(other) >= 0);

        // The echo is read as it comes, while the other master measures its updates; the server's
        // own feature messages may come before it.
        QByteArray received;
        QByteArray echo;
        connect(&sender.socket(), &QTcpSocket::readyRead, this, [&]() {
            received += sender.socket().readAll();
            while (echo.isEmpty() && received.size() >= 5 && received.at(0) == 41 &&
                   received.size() >= 5 + qint64(qFromBigEndian<quint32>(received.constData() + 1))) {
                const auto size = 5 + qint64(qFromBigEndian<quint32>(received.constData() + 1));
                if (size == ping.size()) {
                    echo = received.left(size);
                }
                received.remove(0, size);
            }
        });
        sender.socket().write(ping);

        qint64 slowest = 0;
        int updates = 0;
        QElapsedTimer timer;
        timer.start();
        while (echo.isEmpty() && timer.elapsed() < Timeout) {
            const auto roundTrip = updateRoundTrip(other);
            QVERIFY(roundTrip >= 0);
            slowest = std::max(slowest, roundTrip);
            ++updates;
        }
        qInfo() << "echo of" << ping.size() << "bytes after" << timer.elapsed() << "ms;" << updates
                << "updates meanwhile, the slowest in" << slowest << "ms";

        // The echo is the message as it was sent.
        QVERIFY(echo == ping);
        QVERIFY(updates > 1);
        // Decoding, echoing and freeing it on the event loop held every master for as long as it
        // takes (seconds), here about as long as the echo took.
        QVERIFY2(slowest < 2000, QByteArray::number(slowest).constData());

        // The sender is served on afterwards.
        sender.socket().disconnect(this);
        sender.socket().write(setEncodings({0}));
        QVERIFY(updateRoundTrip(sender) >= 0);
    }

    // A master that sends update requests without end does not hold back another one's updates.
    void floodingMasterDoesNotDelayOthers()
    {
        startServer(Method::KeyFileAuthentication);

        RawMaster flooder;
        QVERIFY(flooder.connectTo(m_serverPort));
        QVERIFY(flooder.handshakeWithKey(QStringLiteral("teacher"), m_key));
        RawMaster other;
        QVERIFY(other.connectTo(m_serverPort));
        QVERIFY(other.handshakeWithKey(QStringLiteral("teacher"), m_key));
        other.socket().write(setEncodings({0}));
        QVERIFY(updateRoundTrip(other) >= 0);

        // A million requests, read from as it is answered so that it is not cut for its backlog.
        constexpr int Requests = 1000000;
        QByteArray requests;
        requests.reserve(Requests * 10);
        for (int i = 0; i < Requests; ++i) {
            requests += updateRequest(i % 2 == 0, 0, 0, ScreenWidth, ScreenHeight);
        }
        qint64 received = 0;
        connect(&flooder.socket(), &QTcpSocket::readyRead, this,
                [&]() { received += flooder.socket().readAll().size(); });
        flooder.socket().write(setEncodings({0}) + requests);

        qint64 slowest = 0;
        int updates = 0;
        QElapsedTimer timer;
        timer.start();
        while (flooder.socket().bytesToWrite() > 0 && timer.elapsed() < Timeout) {
            const auto roundTrip = updateRoundTrip(other);
            QVERIFY(roundTrip >= 0);
            slowest = std::max(slowest, roundTrip);
            ++updates;
        }
        // The server takes the requests it has been given as well.
        for (int i = 0; i < 20; ++i) {
            const auto roundTrip = updateRoundTrip(other);
            QVERIFY(roundTrip >= 0);
            slowest = std::max(slowest, roundTrip);
        }
        qInfo() << "flood sent in" << timer.elapsed() << "ms," << received / MiB << "MiB answered;" << updates
                << "updates meanwhile, the slowest in" << slowest << "ms";

        QCOMPARE(flooder.socket().bytesToWrite(), 0);
        QCOMPARE(flooder.socket().state(), QAbstractSocket::ConnectedState);
        QVERIFY2(slowest < 2000, QByteArray::number(slowest).constData());
    }

    void manyMastersLogInAtOnce_data()
    {
        QTest::addColumn<int>("masters");
        QTest::newRow("64") << 64;
        QTest::newRow("200") << 200;
    }

    // Each from an address of its own, as masters on other computers; every one gets in and is
    // served, none is cut while it waits for its turn.
    void manyMastersLogInAtOnce()
    {
        QFETCH(int, masters);

        // The default limit takes 64; more need a higher one.
        startServer(Method::KeyFileAuthentication, masters > 100 ? 2 * masters : 0);

        std::atomic<int> loggedIn{0};
        std::atomic<int> served{0};
        std::atomic<qint64> slowest{0};
        std::atomic<int> settled{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < masters; ++i) {
            threads.emplace_back([&, i]() {
                RawMaster master(RawMaster::Wait::Blocking);
                QElapsedTimer timer;
                timer.start();
                const QHostAddress address(QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250));
                if (!master.socket().bind(address) || !master.connectTo(m_serverPort) ||
                    !master.handshakeWithKey(QStringLiteral("teacher"), m_key)) {
                    ++settled;
                    return;
                }
                ++loggedIn;
                auto elapsed = timer.elapsed();
                for (auto previous = slowest.load(); elapsed > previous && !slowest.compare_exchange_weak(previous, elapsed);) {
                }
                master.socket().write(setEncodings({0}) + updateRequest(false, 0, 0, 32, 32));
                if (nextMessageType(master) == 0 && readRawUpdate(master)) {
                    ++served;
                }
                ++settled;
                // Kept open until every master is through.
                master.waitForDisconnected(int(Timeout));
            });
        }

        QTRY_VERIFY_WITH_TIMEOUT(settled.load() == masters, 2 * Timeout);
        qInfo() << loggedIn.load() << "of" << masters << "logged in," << served.load() << "served; the slowest login took"
                << slowest.load() << "ms";
        const auto allServed = served.load() == masters;
        stopServer();
        for (auto& thread : threads) {
            thread.join();
        }
        QCOMPARE(loggedIn.load(), masters);
        QVERIFY(allServed);
        QVERIFY(!m_log.contains("handshake timeout"));
    }

    void scaleMessagesAreServed_data()
    {
        QTest::addColumn<quint8>("type");
        QTest::addColumn<int>("scale");
        for (const auto& [name, type] : {std::pair{"SetScale", 8}, std::pair{"PalmVNC SetScaleFactor", 15}}) {
            for (const auto scale : {0, 1, 2, 3, 255}) {
                QTest::addRow("%s %d", name, scale) << quint8(type) << scale;
            }
        }
    }

    // Against the internal VNC server itself: a scale factor it can serve is answered with the
    // scaled size, and updates in that size arrive whole; one that leaves nothing of the screen
    // is refused. Either way the server serves on.
    void scaleMessagesAreServed()
    {
        QFETCH(quint8, type);
        QFETCH(int, scale);

        if (!m_server) {
            startServer(Method::KeyFileAuthentication);
        }

        RawMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.handshakeWithKey(QStringLiteral("teacher"), m_key));
        master.socket().write(setEncodings({0}) + QByteArray(1, char(type)) + QByteArray(1, char(scale)) +
                              QByteArray(2, 0));

        if (scale == 0) {
            QVERIFY(master.waitForDisconnected());
            QTRY_VERIFY(m_log.contains("rejecting invalid scale factor 0"));
        } else {
            // UltraVNC's resize message, or PalmVNC's with the screen's size before the scaled one.
            QCOMPARE(nextMessageType(master), type == 8 ? quint8(4) : quint8(15));
            const auto resize = master.read(type == 8 ? 5 : 11);
            const auto sizeOffset = type == 8 ? 1 : 5;
            QCOMPARE(qFromBigEndian<quint16>(resize.constData() + sizeOffset), quint16(ScreenWidth / scale));
            QCOMPARE(qFromBigEndian<quint16>(resize.constData() + sizeOffset + 2), quint16(ScreenHeight / scale));

            QVERIFY(updateRoundTrip(master) >= 0);
            master.socket().write(fullUpdateRequest());
            QCOMPARE(nextMessageType(master), quint8(0));
            QVERIFY(readRawUpdate(master));
        }

        QCOMPARE(m_server->state(), QProcess::Running);
        RawMaster other;
        QVERIFY(other.connectTo(m_serverPort));
        QVERIFY(other.handshakeWithKey(QStringLiteral("teacher"), m_key));
        other.socket().write(setEncodings({0}));
        QVERIFY(updateRoundTrip(other) >= 0);

        m_keepServer = true;
    }

    void silentSocketsDoNotLockOutMasters()
    {
        startServer(Method::KeyFileAuthentication);

        std::vector<std::unique_ptr<QTcpSocket>> silent;
        for (int i = 0; i < 128; ++i) {
            silent.push_back(std::make_unique<QTcpSocket>());
            silent.back()->connectToHost(QHostAddress::LocalHost, m_serverPort);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(silent.cbegin(), silent.cend(),
                                             [](const auto& socket) {
                                                 return socket->state() != QAbstractSocket::ConnectingState &&
                                                        socket->state() != QAbstractSocket::HostLookupState;
                                             }),
                                 Timeout);

        QElapsedTimer timer;
        timer.start();
        RawMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.handshakeWithKey(QStringLiteral("teacher"), m_key));
        const auto elapsed = timer.elapsed();
        qInfo() << "handshake beside 128 silent sockets took" << elapsed << "ms";
        // Well within the 30 s that a silent socket could hold its place before.
        QVERIFY2(elapsed < 5000, QByteArray::number(elapsed).constData());
    }

    void oversizedPreAuthenticationMessagesAreCut()
    {
        startServer(Method::KeyFileAuthentication);
        const auto startRss = rss();

        // From several addresses, so that the cap per address does not keep them out first.
        constexpr int Clients = 32;
        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < Clients; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i % 4))));
            socket->connectToHost(QHostAddress::LocalHost, m_serverPort);
            clients.push_back(std::move(socket));
        }

        // Version, security type 40, the offered methods, then the start of a 32 MiB method choice.
        const QByteArray junk(MiB, 'x');
        for (auto& socket : clients) {
            QVERIFY(waitForBytes(*socket, 12));
            socket->write(socket->read(12));
            QVERIFY(waitForBytes(*socket, 2));
            socket->read(2);
            socket->putChar(40);
            QVERIFY(waitForBytes(*socket, 4));
            QByteArray length(4, 0);
            qToBigEndian<quint32>(32 * MiB, length.data());
            socket->write(length + junk);
        }

        for (auto& socket : clients) {
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, Timeout);
        }
        const auto endRss = rss();
        qInfo() << "RSS before" << startRss / MiB << "MiB, after" << endRss / MiB << "MiB";
        QVERIFY(endRss < 100 * MiB);
        QCOMPARE(m_server->state(), QProcess::Running);

        // The cap is the largest message before authentication: just above it is refused too.
        RawMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.waitForBytes(12));
        master.socket().write(master.read(12));
        QCOMPARE(master.read(2), QByteArray::fromHex("0128"));
        master.socket().putChar(40);
        QVERIFY(!master.readMessage(1).isEmpty());
        QByteArray length(4, 0);
        qToBigEndian<quint32>(64 * 1024 + 1, length.data());
        master.socket().write(length);
        QVERIFY(master.waitForDisconnected());
    }

    void logonCiphertextIsRefusedOnAnotherConnection()
    {
        startServer(Method::LogonAuthentication);

        RawMaster first;
        QVERIFY(first.connectTo(m_serverPort));
        QVERIFY(first.startHandshake(AuthType::Logon));
        const auto firstKey = crypto::PublicKey::fromPEM(first.readMessage(1, Timeout).value(0).toString());
        QVERIFY(!firstKey.isNull());
        const auto ciphertext = firstKey.encrypt(crypto::SecureArray("any password"));
        QVERIFY(first.sendMessage({ciphertext}));
        QCOMPARE(first.read(4), QByteArray(4, 0));

        RawMaster second;
        QVERIFY(second.connectTo(m_serverPort));
        QVERIFY(second.startHandshake(AuthType::Logon));
        const auto secondKey = crypto::PublicKey::fromPEM(second.readMessage(1, Timeout).value(0).toString());
        QVERIFY(!secondKey.isNull());
        QVERIFY(secondKey.toPEM() != firstKey.toPEM());
        QVERIFY(second.sendMessage({ciphertext}));
        QVERIFY(second.waitForDisconnected());
        QCOMPARE(second.socket().readAll(), QByteArray());
    }

    void mastersThatDoNotReadAreCut()
    {
        startServer(Method::KeyFileAuthentication);
        const auto startRss = rss();
        auto peakRss = startRss;

        constexpr int Flooders = 10;
        std::vector<std::unique_ptr<RawMaster>> flooders;
        QByteArray requests;
        for (int i = 0; i < 100; ++i) {
            requests += fullUpdateRequest();
        }
        for (int i = 0; i < Flooders; ++i) {
            auto master = std::make_unique<RawMaster>();
            QVERIFY(master->connectTo(m_serverPort));
            QVERIFY2(master->handshakeWithKey(QStringLiteral("teacher"), m_key), QByteArray::number(i).constData());
            // Reads nothing from here on; a tiny receive buffer keeps the kernel out of it.
            master->socket().setReadBufferSize(1);
            master->socket().write(setEncodings({0}) + requests);
            flooders.push_back(std::move(master));
        }

        qint64 slowestHandshake = 0;
        QElapsedTimer timer;
        timer.start();
        const auto allCut = [&]() {
            return std::all_of(flooders.cbegin(), flooders.cend(), [](const auto& master) {
                return master->socket().state() == QAbstractSocket::UnconnectedState;
            });
        };
        while (!allCut() && timer.elapsed() < Timeout) {
            for (auto& master : flooders) {
                if (master->socket().state() == QAbstractSocket::ConnectedState &&
                    master->socket().bytesToWrite() < 1000) {
                    master->socket().write(requests);
                }
            }
            QElapsedTimer handshake;
            handshake.start();
            RawMaster other;
            QVERIFY(other.connectTo(m_serverPort));
            QVERIFY(other.handshakeWithKey(QStringLiteral("teacher"), m_key));
            slowestHandshake = std::max(slowestHandshake, handshake.elapsed());
            peakRss = std::max(peakRss, rss());
            QTest::qWait(100);
        }

        qInfo() << "RSS at start" << startRss / MiB << "MiB, peak" << peakRss / MiB << "MiB; slowest handshake"
                << slowestHandshake << "ms";
        QVERIFY(allCut());
        QVERIFY(peakRss - startRss <= Flooders * Cap + 64 * MiB);
        QVERIFY2(slowestHandshake < 5000, QByteArray::number(slowestHandshake).constData());
        // Repeated lines are folded by the log; one of them at least says why.
        QVERIFY(m_log.contains("closing slow client with oversized pending write buffer"));

        flooders.clear();
        QTRY_VERIFY_WITH_TIMEOUT(rss() - startRss <= 64 * MiB, 10000);
    }

    void extendedClipboardMasterIsServed()
    {
        startServer(Method::KeyFileAuthentication);

        RawMaster master;
        QVERIFY(master.connectTo(m_serverPort));
        QVERIFY(master.handshakeWithKey(QStringLiteral("teacher"), m_key));
        master.socket().write(setEncodings({0, 0xC0A1E5CE}) + fullUpdateRequest());

        // A whole raw update of the screen.
        QCOMPARE(nextMessageType(master), quint8(0));
        const auto header = master.read(3);
        QCOMPARE(qFromBigEndian<quint16>(header.constData() + 1), quint16(1));
        const auto rectangle = master.read(12);
        QCOMPARE(rectangle.size(), 12);
        QCOMPARE(master.read(ScreenWidth * ScreenHeight * 4).size(), ScreenWidth * ScreenHeight * 4);

        master.socket().write(updateRequest(true, 0, 0, ScreenWidth, ScreenHeight));
        QTest::qWait(300);
        QCOMPARE(master.socket().state(), QAbstractSocket::ConnectedState);
        QVERIFY(!m_log.contains("server cut text message too large"));
    }

    void takenWorkerPortEndsWithErrorInsteadOfAbort()
    {
        m_workerPort = freePort();
        QTcpServer occupant;
        QVERIFY(occupant.listen(QHostAddress::LocalHost, m_workerPort));

        startProcess(Method::KeyFileAuthentication);
        QVERIFY(m_server->waitForFinished(Timeout));
        m_log += m_server->readAllStandardError();
        QCOMPARE(m_server->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_server->exitCode(), 255);
        QVERIFY(m_log.contains("can't listen at port"));
        QVERIFY(m_log.contains("Failed to start server"));
        m_server.reset();
    }

private:
    static bool waitForBytes(QTcpSocket& socket, qint64 count)
    {
        return QTest::qWaitFor([&]() { return socket.bytesAvailable() >= count; }, Timeout);
    }

    qint64 rss() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_server->processId()));
        if (!status.open(QFile::ReadOnly)) {
            return 0;
        }
        for (const auto& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
            }
        }
        return 0;
    }

    void startProcess(Method method, int connectionLimit = 0)
    {
        m_keepServer = false;
        stopServer();
        m_serverPort = freePort();
        m_workerPort = m_workerPort == 0 ? freePort() : m_workerPort;
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(method);
            configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
            configuration.setVncServerPlugin(offscreenVncServerUid);
            configuration.setCorlanServerPort(m_serverPort);
            configuration.setVncServerPort(freePort());
            configuration.setFeatureWorkerManagerPort(m_workerPort);
            configuration.setLocalConnectOnly(true);
            if (connectionLimit > 0) {
                configuration.setServerConnectionLimit(connectionLimit);
            }
        });

        m_log.clear();
        m_server = ServerTest::serverProgram(m_pamFolder);
        m_server->start();
        QVERIFY(m_server->waitForStarted());
    }

    void startServer(Method method, int connectionLimit = 0)
    {
        startProcess(method, connectionLimit);
        connect(m_server.get(), &QProcess::readyReadStandardError, this,
                [this]() { m_log += m_server->readAllStandardError(); });

        QVERIFY2(ServerTest::waitUntilListening(*m_server, m_serverPort), "server does not listen");
        QVERIFY2(m_server->state() == QProcess::Running, m_log.constData());
    }

    void stopServer()
    {
        if (!m_server) {
            return;
        }
        ServerTest::stopProcess(*m_server);
        m_server.reset();
    }

    crypto::PrivateKey m_key;
    QString m_pamFolder;
    quint16 m_serverPort{0};
    quint16 m_workerPort{0};
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<QProcess> m_server;
    QByteArray m_log;
    bool m_keepServer{false};
};

CORLAN_TEST_GUILESS_MAIN(ServerLoadTest)

#include "test_serverload.moc"
