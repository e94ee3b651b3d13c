/*
 * Checks WindowsNetworkFunctions against the recorded network calls and firewall rules. Ping
 * refuses names that could pass as options, and the firewall exception adds or removes a TCP and a
 * UDP rule per name. Keepalive settings must reach the real socket, and an invalid interface has
 * speed zero. init resets the recorded state, so each test sees only its own calls and rules,
 * while all tests share one m_functions object.
 */
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>

#include "TestEnvironment.h"
#include "WindowsNetworkFunctions.h"
#include "standin/Firewall.h"
#include "standin/Testing.h"

using namespace standin;
using PingResult = PlatformNetworkFunctions::PingResult;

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
        QTest::addColumn<bool>("programRun");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << PingResult::Reachable << true;
        QTest::newRow("unresolvable name") << QStringLiteral("no-such-host.invalid") << PingResult::HostUnknown << false;
        // A host starting with '-', or with an option after a space, is reported unknown without
        // running any program.
        QTest::newRow("option") << QStringLiteral("-c1") << PingResult::HostUnknown << false;
        QTest::newRow("option after a space") << QStringLiteral("localhost -c1") << PingResult::HostUnknown << false;
        QTest::newRow("empty") << QString() << PingResult::HostUnknown << false;
    }

    void ping()
    {
        QFETCH(QString, host);
        QFETCH(PingResult, expected);
        QFETCH(bool, programRun);

        QCOMPARE(m_functions.ping(host), expected);

        const auto calls = testing::calls(testing::Facility::Network);
        // Every row records exactly one network call; a refused host leaves at most one argument
        // on it.
        QCOMPARE(calls.size(), 1);
        // A program run is recorded with its whole argument list, the host coming last.
        QCOMPARE(calls[0].arguments.size() > 1, programRun);
        if (programRun) {
            QCOMPARE(calls[0].arguments.last(), host);
        }
    }

    void firewallExceptionAddsTcpAndUdpRules()
    {
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/corlan-server"), QStringLiteral("Corlan Server"), true));

        const auto rules = firewall::rules();
        // The TCP rule takes the given name and the UDP rule that name plus " (UDP)".
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules[0].name, QStringLiteral("Corlan Server"));
        QCOMPARE(rules[0].protocol, firewall::Protocol::Tcp);
        QCOMPARE(rules[1].name, QStringLiteral("Corlan Server (UDP)"));
        QCOMPARE(rules[1].protocol, firewall::Protocol::Udp);
        for (const auto& rule : rules) {
            QCOMPARE(rule.applicationPath, QStringLiteral("/usr/bin/corlan-server"));
            // Description and grouping repeat the rule name.
            QCOMPARE(rule.description, rule.name);
            QCOMPARE(rule.grouping, rule.name);
            QVERIFY(rule.allow);
            QVERIFY(rule.enabled);
            QCOMPARE(rule.direction, firewall::Direction::In);
            QCOMPARE(rule.profiles, 0x7FFFFFFFu);
        }

        // Adding again replaces the rules instead of doubling them.
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/corlan-server"), QStringLiteral("Corlan Server"), true));
        QCOMPARE(firewall::rules().size(), 2);
    }

    void firewallExceptionRemovesBothRules()
    {
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/a"), QStringLiteral("A"), true));
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/b"), QStringLiteral("B"), true));
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/a"), QStringLiteral("A"), false));
        const auto rules = firewall::rules();
        // Removing A leaves only B's two rules, with B's TCP rule first.
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules[0].name, QStringLiteral("B"));

        // Removing rules that do not exist is no failure.
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/c"), QStringLiteral("C"), false));
    }

    void firewallServiceNotRunningIsNoFailure()
    {
        // With the firewall service stopped, the call still succeeds but adds no rules.
        testing::setServiceState(QStringLiteral("MpsSvc"), services::State::Stopped);
        QVERIFY(m_functions.configureFirewallException(QStringLiteral("/usr/bin/a"), QStringLiteral("A"), true));
        QVERIFY(firewall::rules().isEmpty());
    }

    void socketKeepalive_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }

    void socketKeepalive()
    {
        QFETCH(bool, enabled);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket socket;
        socket.connectToHost(server.serverAddress(), server.serverPort());
        QVERIFY(socket.waitForConnected(5000));

        QVERIFY(m_functions.configureSocketKeepalive(socket.socketDescriptor(), enabled, 2000, 500, 4));
        int value = -1;
        socklen_t size = sizeof(value);
        // Reads SO_KEEPALIVE straight from the socket, so the check does not rest on what the
        // functions report.
        QCOMPARE(getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
        QCOMPARE(value != 0, enabled);

        // An invalid descriptor makes the call fail.
        QVERIFY(!m_functions.configureSocketKeepalive(-1, enabled, 2000, 500, 4));
    }

    void linkSpeedOfNoInterfaceIsZero()
    {
        // A default-constructed QNetworkInterface is invalid.
        QCOMPARE(m_functions.networkInterfaceSpeedInMBitPerSecond(QNetworkInterface()), 0);
    }

private:
    WindowsNetworkFunctions m_functions;
};

CORLAN_TEST_GUILESS_MAIN(NetworkTest)

#include "test_network.moc"
