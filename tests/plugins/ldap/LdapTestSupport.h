#pragma once

#include <QMutex>
#include <QStringList>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LdapConfiguration.h"
#include "SlapdServer.h"

// Helpers shared by the LDAP tests: the settings for the test server and a record of log lines.
namespace LdapTestSupport
{

// Every LDAP key removed: the section reads its defaults again.
inline void resetConfiguration(LdapConfiguration& configuration)
{
    for (auto* property : configuration.properties()) {
        configuration.removeValue(property->key(), property->parentKey());
    }
}

// The plain port of the server, its base DN and the trees of its directory, anonymous bind.
inline void configureServer(LdapConfiguration& configuration, const SlapdServer& server)
{
    resetConfiguration(configuration);
    configuration.setServerHost(QStringLiteral("127.0.0.1"));
    configuration.setServerPort(server.ldapPort());
    configuration.setBaseDN(SlapdServer::baseDn());
    configuration.setQueryTimeout(5000);
}

// The user, group and computer settings for the fixture's directory; locations are computer
// groups unless a test switches the mode.
inline void configureDirectory(LdapConfiguration& configuration)
{
    configuration.setUserTree(QStringLiteral("ou=Users"));
    configuration.setGroupTree(QStringLiteral("ou=Groups"));
    configuration.setComputerTree(QStringLiteral("ou=Computers"));
    configuration.setComputerGroupTree(QStringLiteral("ou=ComputerGroups"));
    configuration.setRecursiveSearchOperations(true);
    configuration.setUserLoginNameAttribute(QStringLiteral("uid"));
    configuration.setGroupMemberAttribute(QStringLiteral("member"));
    configuration.setComputerHostNameAttribute(QStringLiteral("host"));
    configuration.setComputerMacAddressAttribute(QStringLiteral("macAddress"));
    configuration.setComputersFilter(QStringLiteral("(objectClass=device)"));
    configuration.setUsersFilter(QStringLiteral("(objectClass=inetOrgPerson)"));
    configuration.setUserGroupsFilter(QStringLiteral("(objectClass=groupOfNames)"));
    configuration.setComputerGroupsFilter(QStringLiteral("(objectClass=groupOfNames)"));
    configuration.setComputerContainersFilter(QStringLiteral("(objectClass=organizationalUnit)"));
}

// A private server and, in the test's own process, a core with the LDAP settings over its
// configuration.
class Environment
{
public:
    // False (the server's error in errorString) when the server does not start.
    bool start(const QString& logName)
    {
        if (!server.start()) {
            return false;
        }
        core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master, logName);
        configuration = std::make_unique<LdapConfiguration>(core->configuration());
        return true;
    }

    void stop()
    {
        configuration.reset();
        core.reset();
        server.stop();
    }

    CoreTestSupport::PluginFolder plugins;
    SlapdServer server;
    std::unique_ptr<CorlanCore> core;
    std::unique_ptr<LdapConfiguration> configuration;
};

// Collects every log message of the process while it exists, and passes each on.
class MessageLog
{
public:
    MessageLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }

    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QStringList messages() const
    {
        QMutexLocker locker(&m_mutex);
        return m_messages;
    }

    int count(const QString& text) const
    {
        int n = 0;
        for (const auto& message : messages()) {
            n += message.contains(text) ? 1 : 0;
        }
        return n;
    }

    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_messages.clear();
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (auto* log = s_current) {
            {
                QMutexLocker locker(&log->m_mutex);
                log->m_messages.append(message);
            }
            if (log->m_previous) {
                log->m_previous(type, context, message);
            }
        }
    }

    static inline MessageLog* s_current{nullptr};
    QtMessageHandler m_previous{nullptr};
    mutable QMutex m_mutex;
    QStringList m_messages;
};

}
