#pragma once

#include <QObject>
#include <QVariant>

#include "CorlanCoreExport.h"

namespace Configuration
{

class Object;

// Groups the properties of a plug-in or program inside a configuration object (normally the core
// configuration). With an instance id, every key lives one level deeper, below that id.
class CORLAN_CORE_EXPORT Proxy : public QObject
{
    Q_OBJECT
public:
    explicit Proxy(Object* object);

    Object* object() const
    {
        return m_object;
    }

    const QString& instanceId() const
    {
        return m_instanceId;
    }

    void setInstanceId(const QString& instanceId)
    {
        m_instanceId = instanceId;
    }

    QString instanceParentKey(const QString& parentKey) const;

    QVariant value(const QString& key, const QString& parentKey, const QVariant& defaultValue = {}) const;
    bool hasValue(const QString& key, const QString& parentKey) const;
    void setValue(const QString& key, const QVariant& value, const QString& parentKey);
    void removeValue(const QString& key, const QString& parentKey);
    void removeInstance(const QString& parentKey);

    void reloadFromStore();
    // False when there is no store or the store could not write.
    bool flushStore();

private:
    Object* const m_object;
    QString m_instanceId;
};

}
