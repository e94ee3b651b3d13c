#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "State.h"
#include "standin/Processes.h"
#include "standin/Sessions.h"
#include "standin/Users.h"

namespace standin::processes
{

using detail::fail;
using detail::state;

namespace
{

constexpr auto DefaultDesktop = "Winsta0\\Default";
constexpr auto LogonProcessName = "winlogon";
constexpr auto ShellProcessName = "explorer";
constexpr int MaximumPipeSize = 1024 * 1024;

thread_local std::optional<Token> t_impersonatedToken;

// The privilege names the system knows.
const QStringList& knownPrivileges()
{
    static const QStringList names{
        QStringLiteral("SeAssignPrimaryTokenPrivilege"), QStringLiteral("SeAuditPrivilege"),
        QStringLiteral("SeBackupPrivilege"), QStringLiteral("SeChangeNotifyPrivilege"),
        QStringLiteral("SeCreateGlobalPrivilege"), QStringLiteral("SeCreatePagefilePrivilege"),
        QStringLiteral("SeCreatePermanentPrivilege"), QStringLiteral("SeCreateSymbolicLinkPrivilege"),
        QStringLiteral("SeCreateTokenPrivilege"), QStringLiteral("SeDebugPrivilege"),
        QStringLiteral("SeDelegateSessionUserImpersonatePrivilege"), QStringLiteral("SeEnableDelegationPrivilege"),
        QStringLiteral("SeImpersonatePrivilege"), QStringLiteral("SeIncreaseBasePriorityPrivilege"),
        QStringLiteral("SeIncreaseQuotaPrivilege"), QStringLiteral("SeIncreaseWorkingSetPrivilege"),
        QStringLiteral("SeLoadDriverPrivilege"), QStringLiteral("SeLockMemoryPrivilege"),
        QStringLiteral("SeMachineAccountPrivilege"), QStringLiteral("SeManageVolumePrivilege"),
        QStringLiteral("SeProfileSingleProcessPrivilege"), QStringLiteral("SeRelabelPrivilege"),
        QStringLiteral("SeRemoteShutdownPrivilege"), QStringLiteral("SeRestorePrivilege"),
        QStringLiteral("SeSecurityPrivilege"), QStringLiteral("SeShutdownPrivilege"),
        QStringLiteral("SeSyncAgentPrivilege"), QStringLiteral("SeSystemEnvironmentPrivilege"),
        QStringLiteral("SeSystemProfilePrivilege"), QStringLiteral("SeSystemtimePrivilege"),
        QStringLiteral("SeTakeOwnershipPrivilege"), QStringLiteral("SeTcbPrivilege"),
        QStringLiteral("SeTimeZonePrivilege"), QStringLiteral("SeTrustedCredManAccessPrivilege"),
        QStringLiteral("SeUndockPrivilege")};
    return names;
}

// What an ordinary user's token holds.
const QStringList& standardUserPrivileges()
{
    static const QStringList names{QStringLiteral("SeChangeNotifyPrivilege"), QStringLiteral("SeShutdownPrivilege"),
                                   QStringLiteral("SeIncreaseWorkingSetPrivilege"),
                                   QStringLiteral("SeTimeZonePrivilege"), QStringLiteral("SeUndockPrivilege")};
    return names;
}

QByteArray readProcFile(ProcessId pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

struct Identity
{
    uint uid = 0;
    uint gid = 0;
    qint64 parent = 0;
};

std::optional<Identity> realIdentity(ProcessId pid)
{
    std::optional<Identity> identity;
    qint64 parent = 0;
    for (const auto& line : readProcFile(pid, "status").split('\n')) {
        const auto fields = line.simplified().split(' ');
        if (fields.size() >= 2 && fields[0] == "Uid:") {
            identity = identity.value_or(Identity{});
            identity->uid = fields[1].toUInt();
        } else if (fields.size() >= 2 && fields[0] == "Gid:") {
            identity = identity.value_or(Identity{});
            identity->gid = fields[1].toUInt();
        } else if (fields.size() >= 2 && fields[0] == "PPid:") {
            parent = fields[1].toLongLong();
        }
    }
    if (identity) {
        identity->parent = parent;
    }
    return identity;
}

QString userNameOf(uint uid)
{
    const auto user = users::findUserById(uid);
    return user ? user->name : QString::number(uid);
}

// The session a process was started in by the stand-in, from its environment.
std::optional<SessionId> sessionFromEnvironment(ProcessId pid)
{
    const QByteArray prefix = QByteArray(sessions::sessionEnvironmentVariable()) + '=';
    for (const auto& entry : readProcFile(pid, "environ").split('\0')) {
        bool ok = false;
        const auto id = entry.startsWith(prefix) ? entry.mid(prefix.size()).toUInt(&ok) : 0;
        if (ok) {
            return id;
        }
    }
    return std::nullopt;
}

QList<ProcessInfo> realProcesses()
{
    const auto view = detail::sessionView();
    const auto self = geteuid();
    struct Entry
    {
        ProcessId pid;
        Identity identity;
        QString name;
    };
    QList<Entry> entries;
    QHash<qint64, qint64> parents;
    for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const auto pid = entry.toUInt(&ok);
        if (!ok) {
            continue;
        }
        const auto identity = realIdentity(pid);
        if (!identity) {
            continue;
        }
        const auto commandLine = readProcFile(pid, "cmdline");
        auto name = QFileInfo(QString::fromLocal8Bit(commandLine.left(commandLine.indexOf('\0')))).fileName();
        if (name.isEmpty()) {
            name = QString::fromLocal8Bit(readProcFile(pid, "comm").trimmed());
        }
        parents.insert(pid, identity->parent);
        entries.append({pid, *identity, name});
    }
    const auto parentOf = [&parents](qint64 pid) { return parents.value(pid, 0); };
    QList<ProcessInfo> result;
    for (const auto& entry : std::as_const(entries)) {
        const auto session = sessionFromEnvironment(entry.pid).value_or(
            detail::sessionOfProcess(view, entry.pid, entry.identity.uid, parentOf));
        result.append({entry.pid, session, entry.name, userNameOf(entry.identity.uid), self == 0 || self == entry.identity.uid});
    }
    return result;
}

ProcessId playedLogonProcess(SessionId session)
{
    return SyntheticProcessBase + 2 * session;
}

// The processes the stand-in plays for each session.
QList<ProcessInfo> playedProcesses(const QSet<ProcessId>& ended)
{
    QList<ProcessInfo> result;
    const auto systemAccount = userNameOf(0);
    for (const auto& session : sessions::list()) {
        const ProcessInfo logon{playedLogonProcess(session.id), session.id, QLatin1String(LogonProcessName), systemAccount, true};
        const ProcessInfo shell{logon.id + 1, session.id, QLatin1String(ShellProcessName), session.userName, true};
        for (const auto& process : {logon, shell}) {
            if (!process.userName.isEmpty() && !ended.contains(process.id)) {
                result.append(process);
            }
        }
    }
    return result;
}

// What a program needs from its session to reach the user's desktop: the display and its
// authority file, the runtime folder, the session bus and the locale.
bool isSessionVariable(const QByteArray& name)
{
    static const QList<QByteArray> names{
        "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_SESSION_CLASS", "XDG_SEAT", "XDG_CURRENT_DESKTOP",
        "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "LANG", "LANGUAGE"};
    return names.contains(name) || name.startsWith("LC_");
}

QMap<QString, QString> sessionVariablesOf(ProcessId pid)
{
    QMap<QString, QString> variables;
    if (pid == ProcessId(getpid())) {
        // This process's environment as it is now; /proc keeps the one it started with.
        const auto own = QProcessEnvironment::systemEnvironment();
        for (const auto& name : own.keys()) {
            if (isSessionVariable(name.toLocal8Bit())) {
                variables.insert(name, own.value(name));
            }
        }
        return variables;
    }
    for (const auto& entry : readProcFile(pid, "environ").split('\0')) {
        const auto separator = entry.indexOf('=');
        if (separator > 0 && isSessionVariable(entry.left(separator))) {
            variables.insert(QString::fromLocal8Bit(entry.left(separator)), QString::fromLocal8Bit(entry.mid(separator + 1)));
        }
    }
    return variables;
}

bool hasDisplay(const QMap<QString, QString>& variables)
{
    return variables.contains(QStringLiteral("DISPLAY")) || variables.contains(QStringLiteral("WAYLAND_DISPLAY"));
}

// The session's environment as its processes have it: the session leader's, and where the leader
// knows no display (a display manager's session helper), that of a client of the user's display
// server in the session (same login, same display or same process session).
QMap<QString, QString> sessionEnvironment(const sessions::Session& session)
{
    QMap<QString, QString> variables;
    if (session.leader != InvalidProcess && session.leader < SyntheticProcessBase) {
        variables = sessionVariablesOf(session.leader);
    }
    auto uid = session.uid;
    if (uid == uint(-1) && !session.userName.isEmpty()) {
        if (const auto user = users::findUser(session.userName)) {
            uid = user->uid;
        }
    }
    if (!hasDisplay(variables) && uid != uint(-1)) {
        const bool hasLeader = session.leader != InvalidProcess && session.leader < SyntheticProcessBase;
        // A process started by the session's leader, directly or further down, is of the session
        // beyond doubt; one that only names the same display may belong to another X server of that
        // number (one in another mount namespace, or one that has ended since) with another
        // authority file, and the program started with its variables would never open the display.
        const auto parentOf = [](qint64 pid) {
            const auto identity = realIdentity(ProcessId(pid));
            return identity ? identity->parent : 0;
        };
        const auto descendsFromLeader = [&](ProcessId pid) {
            return hasLeader && (ProcessId(getsid(pid_t(pid))) == session.leader ||
                                 detail::sessionByLeader({session}, pid, parentOf) == session.id);
        };
        QMap<QString, QString> client;
        // This process first: in a session it belongs to, its own variables are the session's
        // beyond doubt, while another process naming the same display may hold an authority file
        // of an X server that had that number before.
        auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        entries.prepend(QString::number(getpid()));
        for (const auto& entry : std::as_const(entries)) {
            bool ok = false;
            const auto pid = entry.toUInt(&ok);
            const auto identity = ok ? realIdentity(pid) : std::nullopt;
            if (!identity || identity->uid != uid) {
                continue;
            }
            const auto candidate = sessionVariablesOf(pid);
            if (!hasDisplay(candidate)) {
                continue;
            }
            const bool sameDisplay = !session.display.isEmpty() && candidate.value(QStringLiteral("DISPLAY")) == session.display;
            if ((session.display.isEmpty() || sameDisplay) && descendsFromLeader(pid)) {
                client = candidate;
                break;
            }
            // Only a process shown to be of this session will do: any other client of the user may
            // sit on another login's display, or on one that is gone by the time the program starts.
            const bool ofThisSession =
                (!session.loginId.isEmpty() && candidate.value(QStringLiteral("XDG_SESSION_ID")) == session.loginId) ||
                sameDisplay;
            if (ofThisSession && client.isEmpty()) {
                client = candidate;
            }
        }
        for (auto it = client.cbegin(); it != client.cend(); ++it) {
            variables.insert(it.key(), it.value());
        }
    }
    if (!hasDisplay(variables) && !session.display.isEmpty()) {
        variables.insert(QStringLiteral("DISPLAY"), session.display);
    }
    const auto runtimeFolder = QStringLiteral("/run/user/%1").arg(uid);
    if (!variables.contains(QStringLiteral("XDG_RUNTIME_DIR")) && uid != uint(-1) && QFileInfo(runtimeFolder).isDir()) {
        variables.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    }
    const QString bus = variables.value(QStringLiteral("XDG_RUNTIME_DIR")) + QStringLiteral("/bus");
    if (!variables.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")) && variables.contains(QStringLiteral("XDG_RUNTIME_DIR")) &&
        QFileInfo::exists(bus)) {
        variables.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + bus);
    }
    return variables;
}

// Programs keep sockets and locks in their runtime folder and refuse one that another user owns.
bool isOwnRuntimeFolder(const QString& path, uint uid)
{
    struct stat status {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == uid;
}

bool isOthersFolder(const QString& path, uint uid)
{
    struct stat status {};
    return lstat(QFile::encodeName(path).constData(), &status) == 0 && status.st_uid != uid;
}

// The runtime folder of a program that runs as another user than the session's (the server or a
// worker as root in a student's session): the session's belongs to the student, so the program's
// own is that user's login folder or, where none is, one in the temporary folder made for it.
QString ownRuntimeFolder(const Token& token)
{
    const auto login = QStringLiteral("/run/user/%1").arg(token.uid);
    if (isOwnRuntimeFolder(login, token.uid)) {
        return login;
    }
    const auto name = token.userName.isEmpty() ? QString::number(token.uid) : token.userName;
    const auto folder = QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") + name);
    const auto path = QFile::encodeName(folder);
    if (mkdir(path.constData(), 0700) == 0 && token.uid != getuid() && chown(path.constData(), token.uid, token.gid) != 0) {
        rmdir(path.constData());
    }
    return isOwnRuntimeFolder(folder, token.uid) ? folder : QString();
}

Token tokenFor(const QString& userName, SessionId session)
{
    Token token{userName, getuid(), getgid(), session, QDir::homePath()};
    if (const auto user = users::findUser(userName)) {
        token.uid = user->uid;
        token.gid = user->gid;
        token.homePath = user->homePath;
    }
    return token;
}

Error errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ErrorFileNotFound;
    case EACCES:
    case EPERM:
        return ErrorAccessDenied;
    case ENOMEM:
    case EAGAIN:
        return ErrorNotEnoughMemory;
    default:
        return ErrorInvalidParameter;
    }
}

int openPidFd(ProcessId pid)
{
    return int(syscall(SYS_pidfd_open, pid_t(pid), 0));
}

// Waits until a pidfd reports the end of its process; true when it ended in time.
bool waitForPidFd(int pidFd, int timeoutMs)
{
    pollfd descriptor{pidFd, POLLIN, 0};
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        const auto remaining = deadline.isForever() ? -1 : int(deadline.remainingTime());
        const auto result = poll(&descriptor, 1, remaining);
        if (result >= 0 || errno != EINTR) {
            return result > 0;
        }
    }
}

// Writes all data to a pipe; a reader that went away must not end this process by SIGPIPE.
bool writeAll(int fd, const QByteArray& data)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    qsizetype written = 0;
    bool brokenPipe = false;
    while (written < data.size()) {
        const auto result = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            brokenPipe = errno == EPIPE;
            break;
        }
        written += result;
    }
    if (brokenPipe && !sigismember(&previous, SIGPIPE)) {
        const timespec noWait{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == data.size();
}

std::vector<char*> pointers(std::vector<QByteArray>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

}

// The shared state behind Process handles of one child process.
class ProcessState
{
public:
    explicit ProcessState(pid_t pid) : m_pid(pid), m_pidFd(openPidFd(ProcessId(pid))) {}

    ~ProcessState()
    {
        if (!m_finished) {
            // Nobody waits any more: reap the child whenever it ends.
            std::thread([pid = m_pid] { waitpid(pid, nullptr, 0); }).detach();
        }
        if (m_pidFd >= 0) {
            ::close(m_pidFd);
        }
    }

    static Process handle(pid_t pid)
    {
        return Process(QSharedPointer<ProcessState>::create(pid));
    }

    ProcessId id() const { return ProcessId(m_pid); }

    bool finished()
    {
        QMutexLocker locker(&m_mutex);
        return reap(WNOHANG);
    }

    quint32 exitCode()
    {
        QMutexLocker locker(&m_mutex);
        return reap(WNOHANG) ? m_exitCode : Process::StillActive;
    }

    bool wait(int timeoutMs)
    {
        if (finished()) {
            return true;
        }
        if (m_pidFd >= 0) {
            if (!waitForPidFd(m_pidFd, timeoutMs)) {
                return finished();
            }
            QMutexLocker locker(&m_mutex);
            return reap(0);
        }
        QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
        while (!finished()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QThread::msleep(5);
        }
        return true;
    }

    bool terminate(quint32 exitCode)
    {
        QMutexLocker locker(&m_mutex);
        if (reap(WNOHANG)) {
            return fail(ErrorAccessDenied, false);
        }
        m_forcedExitCode = exitCode;
        return ::kill(m_pid, SIGKILL) == 0 ? true : fail(errorFromErrno(errno), false);
    }

private:
    // Collects the exit status once; the mutex is held.
    bool reap(int options)
    {
        if (m_finished) {
            return true;
        }
        int status = 0;
        pid_t result;
        do {
            result = waitpid(m_pid, &status, options);
        } while (result < 0 && errno == EINTR);
        if (result != m_pid) {
            return false;
        }
        m_finished = true;
        if (m_forcedExitCode) {
            m_exitCode = *m_forcedExitCode;
        } else if (WIFEXITED(status)) {
            m_exitCode = quint32(WEXITSTATUS(status));
        } else {
            m_exitCode = 128 + quint32(WTERMSIG(status));
        }
        return true;
    }

    QMutex m_mutex;
    const pid_t m_pid;
    const int m_pidFd;
    bool m_finished = false;
    quint32 m_exitCode = Process::StillActive;
    std::optional<quint32> m_forcedExitCode;
};

ProcessId Process::id() const
{
    return m_state ? m_state->id() : InvalidProcess;
}

bool Process::isRunning() const
{
    return m_state && !m_state->finished();
}

quint32 Process::exitCode() const
{
    return m_state ? m_state->exitCode() : fail(ErrorInvalidHandle, 0u);
}

bool Process::waitForFinished(int timeoutMs) const
{
    return m_state ? m_state->wait(timeoutMs) : fail(ErrorInvalidHandle, false);
}

bool Process::terminate(quint32 exitCode) const
{
    if (!m_state) {
        return fail(ErrorInvalidHandle, false);
    }
    detail::record(testing::Facility::Processes, QStringLiteral("terminate"), {QString::number(id())});
    return m_state->terminate(exitCode);
}

void Process::close()
{
    m_state.reset();
}

namespace
{

struct SpawnRequest
{
    QString program;
    QStringList arguments;
    QStringList environment;
    QString workingDirectory;
    QByteArray stdinData;
    // Set when the child is to run as another user than this process.
    std::optional<Identity> identity;
};

// The shell that opens addresses and documents with the user's chosen program: xdg-open here.
QString ownProgramName(const QString& program)
{
    for (const auto* shell : {"explorer", "explorer.exe"}) {
        if (program.compare(QLatin1String(shell), Qt::CaseInsensitive) == 0) {
            return QStringLiteral("xdg-open");
        }
    }
    return program;
}

Process spawn(const SpawnRequest& request)
{
    const auto program = request.program.contains(QLatin1Char('/')) ? request.program
                                                                      : QStandardPaths::findExecutable(ownProgramName(request.program));
    if (program.isEmpty()) {
        return fail(ErrorFileNotFound, Process());
    }

    // Everything the child needs is prepared here: after fork() it may only make system calls.
    std::vector<QByteArray> argumentTexts{QFile::encodeName(program)};
    for (const auto& argument : request.arguments) {
        argumentTexts.push_back(argument.toLocal8Bit());
    }
    std::vector<QByteArray> environmentTexts;
    for (const auto& entry : request.environment) {
        environmentTexts.push_back(entry.toLocal8Bit());
    }
    auto argv = pointers(argumentTexts);
    auto envp = pointers(environmentTexts);
    const auto workingDirectory = QFile::encodeName(request.workingDirectory);
    std::vector<gid_t> groups;
    if (request.identity) {
        const auto user = users::findUserById(request.identity->uid);
        int count = 64;
        groups.resize(size_t(count));
        const auto name = user ? user->name.toLocal8Bit() : QByteArray();
        if (!name.isEmpty() && getgrouplist(name.constData(), request.identity->gid, groups.data(), &count) < 0) {
            groups.resize(size_t(count));
            getgrouplist(name.constData(), request.identity->gid, groups.data(), &count);
        }
        groups.resize(name.isEmpty() ? 0 : size_t(count));
        if (groups.empty()) {
            groups.push_back(request.identity->gid);
        }
    }

    int errorPipe[2];
    int inputPipe[2] = {-1, -1};
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        return fail(errorFromErrno(errno), Process());
    }
    const bool withInput = !request.stdinData.isEmpty();
    if (withInput) {
        if (pipe2(inputPipe, O_CLOEXEC) != 0) {
            ::close(errorPipe[0]);
            ::close(errorPipe[1]);
            return fail(errorFromErrno(errno), Process());
        }
        // A pipe that holds all the data lets the write below finish before the child reads.
        fcntl(inputPipe[1], F_SETPIPE_SZ, int(qBound(qsizetype(65536), request.stdinData.size(), qsizetype(MaximumPipeSize))));
    } else {
        inputPipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }

    // Only standard input, output and error go to the program. Any other descriptor the caller
    // holds (the sockets of a server library, which opens them inheritable) would live on in the
    // child: a port stays taken and a connection stays half open after the caller closed it.
    rlimit descriptorLimit{};
    const int descriptorCount = getrlimit(RLIMIT_NOFILE, &descriptorLimit) == 0 && descriptorLimit.rlim_cur != RLIM_INFINITY
                                    ? int(std::min<rlim_t>(descriptorLimit.rlim_cur, 1 << 20))
                                    : 1 << 16;

    const auto pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Closed at the start of the program, so the error pipe still works until then.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < descriptorCount; ++fd) {
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        int error = 0;
        if (inputPipe[0] >= 0 && dup2(inputPipe[0], STDIN_FILENO) < 0) {
            error = errno;
        } else if (request.identity && (setgroups(groups.size(), groups.data()) != 0 ||
                                        setgid(request.identity->gid) != 0 || setuid(request.identity->uid) != 0)) {
            error = errno;
        } else if (chdir(workingDirectory.constData()) != 0) {
            error = errno;
        } else {
            execve(argv[0], argv.data(), envp.data());
            error = errno;
        }
        [[maybe_unused]] const auto ignored = ::write(errorPipe[1], &error, sizeof(error));
        _exit(127);
    }

    const auto forkError = errno;
    ::close(errorPipe[1]);
    if (inputPipe[0] >= 0) {
        ::close(inputPipe[0]);
    }
    if (pid < 0) {
        ::close(errorPipe[0]);
        if (withInput) {
            ::close(inputPipe[1]);
        }
        return fail(errorFromErrno(forkError), Process());
    }

    int childError = 0;
    ssize_t count;
    do {
        count = ::read(errorPipe[0], &childError, sizeof(childError));
    } while (count < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    if (count > 0) {
        if (withInput) {
            ::close(inputPipe[1]);
        }
        waitpid(pid, nullptr, 0);
        return fail(errorFromErrno(childError), Process());
    }

    auto process = ProcessState::handle(pid);
    if (withInput) {
        if (!writeAll(inputPipe[1], request.stdinData)) {
            // The child runs on, as it would with a short write; the caller learns it here.
            setLastError(ErrorInvalidHandle);
        }
        ::close(inputPipe[1]);
    }
    return process;
}

}

bool sameExecutableName(const QString& a, const QString& b)
{
    // Names given with the Windows program suffix match the Linux names without it.
    const auto strip = [](const QString& name) {
        return name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) ? name.chopped(4) : name;
    };
    return strip(a).compare(strip(b), Qt::CaseInsensitive) == 0;
}

QList<ProcessInfo> list()
{
    std::optional<QList<ProcessInfo>> scripted;
    QSet<ProcessId> ended;
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        scripted = s.processes;
        ended = s.endedSyntheticProcesses;
    }
    if (scripted) {
        return *scripted;
    }
    return realProcesses() + playedProcesses(ended);
}

std::optional<ProcessInfo> find(ProcessId id)
{
    const auto processes = list();
    const auto it = std::find_if(processes.begin(), processes.end(), [id](const ProcessInfo& process) { return process.id == id; });
    if (it == processes.end()) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    return *it;
}

ProcessId findByName(const QString& name, SessionId session)
{
    for (const auto& process : list()) {
        if (process.id != 0 && (session == InvalidSession || process.sessionId == session) &&
            sameExecutableName(process.name, name)) {
            return process.id;
        }
    }
    return InvalidProcess;
}

QString processName(ProcessId id)
{
    const auto process = find(id);
    return process ? process->name : QString();
}

std::optional<Token> openToken(ProcessId id)
{
    const auto process = find(id);
    if (!process) {
        return std::nullopt;
    }
    if (!process->accessible) {
        return fail(ErrorAccessDenied, std::nullopt);
    }
    if (id < SyntheticProcessBase) {
        if (const auto identity = realIdentity(id)) {
            const auto user = users::findUserById(identity->uid);
            return Token{process->userName, identity->uid, identity->gid, process->sessionId,
                         user ? user->homePath : QString()};
        }
    }
    return tokenFor(process->userName, process->sessionId);
}

Token currentToken()
{
    const auto user = users::findUserById(getuid());
    return {user ? user->name : QString::number(getuid()), getuid(), getgid(), sessions::currentSession(),
            user ? user->homePath : QDir::homePath()};
}

std::optional<Token> threadToken()
{
    return t_impersonatedToken ? t_impersonatedToken : fail(ErrorNoToken, std::nullopt);
}

bool impersonate(const Token& token)
{
    detail::record(testing::Facility::Processes, QStringLiteral("impersonate"), {token.userName});
    t_impersonatedToken = token;
    return true;
}

bool revertToSelf()
{
    detail::record(testing::Facility::Processes, QStringLiteral("revertToSelf"));
    t_impersonatedToken.reset();
    return true;
}

QStringList environmentFor(const Token& token)
{
    QProcessEnvironment environment;
    if (token.uid == getuid()) {
        environment = QProcessEnvironment::systemEnvironment();
    } else {
        environment.insert(QStringLiteral("HOME"), token.homePath);
        environment.insert(QStringLiteral("USER"), token.userName);
        environment.insert(QStringLiteral("LOGNAME"), token.userName);
        environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    }
    // The session's desktop, not this process's: a service has none, and a program started in
    // another session must appear on that session's screen.
    const auto error = lastError();
    if (const auto session = sessions::find(token.sessionId)) {
        const auto variables = sessionEnvironment(*session);
        // A session without a display of its own (a remote login) must not get this process's:
        // the service's display is the console's, or one that is not up yet.
        if (!hasDisplay(variables) && token.sessionId != sessions::currentSession()) {
            for (const auto& name : {QStringLiteral("DISPLAY"), QStringLiteral("XAUTHORITY"), QStringLiteral("WAYLAND_DISPLAY")}) {
                environment.remove(name);
            }
        }
        for (auto it = variables.cbegin(); it != variables.cend(); ++it) {
            environment.insert(it.key(), it.value());
        }
        const auto runtimeVariable = QStringLiteral("XDG_RUNTIME_DIR");
        const auto sessionRuntime = environment.value(runtimeVariable);
        if (!sessionRuntime.isEmpty() && isOthersFolder(sessionRuntime, token.uid)) {
            // A Wayland display named relative to the session's runtime folder stays reachable.
            const auto wayland = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
            if (!wayland.isEmpty() && !QDir::isAbsolutePath(wayland)) {
                environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QDir(sessionRuntime).filePath(wayland));
            }
            if (const auto own = ownRuntimeFolder(token); !own.isEmpty()) {
                environment.insert(runtimeVariable, own);
            } else {
                environment.remove(runtimeVariable);
            }
        }
    }
    setLastError(error);
    // Without any display the X platform would abort a Qt program at once: the platform choice
    // travels with the environment, unless the caller made one.
    if (!environment.contains(QStringLiteral("DISPLAY")) && !environment.contains(QStringLiteral("WAYLAND_DISPLAY")) &&
        environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty()) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    // What it starts must see the same sessions as this process, and the same machine-wide
    // configuration and registry: they are the machine's, whoever the program runs as.
    for (const auto* name : {sessions::sessionFileVariable(), "CORLAN_SYSTEM_CONFIG_DIR", "CORLAN_STANDIN_REGISTRY"}) {
        if (const auto value = qEnvironmentVariable(name); !value.isEmpty()) {
            environment.insert(QLatin1String(name), value);
        }
    }
    environment.insert(QLatin1String(sessions::sessionEnvironmentVariable()), QString::number(token.sessionId));
    return environment.toStringList();
}

bool adjustPrivilege(const QString& name, bool enable)
{
    const auto& known = knownPrivileges();
    const auto it = std::find_if(known.begin(), known.end(), [&name](const QString& privilege) {
        return privilege.compare(name, Qt::CaseInsensitive) == 0;
    });
    if (it == known.end()) {
        return fail(ErrorNoSuchPrivilege, false);
    }
    detail::record(testing::Facility::Privileges, enable ? QStringLiteral("enable") : QStringLiteral("disable"), {*it});
    const bool administrator = isAdministrator();
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto held = s.heldPrivileges.value_or(administrator ? known : standardUserPrivileges());
    if (!held.contains(*it, Qt::CaseInsensitive)) {
        return fail(ErrorNotAllAssigned, false);
    }
    if (enable) {
        s.enabledPrivileges.insert(*it);
    } else {
        s.enabledPrivileges.remove(*it);
    }
    return true;
}

bool isPrivilegeEnabled(const QString& name)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return std::any_of(s.enabledPrivileges.begin(), s.enabledPrivileges.end(), [&name](const QString& privilege) {
        return privilege.compare(name, Qt::CaseInsensitive) == 0;
    });
}

const char* administratorEnvironmentVariable()
{
    return "CORLAN_STANDIN_ADMINISTRATOR";
}

bool isAdministrator()
{
    {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.administrator) {
            return *s.administrator;
        }
    }
    const auto configured = qEnvironmentVariable(administratorEnvironmentVariable());
    if (configured == QLatin1String("1")) {
        return true;
    }
    if (configured == QLatin1String("0")) {
        return false;
    }
    return geteuid() == 0;
}

Process startInSession(const StartInfo& info, ProcessId tokenSource)
{
    const auto token = openToken(tokenSource);
    if (!token) {
        return {};
    }
    auto environment = environmentFor(*token);
    for (const auto& extra : info.extraEnvironment) {
        const auto name = extra.section(QLatin1Char('='), 0, 0);
        if (name.isEmpty() || !extra.contains(QLatin1Char('='))) {
            return fail(ErrorInvalidParameter, Process());
        }
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                                         [&name](const QString& entry) { return entry.section(QLatin1Char('='), 0, 0) == name; }),
                          environment.end());
        environment.append(extra);
    }

    SpawnRequest request{info.program, info.arguments, environment, info.workingDirectory, info.stdinData, {}};
    if (request.workingDirectory.isEmpty()) {
        request.workingDirectory = QDir(token->homePath).exists() ? token->homePath : QDir::rootPath();
    }
    // Switching users needs the rights of the system account; otherwise the program runs as
    // this process's user, in the session asked for.
    if (geteuid() == 0 && token->uid != geteuid() && users::findUserById(token->uid)) {
        request.identity = Identity{token->uid, token->gid};
    }

    const auto desktop = info.desktop.isEmpty() ? QLatin1String(DefaultDesktop) : info.desktop;
    detail::record(testing::Facility::Processes, QStringLiteral("start"), QStringList{info.program} + info.arguments,
                   {{QStringLiteral("session"), token->sessionId},
                    {QStringLiteral("user"), token->userName},
                    {QStringLiteral("desktop"), desktop},
                    {QStringLiteral("workingDirectory"), request.workingDirectory},
                    {QStringLiteral("extraEnvironment"), info.extraEnvironment},
                    {QStringLiteral("stdinSize"), info.stdinData.size()}});
    return spawn(request);
}

std::optional<quint32> runElevated(const QString& program, const QStringList& arguments)
{
    detail::record(testing::Facility::Processes, QStringLiteral("runElevated"), QStringList{program} + arguments);
    const auto token = currentToken();
    // The program runs where the caller runs, on the caller's desktop: with the caller's own
    // environment. The one looked up for the session may name the display of any other program
    // of the user, which may be gone already; the program would then end on the lost display.
    auto callerEnvironment = QProcessEnvironment::systemEnvironment();
    callerEnvironment.insert(QLatin1String(sessions::sessionEnvironmentVariable()), QString::number(token.sessionId));
    // The child counts as an administrator in the stand-in's own checks as well.
    const QString marker = QLatin1String(administratorEnvironmentVariable()) + QLatin1Char('=');
    auto environment = callerEnvironment.toStringList();
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&marker](const QString& entry) { return entry.startsWith(marker); }),
                      environment.end());
    environment.append(marker + QLatin1Char('1'));
    SpawnRequest request{program, arguments, environment, QDir::currentPath(), {}, {}};
    if (!isAdministrator()) {
        // An ordinary user elevates through polkit, which asks for an administrator's password;
        // without it the program must not run as if it had been elevated.
        const auto elevator = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        if (elevator.isEmpty()) {
            return fail(ErrorPrivilegeNotHeld, std::nullopt);
        }
        const auto path = program.contains(QLatin1Char('/')) ? QFileInfo(program).absoluteFilePath()
                                                              : QStandardPaths::findExecutable(program);
        if (path.isEmpty()) {
            return fail(ErrorFileNotFound, std::nullopt);
        }
        request.program = elevator;
        request.arguments = QStringList{path} + arguments;
    }
    const auto process = spawn(request);
    if (process.isNull()) {
        return std::nullopt;
    }
    process.waitForFinished(-1);
    return process.exitCode();
}

bool terminate(ProcessId id, quint32 exitCode, int timeoutMs)
{
    // Only processes started here report the code (Process::terminate); others end by SIGKILL.
    Q_UNUSED(exitCode)
    const auto process = find(id);
    detail::record(testing::Facility::Processes, QStringLiteral("terminate"),
                   {QString::number(id), process ? process->name : QString()});
    if (!process) {
        return false;
    }
    const auto forget = [id] {
        auto& s = state();
        QMutexLocker locker(&s.mutex);
        if (s.processes) {
            s.processes->erase(std::remove_if(s.processes->begin(), s.processes->end(),
                                              [id](const ProcessInfo& entry) { return entry.id == id; }),
                               s.processes->end());
        } else {
            s.endedSyntheticProcesses.insert(id);
        }
    };
    if (id >= SyntheticProcessBase) {
        forget();
        return true;
    }
    if (!process->accessible) {
        return fail(ErrorAccessDenied, false);
    }
    const auto pidFd = openPidFd(id);
    if (pidFd < 0) {
        return fail(errorFromErrno(errno), false);
    }
    // Signalling through the pidfd cannot hit another process that took over the id.
    const bool killed = syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0;
    const auto error = errno;
    if (killed) {
        waitForPidFd(pidFd, timeoutMs);
        forget();
    }
    ::close(pidFd);
    return killed ? true : fail(errorFromErrno(error), false);
}

bool waitForExit(ProcessId id, int timeoutMs)
{
    if (id >= SyntheticProcessBase) {
        // A played process never ends by itself; waiting for it would only pass the time.
        return !find(id).has_value();
    }
    const auto pidFd = openPidFd(id);
    if (pidFd < 0) {
        return true;
    }
    const bool ended = waitForPidFd(pidFd, timeoutMs);
    ::close(pidFd);
    return ended ? true : fail(ErrorTimeout, false);
}


ProcessId findFileHolder(const QString& filePath)
{
    // Comparing device and inode finds the file whatever path or link it was opened by.
    struct stat target {};
    if (filePath.isEmpty() || ::stat(QFile::encodeName(filePath).constData(), &target) != 0) {
        return fail(ErrorFileNotFound, InvalidProcess);
    }
    detail::record(testing::Facility::Processes, QStringLiteral("findFileHolder"), {filePath});

    QList<ProcessId> ids;
    for (const auto& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const auto id = entry.toUInt(&ok);
        if (ok && id != ProcessId(getpid())) {
            ids.append(id);
        }
    }
    std::sort(ids.begin(), ids.end());

    for (const auto id : std::as_const(ids)) {
        const QString descriptors = QStringLiteral("/proc/%1/fd").arg(id);
        for (const auto& descriptor : QDir(descriptors).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat held {};
            const auto path = QFile::encodeName(descriptors + QLatin1Char('/') + descriptor);
            if (::stat(path.constData(), &held) == 0 && held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
                return id;
            }
        }
    }
    return fail(ErrorFileNotFound, InvalidProcess);
}

}
