#pragma once

#include <QtGlobal>

#if defined(STANDIN_BUILD)
#define STANDIN_EXPORT Q_DECL_EXPORT
#else
#define STANDIN_EXPORT Q_DECL_IMPORT
#endif

// What every facility of the stand-in shares: identifiers and the error reporting.
//
// Operations report failure by their result (false, empty, an invalid id or handle) and leave
// the reason in the calling thread's last error, as the platform code expects to log it.
namespace standin
{

// A session id; InvalidSession also means "any session" where a filter takes one.
using SessionId = quint32;
constexpr SessionId InvalidSession = 0xFFFFFFFF;

// A process id; ids at or above SyntheticProcessBase never belong to a real process here (Linux
// process ids stay below 2^22) and name the processes the stand-in plays, such as the logon
// process of each session.
using ProcessId = quint32;
constexpr ProcessId InvalidProcess = 0xFFFFFFFF;
constexpr ProcessId SyntheticProcessBase = 0x40000000;

// Error codes with the numbers the platform code logs and compares.
enum Error : quint32 {
    NoError = 0,
    ErrorFileNotFound = 2,
    ErrorBadNetPath = 53,
    ErrorAccessDenied = 5,
    ErrorInvalidHandle = 6,
    ErrorNotEnoughMemory = 8,
    ErrorInvalidParameter = 87,
    ErrorInsufficientBuffer = 122,
    ErrorBadPathName = 161,
    ErrorTimeout = 1460,
    ErrorNoToken = 1008,
    ErrorServiceDoesNotExist = 1060,
    ErrorServiceNotActive = 1062,
    ErrorFailedServiceControllerConnect = 1063,
    ErrorServiceExists = 1073,
    ErrorServiceNotInExe = 1083,
    ErrorNotAllAssigned = 1300,
    ErrorNoSuchPrivilege = 1313,
    ErrorPrivilegeNotHeld = 1314,
    ErrorLogonFailure = 1326,
    ErrorNoneMapped = 1332,
    ErrorNoSuchDomain = 1355,
    ErrorNoSuchLogonSession = 1312,
    ErrorHostUnreachable = 1232,
    ErrorInvalidWindowHandle = 1400,
    ErrorRequestTimedOut = 11010,
    // The firewall service is not running (an RPC end point that is not registered).
    ErrorFirewallServiceNotRunning = 0x800706D9,
    // A challenge-response handshake refused the credentials.
    ErrorSecurityLogonDenied = 0x8009030C,
};

STANDIN_EXPORT Error lastError();
STANDIN_EXPORT void setLastError(Error error);

}
