/*
 * Runs the test program again inside a network namespace of its own, or records why it cannot.
 * enter() is reached twice: first in the original process, where it tries "unshare true" as a
 * probe, sets the inside marker and replaces itself with unshare running the same program; then in
 * the re-run program, where the marker is found and only the loopback interface is brought up. Any
 * failure clears the marker, stores a reason in the refused variable and returns, so the caller
 * goes on in the original namespace and refusal() reports it. ip() runs the ip program through
 * QProcess once the application exists.
 */
#include <QDebug>
#include <QProcess>
#include <QStandardPaths>

#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "NetworkNamespace.h"

namespace
{

const char* const insideVariable = "CORLAN_TEST_NETNS";
const char* const refusedVariable = "CORLAN_TEST_NETNS_REFUSED";

// Without Qt: enter() runs before the application object exists.
bool run(const char* program, char* const* arguments)
{
    // The child sends its output to /dev/null and exits with 127 when the program cannot be
    // started; the result is true only for a normal exit with code 0.
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execvp(program, arguments);
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void refuse(const char* reason)
{
    // The marker may already have been set before a failed exec; clearing it keeps the environment
    // from claiming a namespace that was never entered.
    qunsetenv(insideVariable);
    qputenv(refusedVariable, reason);
}

}

namespace NetworkNamespace
{

void enter(int argc, char** argv)
{
    char unshare[] = "unshare";
    // Root needs no user namespace, and keeps its real rights on the test's files without one.
    char options[] = "-rn";
    // Turns "-rn" into "-n", so unshare creates only the network namespace.
    if (getuid() == 0) {
        options[1] = 'n';
        options[2] = '\0';
    }

    // The marker is set only just before the exec below, so seeing it means this is the re-run
    // program inside the new namespace.
    if (qEnvironmentVariableIsSet(insideVariable)) {
        const auto ip = ipProgram().toLocal8Bit();
        char link[] = "link";
        char set[] = "set";
        char lo[] = "lo";
        char up[] = "up";
        char* arguments[] = {const_cast<char*>(ip.constData()), link, set, lo, up, nullptr};
        if (ip.isEmpty() || !run(ip.constData(), arguments)) {
            refuse("the loopback interface cannot be brought up (ip link set lo up)");
        }
        return;
    }

    char trueProgram[] = "true";
    char* check[] = {unshare, options, trueProgram, nullptr};
    // Runs the same unshare options on "true" first, so a refusing kernel is found while the
    // original process can still carry on.
    if (!run("unshare", check)) {
        refuse("the kernel refuses network namespaces (unshare -n)");
        return;
    }
    // Set before the exec, since the environment passes through unshare to the re-run program.
    qputenv(insideVariable, "1");
    // Resolved here: inside unshare, /proc/self/exe names unshare itself.
    char self[PATH_MAX] = {};
    // The buffer starts zeroed and readlink fills at most one byte less than its size, so the path
    // always ends with a terminating zero.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) {
        refuse("the test program's path is unknown");
        return;
    }
    char separator[] = "--";
    // The resolved path stands in for argv[0], and "--" ends unshare's own options, so the test's
    // arguments reach the test program unchanged.
    std::vector<char*> arguments{unshare, options, separator, self};
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    execvp("unshare", arguments.data());
    // execvp returns only when unshare could not be started.
    refuse("unshare could not be started");
}

QString refusal()
{
    return qEnvironmentVariable(refusedVariable);
}

QString ipProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                                   QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

bool ip(const QStringList& arguments, const QString& program)
{
    QProcess process;
    process.start(program.isEmpty() ? ipProgram() : program, arguments);
    process.waitForFinished(20000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "failed:" << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

}
