#pragma once

#include <QMap>

#include <memory>

#include "CommandLinePluginInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "LdapConfiguration.h"
#include "NetworkObjectDirectoryPluginInterface.h"
#include "PluginInterface.h"
#include "UserGroupsBackendInterface.h"

class LdapClient;
class LdapDirectory;

// Locations, computers and user groups from an LDAP or Active Directory server: a directory
// back-end, a user-groups back-end and the command-line module "ldap". The plug-in owns the LDAP
// settings; its own client and directory come into being on first use.
class LdapPlugin : public QObject,
                   PluginInterface,
                   CommandLinePluginInterface,
                   NetworkObjectDirectoryPluginInterface,
                   UserGroupsBackendInterface,
                   ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Ldap")
    // "help" without a word, or with one it has no help for, is an invalid command.
    Q_CLASSINFO("CommandLineHelp", "module")
    Q_INTERFACES(PluginInterface CommandLinePluginInterface NetworkObjectDirectoryPluginInterface
                     UserGroupsBackendInterface ConfigurationPagePluginInterface)
public:
    explicit LdapPlugin(QObject* parent = nullptr);
    ~LdapPlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;
    void upgrade(const QVersionNumber& oldVersion) override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

    QString directoryName() const override;
    NetworkObjectDirectory* createNetworkObjectDirectory(QObject* parent) override;

    QString userGroupsBackendName() const override;
    void reloadConfiguration() override;
    QStringList userGroups(bool queryDomainGroups) override;
    QString userGroupsError() const override;
    QStringList groupsOfUser(const QString& username, bool queryDomainGroups) override;
    QString userGroupSecurityIdentifier(const QString& groupName) override;

    // A new page over the plug-in's settings; the caller owns it.
    ConfigurationPage* createConfigurationPage() override;

    LdapConfiguration& configuration()
    {
        return m_configuration;
    }

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_autoconfigurebasedn(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_query(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);

private:
    LdapClient& ldapClient();
    LdapDirectory& ldapDirectory();
    // What failed in a query of the command-line module, with the server's reason.
    static QString queryFailureText(const LdapClient& client);

    LdapConfiguration m_configuration;
    const QMap<QString, QString> m_commands;
    std::unique_ptr<LdapClient> m_client;
    std::unique_ptr<LdapDirectory> m_directory;
    QString m_userGroupsError;
};
