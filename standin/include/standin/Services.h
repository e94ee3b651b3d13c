#pragma once

#include <QString>

#include <optional>

#include "Standin.h"

// System services. The table starts empty and is scripted by tests; registering, starting and
// stopping services are recorded and change only that table, never this machine.
namespace standin::services
{

// In the order and with the numbers of the service control manager.
enum class State {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7
};

// Nothing (ErrorServiceDoesNotExist) for an unknown service.
STANDIN_EXPORT std::optional<State> state(const QString& name);
STANDIN_EXPORT bool start(const QString& name);
STANDIN_EXPORT bool stop(const QString& name);
// Registers a service (ErrorServiceExists when it is known) in the state Stopped.
STANDIN_EXPORT bool registerService(const QString& name, const QString& programPath);
STANDIN_EXPORT bool unregisterService(const QString& name);

}
