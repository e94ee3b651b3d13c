#include <QByteArray>
#include <QMutex>

#include "DisplaylessPlatform.h"
#include "OwnEnvironment.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace
{

QMutex s_mutex;
QString s_unreachableDisplay;

// How long a display may take to answer the connection's setup.
constexpr int SetupTimeoutMs = 5000;
constexpr int PollIntervalMs = 10;

}

bool DisplaylessPlatform::chooseWhenNeeded()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return false;
    }
    const auto display = qEnvironmentVariable("DISPLAY");
    if (!display.isEmpty()) {
        if (canOpenDisplay(display)) {
            return false;
        }
        QMutexLocker locker(&s_mutex);
        s_unreachableDisplay = display;
    }
    OwnEnvironment::set("QT_QPA_PLATFORM", "offscreen");
    return true;
}

QString DisplaylessPlatform::unreachableDisplay()
{
    QMutexLocker locker(&s_mutex);
    return s_unreachableDisplay;
}

bool DisplaylessPlatform::canOpenDisplay(const QString& display)
{
    if (display.isEmpty()) {
        return false;
    }
    // Tried in a child process: the X libraries print the X server's refusal ("Invalid
    // MIT-MAGIC-COOKIE-1 key", "Authorization required…") on standard error at every try, and a
    // server waiting for its display tries every few seconds; the child's standard error goes
    // nowhere. A display that does not answer its setup cannot hold this process either.
    const auto name = display.toLocal8Bit();
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        auto* connection = xcb_connect(name.constData(), nullptr);
        _exit(xcb_connection_has_error(connection) == 0 ? 0 : 1);
    }

    int status = 0;
    for (int waited = 0; waited < SetupTimeoutMs; waited += PollIntervalMs) {
        const auto ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        ::usleep(PollIntervalMs * 1000);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}
