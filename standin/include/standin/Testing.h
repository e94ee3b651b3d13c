#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "Desktop.h"
#include "Power.h"
#include "Processes.h"
#include "Services.h"
#include "Sessions.h"
#include "Users.h"

// Scripting and recording for tests. reset() starts recording and clears every script; from
// then on each facility answers from what the test scripted (where it scripted something) and
// records the calls made. Scripts and records live in this process only.
namespace standin::testing
{

enum class Facility {
    Sessions,
    Processes,
    Privileges,
    Registry,
    EventLog,
    Events,
    Users,
    Network,
    Firewall,
    Services,
    Power,
    Desktop,
    Devices
};

// One recorded call: for example {Processes, "start", {program, arguments...}, details} or
// {Firewall, "addRule", {name}, details}, {Power, "shutdown", {}, {flags, reason}}.
struct Call
{
    Facility facility;
    QString operation;
    QStringList arguments;
    QVariantMap details;
};

// The environment variable naming a file to which every process appends the machine actions it
// records (reboot, power-off, log-off, firewall, services, system programs), one JSON object a
// line: {"time", "pid", "program", "facility", "operation", "arguments", "details"}.
inline constexpr char ActionLogVariable[] = "CORLAN_STANDIN_ACTION_LOG";

STANDIN_EXPORT QString facilityName(Facility facility);

// Reads the action log named by ActionLogVariable (or the given file): one map a line.
STANDIN_EXPORT QList<QVariantMap> actionLog(const QString& path = {});

// Clears scripts and records and starts recording.
STANDIN_EXPORT void reset();
STANDIN_EXPORT bool isRecording();

STANDIN_EXPORT QList<Call> calls();
STANDIN_EXPORT QList<Call> calls(Facility facility);
STANDIN_EXPORT void clearCalls();

// Sessions, the session of this process and the console session (InvalidSession: none).
STANDIN_EXPORT void setSessions(const QList<sessions::Session>& sessions, SessionId current, SessionId console);
// What logind answers, in place of sd-login: the sessions then follow from these records as they
// would from logind's.
STANDIN_EXPORT void setLoginSessions(const QList<sessions::LoginSession>& records);
// Calls every sessions::ChangeMonitor of this process, as a change of the sessions would.
STANDIN_EXPORT void notifySessionsChanged();
// The process table; an entry with id 0 or InvalidProcess gets a synthetic id, returned in order.
STANDIN_EXPORT QList<ProcessId> setProcesses(const QList<processes::ProcessInfo>& processes);
// The privileges the own process holds (by default every known one) and whether it has
// administrative rights.
STANDIN_EXPORT void setPrivileges(const QStringList& held);
STANDIN_EXPORT void setAdministrator(bool administrator);
STANDIN_EXPORT void setUsers(const QList<users::User>& users);
STANDIN_EXPORT void setGroups(const QList<users::Group>& groups);
// Scripts an account's password; from then on only scripted accounts are known to logon checks.
STANDIN_EXPORT void setPassword(const QString& userName, const QString& password);
// Whether refused credentials log on as the guest account instead of failing.
STANDIN_EXPORT void setGuestLogon(bool enabled);
// Makes this computer a member of a domain whose controller ("DC01", given without backslashes)
// keeps these global groups.
STANDIN_EXPORT void setDomain(const QString& name, const QString& controller, const QList<users::Group>& groups);
STANDIN_EXPORT void setServiceState(const QString& name, services::State state);
// Delivers a control to the service whose dispatcher runs in this process, as the service manager
// would (for example {ControlSessionChange, SessionLock, 2}); false when no dispatcher runs.
STANDIN_EXPORT bool sendServiceControl(quint32 control, quint32 eventType, SessionId session);
// The top-level windows, top of the stack first.
STANDIN_EXPORT void setWindows(const QList<desktop::Window>& windows);
// The name of the desktop threads are on; empty makes the query fail.
STANDIN_EXPORT void setDesktopName(const QString& name);
// The active display paths and the descriptions of the monitors by display device name.
STANDIN_EXPORT void setDisplays(const QList<desktop::DisplayPath>& paths, const QMap<QString, QString>& monitorDeviceStrings);
// The answer of a system program, for every run with these leading arguments (the longest
// matching prefix wins).
STANDIN_EXPORT void setCommandResult(const QString& program, const QStringList& leadingArguments,
                                     const power::CommandResult& result);

}
