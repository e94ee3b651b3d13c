#include "ConfigurationJsonStore.h"
#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "CorlanCore.h"
#include "LbxUserConfig.h"

namespace Configuration
{

namespace
{

bool isDataMap(const QVariant& value)
{
    return value.metaType().id() == QMetaType::QVariantMap;
}

QStringList splitParentKey(const QString& parentKey)
{
    // Empty parts are kept: "a//b" addresses a level whose key is empty.
    return parentKey.isEmpty() ? QStringList{} : parentKey.split(QLatin1Char('/'));
}

// The sub-tree the levels lead to, or null when a level is missing or holds a leaf.
const Object::DataMap* findSubTree(const Object::DataMap& tree, const QStringList& levels)
{
    const Object::DataMap* current = &tree;
    for (const auto& level : levels) {
        const auto it = current->constFind(level);
        if (it == current->constEnd() || !isDataMap(*it)) {
            return nullptr;
        }
        current = static_cast<const Object::DataMap*>(it->constData());
    }
    return current;
}

Object::DataMap merged(Object::DataMap tree, const Object::DataMap& other)
{
    for (auto it = other.constBegin(); it != other.constEnd(); ++it) {
        const auto existing = tree.find(it.key());
        if (isDataMap(*it) && existing != tree.end()) {
            *existing = merged(existing->toMap(), it->toMap());
        } else {
            tree.insert(it.key(), *it);
        }
    }
    return tree;
}

}

// Both steps work on a copy of a tree level and report whether it really changed, so a write that
// is refused or stores an equal value leaves the object's tree (and its sharing) untouched.
static bool setValueRecursive(Object::DataMap& tree, QStringList levels, const QString& key, const QVariant& value)
{
    if (!levels.isEmpty()) {
        const auto level = levels.takeFirst();
        auto it = tree.find(level);
        if (it == tree.end()) {
            Object::DataMap subTree;
            setValueRecursive(subTree, levels, key, value);
            tree.insert(level, subTree);
            return true;
        }
        if (!isDataMap(*it)) {
            vWarning() << "parent key points doesn't point to a data map!";
            return false;
        }
        auto subTree = it->toMap();
        if (!setValueRecursive(subTree, levels, key, value)) {
            return false;
        }
        *it = subTree;
        return true;
    }

    const auto it = tree.find(key);
    if (it == tree.end()) {
        tree.insert(key, value);
        return true;
    }
    if (isDataMap(*it)) {
        vWarning() << "cannot replace sub data map with a value!";
        return false;
    }
    if (*it == value) {
        return false;
    }
    *it = value;
    return true;
}

static bool removeValueRecursive(Object::DataMap& tree, QStringList levels, const QString& key)
{
    if (levels.isEmpty()) {
        return tree.remove(key) > 0;
    }
    const auto it = tree.find(levels.takeFirst());
    if (it == tree.end() || !isDataMap(*it)) {
        return false;
    }
    auto subTree = it->toMap();
    if (!removeValueRecursive(subTree, levels, key)) {
        return false;
    }
    *it = subTree;
    return true;
}

Object::Object(Store::Backend backend, Store::Scope scope, const QString& storeName) :
    m_store(createStore(backend, scope))
{
    if (m_store) {
        m_store->setName(storeName);
    }
    reloadFromStore();
}

Object::Object(Store* store) :
    m_store(store),
    m_customStore(true)
{
    reloadFromStore();
}

Object::Object(const Object& other) :
    QObject(),
    m_store(!other.m_customStore && other.m_store ? createStore(other.m_store->backend(), other.m_store->scope()) : nullptr),
    m_data(other.m_data)
{
}

Object::~Object()
{
    if (!m_customStore) {
        delete m_store;
    }
}

Object& Object::operator=(const Object& other)
{
    if (this == &other) {
        return *this;
    }
    if (!m_customStore && !other.m_customStore && other.m_store) {
        delete m_store;
        m_store = createStore(other.m_store->backend(), other.m_store->scope());
    }
    m_data = other.m_data;
    return *this;
}

Store* Object::createStore(Store::Backend backend, Store::Scope scope)
{
    switch (backend) {
    case Store::Backend::Local:
        return new LocalStore(scope);
    case Store::Backend::JsonFile:
        return new JsonStore(scope);
    case Store::Backend::None:
        return nullptr;
    }
    vCritical() << "invalid store" << backend << "selected";
    return nullptr;
}

bool Object::hasValue(const QString& key, const QString& parentKey) const
{
    const auto subTree = findSubTree(m_data, splitParentKey(parentKey));
    return subTree && subTree->contains(key);
}

QVariant Object::value(const QString& key, const QString& parentKey, const QVariant& defaultValue) const
{
    const auto subTree = findSubTree(m_data, splitParentKey(parentKey));
    return subTree ? subTree->value(key, defaultValue) : defaultValue;
}

void Object::setValue(const QString& key, const QVariant& value, const QString& parentKey)
{
    auto data = m_data;
    if (setValueRecursive(data, splitParentKey(parentKey), key, value)) {
        m_data = data;
        Q_EMIT configurationChanged();
    }
}

void Object::removeValue(const QString& key, const QString& parentKey)
{
    auto data = m_data;
    if (removeValueRecursive(data, splitParentKey(parentKey), key)) {
        m_data = data;
        Q_EMIT configurationChanged();
    }
}

void Object::addSubObject(const Object* object, const QString& parentKey)
{
    if (object) {
        addSubTree(object->data(), parentKey);
    }
}

void Object::addSubTree(const DataMap& tree, const QString& parentKey)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (isDataMap(*it)) {
            addSubTree(it->toMap(), parentKey.isEmpty() ? it.key() : parentKey + QLatin1Char('/') + it.key());
        } else {
            setValue(it.key(), *it, parentKey);
        }
    }
}

Object& Object::operator+=(const Object& other)
{
    m_data = merged(m_data, other.data());
    return *this;
}

void Object::reloadFromStore()
{
    if (m_store) {
        m_store->load(this);
        if (LbxUserConfig::overlayTarget() == this) {
            LbxUserConfig::overlay(*this);
        }
    }
}

}
