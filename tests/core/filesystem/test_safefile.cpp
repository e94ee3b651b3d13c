/*
 * Tests SafeFile::write, SafeFile::checkTarget and SafeFile::removeStaleTemporaries on real files
 * in temporary folders. The helpers read and write raw bytes, lstat a name without following
 * links, list names left in a folder, and run a function in a forked child under other
 * credentials. Each slot builds a target and calls SafeFile. It then compares inode, mode, device
 * number, link count, contents and the folder listing with their state before the call. This shows
 * whether a file was replaced by a new one, written in place or left untouched. Slots that need
 * the superuser, or need not to be it, skip otherwise.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "SafeFile.h"

namespace
{

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened yields a marker rather than empty bytes, so it never compares
    // equal to an expected empty file.
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeRaw(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // False when opening fails or fewer bytes than given were written.
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(data) == data.size();
}

struct stat statusOf(const QString& path)
{
    // Zero-initialised; lstat describes a symbolic link itself, so a link's inode and mode are
    // compared, not those of what it points to.
    struct stat status{};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Names in the folder other than the expected ones: a failed or refused write leaves no
// temporary file behind.
QStringList leftovers(const QDir& folder, const QStringList& expected)
{
    // Hidden and system entries are included so dot-named temporaries and fifos show up as
    // leftovers.
    QStringList names = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const auto& name : expected) {
        names.removeAll(name);
    }
    return names;
}

// Runs the function in a child process of the given user and groups; true when it returned true.
bool runAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<bool()>& function)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Supplementary groups and the group are changed before the user, because once setuid
        // drops the superuser the process may no longer change them.
        const bool switched = ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        ::_exit(switched && function() ? 0 : 1);
    }
    int status = 0;
    // False when fork failed (child -1), waiting failed, or the child did not exit normally with
    // status 0.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}

// The one writer of whole files: replaces regular files by a rename and refuses everything else
// without touching it.
class SafeFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void createsAndReplacesRegularFiles()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("out.csv"));

        QString error;
        QVERIFY2(SafeFile::write(path, "first\n", QFile::ReadOwner | QFile::WriteOwner, {}, &error), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("first\n"));
        // ReadOwner|WriteOwner is 0600; masking with 07777 drops the file-type bits of st_mode.
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0600));

        // A replacement is a new file; permissions given are applied exactly.
        const auto before = statusOf(path).st_ino;
        QVERIFY(SafeFile::write(path, "second\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QCOMPARE(readAll(path), QByteArray("second\n"));
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0640));
        // A different inode proves the name now points to a new file renamed into place, not an
        // overwritten one.
        QVERIFY(statusOf(path).st_ino != before);

        // Without permissions, those of the file replaced are kept.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0604) == 0);
        QVERIFY(SafeFile::write(path, QByteArray()));
        QCOMPARE(readAll(path), QByteArray());
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0604));

        // No temporary file is left beside the target.
        QCOMPARE(leftovers(QDir(folder.path()), {QStringLiteral("out.csv")}), QStringList());
    }

    void refusesWhatIsNoSingleRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << QStringLiteral("fifo");
        QTest::newRow("hard link") << QStringLiteral("hardlink");
        QTest::newRow("symbolic link") << QStringLiteral("symlink");
        QTest::newRow("folder") << QStringLiteral("folder");
        QTest::newRow("device node") << QStringLiteral("device");
    }

    void refusesWhatIsNoSingleRegularFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto other = dir.filePath(QStringLiteral("other"));
        auto path = dir.filePath(QStringLiteral("target"));
        QStringList expected{QStringLiteral("target")};

        if (kind == QLatin1String("fifo")) {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (kind == QLatin1String("hardlink")) {
            QVERIFY(writeRaw(other, "kept\n"));
            // The target's link count is now 2; "other" shares its inode and must keep its bytes.
            QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
            expected.append(QStringLiteral("other"));
        } else if (kind == QLatin1String("symlink")) {
            QVERIFY(writeRaw(other, "kept\n"));
            QVERIFY(QFile::link(other, path));
            expected.append(QStringLiteral("other"));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(dir.mkdir(QStringLiteral("target")));
        } else {
            // The system's own null device: the refusal comes before anything is made or renamed.
            path = QStringLiteral("/dev/null");
            expected.clear();
        }
        // Recorded with lstat, so for the link rows the link itself is compared afterwards.
        const auto before = statusOf(path);

        // Both plain writing and AllowInPlace must refuse every kind.
        for (const auto options : {SafeFile::Options(SafeFile::NoOptions), SafeFile::Options(SafeFile::AllowInPlace)}) {
            QString error;
            QVERIFY(!SafeFile::write(path, "new content\n", QFile::ReadOwner | QFile::WriteOwner, options, &error));
            QVERIFY2(error.contains(path) && error.contains(QLatin1String("left as it is")), qPrintable(error));
            // checkTarget gives the same message that write reported, so it can be used as a check
            // in advance.
            QCOMPARE(SafeFile::checkTarget(path, options), error);
        }

        const auto after = statusOf(path);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        // For the device row, an unchanged device number shows the null device was not replaced.
        QCOMPARE(after.st_rdev, before.st_rdev);
        QCOMPARE(after.st_nlink, before.st_nlink);
        if (kind == QLatin1String("hardlink") || kind == QLatin1String("symlink")) {
            QCOMPARE(readAll(other), QByteArray("kept\n"));
        }
        // Nothing new appears in the folder: no temporary and no replacement.
        QCOMPARE(leftovers(dir, expected), QStringList());
    }

    void followsSymbolicLinksWhenAsked()
    {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto target = dir.filePath(QStringLiteral("target"));
        const auto link = dir.filePath(QStringLiteral("link"));
        QVERIFY(writeRaw(target, "old\n"));
        QVERIFY(QFile::link(target, link));

        QVERIFY(SafeFile::write(link, "new\n", {}, SafeFile::FollowSymlinks));
        // The link stays a link; only the file it points to gets the new bytes.
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readAll(target), QByteArray("new\n"));

        // A link to a device stays refused.
        const auto deviceLink = dir.filePath(QStringLiteral("null"));
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), deviceLink));
        QVERIFY(!SafeFile::write(deviceLink, "x", {}, SafeFile::FollowSymlinks));
        // lstat of the device path still reports a character device.
        QVERIFY(S_ISCHR(statusOf(QStringLiteral("/dev/null")).st_mode));
    }

    // A new file only: whatever has the name already (a file, a link, even a dangling one) stays.
    void newOnlyNeverReplaces()
    {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto path = dir.filePath(QStringLiteral("key"));

        QString error;
        QVERIFY2(SafeFile::write(path, "first\n", QFile::ReadOwner, SafeFile::NewOnly, &error), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("first\n"));
        // ReadOwner alone gives 0400.
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0400));

        QVERIFY(!SafeFile::write(path, "second\n", QFile::ReadOwner, SafeFile::NewOnly, &error));
        QVERIFY2(error.contains(path) && error.contains(QLatin1String("already exists")), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("first\n"));

        const auto dangling = dir.filePath(QStringLiteral("dangling"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));
        QVERIFY(!SafeFile::write(dangling, "x", {}, SafeFile::NewOnly | SafeFile::FollowSymlinks));
        // With NewOnly, following the dangling link does not create the file it names.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));

        QCOMPARE(leftovers(dir, {QStringLiteral("key"), QStringLiteral("dangling")}), QStringList());
    }

    // A replaced file keeps its owner, group and mode: a group given access to it keeps that access.
    // A writer that may not give files away keeps the group where it belongs to it, and otherwise
    // grants the group's rights to no other group.
    void keepsOwnerGroupAndMode_data()
    {
        QTest::addColumn<bool>("asOwner");
        QTest::addColumn<bool>("member");
        QTest::addColumn<int>("expectedMode");
        QTest::addColumn<bool>("groupKept");

        // asOwner false: the write runs in this process as the superuser, which may keep any owner
        // and group.
        QTest::newRow("superuser") << false << false << 0640 << true;
        QTest::newRow("owner, member of the group") << true << true << 0640 << true;
        // Not a member: the group falls back to the owner's primary group and its bits are
        // cleared, 0640 becoming 0600.
        QTest::newRow("owner, not a member of the group") << true << false << 0600 << false;
    }

    void keepsOwnerGroupAndMode()
    {
        QFETCH(bool, asOwner);
        QFETCH(bool, member);
        QFETCH(int, expectedMode);
        QFETCH(bool, groupKept);

        // Only the superuser can chown files to another user and group and switch to them.
        if (::geteuid() != 0) {
            QSKIP("files of another user and group are made by the superuser");
        }
        const auto* owner = ::getpwnam("nobody");
        const auto* shared = ::getgrnam("staff");
        // If nobody's primary group were staff, the member and non-member rows could not be told
        // apart.
        if (!owner || !shared || owner->pw_gid == shared->gr_gid) {
            QSKIP("needs the user nobody and the group staff");
        }
        const auto ownerId = owner->pw_uid;
        const auto ownerGroup = owner->pw_gid;
        const auto sharedGroup = shared->gr_gid;

        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("Labrix.ini"));
        const auto encoded = QFile::encodeName(path);
        QVERIFY(writeRaw(path, "old\n"));
        // The folder is given to nobody so the child can create its temporary beside the target.
        QCOMPARE(::chown(QFile::encodeName(folder.path()).constData(), ownerId, ownerGroup), 0);
        QCOMPARE(::chown(encoded.constData(), ownerId, sharedGroup), 0);
        // The target starts as owner nobody, group staff, mode 0640.
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);

        const auto write = [&path]() { return SafeFile::write(path, "new\n"); };
        if (asOwner) {
            // A member gets staff as its only supplementary group; a non-member gets none.
            QVERIFY(runAs(ownerId, ownerGroup, member ? std::vector<gid_t>{sharedGroup} : std::vector<gid_t>{}, write));
        } else {
            QVERIFY(write());
        }

        QCOMPARE(readAll(path), QByteArray("new\n"));
        const auto status = statusOf(path);
        QCOMPARE(status.st_uid, ownerId);
        QCOMPARE(status.st_gid, groupKept ? sharedGroup : ownerGroup);
        QCOMPARE(int(status.st_mode & 07777), expectedMode);
        QCOMPARE(leftovers(QDir(folder.path()), {QStringLiteral("Labrix.ini")}), QStringList());
    }

    // What writers killed before they had finished left is removed: only their temporaries.
    void removesStaleTemporaries()
    {
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto path = dir.filePath(QStringLiteral("Labrix.ini"));
        QVERIFY(writeRaw(path, "settings\n"));
        // Each name differs from a writer's temporary in one place: a short middle part, a
        // trailing "~", another file's name, or no leading dot, so all must stay.
        const QStringList others{QStringLiteral(".Labrix.ini.zz.tmp"), QStringLiteral(".Labrix.ini.0123456789abcdef.tmp~"),
                                 QStringLiteral(".other.0123456789abcdef.tmp"), QStringLiteral("Labrix.ini.0123456789abcdef.tmp")};
        for (const auto& name : others) {
            QVERIFY(writeRaw(dir.filePath(name), "keep\n"));
        }
        // Dot, target name, sixteen hex digits, ".tmp": this form is removed, even when empty as
        // on the next line.
        QVERIFY(writeRaw(dir.filePath(QStringLiteral(".Labrix.ini.0123456789abcdef.tmp")), "stale copy\n"));
        QVERIFY(writeRaw(dir.filePath(QStringLiteral(".Labrix.ini.fedcba9876543210.tmp")), QByteArray()));
        // A link of that name is nobody's temporary; what it points to stays in any case.
        QVERIFY(QFile::link(path, dir.filePath(QStringLiteral(".Labrix.ini.00000000000000aa.tmp"))));

        SafeFile::removeStaleTemporaries(path);
        // Only the target, the link and the near-miss names may remain.
        QCOMPARE(leftovers(dir, QStringList{QStringLiteral("Labrix.ini"), QStringLiteral(".Labrix.ini.00000000000000aa.tmp")} + others),
                 QStringList());
        QCOMPARE(readAll(path), QByteArray("settings\n"));
        for (const auto& name : others) {
            QVERIFY(QFileInfo::exists(dir.filePath(name)));
        }
    }

    void writesInPlaceOnlyWhereNoNewFileMayBeMade()
    {
        // The superuser ignores the folder's write permission, so the refusal could not be shown.
        if (::geteuid() == 0) {
            QSKIP("the superuser may make files in any folder");
        }
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto path = dir.filePath(QStringLiteral("out.csv"));
        QVERIFY(writeRaw(path, "old content that is longer\n"));
        // 0555 forbids creating entries in the folder while the file itself stays writable.
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0555) == 0);

        // A plain write needs a new file beside the target, so it fails and the old bytes stay.
        QVERIFY(!SafeFile::write(path, "new\n"));
        QCOMPARE(readAll(path), QByteArray("old content that is longer\n"));

        const auto inode = statusOf(path).st_ino;
        QString error;
        QVERIFY2(SafeFile::write(path, "new\n", {}, SafeFile::AllowInPlace, &error), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("new\n"));
        // The same inode, and the shorter content replacing the longer one, show an in-place write
        // that truncated the file.
        QCOMPARE(statusOf(path).st_ino, inode);

        // No file is made where none may be.
        QVERIFY(!SafeFile::write(dir.filePath(QStringLiteral("new.csv")), "x", {}, SafeFile::AllowInPlace));
        // Write permission is restored so the listing works and QTemporaryDir can remove the
        // folder.
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
        QCOMPARE(leftovers(dir, {QStringLiteral("out.csv")}), QStringList());
    }
};

// Qt's test entry point without a GUI application object.
QTEST_GUILESS_MAIN(SafeFileTest)
#include "test_safefile.moc"
