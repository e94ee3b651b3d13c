#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdio>

#include <unistd.h>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureManager.h"
#include "HostAddress.h"

// A master for the end-to-end tests of the screen broadcast, without the master's window: it
// connects to one computer as the master does and shares that computer's screen to a viewer window
// on the same computer through the demo plug-in, as the master's "share the user's screen in a
// window" does (with "fullscreen", as its full-screen share does: the viewer locks the input
// devices). It keeps running, so the plug-in's re-sends keep the broadcast alive, until it is
// told to stop or killed.
//
//   corlan-demo-test-master HOST [fullscreen]
//
// Standard output: "connected", then "started" once both starts are sent; a line "stop" on the
// standard input stops both features, and the program answers "stopped" once the stops are on
// their way and ends. The end of its standard input ends it without a stop, like a master that
// went away.
namespace
{

constexpr int ConnectTimeout = 30000;
constexpr int SendTimeout = 10000;

const Feature::Uid DemoServerUid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"));
const Feature::Uid WindowDemoUid(QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c"));
const Feature::Uid FullScreenDemoUid(QStringLiteral("7b6231bd-eb89-45d3-af32-f70663b2f878"));

enum ExitCode
{
    Success = 0,
    Usage = 1,
    NotConnected = 2,
    Refused = 3,
    NotSent = 4
};

void say(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool waitForConnection(ComputerControlInterface& computer)
{
    QElapsedTimer timer;
    timer.start();
    while (computer.state() != ComputerControlInterface::State::Connected && timer.elapsed() < ConnectTimeout) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return computer.state() == ComputerControlInterface::State::Connected;
}

// The connection's own thread writes the queued messages.
bool waitUntilSent(const ComputerControlInterface& computer)
{
    QElapsedTimer timer;
    timer.start();
    while (!computer.isMessageQueueEmpty()) {
        if (timer.elapsed() > SendTimeout) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

}

int main(int argc, char** argv)
{
    CorlanCore::setupApplicationParameters();
    QApplication application(argc, argv);

    const auto arguments = QApplication::arguments();
    if (arguments.size() < 2 || arguments.size() > 3 ||
        (arguments.size() == 3 && arguments.at(2) != QLatin1String("fullscreen"))) {
        std::fputs("usage: corlan-demo-test-master HOST [fullscreen]\n", stderr);
        return Usage;
    }
    const auto host = arguments.at(1);
    const auto viewerUid = arguments.size() == 3 ? FullScreenDemoUid : WindowDemoUid;

    CorlanCore core(&application, CorlanCore::Component::Master, QStringLiteral("Master"));
    if (!core.initAuthentication()) {
        std::fputs("no credentials\n", stderr);
        return NotConnected;
    }

    const FeatureManager featureManager;
    const ComputerControlInterface::Pointer computer(new ComputerControlInterface(Computer({}, {}, host)));
    computer->start({}, ComputerControlInterface::UpdateMode::Monitoring);
    if (!waitForConnection(*computer)) {
        std::fputs("not connected\n", stderr);
        return NotConnected;
    }
    say("connected");

    // As the master shares a user's screen: the viewer learns the sharer's address, the broadcast
    // server is told the sharer's VNC port offset, and both use the broadcast port shifted by it.
    const auto offset = HostAddress::parsePortNumber(host) > 0
                            ? HostAddress::parsePortNumber(host) - core.configuration()->corlanServerPort()
                            : 0;
    const auto port = core.configuration()->demoServerPort() + offset;
    const QVariantMap viewerArguments{{QStringLiteral("demoServerHost"), HostAddress::parseHost(host)},
                                      {QStringLiteral("demoServerPort"), port}};
    const QVariantMap serverArguments{{QStringLiteral("vncServerPortOffset"), offset},
                                      {QStringLiteral("demoServerPort"), port}};
    using Operation = FeatureProviderInterface::Operation;
    if (!featureManager.controlFeature(viewerUid, Operation::Start, viewerArguments, {computer}) ||
        !featureManager.controlFeature(DemoServerUid, Operation::Start, serverArguments, {computer})) {
        std::fputs("the demo plug-in refused the start\n", stderr);
        return Refused;
    }
    if (!waitUntilSent(*computer)) {
        std::fputs("the starts were not sent\n", stderr);
        return NotSent;
    }
    say("started");

    int exitCode = Success;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray received;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&]() {
        char buffer[256];
        const auto count = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        received.append(buffer, int(count));
        // Only short commands are expected: anything longer is no command.
        if (received.size() > 64) {
            received.clear();
        }
        if (!received.contains('\n')) {
            return;
        }
        const auto line = received.left(received.indexOf('\n')).trimmed();
        received.clear();
        if (line != "stop") {
            std::fputs("unknown command\n", stderr);
            return;
        }
        input.setEnabled(false);
        if (!featureManager.controlFeature(viewerUid, Operation::Stop, {}, {computer}) ||
            !featureManager.controlFeature(DemoServerUid, Operation::Stop, {}, {computer})) {
            exitCode = Refused;
        } else if (!waitUntilSent(*computer)) {
            exitCode = NotSent;
        } else {
            say("stopped");
        }
        QCoreApplication::quit();
    });

    application.exec();
    computer->stop();
    return exitCode;
}
