/*
 * Linear scans over the stored JSON array of network objects: lookup by name or uid,
 * replace-or-append, removal with everything below an element, unique names, sibling swaps and
 * walks up the chain of parents. Each element is wrapped as a NetworkObject anew on every access,
 * so nothing is remembered between calls. NetworkObjectIndex instead keeps hash tables from uid
 * and from name to the first index holding them. Its answers match the scans only while every
 * change to the array goes through its addOrUpdate.
 */
#include <QSet>

#include "NetworkObjectArray.h"

namespace
{

// A non-object element converts to an empty JSON object, so it is wrapped like any other.
NetworkObject objectAt(const QJsonArray& objects, qsizetype index)
{
    return NetworkObject(objects.at(index).toObject());
}

}

NetworkObject NetworkObjectArray::findNetworkObjectByName(const QJsonArray& objects, const QString& name)
{
    // The first match wins; a later element with the same name can't be reached by name.
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        if (object.name() == name) {
            return object;
        }
    }
    return NetworkObject();
}

NetworkObject NetworkObjectArray::findNetworkObjectByUid(const QJsonArray& objects, const QUuid& uid)
{
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        if (object.uid() == uid) {
            return object;
        }
    }
    return NetworkObject();
}

NetworkObject NetworkObjectArray::findNetworkObject(const QJsonArray& objects, const QString& identifier)
{
    // QUuid::fromString gives a null uid for text that doesn't parse, so ordinary names fall
    // through to the name lookup, while a name spelled like a uid is searched by uid only.
    const auto uid = QUuid::fromString(identifier);
    if (!uid.isNull()) {
        return findNetworkObjectByUid(objects, uid);
    }
    return findNetworkObjectByName(objects, identifier);
}

void NetworkObjectArray::addOrUpdateNetworkObject(QJsonArray& objects, const NetworkObject& object)
{
    // Only the first element with the uid is replaced; later duplicates stay untouched.
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (objectAt(objects, i).uid() == object.uid()) {
            objects.replace(i, object.toJson());
            return;
        }
    }
    objects.append(object.toJson());
}

void NetworkObjectArray::removeNetworkObject(QJsonArray& objects, const QUuid& uid, bool withChildren)
{
    if (withChildren) {
        removeChildNetworkObjects(objects, uid);
    }

    // The index doesn't advance after a removal, so the element that slides into slot i is checked
    // too, and duplicates of the uid all go.
    for (qsizetype i = 0; i < objects.size();) {
        if (objectAt(objects, i).uid() == uid) {
            objects.removeAt(i);
        } else {
            ++i;
        }
    }
}

void NetworkObjectArray::removeChildNetworkObjects(QJsonArray& objects, const QUuid& parentUid)
{
    // The uids below the parent are collected first and the elements removed in one pass: a
    // chain of parents that loops (an element naming itself or a descendant as parent) would
    // otherwise make a depth-first removal recurse without end. The result is the same: every
    // element whose chain of parents leads to the given uid goes, the others keep their order.
    // An element without uid of its own has no children: the null uid is what every top-level
    // element names as parent.
    if (parentUid.isNull()) {
        return;
    }

    // The set grows to a fixed point, with passes repeated until one adds nothing. For A parent of
    // B and B parent of C, with C stored before B, pass 1 adds B, pass 2 adds C and pass 3 stops.
    // Skipping uids already in the set keeps a loop from counting as growth.
    QSet<QUuid> ancestors{parentUid};
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& value : std::as_const(objects)) {
            const NetworkObject object(value.toObject());
            if (!object.parentUid().isNull() && ancestors.contains(object.parentUid()) &&
                !ancestors.contains(object.uid())) {
                ancestors.insert(object.uid());
                grown = true;
            }
        }
    }

    // Only elements whose parent is in the set go; the element with parentUid itself stays unless
    // its own parent is in the set.
    for (qsizetype i = 0; i < objects.size();) {
        const auto object = objectAt(objects, i);
        if (!object.parentUid().isNull() && ancestors.contains(object.parentUid())) {
            objects.removeAt(i);
        } else {
            ++i;
        }
    }
}

QString NetworkObjectArray::uniqueNetworkObjectName(const QJsonArray& objects, const QString& baseName)
{
    // For base "Room" with "Room" and "Room 2" taken, the result is "Room 3". The loop ends
    // because the set of names is finite.
    QSet<QString> names;
    for (const auto& value : objects) {
        names.insert(NetworkObject(value.toObject()).name());
    }

    if (!names.contains(baseName)) {
        return baseName;
    }

    for (int number = 2;; ++number) {
        const auto name = QStringLiteral("%1 %2").arg(baseName).arg(number);
        if (!names.contains(name)) {
            return name;
        }
    }
}

void NetworkObjectArray::moveNetworkObjectUp(QJsonArray& objects, const QUuid& uid)
{
    moveNetworkObject(objects, uid, -1);
}

void NetworkObjectArray::moveNetworkObjectDown(QJsonArray& objects, const QUuid& uid)
{
    moveNetworkObject(objects, uid, 1);
}

bool NetworkObjectArray::isDescendantOrSelf(const QJsonArray& objects, const QUuid& uid, const QUuid& ancestorUid)
{
    // Each step of the walk rescans the array, so a chain of depth d costs d scans.
    return isDescendantOrSelf(uid, ancestorUid,
                              [&objects](const QUuid& child) { return findNetworkObjectByUid(objects, child).parentUid(); });
}

bool NetworkObjectArray::isDescendantOrSelf(const QUuid& uid, const QUuid& ancestorUid,
                                            const std::function<QUuid(const QUuid&)>& parentOf)
{
    // The visited set ends a loop. With A parent of B and B parent of A, asking whether A descends
    // from C visits A and B, meets A again and gives false. A null ancestorUid is never matched.
    QSet<QUuid> visited;
    auto current = uid;
    while (!current.isNull() && !visited.contains(current)) {
        if (current == ancestorUid) {
            return true;
        }
        visited.insert(current);
        current = parentOf(current);
    }
    return false;
}

void NetworkObjectArray::moveNetworkObject(QJsonArray& objects, const QUuid& uid, int direction)
{
    // The first element with the uid is the one moved; an unknown uid changes nothing.
    qsizetype index = -1;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (objectAt(objects, i).uid() == uid) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        return;
    }

    const auto object = objectAt(objects, index);
    // The element is among its own siblings, so indexOf finds it. With siblings at indices 1, 4
    // and 7, moving the one at 4 up swaps it with index 1 and leaves 2 and 3 in place. Moving the
    // first one up or the last one down does nothing.
    QList<qsizetype> siblings;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        const auto other = objectAt(objects, i);
        if (other.type() == object.type() && other.parentUid() == object.parentUid()) {
            siblings.append(i);
        }
    }

    const auto position = siblings.indexOf(index);
    const auto target = position + direction;
    if (target < 0 || target >= siblings.size()) {
        return;
    }

    const auto otherIndex = siblings.at(target);
    // The element is copied before its slot is overwritten by the first replace.
    const auto element = objects.at(index);
    objects.replace(index, objects.at(otherIndex));
    objects.replace(otherIndex, element);
}

NetworkObjectIndex::NetworkObjectIndex(const QJsonArray& objects)
{
    // Only the first index of each uid and each name is recorded, matching the first-match answer
    // of the scans.
    m_firstByUid.reserve(objects.size());
    m_firstByName.reserve(objects.size());
    for (qsizetype i = 0; i < objects.size(); ++i) {
        const auto object = at(objects, i);
        if (!m_firstByUid.contains(object.uid())) {
            m_firstByUid.insert(object.uid(), i);
        }
        if (!m_firstByName.contains(object.name())) {
            m_firstByName.insert(object.name(), i);
        }
    }
}

NetworkObject NetworkObjectIndex::at(const QJsonArray& objects, qsizetype index)
{
    return NetworkObject(objects.at(index).toObject());
}

NetworkObject NetworkObjectIndex::findByName(const QJsonArray& objects, const QString& name) const
{
    const auto it = m_firstByName.constFind(name);
    return it == m_firstByName.constEnd() ? NetworkObject() : at(objects, it.value());
}

NetworkObject NetworkObjectIndex::findByUid(const QJsonArray& objects, const QUuid& uid) const
{
    const auto it = m_firstByUid.constFind(uid);
    return it == m_firstByUid.constEnd() ? NetworkObject() : at(objects, it.value());
}

void NetworkObjectIndex::addOrUpdate(QJsonArray& objects, const NetworkObject& object)
{
    // An unknown uid is appended at index old size. Its name is entered only if no earlier element
    // bears it already.
    const auto it = m_firstByUid.constFind(object.uid());
    if (it == m_firstByUid.constEnd()) {
        const auto index = objects.size();
        objects.append(object.toJson());
        m_firstByUid.insert(object.uid(), index);
        if (!m_firstByName.contains(object.name())) {
            m_firstByName.insert(object.name(), index);
        }
        return;
    }

    const auto index = it.value();
    // The old name must be read before the replacement overwrites the element.
    const auto oldName = at(objects, index).name();
    objects.replace(index, object.toJson());
    if (oldName != object.name()) {
        // Rare (a uid kept under a new name): the first bearers of both names are looked up anew.
        indexName(objects, oldName);
        indexName(objects, object.name());
    }
}

void NetworkObjectIndex::indexName(const QJsonArray& objects, const QString& name)
{
    // The table entry is dropped and the array rescanned from the start, which is linear per call.
    // A name no element bears any more stays absent.
    m_firstByName.remove(name);
    for (qsizetype i = 0; i < objects.size(); ++i) {
        if (at(objects, i).name() == name) {
            m_firstByName.insert(name, i);
            return;
        }
    }
}
