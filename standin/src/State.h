#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>

#include <functional>
#include <optional>

#include "standin/Desktop.h"
#include "standin/Firewall.h"
#include "standin/Testing.h"

// What the facilities keep between calls: the scripts of tests, the calls recorded and the
// little machine state the stand-in plays (firewall rules, services, privileges).
namespace standin::detail
{

struct CommandScript
{
    QString program;
    QStringList leadingArguments;
    power::CommandResult result;
};

struct DomainScript
{
    QString name;
    QString controller;
    QList<users::Group> groups;
};

struct State
{
    QMutex mutex;

    bool recording = false;
    QList<testing::Call> calls;

    std::optional<QList<sessions::Session>> sessions;
    // Scripted answers of logind, in place of sd-login.
    std::optional<QList<sessions::LoginSession>> loginSessions;
    SessionId currentSession = InvalidSession;
    SessionId consoleSession = InvalidSession;

    std::optional<QList<processes::ProcessInfo>> processes;
    ProcessId nextSyntheticId = SyntheticProcessBase + 0x100000;
    // Played processes of the default table that were terminated.
    QSet<ProcessId> endedSyntheticProcesses;

    std::optional<QStringList> heldPrivileges;
    QSet<QString> enabledPrivileges;
    std::optional<bool> administrator;

    std::optional<QList<users::User>> users;
    std::optional<QList<users::Group>> groups;
    // Scripted accounts by lower-case user name; PAM checks them when there is no script.
    std::optional<QHash<QString, QString>> passwords;
    // Refused credentials log on as the guest account, as a system with the guest fallback does.
    bool guestLogon = false;
    std::optional<DomainScript> domain;

    // The services of a test (after reset()), in place of the table file.
    bool servicesScripted = false;
    QMap<QString, services::State> services;
    QList<CommandScript> commandScripts;
    QList<firewall::Rule> firewallRules;

    std::optional<QList<desktop::Window>> windows;
    // The window a test's run made the foreground one among the scripted windows.
    std::optional<desktop::WindowId> foregroundWindow;
    QMap<quint32, quint32> systemParameters;
    std::optional<QString> desktopName;
    bool displaysScripted = false;
    QList<desktop::DisplayPath> displayPaths;
    QMap<QString, QString> monitorDeviceStrings;
};

State& state();

// Where the sessions come from this time, and what they are.
enum class SessionSource {
    Scripted,
    ScriptedLogin,
    File,
    Logind,
    Fallback
};

struct SessionView
{
    SessionSource source = SessionSource::Fallback;
    QList<sessions::Session> sessions;
    QList<sessions::LoginSession> records;
    // Scripted sessions only: the calling process's session and the console.
    SessionId current = InvalidSession;
    SessionId console = InvalidSession;
};

SessionView sessionView();
// The session whose leader is the process or one of its forebears (ServicesSession for none);
// parent gives the parent of a process id.
SessionId sessionByLeader(const QList<sessions::Session>& sessions, qint64 pid, const std::function<qint64(qint64)>& parent);
// The session of any process (uid: its real user); parent gives the parent of a process id.
SessionId sessionOfProcess(const SessionView& view, ProcessId pid, uint uid, const std::function<qint64(qint64)>& parent);
void notifySessionMonitors();

// Records a call when a test asked for recording.
void record(testing::Facility facility, const QString& operation, const QStringList& arguments = {},
            const QVariantMap& details = {});
// Records an action that would change this machine (and so is never done): like record(), and
// also appended as one JSON line to the action log of testing::ActionLogVariable when that is
// set, so tests can see what another process did. Callers pass no secret in clear.
void recordMachineAction(testing::Facility facility, const QString& operation, const QStringList& arguments = {},
                         const QVariantMap& details = {});

// Fails with an error: sets the last error and returns the given result.
template<typename T>
T fail(Error error, T result)
{
    setLastError(error);
    return result;
}

}
