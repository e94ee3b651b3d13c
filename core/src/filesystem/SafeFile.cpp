#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SafeFile.h"

namespace
{

// A temporary file is named ".<name>.<random hexadecimal digits>.tmp" beside its target.
constexpr int TemporaryDigits = 16;
constexpr char TemporarySuffix[] = ".tmp";

mode_t toMode(QFileDevice::Permissions permissions)
{
    mode_t mode = 0;
    const auto has = [&](QFileDevice::Permissions bits) { return (permissions & bits) != 0; };
    mode |= has(QFileDevice::ReadOwner | QFileDevice::ReadUser) ? S_IRUSR : 0;
    mode |= has(QFileDevice::WriteOwner | QFileDevice::WriteUser) ? S_IWUSR : 0;
    mode |= has(QFileDevice::ExeOwner | QFileDevice::ExeUser) ? S_IXUSR : 0;
    mode |= has(QFileDevice::ReadGroup) ? S_IRGRP : 0;
    mode |= has(QFileDevice::WriteGroup) ? S_IWGRP : 0;
    mode |= has(QFileDevice::ExeGroup) ? S_IXGRP : 0;
    mode |= has(QFileDevice::ReadOther) ? S_IROTH : 0;
    mode |= has(QFileDevice::WriteOther) ? S_IWOTH : 0;
    mode |= has(QFileDevice::ExeOther) ? S_IXOTH : 0;
    return mode;
}

// Every byte, then the sync to the disk: a full disk or a failing device shows itself at the
// latest there. The error is left in errno.
bool writeAll(int fd, QByteArrayView data)
{
    const char* position = data.data();
    auto left = size_t(data.size());
    while (left > 0) {
        const auto written = ::write(fd, position, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        position += written;
        left -= size_t(written);
    }
    return ::fsync(fd) == 0;
}

// The close's own result counts too: some file systems report a failed write only there.
bool closeChecked(int fd)
{
    return ::close(fd) == 0 || errno == EINTR;
}

// Puts the finished temporary file in the target's place; with noReplace only where no file of
// that name exists, even one made meanwhile. The error is left in errno.
bool moveIntoPlace(const char* temporaryPath, const char* targetPath, bool noReplace)
{
    if (!noReplace) {
        return ::rename(temporaryPath, targetPath) == 0;
    }
    if (::renameat2(AT_FDCWD, temporaryPath, AT_FDCWD, targetPath, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return false;
    }
    // A file system without that kind of rename: a new link fails just the same on an existing name.
    if (::link(temporaryPath, targetPath) != 0) {
        return false;
    }
    ::unlink(temporaryPath);
    return true;
}

// The rename itself reaches the disk with the folder; a folder that cannot be synced (some
// network file systems) leaves the rename as durable as that file system makes it.
void syncFolder(const QByteArray& folderPath)
{
    const int fd = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The new file takes the old one's owner and group, so that whoever was given access to the old
// one (a group allowed to read the machine's settings) keeps it. A writer without the right to
// give a file away (not root) still keeps the group where it belongs to that group. Where the group
// cannot be kept, the new file's group is the writer's own: the group's permission bits, meant for
// the old group, are then dropped rather than handed to another group.
void keepOwnership(int fd, const struct stat& existing, mode_t* mode)
{
    if (::fchown(fd, existing.st_uid, existing.st_gid) == 0 || ::fchown(fd, uid_t(-1), existing.st_gid) == 0) {
        return;
    }
    struct stat created{};
    if (::fstat(fd, &created) == 0 && created.st_gid == existing.st_gid) {
        return;
    }
    *mode &= ~mode_t(S_IRWXG | S_ISGID);
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The path to check and write: the link's final target when links are followed.
QString resolvedPath(const QString& filePath, SafeFile::Options options)
{
    const QFileInfo info(filePath);
    if ((options & SafeFile::FollowSymlinks) && info.isSymLink()) {
        const auto target = info.canonicalFilePath();
        // A dangling link: the file it names is made.
        return target.isEmpty() ? info.symLinkTarget() : target;
    }
    return info.absoluteFilePath();
}

}

QString SafeFile::checkTarget(const QString& filePath, Options options)
{
    if (filePath.isEmpty()) {
        return tr("No file name given.");
    }

    struct stat status{};
    // Anything of that name, a link to nowhere too, makes the new file's name taken.
    if ((options & NewOnly) && ::lstat(QFile::encodeName(QFileInfo(filePath).absoluteFilePath()).constData(), &status) == 0) {
        return tr("\"%1\" already exists; it was left as it is.").arg(filePath);
    }

    const auto path = resolvedPath(filePath, options);
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return tr("\"%1\" cannot be examined: %2").arg(filePath, systemError(errno));
    }

    if (S_ISLNK(status.st_mode)) {
        return tr("\"%1\" is a symbolic link; it was left as it is.").arg(filePath);
    }
    if (S_ISDIR(status.st_mode)) {
        return tr("\"%1\" is a folder; it was left as it is.").arg(filePath);
    }
    if (!S_ISREG(status.st_mode)) {
        return tr("\"%1\" is no regular file (a device, FIFO or socket); it was left as it is.").arg(filePath);
    }
    if (status.st_nlink > 1) {
        return tr("\"%1\" has further hard links; it was left as it is.").arg(filePath);
    }
    return {};
}

bool SafeFile::write(const QString& filePath, QByteArrayView data, QFileDevice::Permissions permissions,
                     Options options, QString* error)
{
    const auto fail = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return false;
    };

    const auto refusal = checkTarget(filePath, options);
    if (!refusal.isEmpty()) {
        return fail(refusal);
    }

    const auto path = resolvedPath(filePath, options);
    const auto encodedPath = QFile::encodeName(path);
    const QFileInfo target(path);

    struct stat existing{};
    const bool exists = ::lstat(encodedPath.constData(), &existing) == 0;
    mode_t mode = 0666;
    bool exactMode = false;
    if (permissions) {
        mode = toMode(permissions);
        exactMode = true;
    } else if (exists) {
        mode = existing.st_mode & 07777;
        exactMode = true;
    }

    // Hidden name, random part: never an existing file, never followed through a link.
    QByteArray temporaryPath;
    int fd = -1;
    int createError = 0;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporaryPath = QFile::encodeName(
            QDir(target.absolutePath())
                .filePath(QStringLiteral(".%1.%2%3")
                              .arg(target.fileName(),
                                   QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(),
                                                            TemporaryDigits, 16, QLatin1Char('0')),
                                   QLatin1String(TemporarySuffix))));
        fd = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        createError = fd < 0 ? errno : 0;
        if (fd < 0 && createError != EEXIST) {
            break;
        }
    }

    if (fd >= 0) {
        // Owner, group and mode are the final ones before any byte of the data is there.
        if (exists) {
            keepOwnership(fd, existing, &mode);
        }
        bool written = (!exactMode || ::fchmod(fd, mode) == 0) && writeAll(fd, data);
        int writeError = errno;
        if (!closeChecked(fd) && written) {
            written = false;
            writeError = errno;
        }
        if (written && moveIntoPlace(temporaryPath.constData(), encodedPath.constData(), options & NewOnly)) {
            syncFolder(QFile::encodeName(target.absolutePath()));
            return true;
        }
        const int finalError = written ? errno : writeError;
        ::unlink(temporaryPath.constData());
        if (finalError == EEXIST) {
            return fail(tr("\"%1\" already exists; it was left as it is.").arg(filePath));
        }
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(finalError)));
    }

    // A folder where no new file may be made can still hold a file that may be written; it is
    // written only when it is still the regular, singly linked file checked above.
    if (!(options & AllowInPlace) || (options & NewOnly) || !exists ||
        (createError != EACCES && createError != EPERM && createError != EROFS)) {
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(createError)));
    }

    fd = ::open(encodedPath.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(errno)));
    }
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        opened.st_dev != existing.st_dev || opened.st_ino != existing.st_ino) {
        ::close(fd);
        return fail(tr("\"%1\" changed while it was written; it was left as it is.").arg(filePath));
    }
    bool written = ::ftruncate(fd, 0) == 0 && writeAll(fd, data);
    int writeError = errno;
    if (!closeChecked(fd) && written) {
        written = false;
        writeError = errno;
    }
    if (!written) {
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(writeError)));
    }
    return true;
}

void SafeFile::removeStaleTemporaries(const QString& filePath, Options options)
{
    if (filePath.isEmpty()) {
        return;
    }
    const QFileInfo target(resolvedPath(filePath, options));
    const QDir folder(target.absolutePath());
    const QRegularExpression temporaryName(QRegularExpression::anchoredPattern(
        QLatin1Char('.') + QRegularExpression::escape(target.fileName()) +
        QStringLiteral("\\.[0-9a-f]{%1}").arg(TemporaryDigits) + QRegularExpression::escape(QLatin1String(TemporarySuffix))));
    const auto names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const auto& name : names) {
        if (!temporaryName.match(name).hasMatch()) {
            continue;
        }
        const auto path = QFile::encodeName(folder.filePath(name));
        struct stat status{};
        // Only a file as this class makes them; a link of that name is no temporary of ours.
        if (::lstat(path.constData(), &status) == 0 && S_ISREG(status.st_mode)) {
            ::unlink(path.constData());
        }
    }
}
