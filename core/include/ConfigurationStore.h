#pragma once

#include <QObject>
#include <QString>

#include "CorlanCoreExport.h"

namespace Configuration
{

class Object;

// Where a configuration tree is loaded from and saved to. Writes return whether they reached the
// disk, so that callers never take a failed save for a saved configuration.
class CORLAN_CORE_EXPORT Store
{
    Q_GADGET
public:
    enum class Backend {
        Local,
        JsonFile,
        None
    };
    Q_ENUM(Backend)

    enum class Scope {
        User,
        System
    };
    Q_ENUM(Scope)

    Store(Backend backend, Scope scope) :
        m_backend(backend),
        m_scope(scope)
    {
    }
    virtual ~Store() = default;

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    virtual void load(Object* object) = 0;
    virtual bool flush(const Object* object) = 0;
    virtual bool isWritable() const = 0;
    virtual bool clear() = 0;

    Backend backend() const
    {
        return m_backend;
    }

    Scope scope() const
    {
        return m_scope;
    }

    const QString& name() const
    {
        return m_name;
    }

    void setName(const QString& name)
    {
        m_name = name;
    }

private:
    const Backend m_backend;
    const Scope m_scope;
    QString m_name;
};

}
