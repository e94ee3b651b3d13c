#pragma once

#include <QByteArray>
#include <QProcessEnvironment>

#include "CorlanCoreExport.h"

// Variables a program sets in its own environment for itself only (the command-line program's
// quiet log level, the offscreen platform chosen for want of a display). Programs it starts on
// behalf of its caller (a service) get the caller's environment instead, as if these were never set.
namespace OwnEnvironment
{

// Sets the variable in this process and remembers what the caller had.
CORLAN_CORE_EXPORT void set(const char* name, const QByteArray& value);

// The environment this process was given: the current one with every variable set through set()
// back at its value from before (or removed when the caller had none).
CORLAN_CORE_EXPORT QProcessEnvironment callerEnvironment();

// Puts the variables set through set() back in this process (before it replaces itself).
CORLAN_CORE_EXPORT void restore();

}
