#include "XvfbServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

QByteArray randomCookie()
{
    QByteArray cookie(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(cookie.data()), cookie.size() / 4);
    return cookie.toHex();
}

void restoreVariable(const char* name, const QByteArray& previous)
{
    if (previous.isNull())
    {
        qunsetenv(name);
    }
    else
    {
        qputenv(name, previous);
    }
}

}

XvfbServer::XvfbServer(int width, int height, int depth) :
    m_program(QStandardPaths::findExecutable(QStringLiteral("Xvfb"))),
    m_screen(QStringLiteral("%1x%2x%3").arg(width).arg(height).arg(depth).toLocal8Bit())
{
    const auto xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
    if (m_program.isEmpty() || xauth.isEmpty())
    {
        m_error = QStringLiteral("Xvfb or xauth is not installed");
        return;
    }

    m_authorityFile = QDir::temp().filePath(QStringLiteral("corlan-xvfb-%1.auth").arg(::getpid()) +
                                            QString::number(QRandomGenerator::global()->generate()));
    QFile(m_authorityFile).open(QFile::WriteOnly);

    if (!launch({}))
    {
        stop();
        return;
    }

    // Xvfb reads the authority file when a client connects, so the cookie can follow.
    QProcess xauthProcess;
    xauthProcess.start(xauth, {QStringLiteral("-f"), m_authorityFile, QStringLiteral("add"), m_display,
                               QStringLiteral("."), QString::fromLatin1(randomCookie())});
    if (!xauthProcess.waitForFinished(60000) || xauthProcess.exitCode() != 0)
    {
        m_error = QStringLiteral("xauth failed");
        stop();
        m_display.clear();
    }
}

bool XvfbServer::launch(const QByteArray& number)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        m_error = QStringLiteral("pipe failed");
        return false;
    }

    const auto auth = m_authorityFile.toLocal8Bit();
    const auto program = m_program.toLocal8Bit();
    const auto fdText = QByteArray::number(fds[1]);
    const QByteArray display = ':' + number;

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // A test killed by its time limit never runs the destructor: the server ends with it
        // instead of staying behind for the rest of the machine's life.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::fcntl(fds[1], F_SETFD, 0);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        // -noreset: by default the server resets when its last client leaves, and drops every
        // connection still being set up; a probe of the test (xwininfo, a grab) leaving just as the
        // program under test connects would make that program fail with "Can't open display". A
        // session's display never resets while the session runs: its own clients hold it.
        // With a display number given, -displayfd still tells when the server is ready.
        const char* arguments[] = {"Xvfb", "-displayfd", fdText.constData(), "-screen", "0", m_screen.constData(),
                                   "-auth", auth.constData(), "-nolisten", "tcp", "-noreset", "+extension", "RANDR",
                                   "+extension", "MIT-SCREEN-SAVER", "+extension", "DPMS", nullptr, nullptr};
        if (!number.isEmpty())
        {
            arguments[sizeof(arguments) / sizeof(arguments[0]) - 2] = display.constData();
        }
        ::execv(program.constData(), const_cast<char* const*>(arguments));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0)
    {
        ::close(fds[0]);
        m_error = QStringLiteral("fork failed");
        return false;
    }
    m_pid = pid;

    // Xvfb writes its display number once it accepts connections (on a loaded machine that may take
    // a while; the pipe closes at once should it fail).
    QByteArray written;
    pollfd pfd{fds[0], POLLIN, 0};
    while (::poll(&pfd, 1, 60000) > 0)
    {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
        {
            break;
        }
        written.append(c);
    }
    ::close(fds[0]);

    if (written.isEmpty() || (!number.isEmpty() && written != number))
    {
        m_error = QStringLiteral("Xvfb did not start");
        endProcess();
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(written);
    return true;
}

XvfbServer::~XvfbServer()
{
    stop();
}

void XvfbServer::exportToEnvironment()
{
    if (!isRunning())
    {
        return;
    }
    if (!m_exported)
    {
        m_previousDisplay = qgetenv("DISPLAY");
        m_previousAuthority = qgetenv("XAUTHORITY");
        m_exported = true;
    }
    qputenv("DISPLAY", m_display.toLocal8Bit());
    qputenv("XAUTHORITY", m_authorityFile.toLocal8Bit());
}

void XvfbServer::stop()
{
    if (m_exported)
    {
        restoreVariable("DISPLAY", m_previousDisplay);
        restoreVariable("XAUTHORITY", m_previousAuthority);
        m_exported = false;
    }
    endProcess();
    if (!m_authorityFile.isEmpty())
    {
        QFile::remove(m_authorityFile);
    }
}

bool XvfbServer::restart()
{
    if (!isRunning())
    {
        return false;
    }
    const auto number = m_display.mid(1).toLatin1();
    endProcess();
    if (!launch(number))
    {
        m_display.clear();
        return false;
    }
    return true;
}

void XvfbServer::endProcess()
{
    if (m_pid > 0)
    {
        ::kill(static_cast<pid_t>(m_pid), SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG) == 0; ++i)
        {
            ::usleep(10000);
        }
        if (::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG) == 0)
        {
            ::kill(static_cast<pid_t>(m_pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(m_pid), &status, 0);
        }
        m_pid = -1;
    }
}
