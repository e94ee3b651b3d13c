#pragma once

#include <functional>

#include <QHash>
#include <QSet>
#include <QObject>

#include "NetworkObject.h"

class QTimer;

// The base of every directory back-end: keeps the tree of locations and computers that a
// back-end's update() fills and announces each change with model-style signals, so item models
// can forward them without knowing the back-end.
class CORLAN_CORE_EXPORT NetworkObjectDirectory : public QObject
{
    Q_OBJECT
public:
    using ObjectFilter = std::function<bool(const NetworkObject&)>;

    explicit NetworkObjectDirectory(QObject* parent);
    ~NetworkObjectDirectory() override = default;

    // Below 10 s periodic updates are off; the caller passes its configured interval.
    void setUpdateInterval(int seconds);

    const NetworkObjectList& objects(const NetworkObject& parent) const;
    const NetworkObject& object(NetworkObject::ModelId parent, NetworkObject::ModelId object) const;

    int index(NetworkObject::ModelId parent, NetworkObject::ModelId child) const;
    int childCount(NetworkObject::ModelId parent) const;
    NetworkObject::ModelId childId(NetworkObject::ModelId parent, int index) const;
    NetworkObject::ModelId parentId(NetworkObject::ModelId child) const;
    NetworkObject::ModelId rootId() const;

    bool hasObjects() const;

    virtual QVariant queryObjectAttribute(const QUuid& uid, NetworkObject::Attribute attribute) const;
    virtual NetworkObjectList queryObjects(NetworkObject::Type type, NetworkObject::Attribute attribute,
                                           const QVariant& value);
    virtual NetworkObjectList queryParents(const NetworkObject& object);

    virtual void update() = 0;
    virtual void fetchObjects(const NetworkObject& object);

    void setObjectPopulated(const NetworkObject& object);
    void addOrUpdateObject(const NetworkObject& object, const NetworkObject& parent);
    void removeObjects(const NetworkObject& parent, const ObjectFilter& removeObjectFilter);
    void replaceObjects(const NetworkObjectList& objects, const NetworkObject& parent);

    void propagateChildObjectChange(NetworkObject::ModelId objectId, int depth = 0);
    void propagateChildObjectChanges();

Q_SIGNALS:
    void objectsAboutToBeInserted(NetworkObject::ModelId parentId, int index, int count);
    void objectsInserted();
    void objectsAboutToBeRemoved(NetworkObject::ModelId parentId, int index, int count);
    void objectsRemoved();
    void objectChanged(NetworkObject::ModelId parentId, int index);

private:
    static bool isContainer(NetworkObject::Type type);
    void removeChildLists(NetworkObject::ModelId objectId);
    void forgetParent(NetworkObject::ModelId child, NetworkObject::ModelId parent);
    void collectObjects(NetworkObject::ModelId parentId, QSet<NetworkObject::ModelId>& visitedLists,
                        const std::function<void(const NetworkObject&)>& visit) const;
    const NetworkObject* findObjectByUid(const QUuid& uid) const;

    QTimer* m_updateTimer;
    QTimer* m_propagateChangedObjectsTimer;
    QHash<NetworkObject::ModelId, NetworkObjectList> m_objects;
    // The lists each object is in (two for a location also listed at the top, or for an object
    // moving from one parent to another); the first one is its parent.
    QHash<NetworkObject::ModelId, QList<NetworkObject::ModelId>> m_parentIds;
    const NetworkObject m_invalidObject;
    const NetworkObject m_rootObject;
    const NetworkObjectList m_emptyList;
    QList<NetworkObject::ModelId> m_changedObjectIds;
};
