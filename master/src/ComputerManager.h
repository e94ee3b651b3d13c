#pragma once

#include <QHash>
#include <QHostAddress>
#include <QModelIndex>
#include <QPersistentModelIndex>
#include <QUuid>
#include <QObject>
#include <QStringList>

#include "Computer.h"
#include "ComputerControlInterface.h"
#include "PlatformUserFunctions.h"

class CheckableItemProxyModel;
class NetworkObjectDirectory;
class NetworkObjectFilterProxyModel;
class NetworkObjectOverlayDataModel;
class NetworkObjectTreeModel;
class QAbstractItemModel;
class UserConfig;

using ComputerList = QList<Computer>;

// The master's directory side: the chain of models over the configured directory (tree, overlay
// with the user and session columns, filter, check boxes), the location of this computer, which
// computers are checked (restored at start, saved at the end), and the export of the checked
// computers with their users.
class ComputerManager : public QObject
{
    Q_OBJECT
public:
    ComputerManager(UserConfig& config, QObject* parent = nullptr);
    ~ComputerManager() override;

    QAbstractItemModel* computerTreeModel() const;
    QAbstractItemModel* networkObjectModel() const;

    ComputerList computerList(const QModelIndex& parent = {}) const;

    void addLocation(const QString& location);
    void removeLocation(const QString& location);

    // The file holds a header line and one line per checked computer, fields separated by ";"
    // and quoted where needed, lines ended by CR LF. False when the file could not be opened or
    // written completely.
    bool saveComputerAndUsersList(const QString& fileName);

    void updateUser(const ComputerControlInterface::Pointer& controlInterface);
    void updateSessionInfo(const ComputerControlInterface::Pointer& controlInterface);
    void clearOverlayModelData(const ComputerControlInterface::Pointer& controlInterface);

    // "hh:mm:ss", preceded by the days for a day or more.
    static QString formatUptime(qint64 seconds);

    const QStringList& currentLocations() const
    {
        return m_currentLocations;
    }

    const QStringList& locationFilterList() const
    {
        return m_locationFilterList;
    }

    const QStringList& localHostNames() const
    {
        return m_localHostNames;
    }

    const QList<QHostAddress>& localHostAddresses() const
    {
        return m_localHostAddresses;
    }

Q_SIGNALS:
    void computerSelectionReset();
    void computerSelectionChanged();

private:
    void initNetworkObjectLayer();
    void initLocations();
    void initComputerTreeModel();
    void updateLocationFilterList();

    QString findLocationOfComputer(const QModelIndex& parent) const;
    ComputerList getComputersAtLocation(const QString& locationName, const QModelIndex& parent = {},
                                        bool parentMatches = false) const;
    bool hasSubLocations(const QModelIndex& index) const;
    QModelIndex findNetworkObject(const QUuid& uid) const;
    void indexNetworkObjects(const QModelIndex& parent) const;
    void invalidateNetworkObjectIndex();
    QModelIndex mapToOverlay(const QModelIndex& networkObjectIndex, int column) const;
    void setOverlayData(const ComputerControlInterface::Pointer& controlInterface, int column, const QVariant& value);

    UserConfig& m_config;
    NetworkObjectDirectory* m_networkObjectDirectory;
    NetworkObjectTreeModel* m_networkObjectModel;
    NetworkObjectOverlayDataModel* m_networkObjectOverlayDataModel;
    CheckableItemProxyModel* m_computerTreeModel;
    NetworkObjectFilterProxyModel* m_networkObjectFilterProxyModel;

    QStringList m_currentLocations;
    QStringList m_locationFilterList;
    QStringList m_localHostNames;
    QList<QHostAddress> m_localHostAddresses;
    PlatformUserFunctions::UserProperty m_guestUserProperty;
    QString m_guestUserValue;

    // Every computer's row in the network-object model by uid, the first one in tree order when a
    // uid is listed twice. Each connected computer looks itself up every second, so a walk of the
    // whole directory per lookup would grow with the square of the room. Built on the first lookup
    // after the directory changed its rows or an object.
    mutable QHash<QUuid, QPersistentModelIndex> m_networkObjectIndex;
    mutable bool m_networkObjectIndexValid = false;
};
