#pragma once

#include <functional>

#include <QHash>
#include <QJsonArray>

#include "NetworkObject.h"

// The operations on the stored array of locations and computers that the directory, the
// command-line module and the configuration page share. Each works on a copy of the array that
// the caller writes back. Names compare exactly; a lookup that finds nothing gives an object of
// type None, so callers test the type, never the uid.
class NetworkObjectArray
{
public:
    NetworkObjectArray() = delete;

    static NetworkObject findNetworkObjectByName(const QJsonArray& objects, const QString& name);
    static NetworkObject findNetworkObjectByUid(const QJsonArray& objects, const QUuid& uid);
    // By uid when the identifier is one (with or without braces), else by name.
    static NetworkObject findNetworkObject(const QJsonArray& objects, const QString& identifier);

    // Replaces the first element with the object's uid in place, or appends the object.
    static void addOrUpdateNetworkObject(QJsonArray& objects, const NetworkObject& object);
    // Removes every element with the uid and, when asked, everything below it first.
    static void removeNetworkObject(QJsonArray& objects, const QUuid& uid, bool withChildren);
    // Removes every element whose chain of parents leads to the uid; the rest keep their order.
    static void removeChildNetworkObjects(QJsonArray& objects, const QUuid& parentUid);

    static QString uniqueNetworkObjectName(const QJsonArray& objects, const QString& baseName);

    // Exchange the element with its previous or next sibling (same type, same parent); elements
    // in between stay where they are.
    static void moveNetworkObjectUp(QJsonArray& objects, const QUuid& uid);
    static void moveNetworkObjectDown(QJsonArray& objects, const QUuid& uid);

    // True when the chain of parents of the element with the uid, followed through the array,
    // reaches ancestorUid (the element itself included). Loops end the walk.
    static bool isDescendantOrSelf(const QJsonArray& objects, const QUuid& uid, const QUuid& ancestorUid);
    // The same walk with the parents given by a function (a null uid: none).
    static bool isDescendantOrSelf(const QUuid& uid, const QUuid& ancestorUid,
                                   const std::function<QUuid(const QUuid&)>& parentOf);

private:
    static void moveNetworkObject(QJsonArray& objects, const QUuid& uid, int direction);
};

// Lookups by uid and by name over one array, and additions and replacements that keep them
// current, each in constant time: an import of many objects stays linear in their number. It
// answers as the operations above do (the first element with a uid or name); the array must be
// changed only through it while it is in use.
class NetworkObjectIndex
{
public:
    explicit NetworkObjectIndex(const QJsonArray& objects);

    NetworkObject findByName(const QJsonArray& objects, const QString& name) const;
    NetworkObject findByUid(const QJsonArray& objects, const QUuid& uid) const;

    // As NetworkObjectArray::addOrUpdateNetworkObject.
    void addOrUpdate(QJsonArray& objects, const NetworkObject& object);

private:
    static NetworkObject at(const QJsonArray& objects, qsizetype index);
    void indexName(const QJsonArray& objects, const QString& name);

    QHash<QUuid, qsizetype> m_firstByUid;
    QHash<QString, qsizetype> m_firstByName;
};
