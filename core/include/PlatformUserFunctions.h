#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// Platform contract for users and groups. Only the enumeration exists so far.
class CORLAN_CORE_EXPORT PlatformUserFunctions
{
    Q_GADGET
public:
    enum class UserProperty {
        None,
        LoginName,
        FullName
    };
    Q_ENUM(UserProperty)

    virtual ~PlatformUserFunctions() = default;
};
