#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include "ServerLoadSupport.h"

using namespace ServerLoad;

// corlan-server under heavy load from masters that are within their rights: one sends a message of
// millions of values, one floods update requests, many log in at once, some ask for scaling. The
// others are served on meanwhile.
class ServerFairnessTest : public ServerLoad::Fixture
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
        const auto echoTime = timer.elapsed();
        qInfo() << "echo of" << ping.size() << "bytes after" << echoTime << "ms;" << updates
                << "updates meanwhile, the slowest in" << slowest << "ms";

        // The echo is the message as it was sent.
        QVERIFY(echo == ping);
        QVERIFY(updates > 1);
        // Decoding, echoing and freeing it on the event loop held every master for about as long as
        // the echo took (seconds).
        QVERIFY2(slowest < 1000 || 2 * slowest < echoTime,
                 qPrintable(QStringLiteral("%1 ms of %2 ms").arg(slowest).arg(echoTime)));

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
                // Masters wait in the listen backlog until the server takes them, longer the more
                // other programs load the machine; a master gives up only after the server's own
                // handshake time-out would have struck after it was taken.
                master.setHandshakeTimeout(int(2 * Timeout));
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

        QTRY_VERIFY_WITH_TIMEOUT(settled.load() == masters, 6 * Timeout);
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
            QTRY_VERIFY_WITH_TIMEOUT(m_log.contains("rejecting invalid scale factor 0"),
                                     TestEnvironment::ConditionTimeout);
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
};

CORLAN_TEST_GUILESS_MAIN(ServerFairnessTest)

#include "test_serverfairness.moc"
