/*
 * Tests the built LDAP plug-in as the core loads it, and the plug-in's command-line module run in
 * a separate process, against one private server shared by all tests. Each test first writes a
 * configuration with store() or CoreTestSupport::storeConfiguration, then builds a fresh core that
 * loads the plug-in from m_plugins and reads that configuration, or runs the command-line program
 * through cli(). pluginObject picks the plug-in out of the loaded objects by uid. Some tests
 * suspend the shared server and always resume it before they finish.
 */
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "AccessControlProvider.h"
#include "AccessControlRule.h"
#include "CommandLinePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LdapTestSupport.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

using namespace LdapTestSupport;

namespace
{

// The plug-in's uid, used to find it among loaded plug-ins and to record its version.
const auto LdapPluginUid = QUuid(QStringLiteral("6f0a491e-c1c6-4338-8244-f823b0bf8670"));

using Values = QMap<QString, QVariant>;

}

// The built plug-in as the core loads it (identity, upgrade, user-groups back-end and access
// control) and its command-line module run as the real corlan-cli, against a private slapd.
class LdapPluginTest : public QObject
{
    Q_OBJECT
private:
    // Folder the core loads plug-ins from; initTestCase copies the built plug-in into it.
    CoreTestSupport::PluginFolder m_plugins;
    // The directory server every test uses, started once in initTestCase.
    SlapdServer m_server;

    // The plug-in in a core built over the stored configuration.
    static QObject* pluginObject(CorlanCore& core)
    {
        // qobject_cast yields null for objects that are not plug-ins; nullptr is returned if the
        // plug-in was not loaded.
        for (auto* object : core.pluginManager()->pluginObjects()) {
            const auto* plugin = qobject_cast<PluginInterface*>(object);
            if (plugin && plugin->uid() == LdapPluginUid) {
                return object;
            }
        }
        return nullptr;
    }

    // Stores the server settings plus the given LDAP values and core changes.
    void store(const std::function<void(LdapConfiguration&)>& ldapChange,
               const std::function<void(CorlanConfiguration&)>& coreChange = {})
    {
        // Server and directory settings go first so that ldapChange can override them. Recording
        // version 1.2 keeps the upgrade from changing the stored values, as the upgrade rows
        // expect for that version. Core changes come last.
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            LdapConfiguration ldap(&configuration);
            configureServer(ldap, m_server);
            configureDirectory(ldap);
            if (ldapChange) {
                ldapChange(ldap);
            }
            configuration.setPluginVersions({{LdapPluginUid.toString(), QStringLiteral("1.2")}});
            if (coreChange) {
                coreChange(configuration);
            }
        });
    }

    static TestProgram::Result cli(const QStringList& arguments, const QByteArray& input = {})
    {
        // Prefixes the module name, so cli({"query", "users"}) runs the program with "ldap query
        // users".
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("ldap")} + arguments, input);
    }

    static QString storedValue(const QString& key)
    {
        // A fresh core reads what the command-line program stored; the value comes from the "LDAP"
        // section.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("LdapPluginTest"));
        return core.configuration()->value(key, QStringLiteral("LDAP")).toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("ldap.so")),
                            QDir(m_plugins.path()).filePath(QStringLiteral("ldap.so"))));
        // Stays up for all tests; tests that suspend it resume it before they end.
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
    }

    void identityAndInterfaces()
    {
        store({});
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("LdapPluginTest"));
        auto* object = pluginObject(core);
        QVERIFY(object);
        QCOMPARE(object->metaObject()->className(), "LdapPlugin");

        const auto* plugin = qobject_cast<PluginInterface*>(object);
        QCOMPARE(plugin->version(), QVersionNumber(1, 2));
        QCOMPARE(plugin->name(), QStringLiteral("LDAP/AD"));
        QCOMPARE(plugin->description(), QStringLiteral("LDAP/AD support for Labrix"));
        // The plug-in must declare no flags.
        QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::NoFlags));

        const auto* module = qobject_cast<CommandLinePluginInterface*>(object);
        QVERIFY(module);
        QCOMPARE(module->commandLineModuleName(), QStringLiteral("ldap"));
        // The module lists its three commands in this order.
        QCOMPARE(module->commands(), (QStringList{QStringLiteral("autoconfigurebasedn"), QStringLiteral("help"),
                                                  QStringLiteral("query")}));
        QCOMPARE(module->commandHelp(QStringLiteral("query")), QStringLiteral("Query objects from LDAP directory"));
        // An unknown command has no help text.
        QCOMPARE(module->commandHelp(QStringLiteral("list")), QString());

        auto* directoryPlugin = qobject_cast<NetworkObjectDirectoryPluginInterface*>(object);
        QVERIFY(directoryPlugin);
        QCOMPARE(directoryPlugin->directoryName(), QStringLiteral("LDAP/AD (load computers and locations from LDAP/AD)"));

        auto* backend = qobject_cast<UserGroupsBackendInterface*>(object);
        QVERIFY(backend);
        QCOMPARE(backend->userGroupsBackendName(), QStringLiteral("LDAP/AD (load users and groups from LDAP/AD)"));
        // An LDAP group DN yields an empty security identifier.
        QCOMPARE(backend->userGroupSecurityIdentifier(QStringLiteral("cn=Teachers,ou=Groups")), QString());
    }

    void userGroupsBackendAndAccessControl()
    {
        const auto teachers = QStringLiteral("cn=Teachers,ou=Groups");
        store({}, [&](CorlanConfiguration& configuration) {
            configuration.setUserGroupsBackend(LdapPluginUid);
            configuration.setAccessControlUserGroupsBackend(LdapPluginUid);
            configuration.setAuthorizedUserGroups({teachers});
        });

        // Built as the server component, which uses the configured back-end and access control.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("LdapPluginTest"));
        auto* backend = core.userGroupsBackendManager()->configuredBackend();
        QVERIFY(backend);
        // The configured back-end is the loaded plug-in object itself.
        QCOMPARE(backend, qobject_cast<UserGroupsBackendInterface*>(pluginObject(core)));

        // Logins carry a domain prefix; results are sorted before comparison since no order is
        // checked.
        auto aliceGroups = backend->groupsOfUser(QStringLiteral("LAB\\alice"), false);
        aliceGroups.sort();
        QCOMPARE(aliceGroups, (QStringList{QStringLiteral("cn=Staff,ou=Groups"), teachers}));
        QCOMPARE(backend->groupsOfUser(QStringLiteral("LAB\\nobody"), false), QStringList());
        // Expects exactly the fixture's three groups.
        auto all = backend->userGroups(true);
        all.sort();
        QCOMPARE(all, (QStringList{QStringLiteral("cn=Staff,ou=Groups"), QStringLiteral("cn=Students,ou=Groups"), teachers}));

        // With access restricted to groups, alice is allowed as a Teachers member, bob is denied,
        // and carol is not a member.
        core.configuration()->setAccessRestrictedToUserGroups(true);
        AccessControlProvider provider;
        const auto alice = provider.checkAccess(QStringLiteral("LAB\\alice"), QStringLiteral("127.0.0.1"), {});
        QCOMPARE(alice.access, AccessControlProvider::Access::Allow);
        QCOMPARE(alice.reason, AccessControlProvider::Reason::InAuthorizedGroup);
        const auto bob = provider.checkAccess(QStringLiteral("LAB\\bob"), QStringLiteral("127.0.0.1"), {});
        QCOMPARE(bob.access, AccessControlProvider::Access::Deny);
        QCOMPARE(bob.reason, AccessControlProvider::Reason::NotInAuthorizedGroup);
        QVERIFY(provider.isMemberOfUserGroup(QStringLiteral("LAB\\alice"), teachers));
        QVERIFY(!provider.isMemberOfUserGroup(QStringLiteral("LAB\\carol"), teachers));
    }

    void accessControlRuleOnAnLdapGroup()
    {
        // Rules are evaluated in stored order: alice matches the Teachers rule first, and bob
        // falls through to "deny all", which ignores conditions.
        AccessControlRule allowTeachers;
        allowTeachers.setName(QStringLiteral("teachers"));
        allowTeachers.setAction(AccessControlRule::Action::Allow);
        allowTeachers.setConditionEnabled(AccessControlRule::Condition::MemberOfUserGroup, true);
        allowTeachers.setConditionSubject(AccessControlRule::Condition::MemberOfUserGroup,
                                          AccessControlRule::Subject::AccessingUser);
        allowTeachers.setConditionArgument(AccessControlRule::Condition::MemberOfUserGroup,
                                           QStringLiteral("cn=Teachers,ou=Groups"));
        AccessControlRule denyAll;
        denyAll.setName(QStringLiteral("deny all"));
        denyAll.setAction(AccessControlRule::Action::Deny);
        denyAll.setIgnoreConditions(true);

        store({}, [&](CorlanConfiguration& configuration) {
            configuration.setUserGroupsBackend(LdapPluginUid);
            configuration.setAccessControlUserGroupsBackend(LdapPluginUid);
            configuration.setAccessControlRules(QJsonArray{allowTeachers.toJson(), denyAll.toJson()});
            configuration.setAccessControlRulesProcessingEnabled(true);
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("LdapPluginTest"));
        AccessControlProvider provider;
        const auto alice = provider.checkAccess(QStringLiteral("LAB\\alice"), QStringLiteral("127.0.0.1"), {});
        QCOMPARE(alice.access, AccessControlProvider::Access::Allow);
        QCOMPARE(alice.reason, AccessControlProvider::Reason::RuleMatched);
        const auto bob = provider.checkAccess(QStringLiteral("LAB\\bob"), QStringLiteral("127.0.0.1"), {});
        QCOMPARE(bob.access, AccessControlProvider::Access::Deny);
        QVERIFY(bob.matchedRule);
        QCOMPARE(bob.matchedRule->name(), QStringLiteral("deny all"));
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("recordedVersion");
        QTest::addColumn<Values>("stored");
        QTest::addColumn<Values>("expected");

        // UsersFilter lacks parentheses, ComputersFilter has them and UserGroupsFilter is empty,
        // which covers each case of the filter fix.
        const Values filters{{QStringLiteral("UsersFilter"), QStringLiteral("objectClass=person")},
                             {QStringLiteral("ComputersFilter"), QStringLiteral("(objectClass=device)")},
                             {QStringLiteral("UserGroupsFilter"), QString()}};
        // Values stored under legacy keys.
        const Values legacy{{QStringLiteral("UserLoginAttribute"), QStringLiteral("sAMAccountName")},
                            {QStringLiteral("ComputerRoomMembersByAttribute"), true},
                            {QStringLiteral("ComputerRoomAttribute"), QStringLiteral("roomNumber")}};
        // Values already stored under current keys.
        const Values current{{QStringLiteral("LocationNameAttribute"), QStringLiteral("ou")},
                             {QStringLiteral("ComputerLocationsByContainer"), true}};

        // From 1.0 the upgrade only parenthesises filters; UserLoginNameAttribute stays "uid", as
        // upgrade() stores it before the raw values.
        auto from10 = filters;
        from10.insert(legacy);
        auto expected10 = from10;
        expected10[QStringLiteral("UsersFilter")] = QStringLiteral("(objectClass=person)");
        expected10[QStringLiteral("UserLoginNameAttribute")] = QStringLiteral("uid");
        QTest::newRow("from 1.0: filters parenthesised, legacy not copied") << QStringLiteral("1.0") << from10 << expected10;

        auto from11 = filters;
        from11.insert(legacy);
        from11.insert(current);
        // From 1.1 each legacy value moves to its current key: UserLoginAttribute to
        // UserLoginNameAttribute, ComputerRoomMembersByAttribute to ComputerLocationsByAttribute
        // and ComputerRoomAttribute to ComputerLocationAttribute.
        auto expected11 = from11;
        expected11[QStringLiteral("UserLoginNameAttribute")] = QStringLiteral("sAMAccountName");
        expected11[QStringLiteral("ComputerLocationsByAttribute")] = true;
        expected11[QStringLiteral("ComputerLocationAttribute")] = QStringLiteral("roomNumber");
        // Not stored under their legacy keys: the current values stay.
        expected11[QStringLiteral("LocationNameAttribute")] = QStringLiteral("ou");
        expected11[QStringLiteral("ComputerLocationsByContainer")] = true;
        QTest::newRow("from 1.1: stored legacy values copied") << QStringLiteral("1.1") << from11 << expected11;

        // With no recorded version the unparenthesised UsersFilter is expected to stay as stored.
        auto unrecorded = current;
        unrecorded[QStringLiteral("UsersFilter")] = QStringLiteral("objectClass=person");
        auto expectedUnrecorded = unrecorded;
        expectedUnrecorded[QStringLiteral("UserLoginNameAttribute")] = QStringLiteral("uid");
        QTest::newRow("no recorded version keeps current values") << QString() << unrecorded << expectedUnrecorded;

        // A recorded 1.2 leaves even the 1.0 values exactly as stored.
        QTest::newRow("current version changes nothing") << QStringLiteral("1.2") << from10 << from10;
    }

    void upgrade()
    {
        QFETCH(QString, recordedVersion);
        QFETCH(Values, stored);
        QFETCH(Values, expected);

        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            LdapConfiguration ldap(&configuration);
            // Defaults are reset and the login attribute is set to "uid"; setValue then writes the
            // raw values under their exact keys. A version is recorded only if the row has one.
            resetConfiguration(ldap);
            ldap.setUserLoginNameAttribute(QStringLiteral("uid"));
            for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
                configuration.setValue(it.key(), it.value(), QStringLiteral("LDAP"));
            }
            if (!recordedVersion.isEmpty()) {
                configuration.setPluginVersions({{LdapPluginUid.toString(), recordedVersion}});
            }
        });

        // Building the core loads the plug-in, which runs the upgrade on the stored configuration.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("LdapPluginTest"));
        QVERIFY(pluginObject(core));
        LdapConfiguration ldap(core.configuration());
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
            const auto value = core.configuration()->value(it.key(), QStringLiteral("LDAP"), QVariant());
            // Compared as strings, so a stored bool true and the text "true" count as equal.
            QVERIFY2(value.toString() == it.value().toString(), qPrintable(it.key() + QStringLiteral(": ") + value.toString()));
        }
    }

    void upgradeEncryptsShortPasswords_data()
    {
        QTest::addColumn<QString>("recordedVersion");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("encrypted");

        // An absent password is expected to become an encrypted empty text, since an invalid
        // QVariant converts to an empty string.
        QTest::newRow("10 characters") << QStringLiteral("1.0") << QVariant(QStringLiteral("0123456789")) << true;
        QTest::newRow("absent") << QStringLiteral("1.0") << QVariant() << true;
        // Expected to be left exactly as stored.
        QTest::newRow("64 characters") << QStringLiteral("1.0") << QVariant(QString(64, QLatin1Char('a'))) << false;
        QTest::newRow("from 1.1 untouched") << QStringLiteral("1.1") << QVariant(QStringLiteral("0123456789")) << false;
    }

    void upgradeEncryptsShortPasswords()
    {
        QFETCH(QString, recordedVersion);
        QFETCH(QVariant, stored);
        QFETCH(bool, encrypted);

        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            LdapConfiguration ldap(&configuration);
            resetConfiguration(ldap);
            if (stored.isValid()) {
                configuration.setValue(QStringLiteral("BindPassword"), stored, QStringLiteral("LDAP"));
            }
            configuration.setPluginVersions({{LdapPluginUid.toString(), recordedVersion}});
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("LdapPluginTest"));
        LdapConfiguration ldap(core.configuration());
        const auto password = ldap.bindPassword();
        if (encrypted) {
            // The plain text must equal what was stored, while the stored form must differ from
            // it.
            const auto plain = password.plainText();
            QVERIFY(plain);
            QCOMPARE(plain->toString(), stored.toString());
            QVERIFY(password.encrypted() != stored.toString());
        } else {
            QCOMPARE(password.encrypted(), stored.toString());
        }
    }

    void queryModule_data()
    {
        // Mode 0 keeps the default location settings, 1 uses containers named by "ou", and 2 uses
        // the "l" attribute.
        QTest::addColumn<int>("mode");
        QTest::newRow("groups") << 0;
        QTest::newRow("containers") << 1;
        QTest::newRow("attribute") << 2;
    }

    void queryModule()
    {
        QFETCH(int, mode);
        store([mode](LdapConfiguration& ldap) {
            if (mode == 1) {
                ldap.setRecursiveSearchOperations(false);
                ldap.setComputerLocationsByContainer(true);
                ldap.setLocationNameAttribute(QStringLiteral("ou"));
            } else if (mode == 2) {
                ldap.setComputerLocationsByAttribute(true);
                ldap.setComputerLocationAttribute(QStringLiteral("l"));
            }
        });

        const auto locations = cli({QStringLiteral("query"), QStringLiteral("locations")});
        QCOMPARE(locations.exitCode, 0);
        // All three modes must list the same two locations, one per line, followed by "[OK]".
        QCOMPARE(locations.output, QStringLiteral("Room1\nRoom2\n[OK]\n"));

        const auto computers = cli({QStringLiteral("query"), QStringLiteral("computers")});
        QCOMPARE(computers.exitCode, 0);
        // The expected output is the server's own answer to the same filter, six DNs in the
        // server's order.
        const auto expected = m_server.searchDns(QStringLiteral("ou=Computers,o=lab"),
                                                 QStringLiteral("(&(objectClass=device)(host=*))"));
        QCOMPARE(expected.size(), 6);
        QCOMPARE(computers.output, expected.join(QLatin1Char('\n')) + QStringLiteral("\n[OK]\n"));

        // A name filter narrows the query to that user's DN.
        const auto one = cli({QStringLiteral("query"), QStringLiteral("users"), QStringLiteral("carol")});
        QCOMPARE(one.output, SlapdServer::userDn(QStringLiteral("carol")) + QStringLiteral("\n[OK]\n"));

        // A query that matches nothing still ends in "[OK]" with exit code 0.
        const auto none = cli({QStringLiteral("query"), QStringLiteral("users"), QStringLiteral("*")});
        QCOMPARE(none.exitCode, 0);
        QCOMPARE(none.output, QStringLiteral("[OK]\n"));
    }

    void queryFailuresAreReported_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("query");
        QTest::addColumn<QString>("message");

        const QStringList users{QStringLiteral("query"), QStringLiteral("users")};
        QTest::newRow("server down") << QStringLiteral("down") << users
                                     << QStringLiteral("LDAP connect failed: Can't contact LDAP server");
        QTest::newRow("failed bind") << QStringLiteral("bind") << users
                                     << QStringLiteral("LDAP bind failed: Invalid credentials");
        QTest::newRow("hung server") << QStringLiteral("hung") << users << QStringLiteral("failed: Timed out");
        QTest::newRow("referral") << QStringLiteral("referral")
                                  << QStringList{QStringLiteral("query"), QStringLiteral("computers")}
                                  << QStringLiteral("LDAP search failed: Referral");
        QTest::newRow("base DN missing") << QStringLiteral("nobase") << users
                                         << QStringLiteral("LDAP search failed: the search base is empty");
    }

    // Whatever fails, the module says what and ends with an error, as ldapsearch does; it never
    // reports an empty answer as success.
    void queryFailuresAreReported()
    {
        QFETCH(QString, failure);
        QFETCH(QStringList, query);
        QFETCH(QString, message);

        // Listening on port 0 lets the system choose a free port; the probe closes at the end of
        // the scope, so nothing listens there and the connection fails.
        int deadPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            deadPort = probe.serverPort();
        }

        // The one-second timeout bounds the hung case; each failure name changes one setting.
        store([&](LdapConfiguration& ldap) {
            ldap.setQueryTimeout(1000);
            if (failure == QLatin1String("down")) {
                ldap.setServerPort(deadPort);
            } else if (failure == QLatin1String("bind")) {
                ldap.setUseBindCredentials(true);
                ldap.setBindDN(SlapdServer::userDn(QStringLiteral("alice")));
                ldap.setBindPassword(*Configuration::Password::fromPlainText(QByteArrayLiteral("wrong")));
            } else if (failure == QLatin1String("referral")) {
                ldap.setComputerTree(QStringLiteral("ou=Elsewhere,ou=Computers"));
            } else if (failure == QLatin1String("nobase")) {
                ldap.setBaseDN(QString());
            }
        });

        // Only the hung case suspends the server, but it is resumed in every case.
        if (failure == QLatin1String("hung")) {
            m_server.suspend();
        }
        QElapsedTimer timer;
        timer.start();
        const auto result = cli(query);
        const auto elapsed = timer.elapsed();
        m_server.resume();

        // Every failure ends with exit code 255, the message on standard error and "[FAIL]" in
        // place of "[OK]".
        QCOMPARE(result.exitCode, 255);
        QVERIFY2(result.errors.contains(message), qPrintable(result.errors));
        QVERIFY2(!result.output.contains(QStringLiteral("[OK]")), qPrintable(result.output));
        QVERIFY(result.output.contains(QStringLiteral("[FAIL]")));
        if (failure == QLatin1String("hung")) {
            // One wait in the constructor's bind, one for the query: no further repeats.
            QVERIFY2(elapsed < 8000, qPrintable(QString::number(elapsed)));
        }
    }

    void querySizeLimitIsAFailureAfterThePartialAnswer()
    {
        // A private server limited to 100 entries; 303 added users plus the fixture's three give
        // the 306 checked below.
        SlapdServer server;
        server.setSizeLimit(100);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QByteArray ldif;
        for (int i = 0; i < 303; ++i) {
            const QByteArray uid = "user" + QByteArray::number(i);
            ldif += "dn: uid=" + uid + ",ou=Users,o=lab\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
                    "\nsn: " + uid + "\n\n";
        }
        QVERIFY2(server.addLdif(ldif), qPrintable(server.errorString()));

        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            LdapConfiguration ldap(&configuration);
            configureServer(ldap, server);
            configureDirectory(ldap);
            configuration.setPluginVersions({{LdapPluginUid.toString(), QStringLiteral("1.2")}});
        });

        const auto result = cli({QStringLiteral("query"), QStringLiteral("users")});
        QCOMPARE(result.exitCode, 255);
        QVERIFY2(result.errors.contains(QStringLiteral("LDAP search failed: Size limit exceeded")),
                 qPrintable(result.errors));
        // All 100 entries that came are printed before "[FAIL]".
        QCOMPARE(result.output.count(QStringLiteral(",ou=Users,o=lab\n")), 100);
        QVERIFY(result.output.endsWith(QStringLiteral("[FAIL]\n")));

        // All of them, once the server allows it.
        const auto all = server.searchDns(QStringLiteral("ou=Users,o=lab"), QStringLiteral("(objectClass=inetOrgPerson)"));
        QCOMPARE(all.size(), 306);
    }

    void moduleArgumentsAndHelp()
    {
        store({});

        // Object types are case-sensitive: "Users" is rejected with no output.
        const auto users = cli({QStringLiteral("query"), QStringLiteral("Users")});
        QCOMPARE(users.exitCode, 255);
        QCOMPARE(users.output, QString());
        QVERIFY(users.errors.contains(QStringLiteral("Invalid arguments given")));

        // A query with no object type also fails.
        const auto noType = cli({QStringLiteral("query")});
        QCOMPARE(noType.exitCode, 255);

        const auto help = cli({QStringLiteral("help"), QStringLiteral("query")});
        QCOMPARE(help.exitCode, 0);
        QCOMPARE(help.output, QStringLiteral("\nldap query <object type> [filter]\n\n"
                                             "Query objects from configured LDAP directory where <object type> may be one\n"
                                             "of \"locations\", \"computers\", \"groups\" or \"users\". You can optionally\n"
                                             "specify a filter such as \"foo*\".\n\n"));

        const auto autoHelp = cli({QStringLiteral("help"), QStringLiteral("autoconfigurebasedn")});
        QCOMPARE(autoHelp.exitCode, 0);
        QCOMPARE(autoHelp.output,
                 QStringLiteral("\nldap autoconfigurebasedn <LDAP URL> [<naming context attribute name>]\n\n"
                                "Automatically configures the LDAP base DN configuration setting by querying\n"
                                "the naming context attribute from given LDAP server. The LDAP url parameter\n"
                                "needs to follow the schema:\n\n"
                                "  ldap[s]://[user[:password]@]hostname[:port]\n\n"));

        // Help without a word, or for a word that is no command (its own word "help" and a command in
        // other letter case among them), is an invalid command: the message, then the command list.
        const auto commandList = QStringLiteral("Available commands:\n"
                                                "    autoconfigurebasedn - Auto-configure the base DN via naming context\n"
                                                "    help - Show help about command\n"
                                                "    query - Query objects from LDAP directory\n");
        for (const auto& arguments : {QStringList{QStringLiteral("help")},
                                      QStringList{QStringLiteral("help"), QStringLiteral("help")},
                                      QStringList{QStringLiteral("help"), QStringLiteral("Query")}}) {
            const auto invalid = cli(arguments);
            QCOMPARE(invalid.exitCode, 255);
            QCOMPARE(invalid.errors, QStringLiteral("[ERROR] Invalid command given\n"));
            QCOMPARE(invalid.output, commandList);
        }
    }

    void autoconfigureBaseDn()
    {
        store([](LdapConfiguration& ldap) {
            ldap.setBaseDN(QString());
            ldap.setQueryNamingContext(true);
        });

        // An empty argument, text that is not a URL and a URL with no host are all rejected, and
        // the base DN stays empty.
        for (const auto& url : {QString(), QStringLiteral("no url"), QStringLiteral("ldap://")}) {
            const auto result = cli({QStringLiteral("autoconfigurebasedn"), url});
            QCOMPARE(result.exitCode, 255);
            QVERIFY2(result.errors.contains(QStringLiteral(
                         "[ERROR] Please specify a valid LDAP url following the schema "
                         "\"ldap[s]://[user[:password]@]hostname[:port]\"\n")),
                     qPrintable(result.errors));
            QVERIFY(result.errors.contains(QStringLiteral("Invalid arguments given")));
        }
        QCOMPARE(storedValue(QStringLiteral("BaseDN")), QString());

        // No attribute given: the configured one (none: defaultNamingContext) finds nothing here.
        const auto fallback = cli({QStringLiteral("autoconfigurebasedn"), m_server.ldapUrl()});
        QVERIFY(fallback.errors.contains(
            QStringLiteral("No naming context attribute name given - falling back to configured value.")));
        QVERIFY(fallback.errors.contains(QStringLiteral("Could not query base DN. Please check your LDAP configuration.")));
        QCOMPARE(fallback.exitCode, 255);

        // With namingContexts the module finds o=lab, stores it, turns naming-context queries off
        // and keeps the attribute name.
        const auto result =
            cli({QStringLiteral("autoconfigurebasedn"), m_server.ldapUrl(), QStringLiteral("namingContexts")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.output.contains(
            QStringLiteral("[INFO] Configuring o=lab as base DN and disabling naming context queries.\n")));
        QCOMPARE(storedValue(QStringLiteral("BaseDN")), QStringLiteral("o=lab"));
        QCOMPARE(storedValue(QStringLiteral("QueryNamingContext")), QStringLiteral("false"));
        QCOMPARE(storedValue(QStringLiteral("NamingContextAttribute")), QStringLiteral("namingContexts"));
    }

    void autoconfigureReadsAMissingPasswordFromStandardInput()
    {
        store({});
        // The URL names a user but no password, so the module reads one line from standard input;
        // the wrong line fails, and the right one succeeds without the password appearing in any
        // output.
        auto url = QUrl(m_server.ldapUrl());
        url.setUserName(SlapdServer::userDn(QStringLiteral("alice")));
        const auto password = SlapdServer::userPassword(QStringLiteral("alice"));

        const auto wrong = cli({QStringLiteral("autoconfigurebasedn"), url.toString(), QStringLiteral("namingContexts")},
                               "wrong\n");
        QCOMPARE(wrong.exitCode, 255);
        QVERIFY(wrong.errors.contains(QStringLiteral("Could not query base DN. Please check your LDAP configuration.")));

        const auto right = cli({QStringLiteral("autoconfigurebasedn"), url.toString(), QStringLiteral("namingContexts")},
                               password.toUtf8() + "\n");
        QCOMPARE(right.exitCode, 0);
        QVERIFY(!right.output.contains(password));
        QVERIFY(!right.errors.contains(password));
    }
};

// Runs the slots without creating a GUI application.
CORLAN_TEST_GUILESS_MAIN(LdapPluginTest)
#include "test_ldapplugin.moc"
