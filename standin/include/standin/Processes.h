#pragma once

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include "Standin.h"

// Processes, their tokens and privileges. The process table is the machine's real processes
// (from /proc) plus the ones the stand-in plays: a logon process "winlogon" in every session,
// running as the system account, and a shell "explorer" in every session with a user, running
// as that user. Their ids are synthetic (SyntheticProcessBase and up). Names are compared
// ignoring case and a ".exe" suffix. Tests script the whole table instead.
namespace standin::processes
{

struct ProcessInfo
{
    ProcessId id = InvalidProcess;
    SessionId sessionId = InvalidSession;
    QString name;      // executable file name
    QString userName;  // empty when unknown
    // Whether the caller may open the process with full access.
    bool accessible = true;
};

// Who a process runs as and where: what a program started "with the token of" that process gets.
struct Token
{
    QString userName;
    uint uid = 0;
    uint gid = 0;
    SessionId sessionId = InvalidSession;
    QString homePath;  // the profile folder
};

// Whether two executable names name the same program: ignoring case and a ".exe" suffix.
STANDIN_EXPORT bool sameExecutableName(const QString& a, const QString& b);

// Every process, in ascending id order.
STANDIN_EXPORT QList<ProcessInfo> list();
STANDIN_EXPORT std::optional<ProcessInfo> find(ProcessId id);
// The first process with that executable name (compared ignoring case, never id 0) in the
// session, or in any session for InvalidSession; InvalidProcess when there is none.
STANDIN_EXPORT ProcessId findByName(const QString& name, SessionId session);
// Executable name of a process; empty when there is no such process.
STANDIN_EXPORT QString processName(ProcessId id);

// The token of a process; nothing (ErrorInvalidParameter or ErrorAccessDenied) when the process
// does not exist or cannot be opened.
STANDIN_EXPORT std::optional<Token> openToken(ProcessId id);
// The token of this process.
STANDIN_EXPORT Token currentToken();
// The token the calling thread impersonates; nothing (ErrorNoToken) when it impersonates nobody.
STANDIN_EXPORT std::optional<Token> threadToken();
// Lets the calling thread act as the token's user until revertToSelf(). The stand-in cannot
// switch the user of one thread: the thread's token changes, which is what the queries of the
// thread's user answer from (threadToken, users::currentUserDisplayName).
STANDIN_EXPORT bool impersonate(const Token& token);
STANDIN_EXPORT bool revertToSelf();
// The environment the system builds for the token's user ("NAME=value" entries, in order).
STANDIN_EXPORT QStringList environmentFor(const Token& token);

// Privileges of the own process, by their system names ("SeShutdownPrivilege"). Unknown names
// fail with ErrorNoSuchPrivilege, privileges the process does not hold with ErrorNotAllAssigned.
STANDIN_EXPORT bool adjustPrivilege(const QString& name, bool enable);
STANDIN_EXPORT bool isPrivilegeEnabled(const QString& name);
// The variable that says whether a process counts as having administrative rights ("1" or "0"),
// whoever it runs as: the tests run as root, where every process would otherwise count as one.
STANDIN_EXPORT const char* administratorEnvironmentVariable();
// Whether the process runs with administrative rights: as scripted by the tests, else as the
// variable above says, else whether it runs as root.
STANDIN_EXPORT bool isAdministrator();

struct StartInfo
{
    QString program;
    QStringList arguments;  // handed to the program as they are, never through a shell
    // "NAME=value" entries added to the token's environment; a name already present is replaced.
    QStringList extraEnvironment;
    QString workingDirectory;  // empty: the token user's profile folder
    QString desktop;           // empty: "Winsta0\Default"
    QByteArray stdinData;      // written to the program's standard input, which then ends
};

class ProcessState;

// Handle of a process started here. Copies share the process; the process keeps running when
// the last handle goes.
class STANDIN_EXPORT Process
{
public:
    // The exit code reported while the process runs.
    static constexpr quint32 StillActive = 259;

    Process() = default;

    bool isNull() const { return m_state.isNull(); }
    ProcessId id() const;
    bool isRunning() const;
    // StillActive while running; otherwise the exit status, or the code given to terminate.
    quint32 exitCode() const;
    // Waits up to timeoutMs (-1: without limit); true when the process has ended.
    bool waitForFinished(int timeoutMs) const;
    bool terminate(quint32 exitCode = 0) const;
    void close();

private:
    friend class ProcessState;
    explicit Process(QSharedPointer<ProcessState> state) : m_state(std::move(state)) {}
    QSharedPointer<ProcessState> m_state;
};

// Starts a program with the token of the given process: as that process's user (when this
// process may switch users; otherwise as its own user), in its session, on the desktop given.
// A null handle on failure.
STANDIN_EXPORT Process startInSession(const StartInfo& info, ProcessId tokenSource);
// Runs a program with administrative rights and waits for it; its exit code, or nothing when it
// could not be started elevated. A process that has the rights (root) runs it itself; any other
// goes through pkexec, whose own codes (126 refused, 127 not authorised) come back as the exit
// code. Without pkexec it fails with ErrorPrivilegeNotHeld and runs nothing. The child is marked
// as an administrator (administratorEnvironmentVariable) for the stand-in's own checks.
STANDIN_EXPORT std::optional<quint32> runElevated(const QString& program, const QStringList& arguments);

// Ends any process by id and waits up to timeoutMs for it to go. Processes the stand-in plays
// are only removed from the table.
STANDIN_EXPORT bool terminate(ProcessId id, quint32 exitCode, int timeoutMs);
// Waits up to timeoutMs (-1: without limit) for a process to end; true when it has ended.
STANDIN_EXPORT bool waitForExit(ProcessId id, int timeoutMs);

// The first process other than this one, in ascending id order, that holds the file open (the
// same file, whatever path it was opened by); InvalidProcess (ErrorFileNotFound) when the file
// does not exist or nobody else holds it. Only the processes whose open files this process may
// see are searched, as with the handle table of the system.
STANDIN_EXPORT ProcessId findFileHolder(const QString& filePath);

}
