/*
 * Builds LDAP searches from settings copied at construction and runs them through the member
 * LdapClient, returning lists of DNs or attribute values. Each public query picks a base DN from
 * the tree DNs, which are cached on first use, then a search scope and a filter.
 * constructQueryFilter composes that filter from an attribute, the caller's value and a configured
 * filter. Membership queries name a user or computer either by its DN or by its login or host
 * name, depending on one setting. Location queries take one of three paths: an attribute of the
 * computer, the container holding it, or computer groups.
 */
#include <QHash>
#include <QSet>

#include "CorlanCore.h"
#include "HostAddress.h"
#include "LdapConfiguration.h"
#include "LdapDirectory.h"

namespace
{

// Matches every entry; used with base-scope reads, where the DN alone selects the object.
const auto AnyObjectFilter = QStringLiteral("(objectclass=*)");
// Appended to the group member filter attribute when nested user groups are queried; see the
// constructor.
const auto NestedGroupsRule = QStringLiteral(":1.2.840.113556.1.4.1941:");

// At construction an unset name attribute falls back to cn. Example: an empty location name
// setting gives cn, so display and location names have an attribute to read until
// disableAttributes clears one.
QString orCn(const QString& attribute)
{
    return attribute.isEmpty() ? QStringLiteral("cn") : attribute;
}

}

// The configuration is held by reference and must outlive this object.
// m_groupMemberFilterAttribute starts as a copy of the member attribute, and recursive searches
// choose Sub scope, otherwise One.
LdapDirectory::LdapDirectory(const LdapConfiguration& configuration, QObject* parent) :
    QObject(parent),
    m_configuration(configuration),
    m_client(configuration),
    m_defaultSearchScope(configuration.recursiveSearchOperations() ? LdapClient::Scope::Sub : LdapClient::Scope::One),
    m_userLoginNameAttribute(configuration.userLoginNameAttribute()),
    m_groupMemberAttribute(configuration.groupMemberAttribute()),
    m_groupMemberFilterAttribute(m_groupMemberAttribute),
    m_computerDisplayNameAttribute(orCn(configuration.computerDisplayNameAttribute())),
    m_computerHostNameAttribute(configuration.computerHostNameAttribute()),
    m_computerMacAddressAttribute(configuration.computerMacAddressAttribute()),
    m_locationNameAttribute(orCn(configuration.locationNameAttribute())),
    m_computerLocationAttribute(configuration.computerLocationAttribute()),
    m_userGroupsAttribute(configuration.userGroupsAttribute()),
    m_usersFilter(configuration.usersFilter()),
    m_userGroupsFilter(configuration.userGroupsFilter()),
    m_computersFilter(configuration.computersFilter()),
    m_computerGroupsFilter(configuration.computerGroupsFilter()),
    m_computerContainersFilter(configuration.computerContainersFilter()),
    m_identifyGroupMembersByNameAttribute(configuration.identifyGroupMembersByNameAttribute()),
    m_computerLocationsByContainer(configuration.computerLocationsByContainer()),
    m_computerLocationsByAttribute(configuration.computerLocationsByAttribute()),
    m_computerHostNameAsFQDN(configuration.computerHostNameAsFQDN()),
    m_queryUserGroupsFromUserAttribute(configuration.queryUserGroupsFromUserAttribute()),
    m_mapContainerStructureToLocations(configuration.mapContainerStructureToLocations())
{
    // An attribute that names its own matching rule is taken as it is.
    if (configuration.queryNestedUserGroups() && !m_groupMemberFilterAttribute.contains(QLatin1Char(':'))) {
        // Example: with nested groups on, an attribute member becomes member followed by the rule
        // text; one already written with its own colon-delimited rule stays unchanged.
        m_groupMemberFilterAttribute += NestedGroupsRule;
    }
}

// Clears only these four attributes; the location, group member and user groups attributes stay.
// Host name searches with a value then return nothing (see computersByHostName), and reads of
// these attributes ask for an empty name.
void LdapDirectory::disableAttributes()
{
    m_userLoginNameAttribute.clear();
    m_computerDisplayNameAttribute.clear();
    m_computerHostNameAttribute.clear();
    m_computerMacAddressAttribute.clear();
}

// Clears all five configured filters, so later searches rest on attribute and value alone;
// computerLocationEntries then returns group members without matching them against computers.
void LdapDirectory::disableFilters()
{
    m_usersFilter.clear();
    m_userGroupsFilter.clear();
    m_computersFilter.clear();
    m_computerGroupsFilter.clear();
    m_computerContainersFilter.clear();
}

// Builds the DN on the first call and returns the cached copy after that. An empty result is not
// cached, so it is rebuilt on every call. The base DN is read from the client at that first call,
// so a later change to it does not reach a filled cache.
QString LdapDirectory::treeDn(QString& cache, const QString& tree)
{
    if (cache.isEmpty()) {
        cache = LdapClient::constructSubDn(tree, m_client.baseDn());
    }
    return cache;
}

QString LdapDirectory::usersDn()
{
    return treeDn(m_usersDn, m_configuration.userTree());
}

QString LdapDirectory::groupsDn()
{
    return treeDn(m_groupsDn, m_configuration.groupTree());
}

QString LdapDirectory::computersDn()
{
    return treeDn(m_computersDn, m_configuration.computerTree());
}

// Falls back to the groups tree when no computer group tree is set. It is cached like the others,
// so from then on it holds the groups DN.
QString LdapDirectory::computerGroupsDn()
{
    if (m_computerGroupsDn.isEmpty()) {
        const auto tree = m_configuration.computerGroupTree();
        m_computerGroupsDn = tree.isEmpty() ? groupsDn() : LdapClient::constructSubDn(tree, m_client.baseDn());
    }
    return m_computerGroupsDn;
}

// With locations by container, computer searches cover the whole subtree whatever the recursive
// setting; otherwise the configured default scope applies.
LdapClient::Scope LdapDirectory::computerSearchScope() const
{
    return m_computerLocationsByContainer ? LdapClient::Scope::Sub : m_defaultSearchScope;
}

QStringList LdapDirectory::users(const QString& filterValue)
{
    return m_client.queryDistinguishedNames(
        usersDn(), LdapClient::constructQueryFilter(m_userLoginNameAttribute, filterValue, m_usersFilter),
        m_defaultSearchScope);
}

// Group names are matched on cn only, and unlike userGroups no configured filter narrows them.
QStringList LdapDirectory::groups(const QString& filterValue)
{
    return m_client.queryDistinguishedNames(
        groupsDn(), LdapClient::constructQueryFilter(QStringLiteral("cn"), filterValue), m_defaultSearchScope);
}

// Two sources. With the user attribute setting, the result is the values of that attribute
// gathered from every matching user entry. Otherwise it is the DNs of groups under the groups
// tree, narrowed by the user groups filter.
QStringList LdapDirectory::userGroups(const QString& filterValue)
{
    if (m_queryUserGroupsFromUserAttribute) {
        auto values = m_client.queryAttributeValues(
            usersDn(), m_userGroupsAttribute,
            LdapClient::constructQueryFilter(m_userGroupsAttribute, filterValue, m_usersFilter), m_defaultSearchScope);
        // Many users can name the same group; removeDuplicates keeps the first occurrence of each
        // value.
        values.removeDuplicates();
        return values;
    }
    return m_client.queryDistinguishedNames(
        groupsDn(), LdapClient::constructQueryFilter(QStringLiteral("cn"), filterValue, m_userGroupsFilter),
        m_defaultSearchScope);
}

// Uses computerSearchScope, so containers nested below the computers tree are searched when
// locations come from containers.
QStringList LdapDirectory::computersByDisplayName(const QString& filterValue)
{
    return m_client.queryDistinguishedNames(
        computersDn(),
        LdapClient::constructQueryFilter(m_computerDisplayNameAttribute, filterValue, m_computersFilter),
        computerSearchScope());
}

QStringList LdapDirectory::computersByHostName(const QString& filterValue)
{
    // Without a host name attribute no host name can match; the filter would otherwise be the
    // computers filter alone and every computer would match any name.
    if (m_computerHostNameAttribute.isEmpty() && !filterValue.isEmpty()) {
        return {};
    }
    return m_client.queryDistinguishedNames(
        computersDn(), LdapClient::constructQueryFilter(m_computerHostNameAttribute, filterValue, m_computersFilter),
        computerSearchScope());
}

QStringList LdapDirectory::computerGroups(const QString& filterValue)
{
    return m_client.queryDistinguishedNames(
        computerGroupsDn(),
        LdapClient::constructQueryFilter(m_locationNameAttribute, filterValue, m_computerGroupsFilter),
        m_defaultSearchScope);
}

// Takes location names from one source, chosen in this order: the location attribute of computers,
// the name attribute of containers under the computers tree, or the name attribute of computer
// groups. The names are deduplicated and sorted before returning.
QStringList LdapDirectory::computerLocations(const QString& filterValue)
{
    QStringList locations;
    if (m_computerLocationsByAttribute) {
        locations = m_client.queryAttributeValues(
            computersDn(), m_computerLocationAttribute,
            LdapClient::constructQueryFilter(m_computerLocationAttribute, filterValue, m_computersFilter),
            m_defaultSearchScope);
    } else if (m_computerLocationsByContainer) {
        locations = m_client.queryAttributeValues(
            computersDn(), m_locationNameAttribute,
            LdapClient::constructQueryFilter(m_locationNameAttribute, filterValue, m_computerContainersFilter),
            m_defaultSearchScope);
    } else {
        locations = m_client.queryAttributeValues(
            computerGroupsDn(), m_locationNameAttribute,
            LdapClient::constructQueryFilter(m_locationNameAttribute, filterValue, m_computerGroupsFilter),
            m_defaultSearchScope);
    }

    locations.removeDuplicates();
    // QString's operator< compares UTF-16 code units.
    std::sort(locations.begin(), locations.end());
    return locations;
}

QStringList LdapDirectory::groupMembers(const QString& groupDn)
{
    // Reads the member attribute of the group entry itself with base scope; the values are
    // whatever the server stores there.
    return m_client.queryAttributeValues(groupDn, m_groupMemberAttribute, AnyObjectFilter, LdapClient::Scope::Base);
}

QStringList LdapDirectory::groupsOfUser(const QString& userDn)
{
    // When groups are listed on the user entry, no member search is needed, and the user's own DN
    // is read with the users filter.
    if (m_queryUserGroupsFromUserAttribute) {
        // The attribute sits on the user entry itself.
        return m_client.queryAttributeValues(userDn, m_userGroupsAttribute, m_usersFilter, LdapClient::Scope::Base);
    }

    // When members are identified by name, this costs one more base read for the login name. An
    // empty identity, such as a user without that attribute, gives no groups rather than a search
    // for an empty member.
    const auto member = groupMemberUserIdentification(userDn);
    if (m_groupMemberFilterAttribute.isEmpty() || member.isEmpty()) {
        return {};
    }
    return m_client.queryDistinguishedNames(
        groupsDn(), LdapClient::constructQueryFilter(m_groupMemberFilterAttribute, member, m_userGroupsFilter),
        m_defaultSearchScope);
}

// Same as groupsOfUser for computers, searching under the computer groups DN with the computer
// groups filter; there is no attribute shortcut here.
QStringList LdapDirectory::groupsOfComputer(const QString& computerDn)
{
    const auto member = groupMemberComputerIdentification(computerDn);
    if (m_groupMemberFilterAttribute.isEmpty() || member.isEmpty()) {
        return {};
    }
    return m_client.queryDistinguishedNames(
        computerGroupsDn(),
        LdapClient::constructQueryFilter(m_groupMemberFilterAttribute, member, m_computerGroupsFilter),
        m_defaultSearchScope);
}

// Follows the same three paths as computerLocations, but for one known computer DN.
QStringList LdapDirectory::locationsOfComputer(const QString& computerDn)
{
    if (m_computerLocationsByAttribute) {
        return m_client.queryAttributeValues(computerDn, m_computerLocationAttribute, AnyObjectFilter,
                                             LdapClient::Scope::Base);
    }
    if (m_computerLocationsByContainer) {
        // Only the immediate parent container is read, with base scope, so with nested containers
        // only the nearest one names the location.
        return m_client.queryAttributeValues(LdapClient::parentDn(computerDn), m_locationNameAttribute,
                                             AnyObjectFilter, LdapClient::Scope::Base);
    }

    const auto member = groupMemberComputerIdentification(computerDn);
    if (m_groupMemberFilterAttribute.isEmpty() || member.isEmpty()) {
        return {};
    }
    return m_client.queryAttributeValues(
        computerGroupsDn(), m_locationNameAttribute,
        LdapClient::constructQueryFilter(m_groupMemberFilterAttribute, member, m_computerGroupsFilter),
        m_defaultSearchScope);
}

// value(0) returns an empty string when the attribute is absent or the read fails, and only the
// first of several values is kept.
QString LdapDirectory::firstValue(const QString& dn, const QString& attribute)
{
    return m_client.queryAttributeValues(dn, attribute, AnyObjectFilter, LdapClient::Scope::Base).value(0);
}

QString LdapDirectory::userLoginName(const QString& userDn)
{
    return firstValue(userDn, m_userLoginNameAttribute);
}

QString LdapDirectory::computerDisplayName(const QString& computerDn)
{
    return firstValue(computerDn, m_computerDisplayNameAttribute);
}

QString LdapDirectory::computerHostName(const QString& computerDn)
{
    // An empty DN returns empty without any query. groupMemberComputerIdentification relies on
    // this when members are identified by name.
    if (computerDn.isEmpty()) {
        return {};
    }
    return firstValue(computerDn, m_computerHostNameAttribute);
}

QString LdapDirectory::computerMacAddress(const QString& computerDn)
{
    if (computerDn.isEmpty()) {
        return {};
    }
    return firstValue(computerDn, m_computerMacAddressAttribute);
}

// Gives the DN itself, or the login name read from the entry. groupsOfUser compares this value
// with stored member values, so it must take the form the server uses for members.
QString LdapDirectory::groupMemberUserIdentification(const QString& userDn)
{
    return m_identifyGroupMembersByNameAttribute ? userLoginName(userDn) : userDn;
}

QString LdapDirectory::groupMemberComputerIdentification(const QString& computerDn)
{
    return m_identifyGroupMembersByNameAttribute ? computerHostName(computerDn) : computerDn;
}

// Resolves a location name to computer DNs along the same three paths as computerLocations.
QStringList LdapDirectory::computerLocationEntries(const QString& locationName)
{
    if (m_computerLocationsByAttribute) {
        return m_client.queryDistinguishedNames(
            computersDn(), LdapClient::constructQueryFilter(m_computerLocationAttribute, locationName, m_computersFilter),
            m_defaultSearchScope);
    }

    if (m_computerLocationsByContainer) {
        // Containers whose name matches are found first, and each is then searched with the
        // computers filter alone. A name that matches several containers merges their computers
        // without removing duplicates.
        const auto containers = m_client.queryDistinguishedNames(
            computersDn(),
            LdapClient::constructQueryFilter(m_locationNameAttribute, locationName, m_computerContainersFilter),
            m_defaultSearchScope);
        QStringList computers;
        for (const auto& container : containers) {
            computers += m_client.queryDistinguishedNames(
                container, LdapClient::constructQueryFilter({}, {}, m_computersFilter), m_defaultSearchScope);
        }
        return computers;
    }

    const auto groups = computerGroups(locationName);
    // A location name is expected to match one group. Several groups are still merged after a
    // warning, and no group gives an empty list.
    if (groups.size() != 1) {
        vWarning() << "location" << locationName << "does not resolve to exactly one computer group:" << groups;
    }
    if (groups.isEmpty()) {
        return {};
    }

    QStringList members;
    for (const auto& group : groups) {
        members += groupMembers(group);
    }
    // Without a computers filter the member values come back as stored, not normalised, and
    // possibly repeated across groups.
    if (m_computersFilter.isEmpty()) {
        return members;
    }

    // Members are compared with the computers' DNs as the server compares DNs: a member stored
    // as "ou=Lab\, North" or in other letter case is the entry the server writes as
    // "ou=Lab\2C North". The computer's DN is returned in the server's own form.
    const auto computers = computersByHostName();
    // The admitted computers are those found by a host name search without a value. Each is keyed
    // by its normalised DN, so each member needs only one hash lookup.
    QHash<QString, QString> admitted;
    admitted.reserve(computers.size());
    for (const auto& computer : computers) {
        admitted.insert(LdapClient::normalizeDn(computer), computer);
    }
    QStringList result;
    QSet<QString> seen;
    // The result keeps member order and drops members that are not admitted computers. It lists
    // each computer once, even when two member forms normalise to the same DN.
    for (const auto& member : std::as_const(members)) {
        const auto key = LdapClient::normalizeDn(member);
        const auto it = admitted.constFind(key);
        if (it != admitted.constEnd() && !seen.contains(key)) {
            seen.insert(key);
            result.append(it.value());
        }
    }
    return result;
}

// Converts through HostAddress to a plain host name or a fully qualified one, chosen by
// computerHostNameAsFQDN; empty input returns empty at once.
QString LdapDirectory::hostToLdapFormat(const QString& host)
{
    if (host.isEmpty()) {
        return {};
    }
    return HostAddress(host).convert(m_computerHostNameAsFQDN ? HostAddress::Type::FullyQualifiedDomainName
                                                              : HostAddress::Type::HostName);
}

// Zero matches and several matches both give an empty DN; only the case of several matches is
// logged.
QString LdapDirectory::computerObjectFromHost(const QString& host)
{
    const auto name = hostToLdapFormat(host);
    if (name.isEmpty()) {
        vWarning() << "could not resolve hostname, returning empty computer object";
        return {};
    }

    const auto computers = computersByHostName(name);
    if (computers.size() == 1) {
        return computers.first();
    }
    if (computers.size() > 1) {
        vWarning() << "more than one computer object found, returning empty computer object!";
    }
    return {};
}
