#include <QTcpServer>
#include <QTemporaryFile>
#include <QtTest>

#include <fcntl.h>
#include <ldap.h>
#include <unistd.h>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "LdapClient.h"
#include "LdapTestSupport.h"
#include "TestEnvironment.h"

using namespace LdapTestSupport;

Q_DECLARE_METATYPE(LdapClient::Scope)

// The settings section and the client against a private slapd: binds, TLS, reconnects, searches,
// and the filter and DN functions.
class LdapClientTest : public QObject
{
    Q_OBJECT
private:
    Environment m_environment;
    SlapdServer& m_server{m_environment.server};

    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_environment.start(QStringLiteral("LdapClientTest")), qPrintable(m_server.errorString()));
    }

    void init()
    {
        if (!m_server.isRunning()) {
            QVERIFY2(m_server.restart(), qPrintable(m_server.errorString()));
        }
        configureServer(configuration(), m_server);
    }

    void cleanupTestCase()
    {
        m_environment.stop();
    }

    void freshConfigurationReadsTheDefaults()
    {
        resetConfiguration(configuration());
        const auto properties = configuration().properties();
        QCOMPARE(properties.size(), 42);

        QStringList keys;
        int advanced = 0;
        int legacy = 0;
        for (const auto* property : properties) {
            QCOMPARE(property->parentKey(), QStringLiteral("LDAP"));
            keys.append(property->key());
            const auto flags = property->flags();
            if (flags == Configuration::Property::Flags(Configuration::Property::Flag::Advanced)) {
                ++advanced;
                QCOMPARE(property->key(), QStringLiteral("QueryTimeout"));
            } else if (flags == Configuration::Property::Flags(Configuration::Property::Flag::Legacy)) {
                ++legacy;
            } else {
                QCOMPARE(flags, Configuration::Property::Flags(Configuration::Property::Flag::Standard));
            }
        }
        QCOMPARE(advanced, 1);
        QCOMPARE(legacy, 5);
        QCOMPARE(keys.first(), QStringLiteral("ServerHost"));
        QCOMPARE(keys.at(7), QStringLiteral("BindPassword"));
        QCOMPARE(keys.at(36), QStringLiteral("ComputerLocationAttribute"));
        QCOMPARE(keys.last(), QStringLiteral("ComputerRoomNameAttribute"));

        QCOMPARE(configuration().serverPort(), 389);
        QCOMPARE(configuration().queryTimeout(), 3000);
        QCOMPARE(configuration().computerDisplayNameAttribute(), QStringLiteral("cn"));
        QCOMPARE(configuration().locationNameAttribute(), QStringLiteral("cn"));
        QCOMPARE(configuration().serverHost(), QString());
        QCOMPARE(configuration().useBindCredentials(), false);
        QCOMPARE(configuration().computerLocationsByContainer(), false);
        QVERIFY(configuration().bindPassword().isEmpty());

        // A value under a legacy key is not seen through its successor.
        configuration().setComputerRoomAttribute(QStringLiteral("roomNumber"));
        QCOMPARE(configuration().computerLocationAttribute(), QString());
        QCOMPARE(m_environment.core->configuration()->value(QStringLiteral("ComputerRoomAttribute"), QStringLiteral("LDAP")).toString(),
                 QStringLiteral("roomNumber"));
    }

    void binds_data()
    {
        QTest::addColumn<bool>("useCredentials");
        QTest::addColumn<QString>("bindDn");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("state");

        QTest::newRow("anonymous") << false << QString() << QString() << int(LdapClient::Bound);
        QTest::newRow("DN without the switch stays anonymous")
            << false << SlapdServer::userDn(QStringLiteral("alice")) << QStringLiteral("wrong") << int(LdapClient::Bound);
        QTest::newRow("simple") << true << SlapdServer::userDn(QStringLiteral("alice"))
                                << SlapdServer::userPassword(QStringLiteral("alice")) << int(LdapClient::Bound);
        QTest::newRow("wrong password") << true << SlapdServer::userDn(QStringLiteral("alice")) << QStringLiteral("wrong")
                                        << int(LdapClient::Connected);
        // A DN with an empty password would be an unauthenticated bind, which the server refuses.
        QTest::newRow("empty password") << true << SlapdServer::userDn(QStringLiteral("alice")) << QString()
                                        << int(LdapClient::Connected);
    }

    void binds()
    {
        QFETCH(bool, useCredentials);
        QFETCH(QString, bindDn);
        QFETCH(QString, password);
        QFETCH(int, state);

        configuration().setUseBindCredentials(useCredentials);
        configuration().setBindDN(bindDn);
        configuration().setBindPassword(*Configuration::Password::fromPlainText(password.toUtf8()));

        MessageLog log;
        LdapClient client(configuration());
        QCOMPARE(int(client.connectionState()), state);
        QCOMPARE(log.count(QStringLiteral("LDAP bind failed:")), state == LdapClient::Connected ? 1 : 0);
        QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 0);
        if (state == LdapClient::Bound) {
            QCOMPARE(client.queryBaseDn(), QStringList{SlapdServer::baseDn()});
        } else {
            QVERIFY(!client.errorString().isEmpty());
            QVERIFY(client.errorDescription().startsWith(QStringLiteral("LDAP error description: ")));
        }
    }

    void urls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("state");

        const auto port = QString::number(m_server.ldapPort());
        QTest::newRow("anonymous") << QStringLiteral("ldap://127.0.0.1:%1").arg(port) << int(LdapClient::Bound);
        QTest::newRow("percent-encoded user and password")
            << QStringLiteral("ldap://uid%3Dalice%2Cou%3DUsers%2Co%3Dlab:alice%2Dsecret@127.0.0.1:%1").arg(port)
            << int(LdapClient::Bound);
        QTest::newRow("wrong password") << QStringLiteral("ldap://uid%3Dalice%2Cou%3DUsers%2Co%3Dlab:x@127.0.0.1:%1").arg(port)
                                        << int(LdapClient::Connected);
        QTest::newRow("ldaps") << QStringLiteral("ldaps://127.0.0.1:%1").arg(m_server.ldapsPort()) << int(LdapClient::Bound);
    }

    void urls()
    {
        QFETCH(QString, url);
        QFETCH(int, state);

        // A URL gives server and credentials; the configured ones are not used, the TLS checks are.
        configuration().setServerPort(1);
        configuration().setUseBindCredentials(true);
        configuration().setBindDN(QStringLiteral("cn=nobody"));
        configuration().setConnectionSecurity(LdapClient::ConnectionSecurityTLS);
        configuration().setTLSVerifyMode(LdapClient::TLSVerifyCustomCert);
        configuration().setTLSCACertificateFile(m_server.caCertificateFile());

        LdapClient client(configuration(), QUrl(url));
        QCOMPARE(int(client.connectionState()), state);
    }

    void deadPortFailsInConnectAndReconnectsAtTheNextQuery()
    {
        int port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        configuration().setServerPort(port);

        MessageLog log;
        LdapClient client(configuration());
        QCOMPARE(client.connectionState(), LdapClient::NotConnected);
        QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 1);
        QCOMPARE(log.count(QStringLiteral("not bound to server!")), 0);
        QVERIFY(!client.errorString().isEmpty());

        const auto failuresBefore = client.failedQueries();
        QCOMPARE(client.queryDistinguishedNames(SlapdServer::baseDn(), {}, LdapClient::Scope::Base), QStringList());
        QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 2);
        QCOMPARE(log.count(QStringLiteral("not bound to server!")), 1);
        QCOMPARE(client.failedQueries(), failuresBefore + 1);
    }

    void tls_data()
    {
        QTest::addColumn<int>("security");
        QTest::addColumn<int>("verifyMode");
        QTest::addColumn<bool>("bound");

        QTest::newRow("StartTLS, own CA") << int(LdapClient::ConnectionSecurityTLS) << int(LdapClient::TLSVerifyCustomCert)
                                          << true;
        QTest::newRow("LDAPS, own CA") << int(LdapClient::ConnectionSecuritySSL) << int(LdapClient::TLSVerifyCustomCert)
                                       << true;
        QTest::newRow("StartTLS, system trust") << int(LdapClient::ConnectionSecurityTLS)
                                                << int(LdapClient::TLSVerifyDefault) << false;
        QTest::newRow("LDAPS, system trust") << int(LdapClient::ConnectionSecuritySSL)
                                             << int(LdapClient::TLSVerifyDefault) << false;
        QTest::newRow("StartTLS, never verify") << int(LdapClient::ConnectionSecurityTLS)
                                                << int(LdapClient::TLSVerifyNever) << true;
        QTest::newRow("LDAPS, never verify") << int(LdapClient::ConnectionSecuritySSL) << int(LdapClient::TLSVerifyNever)
                                             << true;
    }

    void tls()
    {
        QFETCH(int, security);
        QFETCH(int, verifyMode);
        QFETCH(bool, bound);

        configuration().setConnectionSecurity(security);
        configuration().setTLSVerifyMode(verifyMode);
        configuration().setTLSCACertificateFile(m_server.caCertificateFile());
        if (security == LdapClient::ConnectionSecuritySSL) {
            configuration().setServerPort(m_server.ldapsPort());
        }
        // Credentials over the protected connection.
        configuration().setUseBindCredentials(true);
        configuration().setBindDN(SlapdServer::userDn(QStringLiteral("bob")));
        configuration().setBindPassword(
            *Configuration::Password::fromPlainText(SlapdServer::userPassword(QStringLiteral("bob")).toUtf8()));

        MessageLog log;
        LdapClient client(configuration());
        QCOMPARE(client.isBound(), bound);
        QCOMPARE(log.count(QStringLiteral("clear text")), 0);
        if (bound) {
            QCOMPARE(client.queryBaseDn(), QStringList{SlapdServer::baseDn()});
        } else {
            QCOMPARE(client.connectionState(), LdapClient::NotConnected);
            QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 1);
        }
    }

    void unusableSettingsFailInConnect_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("caFile");

        QTest::newRow("no host") << QString() << QString();
        QTest::newRow("missing CA file") << QStringLiteral("127.0.0.1") << QStringLiteral("/nonexistent/ca.crt");
    }

    void unusableSettingsFailInConnect()
    {
        QFETCH(QString, host);
        QFETCH(QString, caFile);

        configuration().setServerHost(host);
        if (!caFile.isEmpty()) {
            configuration().setConnectionSecurity(LdapClient::ConnectionSecurityTLS);
            configuration().setTLSVerifyMode(LdapClient::TLSVerifyCustomCert);
            configuration().setTLSCACertificateFile(caFile);
        }
        MessageLog log;
        LdapClient client(configuration());
        QCOMPARE(client.connectionState(), LdapClient::NotConnected);
        QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 1);
        QVERIFY(!client.errorString().isEmpty());
    }

    void invalidVerifyModeLogsAndUsesTheDefault()
    {
        configuration().setConnectionSecurity(LdapClient::ConnectionSecurityTLS);
        configuration().setTLSVerifyMode(7);
        MessageLog log;
        LdapClient client(configuration());
        QCOMPARE(log.count(QStringLiteral("invalid TLS verify mode specified!")), 1);
        // The library's default wants a trusted certificate; the test CA is not one.
        QCOMPARE(client.connectionState(), LdapClient::NotConnected);
    }

    void restartBetweenQueriesCostsOneReconnect()
    {
        MessageLog log;
        LdapClient client(configuration());
        QVERIFY(client.isBound());
        const auto before = client.queryDistinguishedNames(QStringLiteral("ou=Users,o=lab"), {}, LdapClient::Scope::One);
        QCOMPARE(before.size(), 3);

        QVERIFY2(m_server.restart(), qPrintable(m_server.errorString()));

        QCOMPARE(client.queryDistinguishedNames(QStringLiteral("ou=Users,o=lab"), {}, LdapClient::Scope::One), before);
        QVERIFY(client.isBound());
        QCOMPARE(log.count(QStringLiteral("LDAP search failed with code")), 1);
        QCOMPARE(log.count(QStringLiteral("LDAP connect failed:")), 0);
        QCOMPARE(log.count(QStringLiteral("not bound to server!")), 0);

        // Once connected again, nothing more is repeated.
        QCOMPARE(client.queryDistinguishedNames(QStringLiteral("ou=Users,o=lab"), {}, LdapClient::Scope::One), before);
        QCOMPARE(log.count(QStringLiteral("LDAP search failed with code")), 1);
    }

    void timeoutIsAFailureNotAnAnswer()
    {
        configuration().setQueryTimeout(500);
        LdapClient client(configuration());
        QVERIFY(client.isBound());

        MessageLog log;
        const auto failures = client.failedQueries();
        m_server.suspend();
        const auto result = client.queryDistinguishedNames(QStringLiteral("o=lab"), {}, LdapClient::Scope::Sub);
        m_server.resume();

        QCOMPARE(result, QStringList());
        QCOMPARE(client.failedQueries(), failures + 1);
        QVERIFY(log.count(QStringLiteral("LDAP search failed with code")) >= 1);
        QVERIFY(!client.isBound());

        // The server answers again: the next query reconnects.
        QCOMPARE(client.queryDistinguishedNames(QStringLiteral("ou=Users,o=lab"), {}, LdapClient::Scope::One).size(), 3);
    }

    void namingContexts()
    {
        LdapClient client(configuration());
        QCOMPARE(client.queryNamingContexts(QStringLiteral("namingContexts")), QStringList{QStringLiteral("o=lab")});

        configuration().setBaseDN(QString());
        configuration().setQueryNamingContext(true);
        configuration().setNamingContextAttribute(QStringLiteral("namingContexts"));
        LdapClient fromNamingContext(configuration());
        QCOMPARE(fromNamingContext.baseDn(), QStringLiteral("o=lab"));

        // The server has no defaultNamingContext: no base DN, asked again at the next call.
        configuration().setNamingContextAttribute(QString());
        LdapClient withoutAttribute(configuration());
        QCOMPARE(withoutAttribute.queryNamingContexts(), QStringList());
        QCOMPARE(withoutAttribute.baseDn(), QString());
        QCOMPARE(withoutAttribute.queryNamingContexts(QStringLiteral("namingContexts")),
                 QStringList{QStringLiteral("o=lab")});
    }

    void distinguishedNamesMatchLdapsearch_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<LdapClient::Scope>("scope");

        QTest::newRow("people") << QStringLiteral("o=lab") << QStringLiteral("(objectClass=person)") << LdapClient::Scope::Sub;
        // The referral below ou=Computers comes as a search reference in the middle of the answer.
        QTest::newRow("devices past a referral")
            << QStringLiteral("ou=Computers,o=lab") << QStringLiteral("(objectClass=device)") << LdapClient::Scope::Sub;
        QTest::newRow("one level") << QStringLiteral("ou=Computers,o=lab") << QStringLiteral("(objectClass=*)")
                                   << LdapClient::Scope::One;
        QTest::newRow("member") << QStringLiteral("ou=Groups,o=lab")
                                << QStringLiteral("(member=uid=alice,ou=Users,o=lab)") << LdapClient::Scope::Sub;
        QTest::newRow("base") << QStringLiteral("cn=pc11,ou=Room1,ou=Computers,o=lab") << QStringLiteral("(cn=pc11)")
                              << LdapClient::Scope::Base;
        QTest::newRow("no match") << QStringLiteral("o=lab") << QStringLiteral("(cn=nobody)") << LdapClient::Scope::Sub;
        QTest::newRow("missing base") << QStringLiteral("ou=Nowhere,o=lab") << QStringLiteral("(objectClass=*)")
                                      << LdapClient::Scope::Sub;
    }

    void distinguishedNamesMatchLdapsearch()
    {
        QFETCH(QString, base);
        QFETCH(QString, filter);
        QFETCH(LdapClient::Scope, scope);

        static const QStringList scopeNames{QStringLiteral("base"), QStringLiteral("one"), QStringLiteral("sub")};
        const auto expected = m_server.searchDns(base, filter, scopeNames.at(int(scope)));

        MessageLog log;
        LdapClient client(configuration());
        const auto failures = client.failedQueries();
        QCOMPARE(client.queryDistinguishedNames(base, filter, scope), expected);
        QCOMPARE(client.failedQueries(), failures);
        QCOMPARE(log.count(QStringLiteral("LDAP search failed")), 0);
        if (QTest::currentDataTag() != QLatin1String("no match") &&
            QTest::currentDataTag() != QLatin1String("missing base")) {
            QVERIFY(!expected.isEmpty());
        }
    }

    void attributeNamesMatchWithoutRegardToCase()
    {
        LdapClient client(configuration());
        const auto students = QStringLiteral("cn=Students,ou=Groups,o=lab");
        QCOMPARE(client.queryAttributeValues(students, QStringLiteral("memberuid"), QStringLiteral("(objectclass=*)"),
                                             LdapClient::Scope::Base),
                 (QStringList{QStringLiteral("bob"), QStringLiteral("carol")}));

        const auto objects = client.queryObjects(QStringLiteral("ou=Groups,o=lab"),
                                                 {QStringLiteral("memberuid"), QStringLiteral("CN")},
                                                 QStringLiteral("(cn=Staff)"), LdapClient::Scope::One);
        QCOMPARE(objects.keys(), QStringList{QStringLiteral("cn=Staff,ou=Groups,o=lab")});
        const auto& staff = objects.first();
        QCOMPARE(staff.value(QStringLiteral("memberUid")), (QStringList{QStringLiteral("alice"), QStringLiteral("bob")}));
        QCOMPARE(staff.value(QStringLiteral("cn")), QStringList{QStringLiteral("Staff")});

        // Entries without any value of the attributes asked for give no entry at all.
        QCOMPARE(client.queryObjects(QStringLiteral("ou=Users,o=lab"), {QStringLiteral("macAddress")}, {},
                                     LdapClient::Scope::One),
                 LdapClient::Objects());

        const auto attributes = client.queryObjectAttributes(SlapdServer::userDn(QStringLiteral("alice")));
        QVERIFY(attributes.contains(QStringLiteral("uid")));
        QVERIFY(attributes.contains(QStringLiteral("homeDirectory")));
    }

    void emptyArgumentsAreRefused()
    {
        LdapClient client(configuration());
        MessageLog log;
        QCOMPARE(client.queryAttributeValues(QString(), QStringLiteral("cn")), QStringList());
        QCOMPARE(log.count(QStringLiteral("DN is empty!")), 1);
        QCOMPARE(client.queryAttributeValues(SlapdServer::baseDn(), QString()), QStringList());
        QCOMPARE(log.count(QStringLiteral("attribute is empty!")), 1);
        QCOMPARE(client.queryObjects(SlapdServer::baseDn(), {}, {}, LdapClient::Scope::Base), LdapClient::Objects());
        QCOMPARE(log.count(QStringLiteral("attributes empty!")), 1);
        QCOMPARE(client.queryDistinguishedNames(QString(), {}, LdapClient::Scope::Base), QStringList());
        QCOMPARE(log.count(QStringLiteral("DN is empty!")), 2);
        // The root entry's naming context attributes are the exception.
        QCOMPARE(client.queryAttributeValues(QString(), QStringLiteral("namingContexts"), {}, LdapClient::Scope::Base),
                 QStringList{QStringLiteral("o=lab")});
    }

    void debugOutputOfTheLibraryHoldsNoPassword()
    {
        const auto password = SlapdServer::userPassword(QStringLiteral("carol"));
        configuration().setUseBindCredentials(true);
        configuration().setBindDN(SlapdServer::userDn(QStringLiteral("carol")));
        configuration().setBindPassword(*Configuration::Password::fromPlainText(password.toUtf8()));

        QTemporaryFile capture;
        QVERIFY(capture.open());
        fflush(stderr);
        fflush(stdout);
        const int savedErr = dup(STDERR_FILENO);
        const int savedOut = dup(STDOUT_FILENO);
        dup2(capture.handle(), STDERR_FILENO);
        dup2(capture.handle(), STDOUT_FILENO);

        qputenv("CORLAN_DEBUG_LDAP_LIBRARY", "1");
        bool bound = false;
        QStringList users;
        {
            MessageLog log;
            LdapClient client(configuration());
            bound = client.isBound();
            users = client.queryDistinguishedNames(QStringLiteral("ou=Users,o=lab"), {}, LdapClient::Scope::One);
        }
        qunsetenv("CORLAN_DEBUG_LDAP_LIBRARY");
        const int off = 0;
        ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &off);

        fflush(stderr);
        fflush(stdout);
        dup2(savedErr, STDERR_FILENO);
        dup2(savedOut, STDOUT_FILENO);
        close(savedErr);
        close(savedOut);

        QVERIFY(bound);
        QCOMPARE(users.size(), 3);
        capture.seek(0);
        const auto output = capture.readAll();
        // The library did write its trace, and the clear-text warning is there.
        QVERIFY2(output.contains("ldap_"), output.left(2000).constData());
        QVERIFY(output.contains("clear text"));
        QVERIFY(!output.contains(password.toUtf8()));
        QVERIFY(!output.toLower().contains(password.toUtf8().toHex()));
        const auto spacedHex = password.toUtf8().toHex(' ');
        QVERIFY(!output.toLower().contains(spacedHex));
    }

    void normalizedDnsCompareAsTheServerDoes_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("equal");

        QTest::newRow("comma escapes") << QStringLiteral("ou=Lab\\, North,o=lab") << QStringLiteral("ou=Lab\\2C North,o=lab")
                                       << true;
        QTest::newRow("hex in lower case") << QStringLiteral("ou=Lab\\2c North,o=lab")
                                           << QStringLiteral("ou=Lab\\, North,o=lab") << true;
        QTest::newRow("letter case and blanks") << QStringLiteral("CN=PC1, OU=Room1,O=Lab")
                                                << QStringLiteral("cn=pc1,ou=room1,o=lab") << true;
        QTest::newRow("utf-8 and its escapes") << QStringLiteral("cn=Rechner-ü,o=lab")
                                               << QStringLiteral("CN=RECHNER-\\C3\\BC,o=lab") << true;
        QTest::newRow("multi-valued rdn") << QStringLiteral("cn=a+sn=b,o=x") << QStringLiteral("SN=B+CN=A,o=x") << true;
        QTest::newRow("other entry") << QStringLiteral("cn=pc1,o=lab") << QStringLiteral("cn=pc2,o=lab") << false;
        QTest::newRow("escaped comma is no separator") << QStringLiteral("ou=Lab\\, North,o=lab")
                                                       << QStringLiteral("ou=Lab,ou=North,o=lab") << false;
        QTest::newRow("no dn") << QStringLiteral("pc1") << QStringLiteral("PC1") << true;
    }

    void normalizedDnsCompareAsTheServerDoes()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, equal);
        QCOMPARE(LdapClient::normalizeDn(first) == LdapClient::normalizeDn(second), equal);
    }

    void filterAndDnFunctions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");

        const auto row = [](const char* name, const char* function, const QStringList& arguments,
                            const QStringList& expected) {
            QTest::newRow(name) << QString::fromLatin1(function) << arguments << expected;
        };

        row("escape backslash first", "escape", {QStringLiteral("\\2a")}, {QStringLiteral("\\5c2a")});
        row("escape asterisk", "escape", {QStringLiteral("a*b")}, {QStringLiteral("a\\2ab")});
        row("escape parentheses and NUL", "escape", {QStringLiteral("(x)") + QChar(0)},
            {QStringLiteral("\\28x\\29\\00")});
        row("escape leaves the rest", "escape", {QStringLiteral("Grüße, =&|!~<>")}, {QStringLiteral("Grüße, =&|!~<>")});

        row("filter with escaped value", "filter", {QStringLiteral("uid"), QStringLiteral("a*"), QString()},
            {QStringLiteral("(uid=a\\2a)")});
        row("filter presence", "filter", {QStringLiteral("uid"), QString(), QString()}, {QStringLiteral("(uid=*)")});
        row("filter extra alone", "filter", {QString(), QStringLiteral("ignored"), QStringLiteral("(objectClass=user)")},
            {QStringLiteral("(objectClass=user)")});
        row("filter conjunction", "filter",
            {QStringLiteral("cn"), QStringLiteral("Room 1"), QStringLiteral("(objectClass=group)")},
            {QStringLiteral("(&(objectClass=group)(cn=Room 1))")});
        row("filter percent signs", "filter", {QStringLiteral("cn"), QStringLiteral("%1 %2"), QStringLiteral("(x=%1)")},
            {QStringLiteral("(&(x=%1)(cn=%1 %2))")});
        row("filter all empty", "filter", {QString(), QString(), QString()}, {QString()});

        row("parenthesize", "parenthesize", {QStringLiteral("objectClass=user")}, {QStringLiteral("(objectClass=user)")});
        row("parenthesize kept", "parenthesize", {QStringLiteral("(objectClass=user)")},
            {QStringLiteral("(objectClass=user)")});
        row("parenthesize empty", "parenthesize", {QString()}, {QString()});

        row("strip other case", "strip", {QStringLiteral("CN=Teachers,OU=Groups,OU=Campus,O=Lab"), QStringLiteral("ou=campus,o=lab")},
            {QStringLiteral("CN=Teachers,OU=Groups")});
        row("strip base itself", "strip", {QStringLiteral("O=Lab"), QStringLiteral("o=lab")}, {QString()});
        row("strip without comma", "strip", {QStringLiteral("cn=a,xdc=org"), QStringLiteral("dc=org")},
            {QStringLiteral("cn=a,xdc=org")});
        row("strip outside", "strip", {QStringLiteral("cn=a,o=other"), QStringLiteral("o=lab")},
            {QStringLiteral("cn=a,o=other")});

        row("add", "add", {QStringLiteral("ou=Users"), QStringLiteral("o=lab")}, {QStringLiteral("ou=Users,o=lab")});
        row("add empty relative", "add", {QString(), QStringLiteral("o=lab")}, {QStringLiteral("o=lab")});
        row("add both empty", "add", {QString(), QString()}, {QString()});
        row("add empty base", "add", {QStringLiteral("ou=Users"), QString()}, {QStringLiteral("ou=Users,")});

        row("subdn", "subdn", {QStringLiteral("ou=Users"), QStringLiteral("o=lab")}, {QStringLiteral("ou=Users,o=lab")});
        row("subdn empty subtree", "subdn", {QString(), QStringLiteral("o=lab")}, {QStringLiteral("o=lab")});
        row("subdn empty base", "subdn", {QStringLiteral("ou=Users"), QString()}, {QString()});

        row("rdns escaped comma", "rdns", {QStringLiteral("cn=Lab\\, North,ou=x")},
            {QStringLiteral("cn=Lab\\, North"), QStringLiteral("ou=x")});
        row("rdns untrimmed", "rdns", {QStringLiteral("cn=a, ou=b")}, {QStringLiteral("cn=a"), QStringLiteral(" ou=b")});
        row("rdns trailing comma", "rdns", {QStringLiteral("cn=a,")}, {QStringLiteral("cn=a"), QString()});
        row("rdns empty", "rdns", {QString()}, {QString()});

        row("parent single", "parent", {QStringLiteral("o=lab")}, {QString()});
        row("parent three", "parent", {QStringLiteral("cn=pc1,ou=Room1,o=lab")}, {QStringLiteral("ou=Room1,o=lab")});
        row("parent escaped", "parent", {QStringLiteral("cn=a\\,b,ou=x,o=y")}, {QStringLiteral("ou=x,o=y")});
    }

    void filterAndDnFunctions()
    {
        QFETCH(QString, function);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);

        QStringList result;
        if (function == QLatin1String("escape")) {
            result = {LdapClient::escapeFilterValue(arguments.at(0))};
        } else if (function == QLatin1String("filter")) {
            result = {LdapClient::constructQueryFilter(arguments.at(0), arguments.at(1), arguments.at(2))};
        } else if (function == QLatin1String("parenthesize")) {
            result = {LdapClient::parenthesizeFilter(arguments.at(0))};
        } else if (function == QLatin1String("strip")) {
            result = {LdapClient::stripBaseDn(arguments.at(0), arguments.at(1))};
        } else if (function == QLatin1String("add")) {
            result = {LdapClient::addBaseDn(arguments.at(0), arguments.at(1))};
        } else if (function == QLatin1String("subdn")) {
            result = {LdapClient::constructSubDn(arguments.at(0), arguments.at(1))};
        } else if (function == QLatin1String("rdns")) {
            result = LdapClient::toRDNs(arguments.at(0));
        } else if (function == QLatin1String("parent")) {
            result = {LdapClient::parentDn(arguments.at(0))};
        }
        QCOMPARE(result, expected);
    }
};

CORLAN_TEST_GUILESS_MAIN(LdapClientTest)
#include "test_ldapclient.moc"
