/*
 * Fills the process-wide vncSettings record from SettingsStore. Setup makes the record once with
 * its defaults, points s_current at it and loads it; each later Setup reloads into the same
 * record. Load reads every field with its current value as the default, so an absent key keeps the
 * default or the previously loaded value. Integers come from readIntegerSetting by key alone,
 * strings come out zero-filled and passwords come from readPasswordSetting. The boolean result
 * reports only whether both passwords were read.
 */
#include <cstring>

#include "SettingsHooks.h"
#include "vncSettings.h"
#include "standin/System.h"

// Null until the first Setup; vncSettings::current() readers such as the server then see the one
// record.
vncSettings* vncSettings::s_current = nullptr;

int SettingsStore::ReadInt(const char* section, const char* key, int defaultValue) const
{
    (void)section;
    // The section is ignored, so a key read in two sections, or twice, gives the same value:
    // UseIpv6 fills both UseIpv6 and UseIpv6Second.
    int value = 0;
    return readIntegerSetting(key, &value) ? value : defaultValue;
}

void SettingsStore::ReadString(const char* section, const char* key, char* buffer, int size) const
{
    (void)section;
    (void)key;
    // The whole buffer is zeroed up to size, so size must not exceed the buffer.
    memset(buffer, 0, size_t(size));
}

bool SettingsStore::ReadPassword(char* buffer, int size) const
{
    return readPasswordSetting(buffer, size);
}

bool CheckVideoDriver()
{
    // True when the system version is at least 6.2.0.
    return standin::system::versionAtLeast(6, 2, 0);
}

bool vncSettings::Setup()
{
    // Made once and kept for the process; a repeated Setup does not reset the defaults before
    // loading again.
    static vncSettings* record = nullptr;
    if (record == nullptr) {
        record = new vncSettings;
        record->SetDefaults();
    }
    // s_current points at the record before Load, so it is reachable even when Load returns false.
    s_current = record;
    return record->Load();
}

void vncSettings::SetDefaults()
{
    *this = vncSettings();
    windows8OrLater = standin::system::versionAtLeast(6, 2, 0);
    EnableDriver = CheckVideoDriver() ? 1 : 0;
}

bool vncSettings::Load()
{
    const SettingsStore store;
    // The field itself is the default, so a missing key leaves it unchanged.
    const auto readInt = [&store](const char* section, const char* key, int& field) {
        field = store.ReadInt(section, key, field);
    };
    const auto readString = [&store](const char* section, const char* key, char* field, int size) {
        store.ReadString(section, key, field, size);
    };

    readInt("admin", "LoopbackOnly", LoopbackOnly);
    readInt("admin", "AllowLoopback", AllowLoopback);
    readString("admin", "AuthHosts", AuthHosts, sizeof(AuthHosts));
    readString("admin", "AuthHosts", AuthHosts2, sizeof(AuthHosts2));
    readInt("admin", "DefaultScale", DefaultScale);
    readInt("admin", "secondary", secondary);
    readInt("admin", "SocketConnect", SocketConnect);
    readInt("admin", "AutoPortSelect", AutoPortSelect);
    readInt("admin", "PortNumber", PortNumber);
    // The HTTP port follows the RFB port just read, not its own earlier value.
    HTTPPortNumber = store.ReadInt("admin", "HTTPPortNumber", PortNumber - 100);
    readInt("admin", "MaxViewers", MaxViewers);

    memset(passwd, 0, sizeof(passwd));
    memset(passwd2, 0, sizeof(passwd2));
    bool passwordsRead = store.ReadPassword(passwd, PasswordSize);
    // Both reads always run; if either fails both passwords are zeroed, so a half-read pair is
    // never kept.
    passwordsRead = store.ReadPassword(passwd2, PasswordSize) && passwordsRead;
    if (!passwordsRead) {
        memset(passwd, 0, sizeof(passwd));
        memset(passwd2, 0, sizeof(passwd2));
    }
    // The terminator stays, whatever the hook wrote: the authentication reads the field as text.
    passwd[PasswordSize] = 0;
    passwd2[PasswordSize] = 0;

    readInt("admin", "sendbuffer", sendbuffer);
    readInt("admin", "RemoveWallpaper", RemoveWallpaper);
    readInt("admin", "RemoveEffects", RemoveEffects);
    readInt("admin", "RemoveFontSmoothing", RemoveFontSmoothing);
    readInt("admin", "DisableTrayIcon", DisableTrayIcon);
    readInt("admin", "AllowUserSettingsWithPassword", AllowUserSettingsWithPassword);
    readInt("admin", "rdpmode", rdpmode);
    readInt("admin", "noscreensaver", noscreensaver);
    readInt("admin", "Secure", Secure);
    readInt("admin", "MSLogonRequired", MSLogonRequired);
    readInt("admin", "NewMSLogon", NewMSLogon);
    readInt("admin", "ReverseAuthRequired", ReverseAuthRequired);
    readInt("admin", "UseIpv6", UseIpv6);
    readInt("admin", "AuthRequired", AuthRequired);
    readInt("admin", "ConnectPriority", ConnectPriority);
    readInt("admin", "AllowShutdown", AllowShutdown);
    readInt("admin", "AllowProperties", AllowProperties);
    readInt("admin", "UseBridge", UseBridge);
    readInt("admin", "AllowInjection", AllowInjection);
    readInt("admin", "AllowEditClients", AllowEditClients);
    readString("admin", "service_commandline", service_commandline, sizeof(service_commandline));
    readString("admin", "accept_reject_mesg", accept_reject_mesg, sizeof(accept_reject_mesg));
    readInt("admin", "DebugMode", DebugMode);
    readString("admin", "path", path, sizeof(path));
    readInt("admin", "DebugLevel", DebugLevel);
    readInt("admin", "Avilog", Avilog);
    readInt("admin", "UseIpv6", UseIpv6Second);
    readInt("admin", "BlankMonitorEnabled", BlankMonitorEnabled);
    readInt("admin", "BlankInputsOnly", BlankInputsOnly);
    readInt("admin", "primary", primary);
    readInt("admin", "HTTPConnect", HTTPConnect);
    readInt("admin", "IdleTimeout", IdleTimeout);
    readInt("admin", "QuerySetting", QuerySetting);
    readInt("admin", "QueryTimeout", QueryTimeout);
    readInt("admin", "QueryDisableTime", QueryDisableTime);
    readInt("admin", "QueryAccept", QueryAccept);
    readInt("admin", "MaxViewerSetting", MaxViewerSetting);
    readInt("admin", "Collabo", Collabo);
    readInt("admin", "Frame", Frame);
    readInt("admin", "Notification", Notification);
    readInt("admin", "OSD", OSD);
    readInt("admin", "NotificationSelection", NotificationSelection);
    readInt("admin", "QueryIfNoLogon", QueryIfNoLogon);
    readInt("admin", "InputsEnabled", InputsEnabled);
    readInt("admin", "LockSetting", LockSetting);
    readInt("admin", "LocalInputsDisabled", LocalInputsDisabled);
    readInt("admin", "EnableJapInput", EnableJapInput);
    readInt("admin", "ForceCursorShape", ForceCursorShape);
    readInt("admin", "EnableUnicodeInput", EnableUnicodeInput);
    readInt("admin", "EnableWin8Helper", EnableWin8Helper);
    readInt("admin", "clearconsole", clearconsole);
    readString("admin_auth", "group1", group1, sizeof(group1));
    readString("admin_auth", "group2", group2, sizeof(group2));
    readString("admin_auth", "group3", group3, sizeof(group3));
    readInt("admin_auth", "locdom1", locdom1);
    readInt("admin_auth", "locdom2", locdom2);
    readInt("admin_auth", "locdom3", locdom3);
    readString("admin", "alternate_shell", alternate_shell, sizeof(alternate_shell));
    readString("admin", "Language", Language, sizeof(Language));

    readInt("poll", "TurboMode", TurboMode);
    readInt("poll", "PollFullScreen", PollFullScreen);
    readInt("poll", "MaxCpu2", MaxCpu2);
    // A stored 0 means no limit and becomes 100.
    if (MaxCpu2 == 0) {
        MaxCpu2 = 100;
    }
    readInt("poll", "MaxFPS", MaxFPS);
    readInt("poll", "EnableDriver", EnableDriver);
    // A stored nonzero value is kept only when the version check passes; a stored 0 stays 0.
    if (EnableDriver != 0) {
        EnableDriver = CheckVideoDriver() ? 1 : 0;
    }
    readInt("poll", "EnableHook", EnableHook);
    readInt("poll", "autocapt", autocapt);
    readInt("poll", "PollUnderCursor", PollUnderCursor);
    readInt("poll", "PollForeground", PollForeground);
    readInt("poll", "OnlyPollConsole", OnlyPollConsole);
    readInt("poll", "OnlyPollOnEvent", OnlyPollOnEvent);
    readInt("poll", "EnableVirtual", EnableVirtual);

    // Only the passwords decide the result; a missing integer or string setting never makes Load
    // fail.
    return passwordsRead;
}
