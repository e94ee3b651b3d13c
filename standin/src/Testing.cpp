/*
 * Test controls for the scripted state and the call log. Each setter takes the shared state's
 * mutex and replaces one part of the state, after which the emulated calls answer from that
 * script. reset clears the scripts, empties the log and turns recording on. calls and clearCalls
 * read and empty the log. actionLog reads a file of one JSON object per line.
 */
#include <algorithm>

#include "ProcessActivityScripts.h"
#include "State.h"
#include "standin/Input.h"
#include "standin/Keyboard.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace standin::testing
{

using detail::state;

QString facilityName(Facility facility)
{
    switch (facility) {
    case Facility::Sessions: return QStringLiteral("Sessions");
    case Facility::Processes: return QStringLiteral("Processes");
    case Facility::Privileges: return QStringLiteral("Privileges");
    case Facility::Registry: return QStringLiteral("Registry");
    case Facility::EventLog: return QStringLiteral("EventLog");
    case Facility::Events: return QStringLiteral("Events");
    case Facility::Users: return QStringLiteral("Users");
    case Facility::Network: return QStringLiteral("Network");
    case Facility::Firewall: return QStringLiteral("Firewall");
    case Facility::Services: return QStringLiteral("Services");
    case Facility::Power: return QStringLiteral("Power");
    case Facility::Desktop: return QStringLiteral("Desktop");
    case Facility::Devices: return QStringLiteral("Devices");
    }
    // Values outside the listed facilities give an empty string.
    return {};
}

QList<QVariantMap> actionLog(const QString& path)
{
    // An empty path falls back to the file named by the ActionLogVariable environment variable. A
    // file that will not open gives an empty list.
    QFile file(path.isEmpty() ? qEnvironmentVariable(ActionLogVariable) : path);
    QList<QVariantMap> entries;
    if (!file.open(QIODevice::ReadOnly)) {
        return entries;
    }
    while (!file.atEnd()) {
        const auto line = file.readLine().trimmed();
        // Each line is parsed alone. Blank lines and lines that are not JSON objects are skipped.
        const auto document = QJsonDocument::fromJson(line);
        if (document.isObject()) {
            entries.append(document.object().toVariantMap());
        }
    }
    return entries;
}

void reset()
{
    // The TCP and detached-start scripts are reset before the state mutex is taken; the TCP table
    // scripts live under their own mutex.
    detail::resetTcpTableScripts();
    detail::resetDetachedStartScripts();
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.calls.clear();
    s.sessions.reset();
    s.loginSessions.reset();
    s.currentSession = InvalidSession;
    s.consoleSession = InvalidSession;
    s.processes.reset();
    s.endedSyntheticProcesses.clear();
    s.heldPrivileges.reset();
    s.enabledPrivileges.clear();
    s.administrator.reset();
    s.users.reset();
    s.groups.reset();
    s.passwords.reset();
    s.guestLogon = false;
    s.domain.reset();
    s.services.clear();
    // Services stay marked as scripted, with an empty table.
    s.servicesScripted = true;
    s.commandScripts.clear();
    s.firewallRules.clear();
    s.windows.reset();
    s.foregroundWindow.reset();
    s.systemParameters.clear();
    s.desktopName.reset();
    s.displaysScripted = false;
    s.displayPaths.clear();
    s.monitorDeviceStrings.clear();
    s.recording = true;
    // The lock is dropped before the keyboard and input resets, which run without it.
    locker.unlock();
    resetKeyboard();
    resetInput();
}

bool isRecording()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.recording;
}

QList<Call> calls()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.calls;
}

QList<Call> calls(Facility facility)
{
    QList<Call> result;
    // Filters a copy, so the lock is held only while copying.
    const auto all = calls();
    std::copy_if(all.begin(), all.end(), std::back_inserter(result),
                 [facility](const Call& call) { return call.facility == facility; });
    return result;
}

void clearCalls()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.calls.clear();
}

void setSessions(const QList<sessions::Session>& sessions, SessionId current, SessionId console)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    auto sorted = sessions;
    // Sessions are stored sorted by id, whatever order they were given in.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    s.sessions = sorted;
    s.currentSession = current;
    s.consoleSession = console;
}

void setLoginSessions(const QList<sessions::LoginSession>& records)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.loginSessions = records;
}

void notifySessionsChanged()
{
    detail::notifySessionMonitors();
}

QList<ProcessId> setProcesses(const QList<processes::ProcessInfo>& processes)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    QList<ProcessId> ids;
    QList<processes::ProcessInfo> table;
    for (auto process : processes) {
        // An id of 0 or InvalidProcess asks for a synthetic id. With nextSyntheticId at 5, two
        // such entries become 5 and 6. The returned ids keep the input order, while the stored
        // table is sorted by id.
        if (process.id == 0 || process.id == InvalidProcess) {
            process.id = s.nextSyntheticId++;
        }
        ids.append(process.id);
        table.append(process);
    }
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    s.processes = table;
    return ids;
}

void setPrivileges(const QStringList& held)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.heldPrivileges = held;
    // Replacing the held set also drops every enabled privilege.
    s.enabledPrivileges.clear();
}

void setAdministrator(bool administrator)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.administrator = administrator;
}

void setUsers(const QList<users::User>& users)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.users = users;
}

void setGroups(const QList<users::Group>& groups)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.groups = groups;
}

void setPassword(const QString& userName, const QString& password)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // The first password creates the table. From then on checkCredentials compares against this
    // table instead of calling PAM.
    if (!s.passwords) {
        s.passwords.emplace();
    }
    // User names are stored lower-cased, matching the lower-cased lookup in checkCredentials.
    s.passwords->insert(userName.toLower(), password);
}

void setGuestLogon(bool enabled)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.guestLogon = enabled;
}

void setDomain(const QString& name, const QString& controller, const QList<users::Group>& groups)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.domain = detail::DomainScript{name, controller, groups};
}

void setServiceState(const QString& name, services::State serviceState)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // Names are stored lower-cased.
    s.servicesScripted = true;
    s.services.insert(name.toLower(), serviceState);
}

void setCommandResult(const QString& program, const QStringList& leadingArguments, const power::CommandResult& result)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // Scripts are appended, not replaced, so one program can have several entries with different
    // leading arguments.
    s.commandScripts.append({program, leadingArguments, result});
}

void setWindows(const QList<desktop::Window>& windows)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.windows = windows;
}

void setDesktopName(const QString& name)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.desktopName = name;
}

void setDisplays(const QList<desktop::DisplayPath>& paths, const QMap<QString, QString>& monitorDeviceStrings)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    // Marks displays as scripted, even when the list of paths is empty.
    s.displaysScripted = true;
    s.displayPaths = paths;
    s.monitorDeviceStrings = monitorDeviceStrings;
}

}
