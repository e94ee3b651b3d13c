#pragma once

#include <QString>
#include <QStringList>

#include "Standin.h"

// Programs started to outlive the process that starts them, such as the command processor that
// runs an update script. Such a program replaces this system's own files, so the stand-in records
// the start (also in the action log) and runs nothing.
namespace standin::processes
{

// Records the start of the program with its arguments (handed over as they are, never through a
// shell) and working folder; false (ErrorAccessDenied) when a test scripted a refusal.
STANDIN_EXPORT bool startDetached(const QString& program, const QStringList& arguments,
                                  const QString& workingDirectory = {});

}

namespace standin::testing
{

// Whether detached starts fail from now on, until reset().
STANDIN_EXPORT void setDetachedStartRefused(bool refused);

}
