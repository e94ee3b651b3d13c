/*
 * Keeps one operating-system version that tests script, behind a mutex, and answers every version
 * query from it. reportedVersion lowers NT versions newer than 6.2 to 6.2. kernelVersion and
 * versionAtLeast read the scripted value unchanged.
 */
#include <QMutex>

#include <cstring>

#include "standin/System.h"

namespace standin::system
{

namespace
{

QMutex versionMutex;
VersionInfo scriptedVersion;

// Copies the value under the same lock that setSystemVersion takes.
VersionInfo currentVersion()
{
    QMutexLocker locker(&versionMutex);
    return scriptedVersion;
}

}

VersionInfo reportedVersion()
{
    auto version = currentVersion();
    // Programs that do not declare the newer versions in a manifest are told Windows 8.
    if (version.platform == Platform::WindowsNt &&
        (version.majorVersion > 6 || (version.majorVersion == 6 && version.minorVersion > 2))) {
        version.majorVersion = 6;
        version.minorVersion = 2;
        version.buildNumber = 9200;
        version.servicePackMajor = 0;
    }
    return version;
}

VersionInfo kernelVersion()
{
    return currentVersion();
}

// Checks major, then minor, then service pack, against the unlowered version. For example, a
// scripted 6.1 SP1 asked for 6.1 SP0 reaches the last line and gives true.
bool versionAtLeast(quint32 majorVersion, quint32 minorVersion, quint16 servicePackMajor)
{
    const auto version = currentVersion();
    if (version.majorVersion != majorVersion) {
        return version.majorVersion > majorVersion;
    }
    if (version.minorVersion != minorVersion) {
        return version.minorVersion > minorVersion;
    }
    return version.servicePackMajor >= servicePackMajor;
}

QString errorText(int error)
{
    char buffer[1024] = {};
    // The GNU variant returns the text, which need not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof(buffer));
    // A null text gives an empty string.
    return text ? QString::fromLocal8Bit(text) : QString();
}

}

namespace standin::testing
{

void setSystemVersion(const system::VersionInfo& version)
{
    QMutexLocker locker(&system::versionMutex);
    system::scriptedVersion = version;
}

void resetSystemVersion()
{
    // Puts back a default-constructed version.
    setSystemVersion({});
}

}
