/*
 * Maps the LDAP directory onto the network object tree, with locations under the root and
 * computers under locations, filled as the tree asks for children. There are two layouts. With
 * container mapping, containers under the computers tree become nested locations and each level is
 * read with one-level searches; otherwise locations are flat names and each computer entry is read
 * on its own. Every refresh or query runs inside an LdapClient::Batch, and vanished objects are
 * removed only when the failed-query count did not change. After a batch fails with an
 * unresponsive server, refreshes and queries are skipped until the client's query timeout has
 * passed.
 */
#include <QSet>

#include "CorlanCore.h"
#include "LdapConfiguration.h"
#include "LdapNetworkObjectDirectory.h"

namespace
{

// The values of an attribute whatever the letter case of its name in the server's answer.
QStringList valuesOf(const QMap<QString, QStringList>& attributes, const QString& name)
{
    // Linear scan over the map; the first key that matches regardless of case wins, and a missing
    // attribute gives an empty list.
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) {
            return it.value();
        }
    }
    return {};
}

}

LdapNetworkObjectDirectory::LdapNetworkObjectDirectory(const LdapConfiguration& configuration, QObject* parent) :
    NetworkObjectDirectory(parent),
    m_directory(configuration)
{
}

// Nested container locations need both switches; with locations by container alone, locations are
// flat names read from the containers.
bool LdapNetworkObjectDirectory::containerStructure() const
{
    return m_directory.computerLocationsByContainer() && m_directory.mapContainerStructureToLocations();
}

NetworkObjectList LdapNetworkObjectDirectory::queryObjects(NetworkObject::Type type, NetworkObject::Attribute attribute,
                                                           const QVariant& value)
{
    // While holding off, every query answers empty at once; types other than locations and hosts
    // also give an empty list.
    if (holdingOff()) {
        return {};
    }
    const LdapClient::Batch batch(m_directory.client());
    NetworkObjectList result;
    switch (type) {
    case NetworkObject::Type::Location:
        result = queryLocations(attribute, value);
        break;
    case NetworkObject::Type::Host:
        result = queryHosts(attribute, value);
        break;
    default:
        break;
    }
    // Called while the batch is still open, so it sees whether this query's batch failed.
    noteOutage();
    return result;
}

// Without container locations, a host has exactly one parent: its first location. With them, a
// host or location gets the chain of its parent containers, nearest first. Other cases return no
// parents.
NetworkObjectList LdapNetworkObjectDirectory::queryParents(const NetworkObject& child)
{
    const LdapClient::Batch batch(m_directory.client());
    const bool byContainer = m_directory.computerLocationsByContainer();
    if (child.type() == NetworkObject::Type::Host && !byContainer) {
        // A computer without a location still gets one parent, with an empty name.
        return {NetworkObject(NetworkObject::Type::Location,
                              m_directory.locationsOfComputer(child.directoryAddress()).value(0))};
    }

    // Example: host cn=pc1,ou=lab,ou=pcs,dc=x with computers tree ou=pcs,dc=x gives
    // ou=lab,ou=pcs,dc=x and then ou=pcs,dc=x, where recursion stops. Each parent uses its DN as
    // both name and address.
    if ((child.type() == NetworkObject::Type::Host || child.type() == NetworkObject::Type::Location) && byContainer) {
        const auto parentDn = LdapClient::parentDn(child.directoryAddress());
        if (parentDn.isEmpty()) {
            return {};
        }
        const NetworkObject parentObject(NetworkObject::Type::Location, parentDn, {}, {}, parentDn);
        NetworkObjectList parents{parentObject};
        // The comparison only ignores case and does not normalise; a chain outside the computers
        // tree recurses until parentDn returns empty.
        if (parentDn.compare(m_directory.computersDn(), Qt::CaseInsensitive) != 0) {
            parents += queryParents(parentObject);
        }
        return parents;
    }

    return {};
}

bool LdapNetworkObjectDirectory::holdingOff() const
{
    return !m_holdOff.hasExpired();
}

void LdapNetworkObjectDirectory::noteOutage()
{
    auto& client = m_directory.client();
    // Only an unresponsive server starts the hold-off; a batch that failed for another reason lets
    // the next refresh try again.
    if (client.batchFailed() && client.serverUnresponsive()) {
        m_holdOff.setRemainingTime(client.queryTimeout());
    }
}

void LdapNetworkObjectDirectory::reportIncomplete(int failuresBefore)
{
    // What a failed or capped search gave is kept, and nothing it lacked is removed; the log
    // says that this refresh did not see everything.
    if (m_directory.client().failedQueries() != failuresBefore) {
        vWarning() << "the refresh is incomplete:" << m_directory.client().lastFailure();
    }
}

void LdapNetworkObjectDirectory::update()
{
    // setObjectPopulated runs even while holding off, so the root counts as loaded and keeps its
    // old children.
    const auto& root = object(rootId(), rootId());
    if (!holdingOff()) {
        // The first connection failure ends the refresh; the tree stays as it was.
        const LdapClient::Batch batch(m_directory.client());
        // Counted before updateObjects, so reportIncomplete sees a failure in any search of this
        // refresh.
        const auto failures = m_directory.client().failedQueries();
        updateObjects(root);
        reportIncomplete(failures);
        noteOutage();
    }
    setObjectPopulated(root);
}

void LdapNetworkObjectDirectory::fetchObjects(const NetworkObject& parent)
{
    // Only the root and locations have children; every other type is marked populated without a
    // query.
    switch (parent.type()) {
    case NetworkObject::Type::Root:
        update();
        break;
    case NetworkObject::Type::Location:
        if (!holdingOff()) {
            const LdapClient::Batch batch(m_directory.client());
            const auto failures = m_directory.client().failedQueries();
            updateObjects(parent);
            reportIncomplete(failures);
            noteOutage();
        }
        setObjectPopulated(parent);
        break;
    default:
        setObjectPopulated(parent);
        break;
    }
}

void LdapNetworkObjectDirectory::updateObjects(const NetworkObject& parent)
{
    if (containerStructure()) {
        updateLocations(parent);
        updateComputers(parent);
        return;
    }

    // Taken before the searches, so removeVanished can tell whether any of them failed.
    const auto failures = m_directory.client().failedQueries();

    if (parent.type() == NetworkObject::Type::Root) {
        // Flat layout: the root's children are location names only, with no DN.
        const auto names = m_directory.computerLocations();
        for (const auto& name : names) {
            addOrUpdateObject(NetworkObject(NetworkObject::Type::Location, name), parent);
        }
        removeVanished(parent, NetworkObject::Type::Location, failures,
                       [&names](const NetworkObject& object) { return names.contains(object.name()); });
        return;
    }

    const auto entries = m_directory.computerLocationEntries(parent.name());
    // Entries may be group members, stored in another form than the DN the server gives the
    // computer object: both compare in their normalised form.
    QSet<QString> entryDns;
    entryDns.reserve(entries.size());
    for (const auto& entry : entries) {
        entryDns.insert(LdapClient::normalizeDn(entry));
        // One base read per entry. Entries that fail the computers filter come back as None and
        // are not added, but their DN is still in entryDns.
        const auto computer = networkObjectForComputer(m_directory, entry);
        if (computer.type() == NetworkObject::Type::Host) {
            addOrUpdateObject(computer, parent);
        }
    }
    removeVanished(parent, NetworkObject::Type::Host, failures, [&entryDns](const NetworkObject& object) {
        return entryDns.contains(LdapClient::normalizeDn(object.directoryAddress()));
    });
}

QString LdapNetworkObjectDirectory::containerDn(const NetworkObject& parent)
{
    return parent.type() == NetworkObject::Type::Root ? m_directory.computersDn() : parent.directoryAddress();
}

void LdapNetworkObjectDirectory::removeVanished(const NetworkObject& parent, NetworkObject::Type type, int failuresBefore,
                                                const ObjectFilter& found)
{
    // A search that failed gives an empty answer; it must not empty the tree during an outage.
    if (m_directory.client().failedQueries() != failuresBefore) {
        // Nothing is removed when the count changed, even objects that a successful search did
        // find missing.
        return;
    }
    // Only children of the given type that the predicate does not find are removed; other types
    // under the same parent stay.
    removeObjects(parent, [type, &found](const NetworkObject& object) { return object.type() == type && !found(object); });
}

void LdapNetworkObjectDirectory::updateLocations(const NetworkObject& parent)
{
    const auto base = containerDn(parent);
    const auto failures = m_directory.client().failedQueries();
    // One-level search, so only direct child containers become locations here; deeper ones are
    // read when the tree fetches that location.
    const auto objects = m_directory.client().queryObjects(base, {m_directory.locationNameAttribute()},
                                                           m_directory.computerContainersFilter(), LdapClient::Scope::One);

    for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
        // Entries with no returned attribute are skipped. first() is the value list of the one
        // requested attribute, and an entry with several names adds one location per name, all
        // sharing its DN.
        if (it.value().isEmpty()) {
            continue;
        }
        for (const auto& name : it.value().first()) {
            addOrUpdateObject(NetworkObject(NetworkObject::Type::Location, name, {}, {}, it.key()), parent);
        }
    }

    removeVanished(parent, NetworkObject::Type::Location, failures,
                   [&objects](const NetworkObject& object) { return objects.contains(object.directoryAddress()); });
}

void LdapNetworkObjectDirectory::updateComputers(const NetworkObject& parent)
{
    const auto base = containerDn(parent);
    const auto failures = m_directory.client().failedQueries();
    const auto objects = m_directory.client().queryObjects(base, computerAttributes(m_directory),
                                                           m_directory.computersFilter(), LdapClient::Scope::One);

    for (auto it = objects.constBegin(); it != objects.constEnd(); ++it) {
        addOrUpdateObject(hostFromEntry(m_directory, it.key(), it.value()), parent);
    }

    removeVanished(parent, NetworkObject::Type::Host, failures,
                   [&objects](const NetworkObject& object) { return objects.contains(object.directoryAddress()); });
}

// The host name falls back to cn, as in hostFromEntry, and the MAC attribute is requested only
// when set. Duplicates are removed because the display and host names may both be cn.
QStringList LdapNetworkObjectDirectory::computerAttributes(const LdapDirectory& directory)
{
    QStringList attributes{directory.computerDisplayNameAttribute()};
    attributes.append(directory.computerHostNameAttribute().isEmpty() ? QStringLiteral("cn")
                                                                      : directory.computerHostNameAttribute());
    if (!directory.computerMacAddressAttribute().isEmpty()) {
        attributes.append(directory.computerMacAddressAttribute());
    }
    attributes.removeDuplicates();
    return attributes;
}

NetworkObject LdapNetworkObjectDirectory::hostFromEntry(const LdapDirectory& directory, const QString& dn,
                                                        const QMap<QString, QStringList>& attributes)
{
    // The same fallback as computerAttributes, so the value read is one that was requested.
    const auto hostNameAttribute =
        directory.computerHostNameAttribute().isEmpty() ? QStringLiteral("cn") : directory.computerHostNameAttribute();
    const auto macAddressAttribute = directory.computerMacAddressAttribute();
    return NetworkObject(NetworkObject::Type::Host,
                         valuesOf(attributes, directory.computerDisplayNameAttribute()).value(0),
                         valuesOf(attributes, hostNameAttribute).value(0),
                         macAddressAttribute.isEmpty() ? QString() : valuesOf(attributes, macAddressAttribute).value(0),
                         dn);
}

// A base read of one DN with the computers filter, so an entry that exists but fails the filter
// gives None. The host carries the DN as the server returned it.
NetworkObject LdapNetworkObjectDirectory::networkObjectForComputer(LdapDirectory& directory, const QString& computerDn)
{
    const auto objects = directory.client().queryObjects(computerDn, computerAttributes(directory),
                                                         directory.computersFilter(), LdapClient::Scope::Base);
    if (objects.isEmpty()) {
        return NetworkObject(NetworkObject::Type::None);
    }
    return hostFromEntry(directory, objects.firstKey(), objects.first());
}

NetworkObjectList LdapNetworkObjectDirectory::queryHosts(NetworkObject::Attribute attribute, const QVariant& value)
{
    QStringList computers;
    switch (attribute) {
    case NetworkObject::Attribute::Name:
        computers = m_directory.computersByDisplayName(value.toString());
        break;
    case NetworkObject::Attribute::HostAddress: {
        // An address that cannot be converted gives no hosts instead of a search for an empty
        // name.
        const auto name = m_directory.hostToLdapFormat(value.toString());
        if (name.isEmpty()) {
            return {};
        }
        computers = m_directory.computersByHostName(name);
        break;
    }
    case NetworkObject::Attribute::None:
        // With no attribute, every computer found by a host name search without a value is listed.
        computers = m_directory.computersByHostName();
        break;
    default:
        vCritical() << "Can't query hosts by attribute" << attribute;
        return {};
    }

    NetworkObjectList hosts;
    // One more base read per DN found; DNs that fail it are left out.
    for (const auto& computer : std::as_const(computers)) {
        const auto host = networkObjectForComputer(m_directory, computer);
        if (host.type() != NetworkObject::Type::None) {
            hosts.append(host);
        }
    }
    return hosts;
}

// Location objects carry only a name, with no DN, whatever the layout.
NetworkObjectList LdapNetworkObjectDirectory::queryLocations(NetworkObject::Attribute attribute, const QVariant& value)
{
    QString name;
    switch (attribute) {
    case NetworkObject::Attribute::None:
        break;
    case NetworkObject::Attribute::Name:
        name = value.toString();
        break;
    default:
        vCritical() << "Can't query locations by attribute" << attribute;
        return {};
    }

    const auto names = m_directory.computerLocations(name);
    NetworkObjectList locations;
    for (const auto& locationName : names) {
        locations.append(NetworkObject(NetworkObject::Type::Location, locationName));
    }

    vCritical() << name << names;
    return locations;
}
