#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// The process log. Only the level enumeration exists so far; the sink itself follows.
class CORLAN_CORE_EXPORT Logger
{
    Q_GADGET
public:
    enum class LogLevel {
        Nothing,
        Critical,
        Error,
        Warning,
        Info,
        Debug,
        NumLogLevels,
        Min = Critical,
        Max = Debug,
        Default = Warning
    };
    Q_ENUM(LogLevel)
};
