#pragma once

#include "VncTypes.h"

// The store the settings load reads from: integers through the host's hook, the password through
// the host's password hook; texts read as empty and nothing is ever written.
class SettingsStore
{
public:
    int ReadInt(const char* section, const char* key, int defaultValue) const;
    void ReadString(const char* section, const char* key, char* buffer, int size) const;
    bool ReadPassword(char* buffer, int size) const;
};

// The process-wide settings of the VNC server, loaded once by runServer and read without locks
// by every thread afterwards. Only the few fields named in the setters change at run time.
class vncSettings
{
public:
    static constexpr int PasswordSize = 8;

    // Creates the record with its defaults on the first call and (re)loads it; false when the
    // host's password has not exactly PasswordSize bytes (the passwords are then empty).
    static bool Setup();
    // The current record; null before the first Setup.
    static vncSettings* current() { return s_current; }

    void SetDefaults();
    bool Load();

    // Fixed values without a key.
    int serviceMode = 1;
    bool windows8OrLater = false;
    char loggingComponent[260] = {};

    // admin
    int LoopbackOnly = 0;
    int AllowLoopback = 1;
    char AuthHosts[1280] = "?";
    char AuthHosts2[1280] = {};
    int DefaultScale = 1;
    int secondary = 0;
    int SocketConnect = 1;
    int AutoPortSelect = 1;
    int PortNumber = 5900;
    int HTTPPortNumber = 5800;
    int MaxViewers = 128;
    // Each holds the 8 password bytes and a terminator that is always zero.
    char passwd[PasswordSize + 1] = {};
    char passwd2[PasswordSize + 1] = {};
    int sendbuffer = 8192;
    int RemoveWallpaper = 1;
    int RemoveEffects = 0;
    int RemoveFontSmoothing = 0;
    int DisableTrayIcon = 0;
    int AllowUserSettingsWithPassword = 0;
    int rdpmode = 0;
    int noscreensaver = 0;
    int Secure = 0;
    int MSLogonRequired = 0;
    int NewMSLogon = 0;
    int ReverseAuthRequired = 1;
    int UseIpv6 = 0;
    int AuthRequired = 1;
    int ConnectPriority = 0;
    int AllowShutdown = 1;
    int AllowProperties = 1;
    int UseBridge = 1;
    int AllowInjection = 0;
    int AllowEditClients = 1;
    char service_commandline[1024] = {};
    char accept_reject_mesg[512] = {};
    int DebugMode = 0;
    char path[512] = {};
    int DebugLevel = 0;
    int Avilog = 0;
    int UseIpv6Second = 0;
    int BlankMonitorEnabled = 1;
    int BlankInputsOnly = 0;
    int primary = 1;
    int HTTPConnect = 1;
    int IdleTimeout = 0;
    int QuerySetting = 2;
    int QueryTimeout = 10;
    int QueryDisableTime = 0;
    int QueryAccept = 0;
    int MaxViewerSetting = 0;
    int Collabo = 0;
    int Frame = 0;
    int Notification = 0;
    int OSD = 0;
    int NotificationSelection = 0;
    int QueryIfNoLogon = 1;
    int InputsEnabled = 1;
    int LockSetting = -1;
    int LocalInputsDisabled = 0;
    int EnableJapInput = 0;
    int ForceCursorShape = 0;
    int EnableUnicodeInput = 1;
    int EnableWin8Helper = 0;
    int clearconsole = 0;
    char alternate_shell[1024] = {};
    char Language[16] = "en";
    // admin_auth
    char group1[150] = "VNCACCESS";
    char group2[150] = "Administrators";
    char group3[150] = "VNCVIEWONLY";
    int locdom1 = 0;
    int locdom2 = 0;
    int locdom3 = 0;
    // poll
    int TurboMode = 1;
    int PollFullScreen = 1;
    int MaxCpu2 = 100;
    int MaxFPS = 25;
    int EnableDriver = 0;
    int EnableHook = 1;
    int autocapt = 1;
    int PollUnderCursor = 0;
    int PollForeground = 0;
    int OnlyPollConsole = 0;
    int OnlyPollOnEvent = 0;
    int EnableVirtual = 0;

private:
    static vncSettings* s_current;
};

// Whether a capture driver can be used: on Windows 8 and later, elsewhere only with a mirror
// driver's display device, which this system never has.
bool CheckVideoDriver();
