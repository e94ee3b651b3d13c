/*
 * Keeps the directory's tree in memory as a hash from a parent's model ID to the list of its
 * children. A reverse hash maps each child to the parents it appears under, and models address
 * objects by parent ID and row. Back-ends feed the tree through addOrUpdateObject, removeObjects
 * and replaceObjects. Each change emits the insert or remove signals around the edit, then marks
 * the parent and its ancestors as changed. Those marks are sent out after a short single-shot
 * timer, one notice per object. Queries walk the tree from the root and first call update when
 * only the root's list exists.
 */
#include <algorithm>
#include <utility>

#include <QSet>
#include <QTimer>

#include "CorlanCore.h"
#include "NetworkObjectDirectory.h"

namespace
{
// In seconds; smaller intervals turn periodic updates off.
constexpr int MinimumUpdateInterval = 10;
// In milliseconds: the quiet time after the last change before models are told about it.
constexpr int ChangePropagationDelay = 100;
constexpr int MaximumParentLevels = 64;
}

NetworkObjectDirectory::NetworkObjectDirectory(QObject* parent) :
    QObject(parent),
    m_updateTimer(new QTimer(this)),
    m_propagateChangedObjectsTimer(new QTimer(this)),
    m_invalidObject(NetworkObject::Type::None),
    m_rootObject(NetworkObject::Type::Root)
{
    connect(m_updateTimer, &QTimer::timeout, this, &NetworkObjectDirectory::update);

    m_propagateChangedObjectsTimer->setInterval(ChangePropagationDelay);
    m_propagateChangedObjectsTimer->setSingleShot(true);
    connect(m_propagateChangedObjectsTimer, &QTimer::timeout, this, &NetworkObjectDirectory::propagateChildObjectChanges);

    // The root's list exists from the start, so hasObjects counts only lists beyond it.
    m_objects[m_rootObject.modelId()] = {};
}

void NetworkObjectDirectory::setUpdateInterval(int seconds)
{
    // E.g. 5 stops the timer, while 30 restarts it with 30000 ms.
    if (seconds < MinimumUpdateInterval) {
        m_updateTimer->stop();
    } else {
        m_updateTimer->start(seconds * 1000);
    }
}

const NetworkObjectList& NetworkObjectDirectory::objects(const NetworkObject& parent) const
{
    // Objects that are not containers have no list, so their children are the shared empty list, a
    // reference that stays valid.
    if (parent.type() == NetworkObject::Type::Root || isContainer(parent.type())) {
        const auto it = m_objects.constFind(parent.modelId());
        if (it != m_objects.constEnd()) {
            return *it;
        }
    }
    return m_emptyList;
}

const NetworkObject& NetworkObjectDirectory::object(NetworkObject::ModelId parent, NetworkObject::ModelId object) const
{
    // The root is in no list, so it is answered directly.
    if (object == rootId()) {
        return m_rootObject;
    }

    const auto it = m_objects.constFind(parent);
    if (it != m_objects.constEnd()) {
        for (const auto& entry : *it) {
            if (entry.modelId() == object) {
                return entry;
            }
        }
    }

    // Unknown IDs get a reference to the member object of type None, never a dangling one.
    return m_invalidObject;
}

int NetworkObjectDirectory::index(NetworkObject::ModelId parent, NetworkObject::ModelId child) const
{
    const auto it = m_objects.constFind(parent);
    if (it == m_objects.constEnd()) {
        return -1;
    }

    const auto& list = *it;
    // The row is the object's position in its parent's list, found by a linear search.
    for (int row = 0; row < list.size(); ++row) {
        if (list[row].modelId() == child) {
            return row;
        }
    }
    return -1;
}

int NetworkObjectDirectory::childCount(NetworkObject::ModelId parent) const
{
    const auto it = m_objects.constFind(parent);
    return it == m_objects.constEnd() ? 0 : int(it->size());
}

NetworkObject::ModelId NetworkObjectDirectory::childId(NetworkObject::ModelId parent, int index) const
{
    const auto it = m_objects.constFind(parent);
    if (it == m_objects.constEnd() || index < 0 || index >= it->size()) {
        // An unknown parent or an out-of-range row gives 0.
        return 0;
    }
    return it->at(index).modelId();
}

NetworkObject::ModelId NetworkObjectDirectory::parentId(NetworkObject::ModelId child) const
{
    if (child == rootId()) {
        return 0;
    }

    // Every insertion asks for its parent's parent: a walk over all lists here made filling a
    // directory of many rooms quadratic.
    const auto it = m_parentIds.constFind(child);
    // An object listed under several parents reports the first one it was added under.
    return it == m_parentIds.constEnd() ? 0 : it->first();
}

void NetworkObjectDirectory::forgetParent(NetworkObject::ModelId child, NetworkObject::ModelId parent)
{
    const auto it = m_parentIds.find(child);
    if (it != m_parentIds.end()) {
        // A parent appears at most once per child, because addOrUpdateObject checks before it
        // appends.
        it->removeOne(parent);
        if (it->isEmpty()) {
            m_parentIds.erase(it);
        }
    }
}

NetworkObject::ModelId NetworkObjectDirectory::rootId() const
{
    return m_rootObject.modelId();
}

bool NetworkObjectDirectory::hasObjects() const
{
    // Only containers get a list, so more than the root's list means at least one container has
    // been added.
    return m_objects.size() > 1;
}

QVariant NetworkObjectDirectory::queryObjectAttribute(const QUuid& uid, NetworkObject::Attribute attribute) const
{
    const auto object = findObjectByUid(uid);
    // A linear search over all lists; an unknown UID gives an invalid QVariant.
    return object ? object->attributeValue(attribute) : QVariant{};
}

NetworkObjectList NetworkObjectDirectory::queryObjects(NetworkObject::Type type, NetworkObject::Attribute attribute,
                                                       const QVariant& value)
{
    // The tree is filled on first use, so a query before any update still sees the objects.
    if (!hasObjects()) {
        update();
    }

    NetworkObjectList result;
    QSet<NetworkObject::ModelId> visitedLists;
    collectObjects(rootId(), visitedLists, [&](const NetworkObject& object) {
        // Type None and Attribute None act as wildcards; texts match regardless of case.
        if ((type == NetworkObject::Type::None || object.type() == type) &&
            (attribute == NetworkObject::Attribute::None ||
             object.isAttributeValueEqual(attribute, value, Qt::CaseInsensitive))) {
            result.append(object);
        }
    });

    return result;
}

void NetworkObjectDirectory::collectObjects(NetworkObject::ModelId parentId, QSet<NetworkObject::ModelId>& visitedLists,
                                            const std::function<void(const NetworkObject&)>& visit) const
{
    // In the tree's order, each list once: an object shown under two parents shares its list.
    if (visitedLists.contains(parentId)) {
        return;
    }
    // Marked before descending, so a cycle between containers ends here.
    visitedLists.insert(parentId);

    const auto it = m_objects.constFind(parentId);
    if (it == m_objects.constEnd()) {
        return;
    }
    for (const auto& object : *it) {
        visit(object);
        if (isContainer(object.type())) {
            collectObjects(object.modelId(), visitedLists, visit);
        }
    }
}

NetworkObjectList NetworkObjectDirectory::queryParents(const NetworkObject& object)
{
    if (!hasObjects()) {
        update();
    }

    NetworkObjectList parents;
    if (object.type() == NetworkObject::Type::Root) {
        return parents;
    }

    // The level limit ends the walk should a broken back-end make an object its own ancestor.
    auto current = &object;
    for (int level = 0; level < MaximumParentLevels; ++level) {
        // The walk follows the parent UIDs stored in the objects, not the reverse hash, and takes
        // the first object with that UID.
        current = findObjectByUid(current->parentUid());
        if (current == nullptr) {
            break;
        }
        // Prepending keeps the outermost ancestor first and the direct parent last.
        parents.prepend(*current);
        if (current->type() == NetworkObject::Type::Root) {
            break;
        }
    }

    return parents;
}

void NetworkObjectDirectory::fetchObjects(const NetworkObject& object)
{
    // Only the root reloads the tree; every other object is just marked populated.
    if (object.modelId() == rootId()) {
        update();
    }

    setObjectPopulated(object);
}

void NetworkObjectDirectory::setObjectPopulated(const NetworkObject& object)
{
    const auto objectId = object.modelId();
    // The entry is looked up under the object's first parent only.
    const auto it = m_objects.find(parentId(objectId));
    if (it == m_objects.end()) {
        return;
    }

    for (auto& entry : *it) {
        if (entry.modelId() == objectId) {
            entry.setPopulated(true);
            return;
        }
    }
}

void NetworkObjectDirectory::addOrUpdateObject(const NetworkObject& object, const NetworkObject& parent)
{
    const auto parentId = parent.modelId();
    const auto it = m_objects.find(parentId);
    if (it == m_objects.end()) {
        vCritical() << "parent" << parent.toJson() << "does not exist for object" << object.toJson();
        return;
    }

    auto completeObject = object;
    // An object without a parent UID inherits this parent's; its own UID stays as computed.
    if (completeObject.parentUid().isNull()) {
        completeObject.setParentUid(parent.uid());
    }

    auto& list = *it;
    // An entry that equals the new object under its equality operator is updated in place instead
    // of being added twice.
    const auto existing = std::find(list.begin(), list.end(), completeObject);
    if (existing != list.end()) {
        // Only a real change of a field sends a change notice.
        if (!existing->exactMatch(completeObject)) {
            *existing = completeObject;
            propagateChildObjectChange(parentId);
        }
        return;
    }

    // The row is the list's current size, since the object is appended at the end.
    Q_EMIT objectsAboutToBeInserted(parentId, int(list.size()), 1);
    // Receivers of the signal may have touched the hash, so the list is looked up again.
    m_objects[parentId].append(completeObject);
    if (auto& parents = m_parentIds[completeObject.modelId()]; !parents.contains(parentId)) {
        parents.append(parentId);
    }
    // An object shown under two parents (a nested location that is also listed at the top) has
    // one list of children: inserting it a second time must not empty that list.
    if (isContainer(completeObject.type()) && !m_objects.contains(completeObject.modelId())) {
        m_objects[completeObject.modelId()] = {};
    }
    Q_EMIT objectsInserted();

    // The parent and its ancestors are queued for a change notice, e.g. for their child counts.
    propagateChildObjectChange(parentId);
}

void NetworkObjectDirectory::removeObjects(const NetworkObject& parent, const ObjectFilter& removeObjectFilter)
{
    const auto parentId = parent.modelId();
    if (!m_objects.contains(parentId)) {
        return;
    }

    QList<NetworkObject::ModelId> removedContainerIds;

    // The row is not advanced after a removal, because the next object moves into its place; the
    // list is fetched anew each time because signal receivers may change the hash.
    for (int row = 0; row < m_objects[parentId].size();) {
        // A copy, because removeAt would destroy the element that a reference points to.
        const auto object = m_objects[parentId].at(row);
        if (!removeObjectFilter(object)) {
            ++row;
            continue;
        }

        if (isContainer(object.type())) {
            removedContainerIds.append(object.modelId());
        }

        Q_EMIT objectsAboutToBeRemoved(parentId, row, 1);
        m_objects[parentId].removeAt(row);
        forgetParent(object.modelId(), parentId);
        Q_EMIT objectsRemoved();

        propagateChildObjectChange(parentId);
    }

    // The child lists of removed containers go after the loop, so the parent's rows are settled
    // before deeper lists change.
    for (const auto id : std::as_const(removedContainerIds)) {
        removeChildLists(id);
    }
}

void NetworkObjectDirectory::replaceObjects(const NetworkObjectList& objects, const NetworkObject& parent)
{
    for (const auto& object : objects) {
        addOrUpdateObject(object, parent);
    }

    // Whatever is no longer in the new list goes, judged by the same equality that matched updates
    // above.
    removeObjects(parent, [&objects](const NetworkObject& object) { return !objects.contains(object); });
}

void NetworkObjectDirectory::propagateChildObjectChange(NetworkObject::ModelId objectId, int depth)
{
    // The root is never queued, which also ends the walk up from every object.
    if (objectId == rootId()) {
        return;
    }

    // Moving the ID to the end keeps each object once and keeps children ahead of ancestors: a
    // change in R inside L queues [R, L], and a second change in R leaves [R, L] again.
    m_changedObjectIds.removeOne(objectId);
    m_changedObjectIds.append(objectId);

    // Unknown objects have parent 0, the root's ID, so the recursion stops there as well.
    propagateChildObjectChange(parentId(objectId), depth + 1);

    if (depth == 0) {
        // Restarting makes a burst of changes reach the models once, after the last of them.
        m_propagateChangedObjectsTimer->stop();
        m_propagateChangedObjectsTimer->start();
    }
}

void NetworkObjectDirectory::propagateChildObjectChanges()
{
    // The queue is emptied before the signals go out, so receivers may queue new changes without
    // losing them.
    const auto changedObjectIds = std::exchange(m_changedObjectIds, {});
    for (const auto objectId : changedObjectIds) {
        const auto parent = parentId(objectId);
        // The row is -1 when the object is no longer under that parent.
        Q_EMIT objectChanged(parent, index(parent, objectId));
    }
}

bool NetworkObjectDirectory::isContainer(NetworkObject::Type type)
{
    // Only locations and desktop groups hold children and get lists of their own.
    return type == NetworkObject::Type::Location || type == NetworkObject::Type::DesktopGroup;
}

void NetworkObjectDirectory::removeChildLists(NetworkObject::ModelId objectId)
{
    // The lists of nested locations go as well: left in the tree, their objects would still be
    // found by every query although no model can reach them any more.
    const auto children = m_objects.take(objectId);
    // Each child loses this parent in the reverse hash; its own nested lists go recursively.
    for (const auto& child : children) {
        forgetParent(child.modelId(), objectId);
        if (isContainer(child.type())) {
            removeChildLists(child.modelId());
        }
    }
}

const NetworkObject* NetworkObjectDirectory::findObjectByUid(const QUuid& uid) const
{
    // A linear search over every list, so the first object found with that UID wins.
    for (const auto& list : m_objects) {
        for (const auto& object : list) {
            if (object.uid() == uid) {
                return &object;
            }
        }
    }
    return nullptr;
}
