/*
 * Quality levels for VNC connections, exposed to Qt's meta-object system by Q_ENUM_NS.
 */
#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

namespace VncConnectionConfiguration
{
Q_NAMESPACE_EXPORT(CORLAN_CORE_EXPORT)

enum class Quality {
    Highest,
    High,
    Medium,
    Low,
    Lowest
};
Q_ENUM_NS(Quality)
}
