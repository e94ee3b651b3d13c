/*
 * Forwards value reads, writes and removals to a shared configuration object and nests every
 * parent key under the proxy's instance id, so that each instance keeps its own group of settings
 * in the same object. Reloading and flushing act on the whole shared object, not only on this
 * instance's group.
 */
#include "ConfigurationObject.h"
#include "ConfigurationProxy.h"

namespace Configuration
{

Proxy::Proxy(Object* object) :
    m_object(object)
{
}

QString Proxy::instanceParentKey(const QString& parentKey) const
{
    // Without an instance id keys pass through unchanged; with id "second", parent key "Plugin"
    // becomes "Plugin/second".
    if (m_instanceId.isEmpty()) {
        return parentKey;
    }
    return parentKey + QLatin1Char('/') + m_instanceId;
}

QVariant Proxy::value(const QString& key, const QString& parentKey, const QVariant& defaultValue) const
{
    return m_object->value(key, instanceParentKey(parentKey), defaultValue);
}

bool Proxy::hasValue(const QString& key, const QString& parentKey) const
{
    return m_object->hasValue(key, instanceParentKey(parentKey));
}

void Proxy::setValue(const QString& key, const QVariant& value, const QString& parentKey)
{
    m_object->setValue(key, value, instanceParentKey(parentKey));
}

void Proxy::removeValue(const QString& key, const QString& parentKey)
{
    m_object->removeValue(key, instanceParentKey(parentKey));
}

void Proxy::removeInstance(const QString& parentKey)
{
    // The instance id is itself the key of the instance's group under the unscoped parent key, so
    // removing it drops every setting of this instance at once.
    m_object->removeValue(m_instanceId, parentKey);
}

void Proxy::reloadFromStore()
{
    m_object->reloadFromStore();
}

bool Proxy::flushStore()
{
    // Without a store nothing is flushed and the result is false.
    return m_object->store() && m_object->store()->flush(m_object);
}

}
