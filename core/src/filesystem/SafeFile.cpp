#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SafeFile.h"

namespace
{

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

bool writeAll(int fd, const QByteArray& data)
{
    const char* position = data.constData();
    auto left = size_t(data.size());
    while (left > 0) {
        const auto written = ::write(fd, position, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        position += written;
        left -= size_t(written);
    }
    return ::fsync(fd) == 0;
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

    const auto path = resolvedPath(filePath, options);
    struct stat status{};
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

bool SafeFile::write(const QString& filePath, const QByteArray& data, QFileDevice::Permissions permissions,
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
                .filePath(QStringLiteral(".%1.%2.tmp")
                              .arg(target.fileName())
                              .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))));
        fd = ::open(temporaryPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        createError = fd < 0 ? errno : 0;
        if (fd < 0 && createError != EEXIST) {
            break;
        }
    }

    if (fd >= 0) {
        bool written = (!exactMode || ::fchmod(fd, mode) == 0) && writeAll(fd, data);
        int writeError = errno;
        // A file system may report a failed write only when the file is closed.
        if (::close(fd) != 0 && written) {
            written = false;
            writeError = errno;
        }
        if (written && ::rename(temporaryPath.constData(), encodedPath.constData()) == 0) {
            return true;
        }
        const int finalError = written ? errno : writeError;
        ::unlink(temporaryPath.constData());
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(finalError)));
    }

    // A folder where no new file may be made can still hold a file that may be written; it is
    // written only when it is still the regular, singly linked file checked above.
    if (!(options & AllowInPlace) || !exists ||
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
    const bool written = ::ftruncate(fd, 0) == 0 && writeAll(fd, data);
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        return fail(tr("\"%1\" could not be written: %2").arg(filePath, systemError(writeError)));
    }
    return true;
}
