/*
 * Emulates a service manager on Linux. Each operation goes to the first of three back ends that
 * applies: an in-memory map while services are scripted for tests, systemctl for the one name that
 * has a systemd unit, or else a JSON table file that is rewritten whole under a lock file. start
 * launches an entry's program detached and records its pid and kernel start time, so liveState can
 * later treat an entry as Stopped once that process is gone. Inside the launched program,
 * runDispatcher runs the service body on its own thread and turns SIGTERM, SIGINT and session
 * changes into calls of the registered control handler, while setStatus writes what the service
 * reports back into the table.
 */
#include "State.h"
#include "standin/Services.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <systemd/sd-daemon.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace standin::services
{

using detail::fail;

namespace
{

// Environment variable that, when set and not empty, replaces the whole table file path in
// tableFilePath.
constexpr auto TableVariable = "CORLAN_STANDIN_SERVICE_TABLE";
// start sets this in each launched program's environment to the entry's name, and runDispatcher
// refuses to run when it is empty, so only programs launched by start can host a dispatcher.
constexpr auto MarkerVariable = "CORLAN_STANDIN_SERVICE";

// Services every machine has and that run no program of ours.
const QStringList& systemServices()
{
    // Table::find answers for these names with built-in entries that have no binaryPath, so start
    // and stop only flip their stored state; unitRegistration also lists three of them as
    // dependencies.
    static const QStringList names{QStringLiteral("hidserv"), QStringLiteral("Tcpip"), QStringLiteral("RpcSs"),
                                   QStringLiteral("LSM"), QStringLiteral("MpsSvc")};
    return names;
}

// Where systemd runs and the unit of one of our services is installed, that service is the
// unit's: its state, start and stop go through systemctl, never through the table.
constexpr auto SystemctlVariable = "CORLAN_STANDIN_SYSTEMCTL";
// A stop waits for the unit's stop timeout (30 s) at most.
constexpr int SystemctlTimeout = 60000;

// Only one name, compared without case, maps to a unit; every other name gets an empty string,
// which makes unitProperties give up and the caller fall back to the table.
QString unitOf(const QString& name)
{
    return name.compare(QLatin1String("CorlanService"), Qt::CaseInsensitive) == 0 ? QStringLiteral("corlan-service.service")
                                                                                  : QString();
}

// An explicitly configured program wins even without systemd; otherwise systemctl is used only
// when sd_booted reports a systemd boot and the program is found on PATH. An empty result turns
// off every unit path.
QString systemctlProgram()
{
    const auto configured = qEnvironmentVariable(SystemctlVariable);
    if (!configured.isEmpty()) {
        return configured;
    }
    return sd_booted() > 0 ? QStandardPaths::findExecutable(QStringLiteral("systemctl")) : QString();
}

// Runs systemctl with the arguments; its output, nothing when it could not run or failed.
std::optional<QByteArray> systemctl(const QStringList& arguments)
{
    const auto program = systemctlProgram();
    if (program.isEmpty()) {
        return std::nullopt;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // With stdin on the null device, systemctl cannot block waiting for interactive input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    // A run that outlives the timeout is killed and then reaped by the second wait, so no child
    // process is left behind.
    if (!process.waitForFinished(SystemctlTimeout)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    // A crash or non-zero exit counts the same as not running at all. unitProperties then falls
    // back to the table, and start and stop report ErrorTimeout.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    // "systemctl show" prints a few short lines.
    return process.readAllStandardOutput().left(64 * 1024);
}

// The properties of the service's unit; nothing when the service has no unit, no systemd runs or
// the unit is not installed.
std::optional<QMap<QString, QString>> unitProperties(const QString& name)
{
    const auto unit = unitOf(name);
    if (unit.isEmpty()) {
        return std::nullopt;
    }
    // The "--" keeps the unit name from ever being read as an option.
    const auto output = systemctl({QStringLiteral("show"),
                                   QStringLiteral("--property=LoadState,ActiveState,Description,ExecStart,UnitFileState"),
                                   QStringLiteral("--"), unit});
    if (!output) {
        return std::nullopt;
    }
    QMap<QString, QString> properties;
    // Each output line is "Key=Value", split at the first '='. For example, "ExecStart={ path=/x ;
    // }" gives the key ExecStart and a value that still holds "path=/x". Lines with no '=' or with
    // an empty key are skipped.
    for (const auto& line : output->split('\n')) {
        const auto separator = line.indexOf('=');
        if (separator > 0) {
            properties.insert(QString::fromUtf8(line.left(separator)), QString::fromUtf8(line.mid(separator + 1)).trimmed());
        }
    }
    // Any LoadState other than "loaded", such as an uninstalled unit, counts as no unit, so the
    // name is looked up in the table instead.
    if (properties.value(QStringLiteral("LoadState")) != QLatin1String("loaded")) {
        return std::nullopt;
    }
    return properties;
}

// Maps systemd's ActiveState to a service state. Any state that is not listed, such as "inactive"
// or "failed", counts as Stopped.
State unitState(const QMap<QString, QString>& properties)
{
    const auto active = properties.value(QStringLiteral("ActiveState"));
    if (active == QLatin1String("active") || active == QLatin1String("reloading")) {
        return State::Running;
    }
    if (active == QLatin1String("activating")) {
        return State::StartPending;
    }
    if (active == QLatin1String("deactivating")) {
        return State::StopPending;
    }
    return State::Stopped;
}

// Builds a registration from unit properties. For ExecStart "{ path=/usr/bin/svc ; argv[]=... }",
// the text after "path=" is cut at the first blank and then at ';', giving "/usr/bin/svc". It is
// stored in quotes so splitBinaryPath keeps it as one program even if it holds blanks.
// UnitFileState "enabled" gives Auto, "masked" gives Disabled, and anything else gives Demand.
Registration unitRegistration(const QString& name, const QMap<QString, QString>& properties)
{
    Registration result;
    result.name = name;
    result.displayName = properties.value(QStringLiteral("Description"));
    // "{ path=/usr/bin/corlan-service ; argv[]=... }"
    const auto execStart = properties.value(QStringLiteral("ExecStart"));
    const auto pathStart = execStart.indexOf(QLatin1String("path="));
    if (pathStart >= 0) {
        const auto path = execStart.mid(pathStart + 5).section(QLatin1Char(' '), 0, 0).section(QLatin1Char(';'), 0, 0);
        result.binaryPath = QLatin1Char('"') + path + QLatin1Char('"');
    }
    const auto fileState = properties.value(QStringLiteral("UnitFileState"));
    result.startType = fileState == QLatin1String("enabled") ? StartType::Auto
                       : fileState == QLatin1String("masked") ? StartType::Disabled
                                                               : StartType::Demand;
    result.dependencies = {QStringLiteral("Tcpip"), QStringLiteral("RpcSs"), QStringLiteral("LSM")};
    return result;
}

// Reads the shared flag under the state mutex. Every public operation checks it first, so a
// scripted test never touches systemctl or the table file.
bool isScripted()
{
    auto& s = detail::state();
    QMutexLocker locker(&s.mutex);
    return s.servicesScripted;
}

// The start time of a process in clock ticks since boot, which tells a process from a later one
// that got the same id; empty when there is no such process or it has ended.
QByteArray processStartTime(qint64 pid)
{
    // A pid of zero or below, which is what a missing "pid" key reads as, gives an empty result,
    // so programRuns is false.
    if (pid <= 0) {
        return {};
    }
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The stat line reads "pid (name) state ppid ...". Skipping past the last ')' and the blank
    // after it makes field 3 land at index 0, so field 22 is index 19.
    const auto text = file.readAll();
    // The name in parentheses may hold blanks and parentheses itself.
    const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Field 3 is the state, field 22 the start time.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X") {
        return {};
    }
    return fields.at(19);
}

// Serialises a registration for a new table entry. Its state is always written as Stopped, and no
// pid is stored until start runs the program.
QJsonObject toJson(const Registration& registration)
{
    QJsonArray actions;
    for (const auto& action : registration.failureActions) {
        actions.append(QJsonObject{{QStringLiteral("type"), action.type}, {QStringLiteral("delay"), qint64(action.delayMs)}});
    }
    return {{QStringLiteral("name"), registration.name},
            {QStringLiteral("displayName"), registration.displayName},
            {QStringLiteral("binaryPath"), registration.binaryPath},
            {QStringLiteral("serviceType"), qint64(registration.serviceType)},
            {QStringLiteral("startType"), int(registration.startType)},
            {QStringLiteral("errorControl"), qint64(registration.errorControl)},
            {QStringLiteral("dependencies"), QJsonArray::fromStringList(registration.dependencies)},
            {QStringLiteral("failureResetPeriod"), qint64(registration.failureResetPeriod)},
            {QStringLiteral("failureActions"), actions},
            {QStringLiteral("state"), int(State::Stopped)}};
}

// Missing keys fall back to these defaults: serviceType 0x10, startType Auto, errorControl 1, and
// zero for the reset period. Keys not read here, such as state and pid, are ignored.
Registration registrationFromJson(const QJsonObject& entry)
{
    Registration registration;
    registration.name = entry.value(QStringLiteral("name")).toString();
    registration.displayName = entry.value(QStringLiteral("displayName")).toString();
    registration.binaryPath = entry.value(QStringLiteral("binaryPath")).toString();
    registration.serviceType = quint32(entry.value(QStringLiteral("serviceType")).toInteger(0x10));
    registration.startType = StartType(entry.value(QStringLiteral("startType")).toInt(int(StartType::Auto)));
    registration.errorControl = quint32(entry.value(QStringLiteral("errorControl")).toInteger(1));
    for (const auto& dependency : entry.value(QStringLiteral("dependencies")).toArray()) {
        registration.dependencies.append(dependency.toString());
    }
    registration.failureResetPeriod = quint32(entry.value(QStringLiteral("failureResetPeriod")).toInteger());
    for (const auto& value : entry.value(QStringLiteral("failureActions")).toArray()) {
        const auto action = value.toObject();
        registration.failureActions.append(
            {action.value(QStringLiteral("type")).toInt(), quint32(action.value(QStringLiteral("delay")).toInteger())});
    }
    return registration;
}

// The table file. One that is to be changed stays locked against the other processes while this
// object lives; a reader needs no lock, since the file is only ever replaced as a whole.
class Table
{
public:
    // Read takes no lock, while Change holds the lock file for the whole lifetime of the object,
    // so a read-modify-save cannot interleave with another changer.
    enum Access { Read, Change };

    // The lock file sits beside the table as "<path>.lock", and mkpath lets it be created on first
    // use. tryLock waits up to 30 s; if it fails, the table still loads and find works, but save
    // refuses with ErrorAccessDenied. A missing or unparsable file loads as an empty table.
    explicit Table(Access access = Change) : m_path(tableFilePath()), m_lock(m_path + QStringLiteral(".lock"))
    {
        if (access == Change) {
            QDir().mkpath(QFileInfo(m_path).absolutePath());
            m_locked = m_lock.tryLock(30000);
        }
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly)) {
            m_services = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("services")).toObject();
        }
    }

    // The entry of a service, the built-in one of a system service that is not in the file.
    std::optional<QJsonObject> find(const QString& name) const
    {
        // Keys are lowercased here and in put, so names match without regard to case.
        const auto key = name.toLower();
        if (m_services.contains(key)) {
            const auto entry = m_services.value(key).toObject();
            // A tombstone left by unregisterService hides the name, including a built-in system
            // service name.
            if (entry.value(QStringLiteral("removed")).toBool()) {
                return std::nullopt;
            }
            return entry;
        }
        for (const auto& system : systemServices()) {
            if (system.compare(name, Qt::CaseInsensitive) == 0) {
                return QJsonObject{{QStringLiteral("name"), system},
                                   {QStringLiteral("displayName"), system},
                                   {QStringLiteral("serviceType"), 0x20},
                                   {QStringLiteral("startType"), int(StartType::Auto)},
                                   {QStringLiteral("state"), int(State::Running)}};
            }
        }
        return std::nullopt;
    }

    // Replaces the whole entry in memory only; nothing reaches disk until save.
    void put(const QString& name, const QJsonObject& entry) { m_services.insert(name.toLower(), entry); }

    // Rewrites the whole "services" object from the copy loaded at construction. QSaveFile writes
    // a temporary file and renames it on commit, so a lock-free reader sees either the old file or
    // the new one complete.
    bool save()
    {
        if (!m_locked) {
            return fail(ErrorAccessDenied, false);
        }
        QSaveFile file(m_path);
        const auto data = QJsonDocument(QJsonObject{{QStringLiteral("services"), m_services}}).toJson();
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
            return fail(ErrorAccessDenied, false);
        }
        return true;
    }

private:
    const QString m_path;
    // Released when the Table is destroyed, so a changer's lock lasts exactly as long as its local
    // Table variable.
    QLockFile m_lock;
    bool m_locked = false;
    // Entries keyed by lowercased service name.
    QJsonObject m_services;
};

bool hasProgram(const QJsonObject& entry)
{
    // A binaryPath of only blanks counts as having no program.
    return !entry.value(QStringLiteral("binaryPath")).toString().trimmed().isEmpty();
}

// Compares the start time stored at launch with the one the process has now. If the pid was reused
// by a later process, the start times differ and the program counts as not running.
bool programRuns(const QJsonObject& entry)
{
    const auto startTime = processStartTime(entry.value(QStringLiteral("pid")).toInteger());
    return !startTime.isEmpty() && startTime == entry.value(QStringLiteral("pidStart")).toString().toLatin1();
}

// For example, an entry stored as Running whose process has exited reads as Stopped. Entries
// without a program are never checked and always report their stored state.
State liveState(const QJsonObject& entry)
{
    if (hasProgram(entry) && !programRuns(entry)) {
        return State::Stopped;
    }
    return State(entry.value(QStringLiteral("state")).toInt(int(State::Stopped)));
}

// A binary path as the service manager reads it: a quoted program, then arguments by blanks.
QStringList splitBinaryPath(const QString& binaryPath)
{
    const auto text = binaryPath.trimmed();
    QString program;
    QString rest;
    if (text.startsWith(QLatin1Char('"'))) {
        const auto end = text.indexOf(QLatin1Char('"'), 1);
        program = end < 0 ? text.mid(1) : text.mid(1, end - 1);
        rest = end < 0 ? QString() : text.mid(end + 1);
    } else {
        program = text.section(QLatin1Char(' '), 0, 0);
        rest = text.section(QLatin1Char(' '), 1);
    }
    return QStringList{program} + rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// Scripted services (tests): the old in-memory table.
bool changeScripted(const QString& name, State from, State to, Error wrongState)
{
    auto& s = detail::state();
    QMutexLocker locker(&s.mutex);
    const auto it = s.services.find(name.toLower());
    if (it == s.services.end()) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    if (*it != from) {
        return fail(wrongState, false);
    }
    *it = to;
    return true;
}

}

// The table path is the override variable if set; otherwise a fixed relative file under the system
// config directory variable, or under /etc/xdg when that variable is empty.
QString tableFilePath()
{
    const auto configured = qEnvironmentVariable(TableVariable);
    if (!configured.isEmpty()) {
        return configured;
    }
    const auto systemConfig = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    return (systemConfig.isEmpty() ? QStringLiteral("/etc/xdg") : systemConfig) + QStringLiteral("/Labrix/services.json");
}

const char* serviceMarkerVariable()
{
    return MarkerVariable;
}

// Lookup order is scripted map, then systemd unit, then table. The unit check spawns systemctl on
// every call for the one name that has a unit.
std::optional<State> state(const QString& name)
{
    if (isScripted()) {
        auto& s = detail::state();
        QMutexLocker locker(&s.mutex);
        const auto it = s.services.constFind(name.toLower());
        if (it == s.services.constEnd()) {
            return fail(ErrorServiceDoesNotExist, std::nullopt);
        }
        return *it;
    }
    if (const auto unit = unitProperties(name)) {
        return unitState(*unit);
    }
    const auto entry = Table(Table::Read).find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, std::nullopt);
    }
    return liveState(*entry);
}

std::optional<Registration> registration(const QString& name)
{
    // A scripted service has only its name; every other registration field keeps its default.
    if (isScripted()) {
        auto& s = detail::state();
        QMutexLocker locker(&s.mutex);
        if (!s.services.contains(name.toLower())) {
            return fail(ErrorServiceDoesNotExist, std::nullopt);
        }
        Registration result;
        result.name = name;
        return result;
    }
    if (const auto unit = unitProperties(name)) {
        return unitRegistration(name, *unit);
    }
    const auto entry = Table(Table::Read).find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, std::nullopt);
    }
    return registrationFromJson(*entry);
}

// Passes the caller's whole environment on to the launched program.
bool start(const QString& name)
{
    return start(name, QProcessEnvironment::systemEnvironment().toStringList());
}

bool start(const QString& name, const QStringList& environment)
{
    // The action is recorded before any check, so refused and failing starts are recorded too.
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("start"), {name});
    if (isScripted()) {
        // Starting a running service is refused, as the service control manager does.
        return changeScripted(name, State::Stopped, State::Running, ErrorServiceExists);
    }
    if (const auto unit = unitProperties(name)) {
        // The unit's own environment holds: systemd starts it as at boot.
        if (unitState(*unit) != State::Stopped) {
            // A unit that is activating or already running is refused just as an active one is;
            // any systemctl failure is then reported as ErrorTimeout.
            return fail(ErrorServiceExists, false);
        }
        return systemctl({QStringLiteral("start"), QStringLiteral("--"), unitOf(name)})
                   ? true
                   : fail(ErrorTimeout, false);
    }

    // Change access: the lock is held from here until return, across the launch and the save.
    Table table;
    auto entry = table.find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    // StartPending and StopPending are refused as well, not only Running.
    if (liveState(*entry) != State::Stopped) {
        return fail(ErrorServiceExists, false);
    }
    if (!hasProgram(*entry)) {
        // Without a program, starting only records Running in the table.
        entry->insert(QStringLiteral("state"), int(State::Running));
        table.put(name, *entry);
        return table.save();
    }

    const auto command = splitBinaryPath(entry->value(QStringLiteral("binaryPath")).toString());
    QProcessEnvironment serviceEnvironment;
    // Entries are "KEY=VALUE" split at the first '=', so the value may itself hold '='. Entries
    // without '=' or with an empty key are dropped.
    for (const auto& variable : environment) {
        const auto separator = variable.indexOf(QLatin1Char('='));
        if (separator > 0) {
            serviceEnvironment.insert(variable.left(separator), variable.mid(separator + 1));
        }
    }
    // Set after the caller's variables so it overrides any inherited value. It carries the entry's
    // stored name, whose case may differ from the argument.
    serviceEnvironment.insert(QLatin1String(MarkerVariable), entry->value(QStringLiteral("name")).toString());
    QProcess process;
    process.setProgram(command.first());
    process.setArguments(command.mid(1));
    process.setProcessEnvironment(serviceEnvironment);
    // The program runs from the root directory with all standard streams on the null device,
    // detached from this process.
    process.setWorkingDirectory(QDir::rootPath());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // The table stays locked meanwhile: the program's first report waits for its entry.
    if (!QFileInfo(command.first()).isExecutable() || !process.startDetached(&pid)) {
        // A missing or non-executable program is checked before launching and reported the same
        // way as a launch that fails.
        return fail(ErrorFileNotFound, false);
    }
    entry->insert(QStringLiteral("pid"), pid);
    // If the program has already exited by now, the start time is empty, programRuns stays false,
    // and the entry reads as Stopped.
    entry->insert(QStringLiteral("pidStart"), QString::fromLatin1(processStartTime(pid)));
    // The state stays StartPending until the program reports a status through setStatus.
    entry->insert(QStringLiteral("state"), int(State::StartPending));
    table.put(name, *entry);
    return table.save();
}

bool stop(const QString& name)
{
    // The action is recorded before any check, as in start.
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("stop"), {name});
    if (isScripted()) {
        return changeScripted(name, State::Running, State::Stopped, ErrorServiceNotActive);
    }
    if (const auto unit = unitProperties(name)) {
        if (unitState(*unit) == State::Stopped) {
            // Only a unit that is already stopped is refused; a pending unit is still sent a stop.
            return fail(ErrorServiceNotActive, false);
        }
        return systemctl({QStringLiteral("stop"), QStringLiteral("--"), unitOf(name)})
                   ? true
                   : fail(ErrorTimeout, false);
    }

    Table table;
    auto entry = table.find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    const auto current = liveState(*entry);
    if (current == State::Stopped) {
        return fail(ErrorServiceNotActive, false);
    }
    if (!hasProgram(*entry)) {
        entry->insert(QStringLiteral("state"), int(State::Stopped));
    } else {
        // Only SIGTERM is sent. The entry moves to Stopped when the program reports it or when
        // liveState finds the process gone. A failed kill, for example because the process no
        // longer exists, is reported as ErrorServiceNotActive.
        if (::kill(pid_t(entry->value(QStringLiteral("pid")).toInteger()), SIGTERM) != 0) {
            return fail(ErrorServiceNotActive, false);
        }
        // A repeated stop re-sends the signal but leaves an existing StopPending unchanged.
        if (current != State::StopPending) {
            entry->insert(QStringLiteral("state"), int(State::StopPending));
        }
    }
    table.put(name, *entry);
    return table.save();
}

bool registerService(const Registration& registration)
{
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("register"),
                                {registration.name, registration.binaryPath},
                                {{QStringLiteral("displayName"), registration.displayName},
                                 {QStringLiteral("dependencies"), registration.dependencies},
                                 {QStringLiteral("startType"), int(registration.startType)},
                                 {QStringLiteral("serviceType"), registration.serviceType}});
    // A scripted registration adds only the name, as Stopped; the other fields are recorded but
    // not kept.
    if (isScripted()) {
        auto& s = detail::state();
        QMutexLocker locker(&s.mutex);
        if (s.services.contains(registration.name.toLower())) {
            return fail(ErrorServiceExists, false);
        }
        s.services.insert(registration.name.toLower(), State::Stopped);
        return true;
    }
    // An empty name is rejected only on the table path; a scripted run accepts it.
    if (registration.name.isEmpty()) {
        return fail(ErrorInvalidParameter, false);
    }
    Table table;
    // System service names already exist through their built-in entries, while a tombstoned name
    // can be registered again, overwriting the tombstone.
    if (table.find(registration.name)) {
        return fail(ErrorServiceExists, false);
    }
    table.put(registration.name, toJson(registration));
    return table.save();
}

// Every field other than the name, display name and program path keeps its Registration default.
bool registerService(const QString& name, const QString& programPath)
{
    Registration registration;
    registration.name = name;
    registration.displayName = name;
    registration.binaryPath = programPath;
    return registerService(registration);
}

bool unregisterService(const QString& name)
{
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("unregister"), {name});
    if (isScripted()) {
        auto& s = detail::state();
        QMutexLocker locker(&s.mutex);
        // Removing the key from the map makes the name unknown right away; nothing is kept in its
        // place.
        return s.services.remove(name.toLower()) > 0 ? true : fail(ErrorServiceDoesNotExist, false);
    }
    Table table;
    if (!table.find(name)) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    // A system service stays removed instead of coming back as a built-in one.
    table.put(name, QJsonObject{{QStringLiteral("removed"), true}});
    return table.save();
}

bool setStartType(const QString& name, StartType startType)
{
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("setStartType"), {name},
                                {{QStringLiteral("startType"), int(startType)}});
    if (isScripted()) {
        // A scripted run only checks that the name exists; state sets the error when it does not.
        return state(name).has_value();
    }
    Table table;
    auto entry = table.find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    // For a built-in system service this turns the synthesized entry into a stored one.
    entry->insert(QStringLiteral("startType"), int(startType));
    table.put(name, *entry);
    return table.save();
}

bool setFailureActions(const QString& name, quint32 resetPeriod, const QList<FailureAction>& actions)
{
    QVariantList recorded;
    for (const auto& action : actions) {
        recorded.append(QVariantMap{{QStringLiteral("type"), action.type}, {QStringLiteral("delay"), action.delayMs}});
    }
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("setFailureActions"), {name},
                                {{QStringLiteral("resetPeriod"), resetPeriod}, {QStringLiteral("actions"), recorded}});
    if (isScripted()) {
        return state(name).has_value();
    }
    Table table;
    auto entry = table.find(name);
    if (!entry) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    // Round-tripping through a Registration and toJson stores the actions in the same shape
    // registration() reads back. Only the two failure keys are replaced, so pid, state and the
    // other stored fields survive.
    Registration changed = registrationFromJson(*entry);
    changed.failureResetPeriod = resetPeriod;
    changed.failureActions = actions;
    const auto json = toJson(changed);
    entry->insert(QStringLiteral("failureResetPeriod"), json.value(QStringLiteral("failureResetPeriod")));
    entry->insert(QStringLiteral("failureActions"), json.value(QStringLiteral("failureActions")));
    table.put(name, *entry);
    return table.save();
}

// The dispatcher.

namespace
{

// Per-process dispatcher state. receiver is non-null only while runDispatcher runs; status holds
// the last report; deliver calls the current handler.
struct Dispatcher
{
    QMutex mutex;
    QString name;
    ControlHandler handler;
    QObject* receiver = nullptr;
    std::optional<Status> status;
    std::function<void(quint32, quint32, SessionId)> deliver;
};

Dispatcher& dispatcher()
{
    // One dispatcher per process, shared by runDispatcher, the control functions and the test
    // hook.
    static Dispatcher instance;
    return instance;
}

// Write end of the signal pipe, or -1. It is atomic because the signal handler reads it
// asynchronously.
std::atomic<int> s_signalPipe{-1};

// Does only a single write, which may run inside a signal handler. The pipe is non-blocking, so
// when it is full the byte is dropped rather than blocking the handler.
void forwardSignal(int signalNumber)
{
    const auto fd = s_signalPipe.load();
    if (fd >= 0) {
        const char byte = char(signalNumber);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
}

bool isConsoleStation(const sessions::Session& session, SessionId console)
{
    return session.id == console;
}

}

// Diffs two session snapshots into events. Example: console moves from active session 1 to active
// session 3. Session 1 then gets ConsoleDisconnect only, since it stays connected and was the
// console. Session 3 gets ConsoleConnect, because it is connected and has just become the console.
// A session that disappears gives SessionLogoff if it had a user, then a disconnect if it was
// Active.
QList<QPair<quint32, SessionId>> sessionChanges(const QList<sessions::Session>& before, SessionId consoleBefore,
                                                const QList<sessions::Session>& after, SessionId consoleAfter)
{
    QList<QPair<quint32, SessionId>> changes;
    const auto findIn = [](const QList<sessions::Session>& list, SessionId id) -> const sessions::Session* {
        for (const auto& session : list) {
            if (session.id == id) {
                return &session;
            }
        }
        return nullptr;
    };
    // Only the Active state counts as connected.
    const auto connected = [](const sessions::Session& session) { return session.state == sessions::State::Active; };

    for (const auto& old : before) {
        if (findIn(after, old.id)) {
            continue;
        }
        if (!old.userName.isEmpty()) {
            changes.append({SessionLogoff, old.id});
        }
        if (connected(old)) {
            changes.append({isConsoleStation(old, consoleBefore) ? ConsoleDisconnect : RemoteDisconnect, old.id});
        }
    }
    for (const auto& now : after) {
        const auto* old = findIn(before, now.id);
        const bool wasConnected = old && connected(*old);
        // The "old &&" check keeps a brand-new session that reuses the former console's id from
        // counting as the former console.
        const bool wasConsole = old && now.id == consoleBefore;
        const bool isConsole = now.id == consoleAfter;
        if (wasConnected && (!connected(now) || (wasConsole && !isConsole))) {
            changes.append({wasConsole ? ConsoleDisconnect : RemoteDisconnect, now.id});
        }
        if (connected(now) && (!wasConnected || (isConsole && !wasConsole))) {
            changes.append({isConsole ? ConsoleConnect : RemoteConnect, now.id});
        }
        const auto oldUser = old ? old->userName : QString();
        // A change of user gives a logoff for the old user, then a logon for the new one, with
        // each skipped when that side has no user.
        if (oldUser != now.userName) {
            if (!oldUser.isEmpty()) {
                changes.append({SessionLogoff, now.id});
            }
            if (!now.userName.isEmpty()) {
                changes.append({SessionLogon, now.id});
            }
        }
    }
    return changes;
}

bool runDispatcher(const QString& name, const std::function<void()>& serviceMain)
{
    // Only a program launched by start carries the marker; a second dispatcher while one runs is
    // also refused.
    if (qEnvironmentVariableIsEmpty(MarkerVariable)) {
        return fail(ErrorFailedServiceControllerConnect, false);
    }
    auto& d = dispatcher();
    {
        QMutexLocker locker(&d.mutex);
        if (d.receiver) {
            return fail(ErrorFailedServiceControllerConnect, false);
        }
    }

    int fds[2];
    // Non-blocking, so neither forwardSignal nor the draining loop can block. Close-on-exec keeps
    // the pipe out of child programs.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(ErrorNotEnoughMemory, false);
    }
    // Published before the handlers are installed, so the first signal already finds the pipe.
    s_signalPipe = fds[1];
    struct sigaction action{};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction oldTerm{};
    struct sigaction oldInt{};
    // The previous actions are saved and restored once the loop ends.
    sigaction(SIGTERM, &action, &oldTerm);
    sigaction(SIGINT, &action, &oldInt);

    QEventLoop loop;
    QObject receiver;
    // The handler is copied under the lock and called without it, so a handler may call
    // registerControlHandler or setStatus, which take the same mutex.
    const auto deliver = [&d](quint32 control, quint32 eventType, SessionId session) {
        ControlHandler handler;
        {
            QMutexLocker locker(&d.mutex);
            handler = d.handler;
        }
        if (handler) {
            handler(control, eventType, session);
        }
    };

    QSocketNotifier signalNotifier(qintptr(fds[0]), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &receiver, [&deliver, fd = fds[0]] {
        char bytes[16];
        // Drains the pipe until empty. Each successful read of up to 16 bytes gives one
        // ControlStop, so signals that arrive together can produce a single stop.
        while (::read(fd, bytes, sizeof(bytes)) > 0) {
            deliver(ControlStop, 0, InvalidSession);
        }
    });

    // The monitor first: the sessions are read as by the process that acts on them.
    QList<sessions::Session> sessionsBefore;
    SessionId consoleBefore = InvalidSession;
    // The callback keeps the previous snapshot and console in these locals, reports the
    // differences, and then makes the new snapshot the previous one.
    sessions::ChangeMonitor monitor([&] {
        const auto sessionsAfter = sessions::list();
        const auto consoleAfter = sessions::activeConsoleSession();
        for (const auto& change : sessionChanges(sessionsBefore, consoleBefore, sessionsAfter, consoleAfter)) {
            deliver(ControlSessionChange, change.first, change.second);
        }
        sessionsBefore = sessionsAfter;
        consoleBefore = consoleAfter;
    });
    sessionsBefore = sessions::list();
    consoleBefore = sessions::activeConsoleSession();

    {
        // The dispatcher is published only once everything is set up. The status is reset so that
        // a report from an earlier run is not returned as current.
        QMutexLocker locker(&d.mutex);
        d.name = name;
        d.receiver = &receiver;
        d.status.reset();
        d.deliver = deliver;
    }

    // The service body runs on its own thread while the event loop on this thread handles signals
    // and session changes. A quit queued before exec starts is still handled once the loop runs.
    std::thread serviceThread([&serviceMain, &receiver, &loop] {
        serviceMain();
        QMetaObject::invokeMethod(&receiver, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // Joined only after the loop has quit, which happens only after serviceMain has returned.
    serviceThread.join();

    {
        QMutexLocker locker(&d.mutex);
        // The name and the last status stay: what the service reported last can still be read.
        d.receiver = nullptr;
        // With receiver cleared, registerControlHandler and setStatus fail and sendServiceControl
        // returns false from here on.
        d.handler = {};
        d.deliver = {};
    }
    // The old handlers come back before the pipe is marked unused and closed, so no late signal
    // writes to a closed descriptor.
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    s_signalPipe = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return true;
}

namespace
{

// Whether a dispatcher runs in this process for that service; the dispatcher's mutex is held.
bool dispatcherRuns(const Dispatcher& d, const QString& name)
{
    // Must be called with the dispatcher's mutex held; the name is compared without regard to
    // case.
    return d.receiver && d.name.compare(name, Qt::CaseInsensitive) == 0;
}

}

// Works only inside a running dispatcher of the same name, and replaces any earlier handler.
bool registerControlHandler(const QString& name, const ControlHandler& handler)
{
    auto& d = dispatcher();
    QMutexLocker locker(&d.mutex);
    if (!dispatcherRuns(d, name)) {
        return fail(ErrorServiceNotInExe, false);
    }
    d.handler = handler;
    return true;
}

bool setStatus(const QString& name, const Status& status)
{
    {
        auto& d = dispatcher();
        QMutexLocker locker(&d.mutex);
        if (!dispatcherRuns(d, name)) {
            return fail(ErrorInvalidHandle, false);
        }
        // Kept in the dispatcher for reportedStatus before any table work, so it is stored even if
        // the table step does nothing.
        d.status = status;
    }
    if (isScripted()) {
        auto& s = detail::state();
        QMutexLocker locker(&s.mutex);
        s.services.insert(name.toLower(), status.state);
        return true;
    }
    Table table;
    auto entry = table.find(name);
    // A built-in system entry, which has no program, is likewise left unchanged.
    if (!entry || !hasProgram(*entry)) {
        // A service run outside the table (by systemd, say) has nothing to update there.
        return true;
    }
    entry->insert(QStringLiteral("state"), int(status.state));
    entry->insert(QStringLiteral("controlsAccepted"), qint64(status.controlsAccepted));
    entry->insert(QStringLiteral("exitCode"), qint64(status.exitCode));
    entry->insert(QStringLiteral("checkPoint"), qint64(status.checkPoint));
    entry->insert(QStringLiteral("waitHint"), qint64(status.waitHint));
    // The pid and start time of the reporting process are stored, so liveState follows this
    // process from now on. Taking the table lock may wait up to 30 s while start still holds it.
    entry->insert(QStringLiteral("pid"), qint64(::getpid()));
    entry->insert(QStringLiteral("pidStart"), QString::fromLatin1(processStartTime(::getpid())));
    table.put(name, *entry);
    // The service goes on whether or not the table could be written.
    table.save();
    return true;
}

std::optional<Status> reportedStatus(const QString& name)
{
    auto& d = dispatcher();
    QMutexLocker locker(&d.mutex);
    // This also works after runDispatcher has returned, since the name and status are kept. It is
    // empty when the name differs or nothing was reported.
    if (d.name.compare(name, Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return d.status;
}

}

namespace standin::testing
{

// Test hook that queues a control onto the dispatcher's loop. It returns true once the call is
// queued, not once it has been handled.
bool sendServiceControl(quint32 control, quint32 eventType, SessionId session)
{
    auto& d = services::dispatcher();
    QMutexLocker locker(&d.mutex);
    if (!d.receiver) {
        return false;
    }
    QMetaObject::invokeMethod(
        d.receiver,
        [control, eventType, session] {
            std::function<void(quint32, quint32, SessionId)> deliver;
            {
                auto& dispatcher = services::dispatcher();
                QMutexLocker locker(&dispatcher.mutex);
                // deliver is re-read when the call runs, so a dispatcher that has ended in the
                // meantime delivers nothing.
                deliver = dispatcher.deliver;
            }
            if (deliver) {
                deliver(control, eventType, session);
            }
        },
        Qt::QueuedConnection);
    return true;
}

}
