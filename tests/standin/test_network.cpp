/*
 * Tests the network helpers: ping together with its checks on host text, host name validation, TCP
 * keep-alive settings on a live loopback socket, parsing of the kernel's IPv4 and IPv6 route
 * tables, the default route interface and link speed. init resets the testing state before each
 * test, so the Network call records counted in ping start empty. Route parsing is checked against
 * fixture files in the source tree, and once more against this machine's own /proc/net/route.
 */
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "TestEnvironment.h"
#include "standin/Network.h"
#include "standin/Testing.h"

using namespace standin;
using network::PingResult;

// Needed so that PingResult can serve as a column type in ping_data and be fetched with QFETCH.
Q_DECLARE_METATYPE(standin::network::PingResult)

class NetworkTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
    }

    void ping_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<PingResult>("expected");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << PingResult::Reachable;
        QTest::newRow("loopback by name") << QStringLiteral("localhost") << PingResult::Reachable;
        // A well-formed name that does not resolve gives HostUnknown, which is kept apart from
        // InvalidHost.
        QTest::newRow("unresolvable") << QStringLiteral("no-such-host.invalid") << PingResult::HostUnknown;
        // Text that starts with a dash, or has further words after an address, is refused as
        // InvalidHost.
        QTest::newRow("option") << QStringLiteral("-c1") << PingResult::InvalidHost;
        QTest::newRow("option after address") << QStringLiteral("127.0.0.1 -f") << PingResult::InvalidHost;
        QTest::newRow("empty") << QString() << PingResult::InvalidHost;
    }

    void ping()
    {
        QFETCH(QString, host);
        QFETCH(PingResult, expected);
        QCOMPARE(network::ping(host), expected);
        const auto calls = testing::calls(testing::Facility::Network);
        QCOMPARE(calls.size(), 1);
        // Only a reachable host is recorded with a full command line; every other result is
        // recorded with the given text as its only argument.
        if (expected == PingResult::Reachable) {
            // The program gets an address as its last argument, never the text as given.
            QCOMPARE(calls[0].arguments.mid(0, 6), (QStringList{QStringLiteral("ping"), QStringLiteral("-n"), QStringLiteral("-c"),
                                                                 QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("1")}));
            // For localhost, this means the name was resolved to an address first.
            QVERIFY(!QHostAddress(calls[0].arguments.last()).isNull());
        } else {
            QCOMPARE(calls[0].arguments, QStringList{host});
        }
    }

    void validHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("valid");
        QTest::newRow("IPv4") << QStringLiteral("192.168.1.20") << true;
        QTest::newRow("IPv6") << QStringLiteral("fe80::1") << true;
        QTest::newRow("name") << QStringLiteral("pc-07.school.example") << true;
        QTest::newRow("NetBIOS name") << QStringLiteral("ROOM_1") << true;
        QTest::newRow("leading dash") << QStringLiteral("-w") << false;
        QTest::newRow("label with leading dash") << QStringLiteral("a.-b") << false;
        QTest::newRow("blank") << QStringLiteral("a b") << false;
        QTest::newRow("shell text") << QStringLiteral("a;reboot") << false;
        // 254 characters, one more than a full DNS name may have.
        QTest::newRow("too long") << QString(254, QLatin1Char('a')) << false;
        // Control characters at either end are not trimmed away; they make the host invalid.
        QTest::newRow("trailing line feed") << QStringLiteral("pc-07.school.example\n") << false;
        QTest::newRow("trailing carriage return") << QStringLiteral("pc-07\r") << false;
        QTest::newRow("leading blank") << QStringLiteral(" pc-07") << false;
        // Only ASCII letters count, so a name with an umlaut is refused as written.
        QTest::newRow("non-ASCII letter") << QStringLiteral("pc-\u00e4") << false;
    }

    void validHosts()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        QCOMPARE(network::isValidHost(host), valid);
    }

    void keepAlive_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("idleMs");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("probes");
        QTest::addColumn<int>("idleSeconds");
        QTest::addColumn<int>("intervalSeconds");
        // Milliseconds map to whole seconds: 30000 and 5000 become 30 and 5.
        QTest::newRow("on") << true << 30000 << 5000 << 4 << 30 << 5;
        // Rounding goes upward: 1500 ms becomes 2 s, and 1 ms becomes 1 s rather than 0.
        QTest::newRow("rounded up") << true << 1500 << 1 << 2 << 2 << 1;
        // When switched off, keep-alive is disabled, yet the idle and interval times are still
        // set. A probe count of 0 leaves the kernel's count as it was.
        QTest::newRow("off") << false << 10000 << 2000 << 0 << 10 << 2;
    }

    void keepAlive()
    {
        QFETCH(bool, enabled);
        QFETCH(int, idleMs);
        QFETCH(int, intervalMs);
        QFETCH(int, probes);
        QFETCH(int, idleSeconds);
        QFETCH(int, intervalSeconds);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        const auto fd = int(socket.socketDescriptor());
        // Reads one integer socket option. A failed getsockopt leaves -1, which matches none of
        // the expected values.
        const auto option = [fd](int level, int name) {
            int value = -1;
            socklen_t size = sizeof(value);
            getsockopt(fd, level, name, &value, &size);
            return value;
        };
        // Read before configuring, because it is the expected count when probes is 0.
        const int defaultProbes = option(IPPROTO_TCP, TCP_KEEPCNT);

        QVERIFY(network::configureKeepAlive(fd, enabled, idleMs, intervalMs, probes));
        QCOMPARE(option(SOL_SOCKET, SO_KEEPALIVE), enabled ? 1 : 0);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPIDLE), idleSeconds);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPINTVL), intervalSeconds);
        QCOMPARE(option(IPPROTO_TCP, TCP_KEEPCNT), probes > 0 ? probes : defaultProbes);

        // An invalid descriptor must report failure.
        QVERIFY(!network::configureKeepAlive(-1, true, 1000, 1000, 1));
    }

    void defaultRouteFromRouteTable()
    {
        const auto routes = network::parseIpv4Routes(fixture("proc-net-route"));
        // The counts come from the fixture files; a missing fixture reads as empty and fails these
        // counts.
        QCOMPARE(routes.size(), 3);
        QCOMPARE(routes[0].isDefault, false);
        // The first default route counts, whatever the metrics say.
        QCOMPARE(routes[1].interfaceName, QStringLiteral("eth1"));
        QCOMPARE(routes[1].isDefault, true);
        QCOMPARE(routes[2].isDefault, true);

        const auto routes6 = network::parseIpv6Routes(fixture("proc-net-ipv6_route"));
        QCOMPARE(routes6.size(), 2);
        QCOMPARE(routes6[0].isDefault, false);
        QCOMPARE(routes6[1].interfaceName, QStringLiteral("wlan0"));
        QCOMPARE(routes6[1].isDefault, true);

        // A header line alone, or no text at all, gives no routes.
        QVERIFY(network::parseIpv4Routes("Iface\tDestination\n").isEmpty());
        QVERIFY(network::parseIpv4Routes(QByteArray()).isEmpty());
    }

    void defaultRouteOfThisMachine()
    {
        QFile table(QStringLiteral("/proc/net/route"));
        QVERIFY(table.open(QFile::ReadOnly));
        const auto routes = network::parseIpv4Routes(table.readAll());
        // defaultRouteInterface must agree with the first default row in table order.
        const auto first = std::find_if(routes.begin(), routes.end(), [](const network::Route& route) { return route.isDefault; });
        if (first == routes.end()) {
            QSKIP("this machine has no IPv4 default route");
        }
        QCOMPARE(network::defaultRouteInterface().name(), first->interfaceName);
    }

    void linkSpeed()
    {
        // A name with path parts, an empty name and an unknown interface all give 0, just like an
        // interface without a speed.
        QCOMPARE(network::linkSpeedMbps(QStringLiteral("../../../etc")), 0);
        QCOMPARE(network::linkSpeedMbps(QString()), 0);
        QCOMPARE(network::linkSpeedMbps(QStringLiteral("no-such-interface")), 0);
        // The loopback interface has no link speed.
        QCOMPARE(network::linkSpeedMbps(QStringLiteral("lo")), 0);
    }

private:
    // Reads a fixture from the source tree; an unreadable file yields an empty array.
    static QByteArray fixture(const char* name)
    {
        QFile file(TestEnvironment::sourceDir() + QStringLiteral("/standin/fixtures/") + QLatin1String(name));
        return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
    }
};

CORLAN_TEST_GUILESS_MAIN(NetworkTest)
#include "test_network.moc"
