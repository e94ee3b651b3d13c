#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LbxDemoSender.h"
#include "NetworkNamespace.h"
#include "TestEnvironment.h"

namespace
{

// A UDP socket on 127.0.0.1 that records when the kernel received each datagram (SO_TIMESTAMPNS),
// so a busy machine that wakes the reading thread late does not bunch up the arrival times.
class TimestampingReceiver
{
public:
    TimestampingReceiver()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        const int buffer = 4 * 1024 * 1024;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        timeval timeout{0, 100 * 1000};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { receive(); });
    }

    ~TimestampingReceiver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }

    quint16 port() const { return m_port; }

    // Arrival times in nanoseconds and sizes, once count datagrams are in (or the wait ran out).
    bool waitFor(int count, int milliseconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (m_count.load() < count && timer.elapsed() < milliseconds) {
            QThread::msleep(5);
        }
        return m_count.load() >= count;
    }

    QList<qint64> arrivals() const { return m_arrivals.mid(0, m_count.load()); }
    QList<int> sizes() const { return m_sizes.mid(0, m_count.load()); }

private:
    void receive()
    {
        m_arrivals.resize(1000);
        m_sizes.resize(1000);
        QByteArray buffer(65536, 0);
        while (!m_stop && m_count.load() < 1000) {
            char control[256];
            iovec vector{buffer.data(), size_t(buffer.size())};
            msghdr message{};
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const auto received = recvmsg(m_socket, &message, 0);
            if (received < 0) {
                continue;
            }
            qint64 stamp = 0;
            for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec time;
                    memcpy(&time, CMSG_DATA(header), sizeof(time));
                    stamp = qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
                }
            }
            const auto index = m_count.load();
            m_arrivals[index] = stamp;
            m_sizes[index] = int(received);
            m_count.store(index + 1);
        }
    }

    int m_socket = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    QList<qint64> m_arrivals;
    QList<int> m_sizes;
    std::thread m_thread;
};

const QHostAddress TestGroup(QStringLiteral("239.255.83.152"));

}

// The paced sender on real UDP sockets.
class MediaSenderTest : public QObject
{
    Q_OBJECT
private:
    void pacedRun(int rate, qint64* burst)
    {
        constexpr int Count = 40;
        constexpr int Size = 1240;
        TimestampingReceiver receiver;
        LbxDemoSender sender(TestGroup, 5004);
        sender.setRate(rate);
        QCOMPARE(sender.rate(), 20000);
        for (int i = 0; i < Count; ++i) {
            QVERIFY(sender.sendTo(QByteArray(Size, char(i)), QHostAddress::LocalHost, receiver.port()));
        }
        sender.start();
        QVERIFY(receiver.waitFor(Count, 20000));
        QTRY_COMPARE_WITH_TIMEOUT(sender.packetsSent(), qint64(Count), 10000);
        QCOMPARE(sender.bytesSent(), qint64(Count * Size));
        sender.stop();
        QVERIFY(sender.isFinished());

        const auto arrivals = receiver.arrivals();
        QCOMPARE(receiver.sizes(), QList<int>(Count, Size));
        QVERIFY(!arrivals.contains(0));

        const double bytesPerNanosecond = 20000 * 1000.0 / 8 / 1e9;
        const auto first = arrivals.first();
        // No datagram leaves before the bucket allows it: datagram k + 1 needs (k + 1) x 1240 bytes
        // of which the full bucket held 32768, then one per 496 us of refill. Checked for every
        // datagram from the first's arrival, with room for a sender thread delayed between its clock
        // reading and the first write: a quarter of the time, and at least 2 ms, which a busy
        // machine may take from any thread (the last datagrams, 5 to 7 ms on, still tell pacing
        // from none or from twice the rate). The gaps alone prove nothing on a busy machine: a
        // sender held for a few milliseconds finds the bucket refilled and rightly sends the rest at
        // once.
        for (int k = 26; k < Count; ++k) {
            const double earliest = ((k + 1) * Size - 32768) / bytesPerNanosecond;
            const auto after = arrivals[k] - first;
            QVERIFY2(double(after) >= earliest - std::max(0.25 * earliest, 2e6),
                     qPrintable(QStringLiteral("datagram %1 after %2 us, allowed after %3 us")
                                    .arg(k + 1)
                                    .arg(after / 1000)
                                    .arg(earliest / 1000)));
        }
        *burst = arrivals[25] - first;
    }

private Q_SLOTS:
    void pacing_data()
    {
        QTest::addColumn<int>("rate");
        QTest::newRow("20000 kbit/s") << 20000;
        QTest::newRow("500 kbit/s raised to 20000") << 500;
    }

    // A full bucket lets 26 datagrams of 1240 bytes go at once (32240 of 32768 bytes); the rest
    // leave one per 1240 bytes of refill, 496 us at 2.5 bytes per microsecond.
    void pacing()
    {
        QFETCH(int, rate);
        // The lower bounds hold whatever the load; the burst's speed is judged on the quickest of
        // three runs, since a busy machine may hold the sender thread in the middle of any one.
        qint64 quickestBurst = std::numeric_limits<qint64>::max();
        for (int attempt = 0; attempt < 3 && quickestBurst >= 10 * 1000 * 1000; ++attempt) {
            qint64 burst = 0;
            pacedRun(rate, &burst);
            if (QTest::currentTestFailed()) {
                return;
            }
            quickestBurst = qMin(quickestBurst, burst);
        }
        // The burst: the first 26 leave without waiting for refill (at the paced rate they would
        // take 12.4 ms).
        QVERIFY2(quickestBurst < 10 * 1000 * 1000, qPrintable(QStringLiteral("burst took %1 us").arg(quickestBurst / 1000)));
    }

    void oversizedDatagramRefused()
    {
        TimestampingReceiver receiver;
        LbxDemoSender sender(TestGroup, 5004);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("40000 bytes exceeds 32768")));
        QVERIFY(!sender.sendTo(QByteArray(40000, 'x'), QHostAddress::LocalHost, receiver.port()));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("32769 bytes exceeds 32768")));
        QVERIFY(!sender.send(QByteArray(32769, 'x')));
        // The largest datagram the bucket can hold still goes, and the queue keeps moving.
        QVERIFY(sender.sendTo(QByteArray(32768, 'y'), QHostAddress::LocalHost, receiver.port()));
        QVERIFY(sender.sendTo(QByteArray(100, 'z'), QHostAddress::LocalHost, receiver.port()));
        sender.start();
        QVERIFY(receiver.waitFor(2, 10000));
        QCOMPARE(receiver.sizes(), QList<int>({32768, 100}));
        QTRY_COMPARE_WITH_TIMEOUT(sender.packetsSent(), qint64(2), 10000);
        QCOMPARE(sender.bytesSent(), qint64(32868));
    }

    void stopIsPrompt_data()
    {
        QTest::addColumn<int>("queued");
        QTest::newRow("idle") << 0;
        QTest::newRow("pacing a long queue") << 2000;
    }

    void stopIsPrompt()
    {
        QFETCH(int, queued);
        TimestampingReceiver receiver;
        LbxDemoSender sender(TestGroup, 5004);
        sender.start();
        for (int i = 0; i < queued; ++i) {
            sender.sendTo(QByteArray(1240, 'q'), QHostAddress::LocalHost, receiver.port());
        }
        QTest::qWait(100);
        QElapsedTimer timer;
        timer.start();
        sender.stop();
        const auto elapsed = timer.elapsed();
        QVERIFY(sender.isFinished());
        // A stop that paced the rest of the queue out would take about 900 ms (2000 datagrams of
        // 1240 bytes at the lowest rate, 20 Mbit/s, less the 100 ms gone); the bound leaves room
        // for a thread that is not scheduled at once on a busy machine.
        QVERIFY2(elapsed < 500, qPrintable(QStringLiteral("stop took %1 ms").arg(elapsed)));
        if (queued > 0) {
            // What was still queued is dropped, not sent on.
            const auto sent = sender.packetsSent();
            QVERIFY(sent < queued);
            QTest::qWait(50);
            QCOMPARE(sender.packetsSent(), sent);
        }
    }

    void multicastInOwnNamespace_data()
    {
        QTest::addColumn<QString>("interfaceName");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("joined on 127.0.0.1, test switch on") << QStringLiteral("lo") << true;
        // Over the loopback interface every datagram comes back anyway; on a real interface only
        // the switch brings the group's datagrams back to this host.
        QTest::newRow("other interface, test switch on") << QStringLiteral("corlantest0") << true;
        QTest::newRow("other interface, loopback off as deployed") << QStringLiteral("corlantest0") << false;
    }

    void multicastInOwnNamespace()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        QFETCH(QString, interfaceName);
        QFETCH(bool, loopback);

        QHostAddress interfaceAddress = QHostAddress::LocalHost;
        if (interfaceName != QLatin1String("lo")) {
            // An interface of the test's own namespace, without a wire: nothing can be reached through it.
            interfaceAddress = QHostAddress(QStringLiteral("10.83.152.1"));
            if (!QNetworkInterface::interfaceFromName(interfaceName).isValid()) {
                // Whichever kind of interface without a wire this kernel offers.
                const auto added = [&interfaceName](const QString& type) {
                    return NetworkNamespace::ip(
                        {QStringLiteral("link"), QStringLiteral("add"), interfaceName, QStringLiteral("type"), type});
                };
                if (!added(QStringLiteral("bridge")) && !added(QStringLiteral("dummy"))) {
                    QSKIP("neither dummy nor bridge interfaces here");
                }
                QVERIFY(NetworkNamespace::ip({QStringLiteral("address"), QStringLiteral("add"),
                                              QStringLiteral("10.83.152.1/24"), QStringLiteral("dev"), interfaceName}));
                QVERIFY(NetworkNamespace::ip({QStringLiteral("link"), QStringLiteral("set"), interfaceName,
                                              QStringLiteral("multicast"), QStringLiteral("on"), QStringLiteral("up")}));
            }
        }
        const auto networkInterface = QNetworkInterface::interfaceFromName(interfaceName);
        QVERIFY(networkInterface.isValid());

        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::ShareAddress));
        QVERIFY(receiver.joinMulticastGroup(TestGroup, networkInterface));

        LbxDemoSender sender(TestGroup, receiver.localPort());
        sender.setMulticastLoopbackForTests(loopback);
        sender.setMulticastInterface(interfaceAddress);
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("LBXDEMO multicast via interface")));
        sender.start();
        QVERIFY(sender.send(QByteArray("to the group")));
        QTRY_COMPARE_WITH_TIMEOUT(sender.packetsSent(), qint64(1), 10000);

        if (loopback) {
            QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 10000);
            const auto datagram = receiver.receiveDatagram();
            QCOMPARE(datagram.data(), QByteArray("to the group"));
            QCOMPARE(datagram.destinationAddress(), TestGroup);
        } else {
            QTest::qWait(500);
            QVERIFY(!receiver.hasPendingDatagrams());
        }
        sender.stop();
    }
};

int main(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    MediaSenderTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_mediasender.moc"
