#include "ConfigurationObject.h"
#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

#include <QThread>

namespace Configuration
{

Property::Property(Object* object, const QString& key, const QString& parentKey, const QVariant& defaultValue, Flags flags) :
    QObject(object),
    m_object(object),
    m_proxy(nullptr),
    m_key(key),
    m_parentKey(parentKey),
    m_defaultValue(defaultValue),
    m_flags(flags)
{
}

namespace
{

// A plug-in's properties live in the shared configuration object, where they can be found, but
// must go with their proxy. A proxy made on another thread (the service's own thread) keeps them
// itself: a child must live in its parent's thread, and that thread may have no event loop to run
// a deleteLater.
QObject* ownerOf(Proxy* proxy)
{
    auto* object = proxy->object();
    return object && object->thread() == QThread::currentThread() ? static_cast<QObject*>(object) : proxy;
}

}

Property::Property(Proxy* proxy, const QString& key, const QString& parentKey, const QVariant& defaultValue, Flags flags) :
    QObject(ownerOf(proxy)),
    m_object(nullptr),
    m_proxy(proxy),
    m_key(key),
    m_parentKey(parentKey),
    m_defaultValue(defaultValue),
    m_flags(flags)
{
    if (parent() != proxy) {
        connect(proxy, &QObject::destroyed, this, [this]() {
            setParent(nullptr);
            deleteLater();
        });
    }
}

QVariant Property::variantValue() const
{
    if (m_object) {
        return m_object->value(m_key, m_parentKey, m_defaultValue);
    }
    if (m_proxy) {
        return m_proxy->value(m_key, m_parentKey, m_defaultValue);
    }
    return m_defaultValue;
}

void Property::setVariantValue(const QVariant& value)
{
    if (m_object) {
        m_object->setValue(m_key, value, m_parentKey);
    } else if (m_proxy) {
        m_proxy->setValue(m_key, value, m_parentKey);
    } else {
        qFatal("%s", Q_FUNC_INFO);
    }
}

Property* Property::find(QObject* parent, const QString& key, const QString& parentKey)
{
    if (!parent) {
        return nullptr;
    }
    for (auto child : parent->children()) {
        const auto property = qobject_cast<Property*>(child);
        if (property && property->key() == key && property->parentKey() == parentKey) {
            return property;
        }
        if (const auto found = find(child, key, parentKey)) {
            return found;
        }
    }
    return nullptr;
}

QObject* Property::lambdaContext() const
{
    if (m_object) {
        return m_object;
    }
    return m_proxy;
}

}
