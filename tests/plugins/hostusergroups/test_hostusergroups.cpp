#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "CorlanCore.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

const QList<users::User> Users{
    {QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")},
    {QStringLiteral("bob"), QString(), 1002, 100, QStringLiteral("/home/bob")},
};

// users lists no members, yet both users are expected in it; each user record carries its id 100.
const QList<users::Group> LocalGroups{
    {QStringLiteral("users"), 100, {}},
    {QStringLiteral("Teachers"), 200, {QStringLiteral("alice")}},
    {QStringLiteral("staff"), 300, {QStringLiteral("bob")}},
};

// Seen only when a domain is set and domain groups are asked for.
const QList<users::Group> DomainGroups{
    {QStringLiteral("Domain Users"), 513, {QStringLiteral("alice")}},
};

}

// The plug-in in a core that loads it next to the Windows platform, whose accounts the test
// scripts through the stand-in: what the back-end answers is what the computer knows.
class HostUserGroupsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // CORLAN_BUILD_DIR must name the build tree the plug-ins are copied from.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        for (const auto& plugin : {QStringLiteral("win32-platform.so"), QStringLiteral("hostusergroups.so")}) {
            QVERIFY(QFile::copy(builtPlugins.filePath(plugin), QDir(m_plugins.path()).filePath(plugin)));
        }
        // Set before the core below is constructed, so the folder is in place when it looks for
        // plug-ins.
        qputenv("CORLAN_PLUGIN_DIR", m_plugins.path().toLocal8Bit());

        scriptAccounts();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("HostUserGroupsTest"));
        // The back-end the manager reports as configured; isTheDefaultBackend checks it comes from
        // this plug-in.
        m_backend = m_core->userGroupsBackendManager()->configuredBackend();
        QVERIFY(m_backend);
    }

    void init()
    {
        scriptAccounts();
    }

    void cleanupTestCase()
    {
        m_core.reset();
        qunsetenv("CORLAN_PLUGIN_DIR");
    }

    void isTheDefaultBackend()
    {
        QObject* pluginObject = nullptr;
        // Walks all plug-in objects for the one whose back-end interface is the configured
        // back-end.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (qobject_cast<UserGroupsBackendInterface*>(object) == m_backend) {
                pluginObject = object;
            }
        }
        QVERIFY(pluginObject);
        QCOMPARE(pluginObject->metaObject()->className(), "HostUserGroupsPlugin");

        const auto* plugin = qobject_cast<PluginInterface*>(pluginObject);
        QVERIFY(plugin);
        QCOMPARE(plugin->uid(), Plugin::Uid(QStringLiteral("2917cdeb-ac13-4099-8715-20368254a367")));
        QCOMPARE(plugin->version(), QVersionNumber(1, 1));
        QCOMPARE(plugin->name(), QStringLiteral("HostUserGroups"));
        QCOMPARE(plugin->description(), QStringLiteral("User groups backend for system user groups"));
        // Only the default-implementation flag is set.
        QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::ProvidesDefaultImplementation));
        QCOMPARE(m_backend->userGroupsBackendName(), QStringLiteral("Default (system user groups)"));
    }

    void groupsComeFromThePlatform_data()
    {
        QTest::addColumn<bool>("domain");
        QTest::addColumn<bool>("queryDomainGroups");
        QTest::addColumn<QStringList>("all");
        QTest::addColumn<QStringList>("ofAlice");

        const QStringList local{QStringLiteral("users"), QStringLiteral("Teachers"), QStringLiteral("staff")};
        const QStringList localOfAlice{QStringLiteral("users"), QStringLiteral("Teachers")};
        QTest::newRow("local") << false << false << local << localOfAlice;
        QTest::newRow("domain not asked for") << true << false << local << localOfAlice;
        // Domain groups follow the local ones in both lists.
        QTest::newRow("with domain") << true << true << local + QStringList{QStringLiteral("Domain Users")}
                                     << localOfAlice + QStringList{QStringLiteral("Domain Users")};
    }

    void groupsComeFromThePlatform()
    {
        QFETCH(bool, domain);
        QFETCH(bool, queryDomainGroups);
        QFETCH(QStringList, all);
        QFETCH(QStringList, ofAlice);

        if (domain) {
            // Scripts the domain together with its groups; init removes it again before the next
            // row.
            testing::setDomain(QStringLiteral("SCHOOL"), QStringLiteral("DC01"), DomainGroups);
        }

        QCOMPARE(m_backend->userGroups(queryDomainGroups), all);
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("alice"), queryDomainGroups), ofAlice);
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("bob"), queryDomainGroups),
                 QStringList({QStringLiteral("users"), QStringLiteral("staff")}));
        // An unknown user gets an empty list.
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("nobody"), queryDomainGroups), QStringList());
    }

    // Nothing is cached: a changed account shows at the next call, reloading or not.
    void accountChangesShowAtOnce()
    {
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("bob"), false),
                 QStringList({QStringLiteral("users"), QStringLiteral("staff")}));

        auto groups = LocalGroups;
        // groups[1] is Teachers; scripting the changed copy alters the platform underneath the
        // back-end.
        groups[1].members.append(QStringLiteral("bob"));
        testing::setGroups(groups);
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("bob"), false),
                 QStringList({QStringLiteral("users"), QStringLiteral("Teachers"), QStringLiteral("staff")}));

        // Reloading keeps the new answer too.
        m_backend->reloadConfiguration();
        QCOMPARE(m_backend->groupsOfUser(QStringLiteral("bob"), false),
                 QStringList({QStringLiteral("users"), QStringLiteral("Teachers"), QStringLiteral("staff")}));
    }

    void securityIdentifiers()
    {
        const auto sid = m_backend->userGroupSecurityIdentifier(QStringLiteral("Teachers"));
        QVERIFY(sid.startsWith(QStringLiteral("S-1-5-21-")));
        QVERIFY(sid.endsWith(QStringLiteral("-1401")));

        // An unknown group gets whatever the platform gives: an empty text.
        QCOMPARE(m_backend->userGroupSecurityIdentifier(QStringLiteral("nobody-has-this")), QString());
    }

private:
    static void scriptAccounts()
    {
        // Clears any domain and changed accounts before users and groups are scripted again.
        testing::reset();
        testing::setUsers(Users);
        testing::setGroups(LocalGroups);
    }

    // Removed with the copied plug-ins when the test object is destroyed.
    QTemporaryDir m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Taken from m_core and used only while it lives.
    UserGroupsBackendInterface* m_backend{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(HostUserGroupsTest)

#include "test_hostusergroups.moc"
