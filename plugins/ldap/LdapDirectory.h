/*
 * Declares LdapDirectory, which owns an LdapClient and keeps copies of the attribute names,
 * filters and switches of an LdapConfiguration that it holds by reference. Queries return DN lists
 * or attribute values as plain strings. The getters expose the copied values, so callers can build
 * their own searches that agree with the class's own. The four tree DNs live in cache members that
 * are filled on first use.
 */
#pragma once

#include <QObject>

#include "LdapClient.h"

class LdapConfiguration;

// Turns the LDAP settings into searches: which users, groups, computers and locations exist and
// who belongs where. The settings are copied at construction; a changed setting reaches only a
// new instance.
class LdapDirectory : public QObject
{
    Q_OBJECT
public:
    explicit LdapDirectory(const LdapConfiguration& configuration, QObject* parent = nullptr);
    ~LdapDirectory() override = default;

    const LdapConfiguration& configuration() const
    {
        return m_configuration;
    }

    // Non-const, so callers run their own searches and batches on the same connection and read its
    // failure counters.
    LdapClient& client()
    {
        return m_client;
    }

    // For tests of one setting in isolation; cannot be undone.
    void disableAttributes();
    void disableFilters();

    // Not const, because each call may fill its cache member.
    QString usersDn();
    QString groupsDn();
    QString computersDn();
    QString computerGroupsDn();
    LdapClient::Scope computerSearchScope() const;

    // An empty filter value is the default; what it matches is decided by
    // LdapClient::constructQueryFilter.
    QStringList users(const QString& filterValue = {});
    QStringList groups(const QString& filterValue = {});
    QStringList userGroups(const QString& filterValue = {});
    QStringList computersByDisplayName(const QString& filterValue = {});
    QStringList computersByHostName(const QString& filterValue = {});
    QStringList computerGroups(const QString& filterValue = {});
    QStringList computerLocations(const QString& filterValue = {});

    QStringList groupMembers(const QString& groupDn);
    QStringList groupsOfUser(const QString& userDn);
    QStringList groupsOfComputer(const QString& computerDn);
    QStringList locationsOfComputer(const QString& computerDn);

    // Each returns the first value of one attribute of the given entry, or an empty string.
    QString userLoginName(const QString& userDn);
    QString computerDisplayName(const QString& computerDn);
    QString computerHostName(const QString& computerDn);
    QString computerMacAddress(const QString& computerDn);
    QString groupMemberUserIdentification(const QString& userDn);
    QString groupMemberComputerIdentification(const QString& computerDn);

    QStringList computerLocationEntries(const QString& locationName);

    QString hostToLdapFormat(const QString& host);
    QString computerObjectFromHost(const QString& host);

    LdapClient::Scope defaultSearchScope() const
    {
        return m_defaultSearchScope;
    }
    const QString& userLoginNameAttribute() const
    {
        return m_userLoginNameAttribute;
    }
    const QString& groupMemberAttribute() const
    {
        return m_groupMemberAttribute;
    }
    // Differs from groupMemberAttribute when nested groups are on: it carries the appended rule
    // and is used only inside filters, never to read values.
    const QString& groupMemberFilterAttribute() const
    {
        return m_groupMemberFilterAttribute;
    }
    // Not empty unless disableAttributes cleared it, because an unset setting becomes cn;
    // locationNameAttribute below behaves the same, without the clearing.
    const QString& computerDisplayNameAttribute() const
    {
        return m_computerDisplayNameAttribute;
    }
    const QString& computerHostNameAttribute() const
    {
        return m_computerHostNameAttribute;
    }
    const QString& computerMacAddressAttribute() const
    {
        return m_computerMacAddressAttribute;
    }
    const QString& locationNameAttribute() const
    {
        return m_locationNameAttribute;
    }
    const QString& computerLocationAttribute() const
    {
        return m_computerLocationAttribute;
    }
    const QString& userGroupsAttribute() const
    {
        return m_userGroupsAttribute;
    }
    const QString& usersFilter() const
    {
        return m_usersFilter;
    }
    const QString& userGroupsFilter() const
    {
        return m_userGroupsFilter;
    }
    const QString& computersFilter() const
    {
        return m_computersFilter;
    }
    const QString& computerGroupsFilter() const
    {
        return m_computerGroupsFilter;
    }
    const QString& computerContainersFilter() const
    {
        return m_computerContainersFilter;
    }
    bool identifyGroupMembersByNameAttribute() const
    {
        return m_identifyGroupMembersByNameAttribute;
    }
    bool computerLocationsByContainer() const
    {
        return m_computerLocationsByContainer;
    }
    bool computerLocationsByAttribute() const
    {
        return m_computerLocationsByAttribute;
    }
    bool computerHostNameAsFQDN() const
    {
        return m_computerHostNameAsFQDN;
    }
    bool queryUserGroupsFromUserAttribute() const
    {
        return m_queryUserGroupsFromUserAttribute;
    }
    // None of this class's own queries use it; the network object directory combines it with
    // computerLocationsByContainer.
    bool mapContainerStructureToLocations() const
    {
        return m_mapContainerStructureToLocations;
    }

private:
    QString treeDn(QString& cache, const QString& tree);
    QString firstValue(const QString& dn, const QString& attribute);

    // The caller's configuration, held by reference. The tree settings are read from it only when
    // a DN is first built, unlike the values copied into the members below.
    const LdapConfiguration& m_configuration;
    // Initialised after m_configuration, in declaration order, from the same configuration.
    LdapClient m_client;

    LdapClient::Scope m_defaultSearchScope;
    QString m_userLoginNameAttribute;
    QString m_groupMemberAttribute;
    QString m_groupMemberFilterAttribute;
    QString m_computerDisplayNameAttribute;
    QString m_computerHostNameAttribute;
    QString m_computerMacAddressAttribute;
    QString m_locationNameAttribute;
    QString m_computerLocationAttribute;
    QString m_userGroupsAttribute;
    QString m_usersFilter;
    QString m_userGroupsFilter;
    QString m_computersFilter;
    QString m_computerGroupsFilter;
    QString m_computerContainersFilter;
    bool m_identifyGroupMembersByNameAttribute;
    bool m_computerLocationsByContainer;
    bool m_computerLocationsByAttribute;
    bool m_computerHostNameAsFQDN;
    bool m_queryUserGroupsFromUserAttribute;
    bool m_mapContainerStructureToLocations;

    // Empty until first requested; treeDn or computerGroupsDn fills them, and nothing clears them.
    QString m_usersDn;
    QString m_groupsDn;
    QString m_computersDn;
    QString m_computerGroupsDn;
};
