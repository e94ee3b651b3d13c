#pragma once

#include <QString>

#include "Standin.h"

// What the system reports about itself: its version, as the two version calls of the platform
// answer (the plain one tells programs without a compatibility manifest no more than 6.2, the
// kernel's one the true version), and the texts of error numbers. The version is Windows 10 build
// 19045 unless a test scripts another.
namespace standin::system
{

enum class Platform : quint32 {
    Windows9x = 1,
    WindowsNt = 2
};

struct VersionInfo
{
    quint32 majorVersion = 10;
    quint32 minorVersion = 0;
    quint32 buildNumber = 19045;
    Platform platform = Platform::WindowsNt;
    quint16 servicePackMajor = 0;
};

// The version as the plain version call reports it: anything after 6.2 reads as 6.2.
STANDIN_EXPORT VersionInfo reportedVersion();
// The true version, as the kernel's version call reports it.
STANDIN_EXPORT VersionInfo kernelVersion();
// Whether the version is at least major.minor with at least that service pack.
STANDIN_EXPORT bool versionAtLeast(quint32 majorVersion, quint32 minorVersion, quint16 servicePackMajor);

// The system's text for an error number of the calling thread's last error (errno here); empty
// when the system has none.
STANDIN_EXPORT QString errorText(int error);

}

namespace standin::testing
{
// Scripts the version every later call reports (for this process).
STANDIN_EXPORT void setSystemVersion(const system::VersionInfo& version);
STANDIN_EXPORT void resetSystemVersion();
}
