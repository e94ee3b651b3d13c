#include <QGuiApplication>
#include <QTimer>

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
                result = core->exec();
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
