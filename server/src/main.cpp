#include <QGuiApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ComputerControlServer.h"
#include "CorlanCore.h"
#include "DisplaylessPlatform.h"
#include "OwnEnvironment.h"
#include "ProgramOptions.h"

namespace
{

// How often a server without its display looks whether the display has come.
constexpr int DisplayCheckInterval = 3000;

// Qt's X11 platform says this and then calls exit() on its own when the X server goes away, as at
// every log-off. exit() runs the destructors of static objects (the stand-in's message queues and
// shared memory tables among them) while the VNC server's threads still use them: the server
// crashed instead of ending. The VNC server notices the lost display too and ends; it is given the
// time to do so before exit() goes on.
constexpr char X11ConnectionBroke[] = "The X11 connection broke";
constexpr unsigned long VncServerEndTimeout = 15000;

QtMessageHandler previousMessageHandler = nullptr;
std::atomic<VncServer*> runningVncServer{nullptr};

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (previousMessageHandler != nullptr) {
        previousMessageHandler(type, context, message);
    } else {
        fprintf(stderr, "%s\n", qUtf8Printable(message));
    }

    if (!message.startsWith(QLatin1String(X11ConnectionBroke))) {
        return;
    }
    auto* vncServer = runningVncServer.exchange(nullptr);
    if (vncServer == nullptr || QThread::currentThread() == vncServer || !vncServer->isRunning()) {
        return;
    }
    vncServer->requestInterruption();
    if (!vncServer->wait(VncServerEndTimeout)) {
        // Still an ordinary end, without the static destructors the running thread would trip over.
        fprintf(stderr, "corlan-server: the VNC server did not end after the display went away\n");
        fflush(stderr);
        _exit(1);
    }
}

}

int main(int argc, char** argv)
{
    const ProgramOptions::Program program{
        QStringLiteral("corlan-server"), QStringLiteral("[options]"),
        QStringLiteral("The server of one session of a student computer: masters connect to it on the server "
                       "port. The service starts it in each session."),
        {},
        0};
    if (const auto exitCode = ProgramOptions::handle(program, argc, argv); exitCode >= 0) {
        return exitCode;
    }

    CorlanCore::setupApplicationParameters();
    if (DisplaylessPlatform::chooseWhenNeeded()) {
        // Normal on a lab machine (text or SSH login, start before the desktop), yet worth a line.
        if (const auto display = DisplaylessPlatform::unreachableDisplay(); !display.isEmpty()) {
            fprintf(stderr, "WARNING: display %s cannot be opened (yet), corlan-server uses the offscreen platform until it can\n",
                    qPrintable(display));
        } else {
            fprintf(stderr, "WARNING: no display available, corlan-server uses the offscreen platform\n");
        }
    }

    QGuiApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.labrix.corlan-server"));

    // A display that was named but not up (the boot before X, an authority file not written yet)
    // is taken up once it can be opened: the server ends cleanly and starts itself again in place,
    // with the same process id, so whoever watches the process sees no end.
    bool restartOnDisplay = false;
    const auto awaitedDisplay = DisplaylessPlatform::unreachableDisplay();
    QTimer displayCheck;
    if (!awaitedDisplay.isEmpty()) {
        displayCheck.setInterval(DisplayCheckInterval);
        QObject::connect(&displayCheck, &QTimer::timeout, &application, [&]() {
            if (DisplaylessPlatform::canOpenDisplay(awaitedDisplay)) {
                vInfo() << "display" << awaitedDisplay << "can be opened now: restarting on it";
                displayCheck.stop();
                restartOnDisplay = true;
                QCoreApplication::exit(0);
            }
        });
        displayCheck.start();
    }

    int result = -1;
    {
        auto* core = new CorlanCore(&application, CorlanCore::Component::Server, QStringLiteral("Server"));
        // A port setting that does not read as a port would read as 0, and the system would pick
        // a random port no master knows: such a server says why and does not start.
        if (const auto portProblem = ComputerControlServer::configuredPortProblem(); !portProblem.isEmpty()) {
            vCritical() << "invalid port setting," << qUtf8Printable(portProblem) << "- the server does not start";
        } else {
            ComputerControlServer server(core);
            if (server.start()) {
                runningVncServer = &server.vncServer();
                previousMessageHandler = qInstallMessageHandler(handleMessage);
                result = core->exec();
                qInstallMessageHandler(previousMessageHandler);
                runningVncServer = nullptr;
            } else {
                vCritical() << "Failed to start server";
            }
        }
        delete core;
    }

    if (restartOnDisplay) {
        OwnEnvironment::restore();
        // By its own path, not /proc/self/exe: the process keeps its name for whoever looks for it.
        char program[PATH_MAX + 1] = {};
        if (readlink("/proc/self/exe", program, PATH_MAX) <= 0) {
            fprintf(stderr, "corlan-server could not find its own program: %s\n", strerror(errno));
            return -1;
        }
        execv(program, argv);
        fprintf(stderr, "corlan-server could not restart itself: %s\n", strerror(errno));
        return -1;
    }

    return result;
}
