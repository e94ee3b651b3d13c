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

bool isJsonValue(const QVariant& value)
{
    const auto type = value.metaType().id();
    return type == QMetaType::QJsonArray || type == QMetaType::QJsonObject || type == QMetaType::QJsonValue ||
           type == QMetaType::QJsonDocument;
}

// The value at the path (levels and key); an empty variant when it is missing.
QVariant valueAt(const Object::DataMap& tree, const QStringList& path)
{
    const auto subTree = findSubTree(tree, path.mid(0, path.size() - 1));
    return subTree ? subTree->value(path.last()) : QVariant();
}

// Puts the value (a leaf or a whole sub-tree) at the path, creating missing levels. False when a
// level on the way holds a value, or a sub-tree would be replaced by a value.
bool putValue(Object::DataMap& tree, QStringList levels, const QString& key, const QVariant& value)
{
    if (!levels.isEmpty()) {
        const auto level = levels.takeFirst();
        auto it = tree.find(level);
        if (it == tree.end()) {
            it = tree.insert(level, Object::DataMap());
        } else if (!isDataMap(*it)) {
            return false;
        }
        auto subTree = it->toMap();
        if (!putValue(subTree, levels, key, value)) {
            return false;
        }
        *it = subTree;
        return true;
    }
    const auto it = tree.find(key);
    if (it != tree.end() && isDataMap(*it) && !isDataMap(value)) {
        return false;
    }
    tree.insert(key, value);
    return true;
}

QString pathText(const QStringList& path)
{
    return path.join(QLatin1Char('/'));
}

// Whether storing the value this object replaced would undo what another writer stored: the store
// holds something else than what this object read there (before) and than its own value.
bool overwritesOtherWriter(const QVariant& value, const QVariant& before, const QVariant& current)
{
    return (isJsonValue(value) || isJsonValue(before)) && current != before && current != value;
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
static bool setValueRecursive(Object::DataMap& tree, QStringList levels, const QString& key, const QVariant& value,
                              bool quiet = false)
{
    if (!levels.isEmpty()) {
        const auto level = levels.takeFirst();
        auto it = tree.find(level);
        if (it == tree.end()) {
            Object::DataMap subTree;
            setValueRecursive(subTree, levels, key, value, quiet);
            tree.insert(level, subTree);
            return true;
        }
        if (!isDataMap(*it)) {
            if (!quiet) {
                vWarning() << "parent key points doesn't point to a data map!";
            }
            return false;
        }
        auto subTree = it->toMap();
        if (!setValueRecursive(subTree, levels, key, value, quiet)) {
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
        if (!quiet) {
            vWarning() << "cannot replace sub data map with a value!";
        }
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

// Puts the value at the path, or removes what is there for an empty value.
static void putOrRemove(Object::DataMap& tree, const QStringList& path, const QVariant& value)
{
    const auto levels = path.mid(0, path.size() - 1);
    if (value.isValid()) {
        putValue(tree, levels, path.last(), value);
    } else {
        removeValueRecursive(tree, levels, path.last());
    }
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
    m_data(other.m_data),
    m_stored(other.m_stored),
    m_changes(other.m_changes)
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
    m_stored = other.m_stored;
    m_changes = other.m_changes;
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
    const auto levels = splitParentKey(parentKey);
    if (m_loading) {
        setValueRecursive(*m_loading, levels, key, value, true);
    }
    auto data = m_data;
    if (setValueRecursive(data, levels, key, value)) {
        m_data = data;
        recordReplaced(levels + QStringList{key});
        Q_EMIT configurationChanged();
    }
}

void Object::removeValue(const QString& key, const QString& parentKey)
{
    const auto levels = splitParentKey(parentKey);
    auto data = m_data;
    if (removeValueRecursive(data, levels, key)) {
        m_data = data;
        recordReplaced(levels + QStringList{key});
        Q_EMIT configurationChanged();
    }
}

void Object::editValue(const QString& key, const QString& parentKey, const Edit& edit)
{
    const auto levels = splitParentKey(parentKey);
    auto data = m_data;
    if (setValueRecursive(data, levels, key, edit(value(key, parentKey)))) {
        m_data = data;
        Q_EMIT configurationChanged();
    }

    if (m_loading) {
        return;
    }
    const auto path = levels + QStringList{key};
    // Once the value (or a section above it) was replaced as a whole, the value in memory, this
    // edit included, is what gets written.
    for (int length = 1; length <= path.size(); ++length) {
        const auto it = m_changes.constFind(path.mid(0, length));
        if (it != m_changes.constEnd() && it->replaced) {
            return;
        }
    }
    m_changes[path].edits.append(edit);
}

void Object::recordReplaced(const QStringList& path)
{
    if (m_loading) {
        return;
    }
    // What lies below is written with the path's value as a whole.
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        if (it.key().size() > path.size() && it.key().mid(0, path.size()) == path) {
            it = m_changes.erase(it);
        } else {
            ++it;
        }
    }
    for (int length = 1; length < path.size(); ++length) {
        const auto it = m_changes.constFind(path.mid(0, length));
        if (it != m_changes.constEnd() && it->replaced) {
            return;
        }
    }
    m_changes[path] = Change{true, {}};
}

void Object::recordLeaves(const DataMap& tree, const QStringList& path)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (isDataMap(*it)) {
            recordLeaves(it->toMap(), path + QStringList{it.key()});
        } else {
            recordReplaced(path + QStringList{it.key()});
        }
    }
}

bool Object::applyChanges(DataMap& tree, QString* error, bool checkConflicts) const
{
    const auto fail = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return false;
    };

    for (auto it = m_changes.constBegin(); it != m_changes.constEnd(); ++it) {
        const auto& path = it.key();
        const auto levels = path.mid(0, path.size() - 1);
        const auto& key = path.last();

        if (!it->replaced) {
            auto value = valueAt(tree, path);
            for (const auto& edit : it->edits) {
                value = edit(value);
            }
            if (!putValue(tree, levels, key, value)) {
                return fail(tr("The setting %1 cannot be stored: another program stored a different kind of "
                               "value there.").arg(pathText(path)));
            }
            continue;
        }

        const auto subTree = findSubTree(m_data, levels);
        if (subTree == nullptr || !subTree->contains(key)) {
            removeValueRecursive(tree, levels, key);
            continue;
        }

        const auto value = subTree->value(key);
        // A list replaced as a whole was read earlier; when another program changed it since,
        // storing ours would silently drop that change.
        if (checkConflicts && overwritesOtherWriter(value, valueAt(m_stored, path), valueAt(tree, path))) {
            return fail(tr("The setting %1 was changed by another program in the meantime; this change "
                           "was not stored. Please try again.").arg(pathText(path)));
        }
        if (!putValue(tree, levels, key, value)) {
            return fail(tr("The setting %1 cannot be stored: another program stored a different kind of "
                           "value there.").arg(pathText(path)));
        }
    }
    return true;
}

void Object::changesWritten(const DataMap& storedTree) const
{
    // The store was read and written as a whole, but this object holds only its own values as
    // stored: the reference of every other value stays what was read together with it. Taking
    // the store's value as reference there would make a list another program changed meanwhile
    // look like the one this object holds, and a later replace of it would drop that change.
    // The store gets the object read-only so that it cannot change what is written; the object's
    // own values taking their stored form afterwards is no such change (and every object written
    // is one the program changed, never one defined const).
    auto& data = const_cast<Object*>(this)->m_data;
    for (auto it = m_changes.constBegin(); it != m_changes.constEnd(); ++it) {
        const auto stored = valueAt(storedTree, it.key());
        // An edit was made again on the stored value: the result holds what others stored
        // meanwhile, and is what this program shows from now on.
        if (!it->replaced) {
            putOrRemove(data, it.key(), stored);
        }
        putOrRemove(m_stored, it.key(), stored);
    }
    m_changes.clear();
}

QStringList Object::reloadRefusedValues(const QStringList& skippedSections)
{
    if (m_store == nullptr) {
        return {};
    }
    Object current(Store::Backend::None, Store::Scope::System);
    m_store->load(&current);

    QStringList reloaded;
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        const auto& path = it.key();
        const auto value = valueAt(m_data, path);
        const auto stored = valueAt(current.m_data, path);
        // The same test as when the change is written; a removal is never refused.
        if (!it->replaced || skippedSections.contains(path.constFirst()) || !value.isValid() ||
            !overwritesOtherWriter(value, valueAt(m_stored, path), stored)) {
            ++it;
            continue;
        }
        putOrRemove(m_data, path, stored);
        putOrRemove(m_stored, path, stored);
        reloaded.append(pathText(path));
        it = m_changes.erase(it);
    }
    if (!reloaded.isEmpty()) {
        Q_EMIT configurationChanged();
    }
    return reloaded;
}

Object Object::changedPart() const
{
    Object part(Store::Backend::None, Store::Scope::System);
    for (auto it = m_changes.constBegin(); it != m_changes.constEnd(); ++it) {
        const auto& path = it.key();
        const auto subTree = findSubTree(m_data, path.mid(0, path.size() - 1));
        if (subTree && subTree->contains(path.last())) {
            putValue(part.m_data, path.mid(0, path.size() - 1), path.last(), subTree->value(path.last()));
        }
    }
    part.m_changes = m_changes;
    return part;
}

void Object::discardChanges(const QStringList& sections, bool keep)
{
    for (auto it = m_changes.begin(); it != m_changes.end();) {
        if (sections.contains(it.key().constFirst()) != keep) {
            it = m_changes.erase(it);
        } else {
            ++it;
        }
    }
}

void Object::discardChanges()
{
    m_changes.clear();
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
    recordLeaves(other.data(), {});
    return *this;
}

void Object::mergeUntracked(const Object& other)
{
    m_data = merged(m_data, other.data());
}

void Object::reloadFromStore()
{
    if (m_store) {
        DataMap loaded;
        m_loading = &loaded;
        m_store->load(this);
        m_loading = nullptr;
        m_stored = loaded;
        if (LbxUserConfig::overlayTarget() == this) {
            LbxUserConfig::overlay(*this);
        }
    }
}

}
