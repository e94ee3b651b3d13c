#pragma once

#include <QMap>
#include <QObject>
#include <QVariantMap>

#include <functional>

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

    // Changes the value by the function now, and once more when the object is written, then on
    // the value the store holds at that moment: a change another program stored meanwhile (a
    // computer added to the same list) is kept. The function is given an empty variant for a
    // missing value and must not depend on anything but its argument and what it captured.
    using Edit = std::function<QVariant(const QVariant& current)>;
    void editValue(const QString& key, const QString& parentKey, const Edit& edit);

    void addSubObject(const Object* object, const QString& parentKey);

    // Merges the other tree into this one without emitting configurationChanged().
    Object& operator+=(const Object& other);
    // The same, but not counted as a change of this object: for layers that are not to be written
    // to this object's store (the per-user part laid over the machine's configuration).
    void mergeUntracked(const Object& other);

    void reloadFromStore();

    // Every value set, removed or edited since the object was loaded (or last written) is
    // remembered, so that a writer stores only what it changed into what the store holds then.
    bool hasChanges() const
    {
        return !m_changes.isEmpty();
    }
    // Applies those changes to a tree read from the store. False, with the reason, when a list or
    // JSON value that this object replaced was changed in the store meanwhile by another writer:
    // neither change may silently undo the other.
    // Without the check (a store that only this user writes), a replaced value simply wins.
    bool applyChanges(DataMap& tree, QString* error, bool checkConflicts = true) const;
    // A copy without store that holds only the values this object changed (removed ones absent).
    Object changedPart() const;
    // The changes reached the store, which now holds the given tree. The values this object edited
    // take their stored form (what others stored meanwhile included); what this object did not
    // change keeps the reference it was read with.
    void changesWritten(const DataMap& storedTree) const;
    // After a refused write: every list or JSON value whose change was refused because another
    // writer changed it meanwhile takes what the store holds now, and this object's change of it is
    // dropped, so that it can be made again on the current value and written. Changes below the
    // skipped sections stay. The paths ("section/key") taken from the store.
    QStringList reloadRefusedValues(const QStringList& skippedSections = {});
    // Forgets the changes below the given sections (they are stored elsewhere), or, with keep,
    // all others.
    void discardChanges(const QStringList& sections, bool keep = false);
    // Forgets every change.
    void discardChanges();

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
    struct Change
    {
        // Replaced (set or removed) as a whole: the value in memory is what gets written.
        bool replaced{false};
        // Otherwise the edits to repeat on the stored value, in order.
        QList<Edit> edits;
    };

    void addSubTree(const DataMap& tree, const QString& parentKey);
    void recordReplaced(const QStringList& path);
    void recordLeaves(const DataMap& tree, const QStringList& path);

    Store* m_store{nullptr};
    bool m_customStore{false};
    DataMap m_data;

    // Each value as the store held it when this object last read or wrote that value; a change of
    // a list by another writer is recognised against it.
    mutable DataMap m_stored;
    // Keyed by the path (parent key levels and key), so that a section comes before its keys.
    mutable QMap<QStringList, Change> m_changes;
    // While loading from the store nothing is a change; the values go to m_stored as well.
    DataMap* m_loading{nullptr};
};

}
