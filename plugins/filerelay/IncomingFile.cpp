/*
 * Receives a file into a folder through a hidden temporary that is renamed into place only when
 * the file is complete. create opens the folder as a directory descriptor and creates a new
 * temporary relative to it. write appends bytes, and commit sets the mode and moves the temporary
 * to its final name according to the placement. discard, which the destructor also calls, unlinks
 * any temporary that remains. Temporary names hold a host tag, the process id and a random part,
 * so removeLeftovers can tell which ones belong to this machine's processes that have ended.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorlanCore.h"
#include "IncomingFile.h"

namespace
{

// The leading dot keeps temporaries hidden in ordinary directory listings.
const QString TemporaryPrefix = QStringLiteral(".corlan-incoming-");
// Upper bound on the "name (n)" candidates tried under NewName.
constexpr int MaxNumberedNames = 9999;

// The machine in a temporary's name: a process id means nothing on another machine that shares
// the folder.
QString hostTag()
{
    // Computed once. Any character outside letters, digits, "." and "-" is removed, so "lab-pc 3"
    // becomes "lab-pc3"; an empty result becomes "host".
    static const auto tag = []() {
        auto host = QSysInfo::machineHostName();
        host.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]")));
        return host.isEmpty() ? QStringLiteral("host") : host;
    }();
    return tag;
}

const QRegularExpression& temporaryPattern()
{
    // Matches the names create writes: prefix, host tag, a process id of 1 to 10 digits, then 16
    // lowercase hex digits. Capture 1 is the host and capture 2 is the pid; the pattern is
    // anchored at both ends.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(TemporaryPrefix) + QStringLiteral("(.+)-([0-9]{1,10})-[0-9a-f]{16}")));
    return pattern;
}

bool isRunning(qint64 pid)
{
    // Signal 0 only tests that the process exists, and EPERM means it exists under another user.
    // Values of 0 or below are excluded, because kill with those targets process groups. Values
    // beyond pid_t's range are excluded before the cast.
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

QString numberedName(const QString& name, int number)
{
    const QFileInfo info(name);
    // "report.tar.gz" with 3 gives "report.tar (3).gz", because only the last suffix is moved
    // after the number; "notes" gives "notes (3)".
    QString result = info.completeBaseName() + QStringLiteral(" (%1)").arg(number);
    if (!info.suffix().isEmpty()) {
        result += QLatin1Char('.') + info.suffix();
    }
    return result;
}

}

IncomingFile::~IncomingFile()
{
    discard();
}

bool IncomingFile::create(const QString& folder)
{
    // A temporary still left from an earlier create is removed first, and all state is reset.
    discard();
    m_folder = folder;
    m_size = 0;
    m_alreadyExists = false;
    m_errorString.clear();

    // Every later operation is relative to this descriptor, so renaming or replacing the folder's
    // path afterwards does not redirect the file.
    m_directoryFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_directoryFd < 0) {
        fail(QStringLiteral("cannot open folder"), errno);
        return false;
    }
    int error = 0;
    // Up to 8 random names are tried when a name is already taken (EEXIST); any other error ends
    // the loop at once.
    for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
        // A 64-bit random number in hex, padded to 16 digits so it matches temporaryPattern.
        const auto random = QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, QLatin1Char('0'));
        m_temporaryName = QFile::encodeName(TemporaryPrefix + hostTag() + QLatin1Char('-') +
                                            QString::number(::getpid()) + QLatin1Char('-') + random);
        // O_EXCL with O_NOFOLLOW never opens an existing file or a link, and the new file is
        // owner-only (0600) until commit.
        m_fd = ::openat(m_directoryFd, m_temporaryName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        error = errno;
        if (m_fd < 0 && error != EEXIST) {
            break;
        }
    }
    if (m_fd < 0) {
        fail(QStringLiteral("cannot create temporary file"), error);
        m_temporaryName.clear();
        closeDirectory();
        return false;
    }
    return true;
}

bool IncomingFile::write(const QByteArray& data)
{
    if (m_fd < 0) {
        return false;
    }
    const char* position = data.constData();
    qint64 left = data.size();
    // Repeats until every byte is written, because write may accept only part of the data; a call
    // interrupted by a signal (EINTR) is retried. Empty data returns true.
    while (left > 0) {
        const auto written = ::write(m_fd, position, size_t(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(QStringLiteral("cannot write"), errno);
            return false;
        }
        position += written;
        left -= written;
        m_size += written;
    }
    return true;
}

QString IncomingFile::commit(const QString& name, Placement placement, mode_t newFileMode)
{
    // With no open temporary, which includes after an earlier commit or discard, nothing is
    // placed.
    if (m_fd < 0) {
        return {};
    }
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String("..")) {
        fail(QStringLiteral("invalid name"), EINVAL);
        discard();
        return {};
    }

    auto mode = newFileMode;
    const auto encoded = QFile::encodeName(name);
    struct stat existing {};
    // Under Replace, a regular file of that name gives its permission bits to the new file.
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link is refused as not regular.
    if (placement == Placement::Replace && ::fstatat(m_directoryFd, encoded.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            m_alreadyExists = true;
            fail(QStringLiteral("not a regular file"), EEXIST);
            discard();
            return {};
        }
        mode = existing.st_mode & 07777;
    }
    // The mode is set while the file still has its temporary name. A failing close is treated as a
    // failure of the file.
    if (::fchmod(m_fd, mode) != 0 || ::close(std::exchange(m_fd, -1)) != 0) {
        fail(QStringLiteral("cannot complete"), errno);
        discard();
        return {};
    }

    // RENAME_NOREPLACE fails with EEXIST when the name is taken. Where the flag is not supported
    // (EINVAL or ENOSYS), a hard link followed by unlinking the temporary gives the same refusal.
    const auto place = [this](const QByteArray& target) {
        if (::renameat2(m_directoryFd, m_temporaryName.constData(), m_directoryFd, target.constData(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return false;
        }
        // A file system without the flag: a hard link fails on an existing name just the same.
        if (::linkat(m_directoryFd, m_temporaryName.constData(), m_directoryFd, target.constData(), 0) != 0) {
            return false;
        }
        ::unlinkat(m_directoryFd, m_temporaryName.constData(), 0);
        return true;
    };

    QString placed;
    switch (placement) {
    case Placement::Replace:
        // A plain rename replaces an existing name in one step, so the name never points at
        // nothing.
        if (::renameat(m_directoryFd, m_temporaryName.constData(), m_directoryFd, encoded.constData()) == 0) {
            placed = name;
        }
        break;
    case Placement::NewOnly:
        if (place(encoded)) {
            placed = name;
        }
        break;
    case Placement::NewName:
        // Tries the name itself, then "name (2)", "name (3)" and so on up to MaxNumberedNames, and
        // stops early at any error other than EEXIST.
        for (int number = 1; number <= MaxNumberedNames && placed.isEmpty(); ++number) {
            const auto candidate = number == 1 ? name : numberedName(name, number);
            if (place(QFile::encodeName(candidate))) {
                placed = candidate;
            } else if (errno != EEXIST) {
                break;
            }
        }
        break;
    }
    if (placed.isEmpty()) {
        // errno here comes from the last call that failed, so alreadyExists is set only when that
        // call found the name taken.
        m_alreadyExists = errno == EEXIST;
        fail(QStringLiteral("cannot put in place"), errno);
        discard();
        return {};
    }
    // The temporary name is cleared first, so a later discard cannot unlink the file that now has
    // its final name.
    m_temporaryName.clear();
    closeDirectory();
    return QDir(m_folder).filePath(placed);
}

// Closes the file, unlinks the temporary through the directory descriptor, then closes that
// descriptor; calling it again does nothing more.
void IncomingFile::discard()
{
    if (m_fd >= 0) {
        ::close(std::exchange(m_fd, -1));
    }
    if (m_directoryFd >= 0 && !m_temporaryName.isEmpty()) {
        ::unlinkat(m_directoryFd, m_temporaryName.constData(), 0);
    }
    m_temporaryName.clear();
    closeDirectory();
}

void IncomingFile::closeDirectory()
{
    if (m_directoryFd >= 0) {
        ::close(std::exchange(m_directoryFd, -1));
    }
}

void IncomingFile::fail(const QString& what, int error)
{
    // Stores the message only; callers decide whether to discard.
    m_errorString = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

bool IncomingFile::isTemporaryName(const QString& name)
{
    return temporaryPattern().match(name).hasMatch();
}

void IncomingFile::removeLeftovers(const QString& folder)
{
    const QDir directory(folder);
    const auto host = hostTag();
    // Hidden and System are needed so that dot-named files, links and other special entries
    // starting with the prefix are listed.
    const auto names = directory.entryList({TemporaryPrefix + QLatin1Char('*')},
                                           QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const auto& name : names) {
        const auto match = temporaryPattern().match(name);
        if (!match.hasMatch() || match.captured(1) != host) {
            continue;
        }
        const auto pid = match.captured(2).toLongLong();
        // Temporaries of this process, or of any other process that is still running, are kept.
        if (pid == ::getpid() || isRunning(pid)) {
            continue;
        }
        // Unlinking removes the name only, whatever it is: a link's target stays.
        if (::unlink(QFile::encodeName(directory.filePath(name)).constData()) == 0) {
            vDebug() << "removed leftover" << name << "in" << folder;
        }
    }
}

mode_t IncomingFile::modeForNewFile(mode_t requested)
{
    // 022 is used when /proc/self/status cannot be read or has no valid Umask line. Reading it
    // there leaves the process mask unchanged, whereas umask() has to set a mask in order to read
    // it.
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        while (!status.atEnd()) {
            const auto line = status.readLine();
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const auto value = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok) {
                    mask = mode_t(value);
                }
                break;
            }
        }
    }
    // Example: 0666 with umask 022 gives 0644, and 0664 with umask 002 gives 0664.
    return requested & ~mask & 07777;
}
