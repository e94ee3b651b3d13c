#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "SettingsHooks.h"
#include "TesselSrvAppMain.h"
#include "VNCLog.h"
#include "vncServer.h"
#include "vncSettings.h"
#include "standin/Desktop.h"
#include "standin/Screen.h"
#include "standin/System.h"

std::atomic_bool ShutdownRequested{false};
standin::events::Event SessionStopEvent;
void* ApplicationInstance = nullptr;
char ModuleDirectory[260] = {};
std::function<bool()> HostInterruptionCheck;

namespace
{

constexpr char MainSignature[] = "int TesselSrvAppMain()";
constexpr char DesktopThreadSignature[] = "DWORD imp_desktop_thread(LPVOID)";
// The stop event wakes the desktop-attach thread at once; only the host thread's interruption,
// which nothing announces, is looked at on a timer, and seldom enough that a server nobody
// watches stays asleep nearly all the time.
constexpr int HostCheckInterval = 500;

std::unique_ptr<OSVersion> osVersion;
std::mutex osVersionMutex;

}

std::string companionLibraryPath(const char* name)
{
    const std::string inProgramFolder = std::string(ModuleDirectory) + "/" + name;
    if (access(inProgramFolder.c_str(), F_OK) == 0) {
        return inProgramFolder;
    }
    return std::string(ModuleDirectory) + "/../lib/corlan/" + name;
}

int TesselSrvAppMain()
{
    vnclog(9, MainSignature, "TesselSrvAPPMain-----Application started\n");

    char programPath[sizeof(ModuleDirectory)] = {};
    const auto length = readlink("/proc/self/exe", programPath, sizeof(programPath) - 1);
    if (length > 0) {
        if (auto* separator = strrchr(programPath, '/')) {
            *separator = 0;
        }
        memcpy(ModuleDirectory, programPath, sizeof(ModuleDirectory));
    }

    {
        vncServer server;
        server.SetName("RUVODAVIZ");
        vnclog(1, MainSignature, "server created ok\n");

        // A stop request left over from an earlier server must not end this one.
        SessionStopEvent = standin::events::Event::open(QString::fromLatin1(SessionStopEventName));
        if (!SessionStopEvent.isNull()) {
            SessionStopEvent.reset();
        }

        while (!ShutdownRequested) {
            std::thread desktopThread(imp_desktop_thread, &server);
            desktopThread.join();
            vnclog(1, MainSignature, "################## Closing Imp Thread\n");
        }

        SessionStopEvent.close();
        ShutdownRequested = true;
        vnclog(1, MainSignature, "################## SHUTING DOWN SERVER ####################\n");
        OSVersion::release();
    }

    return 1;
}

DWORD imp_desktop_thread(vncServer* server)
{
    // The input desktop is the session's one display here; its name is what the system reports.
    const auto desktopName = standin::desktop::threadDesktopName();
    if (!desktopName) {
        vnclog(5, DesktopThreadSignature, "!GetUserObjectInformation \n");
    }
    const auto name = desktopName.value_or(QString()).toUtf8();
    vnclog(5, DesktopThreadSignature, "SelectHDESK to %s (%x) from %x\n", name.constData(), 1u, 1u);

    const auto* settings = vncSettings::current();
    server->SetLoopbackOnly(settings->LoopbackOnly);
    server->SetPorts(settings->PortNumber, settings->HTTPPortNumber);
    server->EnableConnections(settings->SocketConnect);

    while (!ShutdownRequested) {
        if (!SessionStopEvent.isNull()) {
            if (SessionStopEvent.wait(HostCheckInterval) == standin::events::WaitResult::Signaled) {
                SessionStopEvent.reset();
                ShutdownRequested = true;
                break;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(HostCheckInterval));
        }
        // The host program may end without anyone setting the stop event.
        if (HostInterruptionCheck && HostInterruptionCheck()) {
            ShutdownRequested = true;
        }
        // A display that went away (its session ended, as at a log-off) leaves nothing to serve:
        // the server ends as on a stop request, and the next session gets a server of its own.
        if (!ShutdownRequested && standin::screen::displayLost()) {
            vnclog(3, DesktopThreadSignature, "The display went away: the server ends\n");
            ShutdownRequested = true;
        }
    }

    return 0;
}

OSVersion& OSVersion::instance()
{
    std::lock_guard<std::mutex> locker(osVersionMutex);
    if (!osVersion) {
        osVersion = std::make_unique<OSVersion>();
        osVersion->classify();
    }
    return *osVersion;
}

void OSVersion::release()
{
    std::lock_guard<std::mutex> locker(osVersionMutex);
    osVersion.reset();
}

bool OSVersion::CaptureAlphaBlending()
{
    int value = 0;
    return readIntegerSetting("CaptureAlphaBlending", &value) && value != 0;
}

void OSVersion::classify()
{
    using standin::system::Platform;
    const auto reported = standin::system::reportedVersion();
    const auto major = reported.majorVersion;
    const auto minor = reported.minorVersion;

    if (reported.platform == Platform::WindowsNt) {
        windows8OrNewer = major > 6 || (major == 6 && minor >= 2);
        windows7 = major == 6 && minor == 1;
        windowsVista = major == 6 && minor == 0;
        windowsXP = major == 5 && (minor == 1 || minor == 2);
        windows2000 = major == 5 && minor == 0;
        otherWindows = major < 5 || (major == 5 && minor > 2);
        nt5Family = major == 5 && minor <= 2;
    } else {
        otherWindows = true;
    }
    notNt5Family = !nt5Family;

    if (windows8OrNewer) {
        const auto kernel = standin::system::kernelVersion();
        if (kernel.majorVersion == 10) {
            windows10 = true;
            windows8OrNewer = false;
            windows10After19040 = kernel.buildNumber > 19040;
        }
    }
}

LibraryFunction::LibraryFunction(const char* libraryName, const char* functionName)
{
    library = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        function = dlsym(library, functionName);
    }
}

LibraryFunction::~LibraryFunction()
{
    if (library != nullptr) {
        dlclose(library);
    }
}
