#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// The built-in monitoring feature. Only the enumeration stored in the configuration exists so far.
class CORLAN_CORE_EXPORT MonitoringMode : public QObject
{
    Q_OBJECT
public:
    enum class GuestUserIdentityExtensionType {
        None,
        Prefix,
        Suffix
    };
    Q_ENUM(GuestUserIdentityExtensionType)

    using QObject::QObject;
};
