#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// Platform contract for sessions. Only the enumeration exists so far.
class CORLAN_CORE_EXPORT PlatformSessionFunctions
{
    Q_GADGET
public:
    enum class SessionMetaDataContent {
        None,
        EnvironmentVariable,
        RegistryKey
    };
    Q_ENUM(SessionMetaDataContent)

    virtual ~PlatformSessionFunctions() = default;
};
