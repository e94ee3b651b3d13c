/*
 * Gives the test process a mount namespace of its own, then mounts, fills and unmounts small tmpfs
 * file systems inside it. enterMountNamespace() leaves the reason for any failure in an
 * environment variable, or removes it on success, and refusal() reads it back. Programs the test
 * starts therefore inherit the verdict along with the namespace. fill() writes pages into a filler
 * file until the disk is full, shortens it by the wanted amount and checks the result with
 * freeBytes().
 */
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "SmallDisk.h"

namespace
{

// Holds the reason the namespace could not be entered and is absent once it has been; as an
// environment variable it also reaches child processes.
const char* const refusedVariable = "CORLAN_TEST_SMALL_DISK_REFUSED";

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

}

namespace SmallDisk
{

void enterMountNamespace()
{
    if (::geteuid() != 0) {
        qputenv(refusedVariable, "the test does not run as root");
        return;
    }
    // Mounts made here then stay here, and go when the test ends.
    if (::unshare(CLONE_NEWNS) != 0) {
        qputenv(refusedVariable, QByteArray("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno));
        return;
    }
    // Without making every mount below / private and recursive, the tmpfs mounts made later could
    // propagate to mounts shared with the rest of the machine.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        qputenv(refusedVariable, QByteArray("the mounts cannot be made private: ") + std::strerror(errno));
        return;
    }
    qunsetenv(refusedVariable);
}

QString refusal()
{
    return qEnvironmentVariable(refusedVariable);
}

QString mount(const QString& folder, qint64 size)
{
    if (!QDir().mkpath(folder)) {
        return QStringLiteral("cannot make ") + folder;
    }
    // The size is in bytes; the string passed to the kernel looks like "size=65536,mode=0755".
    const auto options = QStringLiteral("size=%1,mode=0755").arg(size).toLatin1();
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        return QStringLiteral("cannot mount a tmpfs on %1: %2").arg(folder, systemError());
    }
    return {};
}

QString unmount(const QString& folder)
{
    // MNT_DETACH detaches lazily, so the call succeeds even while a file on the tmpfs is still
    // open.
    if (::umount2(QFile::encodeName(folder).constData(), MNT_DETACH) != 0) {
        return QStringLiteral("cannot unmount %1: %2").arg(folder, systemError());
    }
    return {};
}

qint64 freeBytes(const QString& folder)
{
    struct statvfs status {};
    if (::statvfs(QFile::encodeName(folder).constData(), &status) != 0) {
        return -1;
    }
    // f_bavail counts the blocks free to unprivileged users in units of f_frsize; for example, 3
    // blocks of 4096 bytes give 12288.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
}

QString fill(const QString& folder, const QString& fillerName, qint64 wanted)
{
    const auto path = QFile::encodeName(QDir(folder).filePath(fillerName));
    // O_APPEND with O_CREAT keeps adding to a filler that an earlier call left behind.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return QStringLiteral("cannot make the filler: ") + systemError();
    }
    // Whole pages only, so that cutting the file frees exactly what is asked for.
    const QByteArray page(4096, 'f');
    for (;;) {
        const auto written = ::write(fd, page.constData(), size_t(page.size()));
        // A whole page written means there is still room; a short write or ENOSPC means the disk
        // is full and ends the loop.
        if (written == page.size()) {
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno != ENOSPC) {
            const QString error = QStringLiteral("cannot fill: ") + systemError();
            ::close(fd);
            return error;
        }
        break;
    }
    // The file's size is everything it took. Cutting wanted bytes off its end hands them back: a
    // 61440-byte filler cut to 53248 frees 8192. A filler smaller than wanted cannot free enough
    // and counts as failure.
    const auto size = ::lseek(fd, 0, SEEK_END);
    const bool cut = size >= wanted && ::ftruncate(fd, size - wanted) == 0;
    ::close(fd);
    if (!cut) {
        return QStringLiteral("cannot leave %1 bytes free").arg(wanted);
    }
    const auto left = freeBytes(folder);
    // Anything other than exactly wanted free bytes is reported as a failure, together with the
    // amount actually found.
    if (left != wanted) {
        return QStringLiteral("%1 bytes free instead of %2").arg(left).arg(wanted);
    }
    return {};
}

}
