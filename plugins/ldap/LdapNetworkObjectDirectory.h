#pragma once

#include <QDeadlineTimer>

#include "LdapDirectory.h"
#include "NetworkObjectDirectory.h"

class LdapConfiguration;

// Locations and computers from LDAP: a flat tree (one location per location name, its computers
// below) or, with locations by container and the container mapping on, the containers below the
// computer tree nested as in the directory. Every object made from an entry takes its uid from the
// entry's DN, so refreshes update objects in place.
class LdapNetworkObjectDirectory : public NetworkObjectDirectory
{
    Q_OBJECT
public:
    LdapNetworkObjectDirectory(const LdapConfiguration& configuration, QObject* parent);

    NetworkObjectList queryObjects(NetworkObject::Type type, NetworkObject::Attribute attribute,
                                   const QVariant& value) override;
    NetworkObjectList queryParents(const NetworkObject& child) override;

    void update() override;
    void fetchObjects(const NetworkObject& parent) override;

    NetworkObjectList queryHosts(NetworkObject::Attribute attribute, const QVariant& value);
    NetworkObjectList queryLocations(NetworkObject::Attribute attribute, const QVariant& value);

    void updateObjects(const NetworkObject& parent);
    void updateLocations(const NetworkObject& parent);
    void updateComputers(const NetworkObject& parent);

    static NetworkObject networkObjectForComputer(LdapDirectory& directory, const QString& computerDn);

    LdapDirectory& directory()
    {
        return m_directory;
    }

private:
    bool containerStructure() const;
    QString containerDn(const NetworkObject& parent);
    // Removes the children of this type that found() does not accept, unless a search failed since
    // failuresBefore.
    void removeVanished(const NetworkObject& parent, NetworkObject::Type type, int failuresBefore,
                        const ObjectFilter& found);
    static QStringList computerAttributes(const LdapDirectory& directory);
    static NetworkObject hostFromEntry(const LdapDirectory& directory, const QString& dn,
                                       const QMap<QString, QStringList>& attributes);

    // After a server failed to answer in time, the calls that follow within one query time-out
    // (the rooms of the same refresh) do not wait for it again; the tree stays as it is.
    bool holdingOff() const;
    void noteOutage();
    void reportIncomplete(int failuresBefore);

    LdapDirectory m_directory;
    QDeadlineTimer m_holdOff;
};
