/*
 * Gives the plug-in system a user-groups back-end with fixed, empty answers. Its uid, version,
 * name and default status come from the macros DUMMY_UID, DUMMY_VERSION, DUMMY_NAME and
 * DUMMY_IS_DEFAULT, so the same source built with different values gives plug-ins that differ only
 * in those fields.
 */
#include <QObject>

#include "PluginInterface.h"
#include "UserGroupsBackendInterface.h"

// A user-groups back-end that knows no groups. Its upgrade step leaves the version it was asked to
// upgrade from in the environment variable CORLAN_TEST_DUMMY_UPGRADED_FROM, where tests read it.
class DummyPlugin : public QObject, PluginInterface, UserGroupsBackendInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Dummy")
    Q_INTERFACES(PluginInterface UserGroupsBackendInterface)
public:
    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral(DUMMY_UID));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber::fromString(QStringLiteral(DUMMY_VERSION));
    }

    QString name() const override
    {
        return QStringLiteral(DUMMY_NAME);
    }

    QString description() const override
    {
        return QStringLiteral("Dummy plug-in for tests");
    }

    QString vendor() const override
    {
        return QStringLiteral("Corlan tests");
    }

    QString copyright() const override
    {
        return QStringLiteral("Corlan tests");
    }

    Plugin::Flags flags() const override
    {
        // The plug-in claims to provide the default implementation only when DUMMY_IS_DEFAULT is
        // true.
        return DUMMY_IS_DEFAULT ? Plugin::ProvidesDefaultImplementation : Plugin::NoFlags;
    }

    void upgrade(const QVersionNumber& oldVersion) override
    {
        // qputenv changes this process's environment, so a test in the same process or a child
        // started afterwards sees the value, and a later upgrade overwrites it.
        qputenv("CORLAN_TEST_DUMMY_UPGRADED_FROM", oldVersion.toString().toUtf8());
    }

    QString userGroupsBackendName() const override
    {
        // The back-end name is the plug-in name, so it also follows DUMMY_NAME.
        return name();
    }

    void reloadConfiguration() override
    {
    }

    QStringList userGroups(bool queryDomainGroups) override
    {
        Q_UNUSED(queryDomainGroups)
        return {};
    }

    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override
    {
        Q_UNUSED(username)
        Q_UNUSED(queryDomainGroups)
        return {};
    }

    QString userGroupSecurityIdentifier(const QString& groupName) override
    {
        Q_UNUSED(groupName)
        return {};
    }
};

#include "DummyPlugin.moc"
