/*
 * Tests HostAddress: classifying text as an IP address, a host name or a fully qualified name,
 * converting between these forms with and without lookups, detecting the local host, parsing host
 * and port, and computing the local fully qualified name. Lookups go to the system resolver, so
 * the rows use names and addresses that cannot resolve. The warnings the class logs on failure are
 * expected through QTest::ignoreMessage. localFQDNFromSeveralThreads is declared before localFQDN,
 * and both compare their answers with resolveLocalFQDN.
 */
#include <array>
#include <memory>
#include <vector>

#include <QtTest>

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QThread>

#include "HostAddress.h"
#include "TestEnvironment.h"

// Names below ".invalid" never resolve; 192.0.2.0/24 and 203.0.113.0/24 are documentation
// networks without reverse entries.
class HostAddressTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void determineType_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<HostAddress::Type>("type");

        QTest::newRow("empty") << QString() << HostAddress::Type::Invalid;
        QTest::newRow("IPv4") << QStringLiteral("10.1.2.3") << HostAddress::Type::IpAddress;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << HostAddress::Type::IpAddress;
        QTest::newRow("IPv6 with scope") << QStringLiteral("fe80::1%eth0") << HostAddress::Type::IpAddress;
        QTest::newRow("host name") << QStringLiteral("pc12") << HostAddress::Type::HostName;
        QTest::newRow("FQDN") << QStringLiteral("pc12.school.example") << HostAddress::Type::FullyQualifiedDomainName;
        QTest::newRow("leading dot") << QStringLiteral(".pc12") << HostAddress::Type::FullyQualifiedDomainName;
        QTest::newRow("not quite IPv4") << QStringLiteral("10.1.2.300") << HostAddress::Type::FullyQualifiedDomainName;
    }

    void determineType()
    {
        QFETCH(QString, address);
        QFETCH(HostAddress::Type, type);

        QCOMPARE(HostAddress::determineType(address), type);
        const HostAddress hostAddress(address);
        QCOMPARE(hostAddress.type(), type);
        // The constructor keeps the text as given, and its type agrees with the static
        // determineType.
        QCOMPARE(hostAddress.address(), address);
    }

    // The host name is the text before the first dot: "pc12.school.example" gives "pc12", a
    // leading dot gives an empty name and text without a dot comes back unchanged.
    void fqdnToHostName_data()
    {
        QTest::addColumn<QString>("fqdn");
        QTest::addColumn<QString>("hostName");

        QTest::newRow("FQDN") << QStringLiteral("pc12.school.example") << QStringLiteral("pc12");
        QTest::newRow("no dot") << QStringLiteral("pc12") << QStringLiteral("pc12");
        QTest::newRow("leading dot") << QStringLiteral(".pc12") << QString();
        QTest::newRow("empty") << QString() << QString();
    }

    void fqdnToHostName()
    {
        QFETCH(QString, fqdn);
        QFETCH(QString, hostName);
        QCOMPARE(HostAddress::fqdnToHostName(fqdn), hostName);
    }

    // Converting to the address's own type must return the text unchanged, and no lookup warning
    // is expected even for names that cannot resolve.
    void convertToOwnTypeKeepsText_data()
    {
        QTest::addColumn<QString>("address");

        QTest::newRow("unresolvable FQDN") << QStringLiteral("pc12.corlan-test.invalid");
        QTest::newRow("unresolvable host name") << QStringLiteral("corlan-no-such-host");
        QTest::newRow("IP address") << QStringLiteral("203.0.113.7");
    }

    void convertToOwnTypeKeepsText()
    {
        QFETCH(QString, address);
        const HostAddress hostAddress(address);
        QCOMPARE(hostAddress.convert(hostAddress.type()), address);
        QCOMPARE(hostAddress.tryConvert(hostAddress.type()), address);
    }

    void convertWithoutLookup()
    {
        // The host name is cut from the text of a fully qualified name, so this works although the
        // name never resolves; Invalid as the target gives an empty string.
        const HostAddress fqdn(QStringLiteral("pc12.corlan-test.invalid"));
        QCOMPARE(fqdn.convert(HostAddress::Type::HostName), QStringLiteral("pc12"));
        QCOMPARE(fqdn.convert(HostAddress::Type::Invalid), QString());
    }

    void convertUnresolvable()
    {
        const HostAddress hostName(QStringLiteral("corlan-no-such-host.invalid"));

        // On a failed lookup, convert gives an empty string while tryConvert falls back to the
        // original text; both log the same warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not lookup IP address of host")));
        QCOMPARE(hostName.convert(HostAddress::Type::IpAddress), QString());

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not lookup IP address of host")));
        QCOMPARE(hostName.tryConvert(HostAddress::Type::IpAddress), hostName.address());
    }

    void convertHostNameWithoutAddressToFQDN()
    {
        // Neither an address nor a reverse entry: the short name is the best answer.
        const HostAddress hostName(QStringLiteral("corlan-no-such-host"));
        // Two warnings are expected, one for the failed forward lookup and one for the empty
        // address passed to the reverse step, after which convert answers with the short name.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not lookup IP address of host")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("empty address")));
        QCOMPARE(hostName.convert(HostAddress::Type::FullyQualifiedDomainName), hostName.address());
    }

    void convertIpAddressWithoutReverseEntry()
    {
        const HostAddress ipAddress(QStringLiteral("203.0.113.7"));

        // The resolver then gives the address back: it is no fully qualified name...
        QCOMPARE(ipAddress.convert(HostAddress::Type::FullyQualifiedDomainName), ipAddress.address());

        // ...and its first "label" is no host name.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no hostname known for IP address")));
        QCOMPARE(ipAddress.convert(HostAddress::Type::HostName), QString());
    }

    void convertLocalhost()
    {
        const HostAddress localhost(QStringLiteral("localhost"));
        // For localhost only a loopback address is required, since it may resolve to an IPv4 or an
        // IPv6 loopback; the reverse direction must give exactly "localhost".
        QVERIFY(QHostAddress(localhost.convert(HostAddress::Type::IpAddress)).isLoopback());
        QCOMPARE(HostAddress(QStringLiteral("127.0.0.1")).convert(HostAddress::Type::HostName), QStringLiteral("localhost"));
    }

    void convertInvalid()
    {
        // Braces keep this from being parsed as a function declaration, which is how parentheses
        // around QString() would be read.
        const HostAddress invalid{QString()};
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("empty hostname")));
        QCOMPARE(invalid.convert(HostAddress::Type::IpAddress), QString());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("empty address")));
        QCOMPARE(invalid.convert(HostAddress::Type::HostName), QString());
        QCOMPARE(invalid.convert(HostAddress::Type::Invalid), QString());
    }

    void isLocalHost_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("local");

        QTest::newRow("empty") << QString() << false;
        QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("other loopback") << QStringLiteral("127.0.0.2") << true;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << true;
        QTest::newRow("localhost") << QStringLiteral("localhost") << true;
        QTest::newRow("foreign address") << QStringLiteral("203.0.113.7") << false;
        QTest::newRow("unresolvable") << QStringLiteral("corlan-no-such-host.invalid") << false;

        const auto interfaceAddresses = QNetworkInterface::allAddresses();
        for (const auto& address : interfaceAddresses) {
            QTest::addRow("interface %s", qPrintable(address.toString())) << address.toString() << true;
        }
    }

    void isLocalHost()
    {
        QFETCH(QString, address);
        QFETCH(bool, local);
        QCOMPARE(HostAddress(address).isLocalHost(), local);
    }

    void lookupIpAddresses()
    {
        // Every address found for localhost must be a loopback; a name that cannot resolve gives
        // an empty list and a warning.
        const auto addresses = HostAddress(QStringLiteral("localhost")).lookupIpAddresses();
        QVERIFY(!addresses.isEmpty());
        for (const auto& address : addresses) {
            QVERIFY2(QHostAddress(address).isLoopback(), qPrintable(address));
        }

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not lookup IP addresses of host")));
        QCOMPARE(HostAddress(QStringLiteral("pc12.corlan-test.invalid")).lookupIpAddresses(), QStringList());
    }

    // A colon starts a port unless the whole text is an IPv6 address, so an IPv6 address with a
    // port needs brackets. On invalid input, parseHost gives an empty string and parsePortNumber
    // gives -1, and an empty port gives the host with -1. "FE80::A" coming back as "fe80::a" shows
    // that the host is rebuilt from the parsed address rather than copied.
    void parseHostAndPort_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");

        QTest::newRow("empty") << QString() << QString() << -1;
        QTest::newRow("host name") << QStringLiteral("pc12") << QStringLiteral("pc12") << -1;
        QTest::newRow("host name with port") << QStringLiteral("pc12:5900") << QStringLiteral("pc12") << 5900;
        QTest::newRow("FQDN with port") << QStringLiteral("pc12.school.example:11100") << QStringLiteral("pc12.school.example") << 11100;
        QTest::newRow("IPv4 with port") << QStringLiteral("10.0.0.5:11100") << QStringLiteral("10.0.0.5") << 11100;
        QTest::newRow("empty port") << QStringLiteral("pc12:") << QStringLiteral("pc12") << -1;
        QTest::newRow("highest port") << QStringLiteral("pc12:65535") << QStringLiteral("pc12") << 65535;
        // A complete IPv6 address keeps all its groups; a port needs brackets.
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QStringLiteral("::1") << -1;
        QTest::newRow("IPv6 link-local") << QStringLiteral("fe80::1") << QStringLiteral("fe80::1") << -1;
        QTest::newRow("IPv6 ending in a number") << QStringLiteral("fe80::1:5900") << QStringLiteral("fe80::1:5900") << -1;
        QTest::newRow("IPv6 documentation") << QStringLiteral("2001:db8::5:6") << QStringLiteral("2001:db8::5:6") << -1;
        QTest::newRow("IPv6 upper case") << QStringLiteral("FE80::A") << QStringLiteral("fe80::a") << -1;
        QTest::newRow("IPv6 with scope") << QStringLiteral("fe80::1%eth0") << QStringLiteral("fe80::1%eth0") << -1;
        QTest::newRow("bracketed IPv6 with port") << QStringLiteral("[fe80::1]:5900") << QStringLiteral("fe80::1") << 5900;
        QTest::newRow("bracketed IPv6") << QStringLiteral("[fe80::1]") << QStringLiteral("fe80::1") << -1;
        // Not an address as a whole: the last group is the port.
        QTest::newRow("IPv4-mapped IPv6 with port") << QStringLiteral("::ffff:10.0.0.5:5900") << QStringLiteral("::ffff:10.0.0.5") << 5900;
        // "1::2::3" contains "::" twice, so it is no IPv6 address and the split leaves no host.
        QTest::newRow("no IPv6 before the port") << QStringLiteral("1::2::3:5900") << QString() << -1;
        QTest::newRow("letters as port") << QStringLiteral("pc12:abc") << QString() << -1;
        QTest::newRow("port too high") << QStringLiteral("pc12:65536") << QString() << -1;
        QTest::newRow("negative port") << QStringLiteral("pc12:-1") << QString() << -1;
        QTest::newRow("bracketed IPv6, letters as port") << QStringLiteral("[fe80::1]:abc") << QString() << -1;
        QTest::newRow("bracketed host name") << QStringLiteral("[pc12]:5900") << QString() << -1;
        QTest::newRow("blank in name") << QStringLiteral("pc 12") << QString() << -1;
    }

    void parseHostAndPort()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);

        // A row is a refusal when the expected host is empty but the text is not; each of the two
        // calls logs its own warning, so a warning is expected before each call, while empty text
        // gives empty results silently.
        const auto refused = host.isEmpty() && !text.isEmpty();
        if (refused) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("invalid host address")));
        }
        QCOMPARE(HostAddress::parseHost(text), host);

        if (refused) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("invalid host address")));
        }
        QCOMPARE(HostAddress::parsePortNumber(text), port);
    }

    // Runs before anything else fills the cache, so the threads race for the first fill.
    void localFQDNFromSeveralThreads()
    {
        // All eight threads are created before any is started, so their calls to localFQDN overlap
        // as far as possible. Each thread writes only its own array element, so the test itself
        // needs no lock, and wait joins every thread before the results are read.
        constexpr int ThreadCount = 8;
        std::array<QString, ThreadCount> results;
        std::vector<std::unique_ptr<QThread>> threads;
        for (int i = 0; i < ThreadCount; ++i) {
            threads.emplace_back(QThread::create([&results, i]() { results[i] = HostAddress::localFQDN(); }));
        }
        for (const auto& thread : threads) {
            thread->start();
        }
        for (const auto& thread : threads) {
            QVERIFY(thread->wait());
        }

        // Every thread must agree with a fresh resolution.
        const auto expected = HostAddress::resolveLocalFQDN();
        for (const auto& result : std::as_const(results)) {
            QCOMPARE(result, expected);
        }
    }

    void localFQDN()
    {
        const auto fqdn = HostAddress::localFQDN();
        QVERIFY(!fqdn.isEmpty());
        QCOMPARE(fqdn, HostAddress::resolveLocalFQDN());

        const auto hostName = QHostInfo::localHostName();
        const auto domainName = QHostInfo::localDomainName();
        // When the system host name has no dot, the answer must be that name plus the local
        // domain, or the name alone if there is no domain; otherwise only equality with
        // resolveLocalFQDN is checked.
        if (HostAddress::determineType(hostName) == HostAddress::Type::HostName) {
            QCOMPARE(fqdn, domainName.isEmpty() ? hostName : hostName + QLatin1Char('.') + domainName);
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(HostAddressTest)

#include "test_hostaddress.moc"
