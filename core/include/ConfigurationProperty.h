#pragma once

#include <QObject>
#include <QVariant>

#include "ConfigurationPassword.h"

namespace Configuration
{

class Object;
class Proxy;

// One named setting: key, section (parent key), default value and flags, bound either directly to
// a configuration object or to a proxy that may place it below an instance id.
class CORLAN_CORE_EXPORT Property : public QObject
{
    Q_OBJECT
public:
    enum class Flag {
        Standard = 0x01,
        Advanced = 0x02,
        Hidden = 0x04,
        Legacy = 0x08
    };
    Q_DECLARE_FLAGS(Flags, Flag)
    Q_FLAG(Flags)

    Property(Object* object, const QString& key, const QString& parentKey, const QVariant& defaultValue, Flags flags);
    Property(Proxy* proxy, const QString& key, const QString& parentKey, const QVariant& defaultValue, Flags flags);

    QVariant variantValue() const;
    void setVariantValue(const QVariant& value);

    // The first property among the descendants of parent (depth first) with exactly this key and
    // parent key, or null.
    static Property* find(QObject* parent, const QString& key, const QString& parentKey);

    // Connections made on behalf of the property use this as context, so they end with its binding.
    QObject* lambdaContext() const;

    const QString& key() const
    {
        return m_key;
    }

    const QString& parentKey() const
    {
        return m_parentKey;
    }

    const QVariant& defaultValue() const
    {
        return m_defaultValue;
    }

    Flags flags() const
    {
        return m_flags;
    }

    Object* object() const
    {
        return m_object;
    }

    Proxy* proxy() const
    {
        return m_proxy;
    }

private:
    Object* const m_object;
    Proxy* const m_proxy;
    const QString m_key;
    const QString m_parentKey;
    const QVariant m_defaultValue;
    const Flags m_flags;
};

// Typed access to a property. A stored value that does not convert to T reads as T's
// default-constructed value, not as the property's default.
template<typename T>
class TypedProperty : public Property
{
public:
    using Property::Property;

    T value() const
    {
        return variantValue().template value<T>();
    }

    void setValue(const T& value)
    {
        setVariantValue(QVariant::fromValue(value));
    }
};

// Only the cipher text is ever stored.
template<>
class TypedProperty<Password> : public Property
{
public:
    using Property::Property;

    Password value() const
    {
        return Password::fromEncrypted(variantValue().toString());
    }

    void setValue(const Password& password)
    {
        setVariantValue(password.encrypted());
    }
};

}

Q_DECLARE_OPERATORS_FOR_FLAGS(Configuration::Property::Flags)
