#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "VncTypes.h"
#include "standin/Events.h"

class vncServer;

// Set once the server is to stop (by the stop event, the host thread's interruption or the end of
// TesselSrvAppMain); never cleared. Every long-running loop of the server ends when it sees it.
extern std::atomic_bool ShutdownRequested;
// "Global\SessionEventCorlan" as TesselSrvAppMain opened it; null when it does not exist.
extern standin::events::Event SessionStopEvent;
// The host program's module, stored by prepareServer.
extern void* ApplicationInstance;
// The folder of the host program's file, without a trailing separator.
extern char ModuleDirectory[260];
// Where a companion library of the server (loaded by name when present) is: the program's folder
// (the build tree), else the installation's private library folder <prefix>/lib/corlan.
std::string companionLibraryPath(const char* name);
// Asked by the desktop-attach loop besides the stop event: true when the thread that runs the
// server has been asked to end (the host program is exiting). Null: never.
extern std::function<bool()> HostInterruptionCheck;

inline constexpr char SessionStopEventName[] = "Global\\SessionEventCorlan";

// The server's main routine: builds the server, lets the desktop-attach thread open the listener
// and waits until a stop request arrives; returns 1 once everything is torn down.
int TesselSrvAppMain();
DWORD imp_desktop_thread(vncServer* server);

// The version of the system the server runs on, classified once on first use.
class OSVersion
{
public:
    static OSVersion& instance();
    // Drops the record; the next request classifies again.
    static void release();
    // Whether layered windows are captured, as the host's configuration says right now.
    static bool CaptureAlphaBlending();

    bool windows10 = false;
    bool windows10After19040 = false;
    bool windows8OrNewer = false;
    bool windows7 = false;
    bool windowsVista = false;
    bool windowsXP = false;
    bool windows2000 = false;
    bool otherWindows = false;
    bool nt5Family = false;
    bool notNt5Family = true;

private:
    void classify();
};

// One function of a library loaded by name (dlopen); both null when loading or lookup failed.
class LibraryFunction
{
public:
    LibraryFunction(const char* libraryName, const char* functionName);
    ~LibraryFunction();

    LibraryFunction(const LibraryFunction&) = delete;
    LibraryFunction& operator=(const LibraryFunction&) = delete;

    void* library = nullptr;
    void* function = nullptr;
};
