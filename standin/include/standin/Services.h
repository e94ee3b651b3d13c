#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "Sessions.h"
#include "Standin.h"

// System services: a service table and the dispatcher a service program attaches to.
//
// The table is one JSON file under the system configuration folder
// (<CORLAN_SYSTEM_CONFIG_DIR or /etc/xdg>/Labrix/services.json, or the file named by
// CORLAN_STANDIN_SERVICE_TABLE), so every process of the machine sees the same services. It
// holds the registrations (binary path as registered, dependencies, start type, failure actions)
// and the state each service last reported. Registering changes only that file, never the
// machine's own service manager, and every change is recorded as a machine action.
// - A service with a program: start runs the program detached, with serviceMarkerVariable() set to
//   the service's name and the caller's environment; it counts as running while that process (its
//   id and start time checked) lives, in the state the program last reported. Stop sends it the
//   stop control (SIGTERM, which its dispatcher turns into the stop control).
// - A service without a program ("hidserv", "Tcpip", ...): start and stop only change its state.
//   The machine's usual system services are in the table from the start, running.
// Where systemd runs (or CORLAN_STANDIN_SYSTEMCTL names a systemctl to use) and the unit of a
// service is installed ("corlan-service.service" for "CorlanService"), that service is the unit's:
// its registration and state are read, and start and stop done, through systemctl; the table
// serves only where no systemd runs or the unit is missing.
// After testing::reset() the table is the test's own, in memory and empty (scripted services).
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

enum class StartType {
    Boot = 0,
    System = 1,
    Auto = 2,
    Demand = 3,
    Disabled = 4
};

// Controls a service receives, with the numbers of the service control manager.
enum Control : quint32 {
    ControlStop = 1,
    ControlPause = 2,
    ControlContinue = 3,
    ControlInterrogate = 4,
    ControlShutdown = 5,
    ControlSessionChange = 14
};

// Event types of ControlSessionChange.
enum SessionEvent : quint32 {
    ConsoleConnect = 1,
    ConsoleDisconnect = 2,
    RemoteConnect = 3,
    RemoteDisconnect = 4,
    SessionLogon = 5,
    SessionLogoff = 6,
    SessionLock = 7,
    SessionUnlock = 8,
    SessionRemoteControl = 9,
    SessionCreate = 10,
    SessionTerminate = 11
};

struct FailureAction
{
    enum Type { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
    int type = None;
    quint32 delayMs = 0;
};

struct Registration
{
    QString name;
    QString displayName;
    // As the service manager keeps it: a program path in double quotes, possibly followed by
    // arguments; empty for a service without a program.
    QString binaryPath;
    quint32 serviceType = 0x10;
    StartType startType = StartType::Auto;
    quint32 errorControl = 1;
    QStringList dependencies;
    quint32 failureResetPeriod = 0;
    QList<FailureAction> failureActions;
};

// What a running service last reported.
struct Status
{
    State state = State::Stopped;
    quint32 controlsAccepted = 0;
    quint32 exitCode = 0;
    quint32 checkPoint = 0;
    quint32 waitHint = 0;
};

// The file of the table.
STANDIN_EXPORT QString tableFilePath();
// The variable that tells a program it runs as a service (its value: the service's name). The
// stand-in's start sets it, and so does the shipped systemd unit.
STANDIN_EXPORT const char* serviceMarkerVariable();

// Nothing (ErrorServiceDoesNotExist) for an unknown service.
STANDIN_EXPORT std::optional<State> state(const QString& name);
STANDIN_EXPORT std::optional<Registration> registration(const QString& name);
// Starts a stopped service: a program service is then StartPending until it reports otherwise
// (ErrorServiceExists when it runs, ErrorFileNotFound when its program cannot be started).
STANDIN_EXPORT bool start(const QString& name);
// The same with the environment ("NAME=value" entries) the service program gets in place of the
// caller's.
STANDIN_EXPORT bool start(const QString& name, const QStringList& environment);
// Sends the stop control to a running service (ErrorServiceNotActive when it does not run).
STANDIN_EXPORT bool stop(const QString& name);
// Registers a service (ErrorServiceExists when it is known) in the state Stopped.
STANDIN_EXPORT bool registerService(const Registration& registration);
STANDIN_EXPORT bool registerService(const QString& name, const QString& programPath);
STANDIN_EXPORT bool unregisterService(const QString& name);
STANDIN_EXPORT bool setStartType(const QString& name, StartType startType);
STANDIN_EXPORT bool setFailureActions(const QString& name, quint32 resetPeriod, const QList<FailureAction>& actions);

// The dispatcher, for the service program itself.
//
// Called with control code, event type and (for session changes) the session id, on the
// dispatcher's thread.
using ControlHandler = std::function<void(quint32 control, quint32 eventType, SessionId session)>;

// Attaches this process to the service manager and runs serviceMain on a thread of its own; the
// calling thread then delivers the controls until serviceMain has returned. SIGTERM and SIGINT
// arrive as ControlStop; changes of the sessions (logind or the session file) as
// ControlSessionChange with their event types. Fails at once (ErrorFailedServiceControllerConnect)
// when the process was not started as a service (serviceMarkerVariable() not set).
STANDIN_EXPORT bool runDispatcher(const QString& name, const std::function<void()>& serviceMain);
// Installs the handler of the running service (from serviceMain); false (ErrorServiceNotInExe)
// when no dispatcher runs for that name.
STANDIN_EXPORT bool registerControlHandler(const QString& name, const ControlHandler& handler);
// Reports the state of this service: kept by the dispatcher and written to the table when the
// service is registered there.
STANDIN_EXPORT bool setStatus(const QString& name, const Status& status);
// The status this process last reported for a service.
STANDIN_EXPORT std::optional<Status> reportedStatus(const QString& name);

// The session-change events (type, session) that lead from one list of sessions to another.
STANDIN_EXPORT QList<QPair<quint32, SessionId>> sessionChanges(const QList<sessions::Session>& before,
                                                               SessionId consoleBefore,
                                                               const QList<sessions::Session>& after,
                                                               SessionId consoleAfter);

}
