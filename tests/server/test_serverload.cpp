#include <QMutex>
#include <QtTest>

#include <thread>
#include <vector>

#include "PublicKey.h"
#include "ServerLoadSupport.h"

using namespace ServerLoad;

// corlan-server met by clients that do what an untrusted client on the network may do: requests the
// VNC server cannot serve, silent and oversized handshakes, replayed logons, masters that ask for
// more than they read.
class ServerLoadTest : public ServerLoad::Fixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        setUpKeyAndPam();
    }

    void cleanup()
    {
        cleanUpUnlessKept();
    }

    void cleanupTestCase()
    {
        cleanUpAll();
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

        // Every client answers the server's version at once: a master that has not sent its version
        // within 5 s is closed, and on a busy machine the last ones would wait that long below.
        for (auto& socket : clients) {
            QVERIFY(waitForBytes(*socket, 12));
            socket->write(socket->read(12));
        }
        // Security type 40, the offered methods, then the start of a 32 MiB method choice.
        const QByteArray junk(MiB, 'x');
        for (auto& socket : clients) {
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
            QVERIFY2(master->handshakeWithKey(QStringLiteral("teacher"), m_key),
                     QByteArray(QByteArray::number(i) + " " + m_log.right(2000)).constData());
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
        // Filling ten buffers up to the cap takes the VNC server many full updates: on a loaded
        // machine far longer than a handshake may take.
        while (!allCut() && timer.elapsed() < 4 * Timeout) {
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
        const bool finished = m_server->waitForFinished(Timeout);
        m_log += m_server->readAllStandardError();
        QVERIFY2(finished, m_log.constData());
        QCOMPARE(m_server->exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_server->exitCode(), 255);
        QVERIFY(m_log.contains("can't listen at port"));
        QVERIFY(m_log.contains("Failed to start server"));
        m_server.reset();
    }
};

CORLAN_TEST_GUILESS_MAIN(ServerLoadTest)

#include "test_serverload.moc"
