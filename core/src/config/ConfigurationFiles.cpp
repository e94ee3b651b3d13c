#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include "ConfigurationFiles.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "SafeFile.h"

namespace Configuration::Files
{

namespace
{

const auto productFolder = QStringLiteral("Labrix");

QString personalAppDataPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(productFolder);
}

QString globalAppDataPath()
{
    return QDir(systemConfigurationDirectory()).filePath(productFolder);
}

// A lock file that names no holder (empty or unreadable) counts as stale for QLockFile only once
// its stale time has passed, 30 s after it was made. The holder of a lock keeps its file locked
// (flock) and fills it right after making it; one that is still empty or unreadable a moment
// later and locked by nobody was left by a writer that ended before it had filled it.
constexpr qint64 UnfilledLockAge = 1000;

bool removeUnfilledLock(QLockFile& lock)
{
    qint64 pid = 0;
    QString hostName;
    QString applicationName;
    if (lock.getLockInfo(&pid, &hostName, &applicationName)) {
        // A holder that is named: QLockFile itself knows whether it still runs.
        return false;
    }
    const QFileInfo file(lock.fileName());
    if (!file.exists() || qAbs(file.lastModified().msecsTo(QDateTime::currentDateTime())) < UnfilledLockAge) {
        return false;
    }
    // As QLockFile does it: two writers that both found the file stale must not remove it one after
    // the other, the second then taking away the lock the first has just made.
    QLockFile removal(lock.fileName() + QStringLiteral(".rmlock"));
    if (!removal.tryLock(0) || lock.getLockInfo(&pid, &hostName, &applicationName)) {
        return false;
    }
    // Fails while anybody holds the file locked.
    return lock.removeStaleLockFile();
}

}

QString systemConfigurationDirectory()
{
    const auto directory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    return directory.isEmpty() ? QStringLiteral("/etc/xdg") : directory;
}

QString expandPath(const QString& path)
{
    // The core's path service knows every variable and the platform's folders; the short list
    // below only serves stores used before or without a core.
    if (const auto core = CorlanCore::instance(); core && core->filesystem()) {
        return core->filesystem()->expandPath(path);
    }

    auto expanded = path;
    const QString personal = personalAppDataPath();
    const QString global = globalAppDataPath();
    expanded.replace(QStringLiteral("%APPDATA%"), personal);
    expanded.replace(QStringLiteral("$APPDATA"), personal);
    expanded.replace(QStringLiteral("%GLOBALAPPDATA%"), global);
    expanded.replace(QStringLiteral("$GLOBALAPPDATA"), global);
    return QDir::toNativeSeparators(expanded);
}

bool writeFileAtomically(const QString& filePath, const QByteArray& data, QFileDevice::Permissions permissions,
                         QString* error)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());

    // A store kept behind a symbolic link is written where the link points.
    QString reason;
    if (!SafeFile::write(filePath, data, permissions, SafeFile::FollowSymlinks, &reason)) {
        vCritical() << "could not write to configuration file" << filePath << reason;
        if (error) {
            *error = reason;
        }
        return false;
    }
    return true;
}

bool takeLock(QLockFile& lock, int timeout)
{
    QElapsedTimer timer;
    timer.start();
    int pause = 20;
    while (true) {
        if (lock.tryLock(0)) {
            return true;
        }
        if (lock.error() != QLockFile::LockFailedError) {
            return false;
        }
        if (removeUnfilledLock(lock)) {
            continue;
        }
        const auto remaining = timeout - timer.elapsed();
        if (remaining <= 0) {
            return false;
        }
        QThread::msleep(ulong(qMin<qint64>(pause, remaining)));
        pause = qMin(pause * 2, 500);
    }
}

}
