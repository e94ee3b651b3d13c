/*
 * Supplies the platform's file answers: per-user and machine-wide data folders with a product
 * subfolder, the temporary folder, a file's owning group and group-derived mode, opening without
 * following a final link, and the process holding a file. Group names go out as computer name,
 * backslash and group. Setting a group strips that prefix, tries the local group list, then the
 * configured user-groups back-end. The permission setter and the safe opener share toMode, which
 * maps Qt permission flags to POSIX mode bits.
 */
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorlanCore.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"
#include "WindowsCoreFunctions.h"
#include "WindowsFilesystemFunctions.h"
#include "standin/Processes.h"
#include "standin/Users.h"

namespace
{

const auto ProductFolder = QStringLiteral("Labrix");

// The folder the machine-wide configuration lives in, as the configuration stores use it.
QString systemConfigurationDirectory()
{
    // An unset variable and an empty one both fall back to /etc/xdg.
    const auto directory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    return directory.isEmpty() ? QStringLiteral("/etc/xdg") : directory;
}

// Exact, case-sensitive match; the first of several equally named groups wins.
std::optional<standin::users::Group> findLocalGroup(const QString& name)
{
    for (const auto& group : standin::users::localGroups()) {
        if (group.name == name) {
            return group;
        }
    }
    return std::nullopt;
}

// A group the local look-up does not know by that name, as the configured user-groups back-end
// (a directory, say) identifies it.
std::optional<standin::users::Group> findGroupThroughBackend(const QString& groupName)
{
    // A missing core, manager or back-end leaves the identifier empty, which ends in nullopt.
    auto* core = CorlanCore::instance();
    auto* backend = core && core->userGroupsBackendManager() ? core->userGroupsBackendManager()->configuredBackend() : nullptr;
    const auto sid = backend ? backend->userGroupSecurityIdentifier(groupName) : QString();
    if (sid.isEmpty() || WindowsCoreFunctions::stringToSecurityIdentifier(sid).isEmpty()) {
        return std::nullopt;
    }
    const auto name = standin::users::accountName(sid);
    // The identifier is mapped back to an account name whose own group identifier must equal it.
    // An identifier of a user or other non-group account is thus rejected before the local search.
    if (!name || standin::users::groupSid(*name) != sid) {
        return std::nullopt;
    }
    return findLocalGroup(*name);
}

// Each row adds its bit when any of its flags is set: ReadUser | WriteGroup gives S_IRUSR |
// S_IWGRP, octal 0420. Bits outside the table never appear.
mode_t toMode(QFileDevice::Permissions permissions)
{
    // Owner and user bits are the same on this system.
    mode_t mode = 0;
    const struct
    {
        QFileDevice::Permissions flags;
        mode_t bit;
    } bits[] = {{QFileDevice::ReadOwner | QFileDevice::ReadUser, S_IRUSR},
                {QFileDevice::WriteOwner | QFileDevice::WriteUser, S_IWUSR},
                {QFileDevice::ExeOwner | QFileDevice::ExeUser, S_IXUSR},
                {QFileDevice::ReadGroup, S_IRGRP},
                {QFileDevice::WriteGroup, S_IWGRP},
                {QFileDevice::ExeGroup, S_IXGRP},
                {QFileDevice::ReadOther, S_IROTH},
                {QFileDevice::WriteOther, S_IWOTH},
                {QFileDevice::ExeOther, S_IXOTH}};
    for (const auto& entry : bits) {
        if (permissions & entry.flags) {
            mode |= entry.bit;
        }
    }
    return mode;
}

}

QString WindowsFilesystemFunctions::personalAppDataPath()
{
    return QDir::toNativeSeparators(
        QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(ProductFolder));
}

QString WindowsFilesystemFunctions::globalAppDataPath()
{
    return QDir::toNativeSeparators(QDir(systemConfigurationDirectory()).filePath(ProductFolder));
}

QString WindowsFilesystemFunctions::globalTempPath()
{
    return QDir::toNativeSeparators(QDir::tempPath());
}

// stat follows links, so a link reports its target's group. An unknown group id returns empty,
// just like a failed stat.
QString WindowsFilesystemFunctions::fileOwnerGroup(const QString& filePath)
{
    struct stat status {};
    if (::stat(QFile::encodeName(filePath).constData(), &status) != 0) {
        vCritical() << "GetSecurityInfo() failed:" << errno;
        return {};
    }
    const auto group = standin::users::findGroupById(status.st_gid);
    if (!group) {
        vCritical() << "LookupAccountSid() (2) failed:" << standin::lastError();
        return {};
    }
    return standin::users::computerName() + QLatin1Char('\\') + group->name;
}

bool WindowsFilesystemFunctions::setFileOwnerGroup(const QString& filePath, const QString& ownerGroup)
{
    const QString domainPrefix = standin::users::computerName() + QLatin1Char('\\');
    // The prefix is matched ignoring case: with computer PC, both pc\staff and PC\staff reduce to
    // staff, and a name without it stays as given. The back-end look-up below still gets the full
    // text.
    const auto groupName = ownerGroup.startsWith(domainPrefix, Qt::CaseInsensitive) ? ownerGroup.mid(domainPrefix.size())
                                                                                     : ownerGroup;
    auto group = findLocalGroup(groupName);
    if (!group) {
        group = findGroupThroughBackend(ownerGroup);
    }
    if (!group) {
        vCritical() << "Could not look up SID structure:" << standin::ErrorNoneMapped;
        return false;
    }

    const auto takeOwnership = QStringLiteral("SeTakeOwnershipPrivilege");
    const auto restore = QStringLiteral("SeRestorePrivilege");
    // Both privileges are switched off again on success and failure alike, so no return may come
    // between here and the disable calls.
    WindowsCoreFunctions::enablePrivilege(takeOwnership, true);
    WindowsCoreFunctions::enablePrivilege(restore, true);

    // uid_t(-1) leaves the owning user as it is; only the group changes.
    const bool changed = ::chown(QFile::encodeName(filePath).constData(), uid_t(-1), gid_t(group->gid)) == 0;
    if (!changed) {
        vCritical() << "SetNamedSecurityInfo() failed:" << errno;
    }

    WindowsCoreFunctions::enablePrivilege(takeOwnership, false);
    WindowsCoreFunctions::enablePrivilege(restore, false);
    return changed;
}

bool WindowsFilesystemFunctions::setFileOwnerGroupPermissions(const QString& filePath, QFileDevice::Permissions permissions)
{
    // On Windows the access list gives the file's owner (the group just made owner) what the group
    // flags say; here the owning user and the owning group get exactly that, and nobody else
    // anything. The owner keeps no write or execute right the flags do not give.
    const mode_t groupBits = toMode(permissions) & S_IRWXG;
    // Only group bits survive, then they are copied to the owner position: ReadGroup | WriteGroup
    // gives 060, shifted 0600, mode 0660. Owner and other flags in the argument have no effect.
    const mode_t mode = groupBits | (groupBits << 3);
    if (::chmod(QFile::encodeName(filePath).constData(), mode) != 0) {
        vCritical() << "SetNamedSecurityInfo() failed:" << errno;
        return false;
    }
    return true;
}

bool WindowsFilesystemFunctions::openFileSafely(QFile* file, QIODevice::OpenMode openMode, QFileDevice::Permissions permissions)
{
    // As QFile does: appending or a new file implies writing, plain writing implies truncation.
    if (openMode & (QIODevice::Append | QIODevice::NewOnly)) {
        openMode |= QIODevice::WriteOnly;
    }
    // A null file, an already open one, or a mode with neither read nor write is refused before
    // the disk is touched.
    if (!file || file->isOpen() || !(openMode & QIODevice::ReadWrite)) {
        return false;
    }
    const bool writing = openMode & QIODevice::WriteOnly;
    // WriteOnly alone truncates; ReadWrite, Append or NewOnly do not, unless Truncate is given.
    const bool truncate = (openMode & QIODevice::Truncate) ||
                          (writing && !(openMode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)));

    // O_NONBLOCK keeps open from waiting on a FIFO at the path; it is cleared once the file has
    // proved regular.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    flags |= (openMode & QIODevice::ReadWrite) == QIODevice::ReadWrite ? O_RDWR : (writing ? O_WRONLY : O_RDONLY);
    if (writing && !(openMode & QIODevice::ExistingOnly)) {
        flags |= O_CREAT;
    }
    if (openMode & QIODevice::NewOnly) {
        flags |= O_EXCL;
    }
    if (openMode & QIODevice::Append) {
        flags |= O_APPEND;
    }

    // A link at the end of the path fails here (ELOOP); no byte of its target is touched.
    const int fd = ::open(QFile::encodeName(file->fileName()).constData(), flags, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    // Each check runs only if the one before passed. fchmod comes last, so a file just created
    // with 0600 ends with the requested mode.
    const bool usable = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 &&
                        (!truncate || ::ftruncate(fd, 0) == 0) && ::fchmod(fd, toMode(permissions)) == 0;
    // Truncate is dropped because the descriptor is already truncated. With AutoCloseHandle the
    // QFile closes the descriptor once it is open, and every failure path closes it here.
    if (!usable || !file->open(fd, openMode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

PlatformCoreFunctions::ProcessId WindowsFilesystemFunctions::processesUsingFile(const QString& filePath)
{
    // No holder maps to InvalidProcessId.
    const auto holder = standin::processes::findFileHolder(QDir::fromNativeSeparators(filePath));
    return holder == standin::InvalidProcess ? PlatformCoreFunctions::InvalidProcessId
                                             : PlatformCoreFunctions::ProcessId(holder);
}
