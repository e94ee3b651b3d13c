#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// One computer of the directory. Only the name-source enumeration exists so far.
class CORLAN_CORE_EXPORT Computer
{
    Q_GADGET
public:
    enum class NameSource {
        Default,
        HostAddress,
        SessionClientAddress,
        SessionClientName,
        SessionHostName,
        SessionMetaData,
        UserFullName,
        UserLoginName
    };
    Q_ENUM(NameSource)
};
