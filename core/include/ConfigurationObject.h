#pragma once

#include <QObject>
#include <QVariantMap>

#include "ConfigurationStore.h"

namespace Configuration
{

// A tree of configuration values. Sub-trees are QVariantMap values; a value is addressed by its key
// and the keys of the sub-trees above it joined by "/" (the parent key; empty for the top level).
class CORLAN_CORE_EXPORT Object : public QObject
{
    Q_OBJECT
public:
    using DataMap = QVariantMap;

    Object(Store::Backend backend, Store::Scope scope, const QString& storeName = {});
    // The caller keeps owning the store and keeps it alive as long as this object.
    explicit Object(Store* store);
    Object(const Object& other);
    ~Object() override;

    Object& operator=(const Object& other);

    // Returns a new store owned by the caller, or null for Backend::None and invalid backends.
    static Store* createStore(Store::Backend backend, Store::Scope scope);

    bool hasValue(const QString& key, const QString& parentKey) const;
    QVariant value(const QString& key, const QString& parentKey, const QVariant& defaultValue = {}) const;
    void setValue(const QString& key, const QVariant& value, const QString& parentKey = {});
    void removeValue(const QString& key, const QString& parentKey);

    void addSubObject(const Object* object, const QString& parentKey);

    // Merges the other tree into this one without emitting configurationChanged().
    Object& operator+=(const Object& other);

    void reloadFromStore();

    Store* store() const
    {
        return m_store;
    }

    const DataMap& data() const
    {
        return m_data;
    }

Q_SIGNALS:
    // Emitted once per call that really changed the tree.
    void configurationChanged();

private:
    void addSubTree(const DataMap& tree, const QString& parentKey);

    Store* m_store{nullptr};
    bool m_customStore{false};
    DataMap m_data;
};

}
