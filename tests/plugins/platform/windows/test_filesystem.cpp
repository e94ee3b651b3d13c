/*
 * Exercises the filesystem helpers on POSIX files in one temporary folder: opening a file without
 * following a symbolic link and setting its permissions, finding which other process holds a file
 * open, and reading and setting a file's owner group and group permissions. Before each test, init
 * rewrites a target file with known content and a link to it, so every test starts from the same
 * pair whatever the last one changed.
 */
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "TestEnvironment.h"
#include "WindowsFilesystemFunctions.h"
#include "standin/Testing.h"

namespace
{

// Seven bytes on which the open-mode rows below build their expectations.
constexpr auto Content = "keep me";

// QVERIFY and QCOMPARE return from this helper, not from the test; the failure is still recorded
// for the running test.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QFile::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// A marker instead of empty bytes on failure, so a read error cannot pass as a match.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}

class FilesystemTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        standin::testing::reset();
        QVERIFY(m_folder.isValid());
        m_target = m_folder.filePath(QStringLiteral("target"));
        m_link = m_folder.filePath(QStringLiteral("link"));
        // The folder outlives each test, and QFile::link does not replace an existing path, so
        // both files are removed first.
        QFile::remove(m_target);
        QFile::remove(m_link);
        writeFile(m_target, Content);
        QVERIFY(QFile::link(m_target, m_link));
    }

    void openFileSafelyRefusesALink_data()
    {
        QTest::addColumn<int>("openMode");
        // WriteOnly alone truncates in Qt, so the first two rows would both empty the target if
        // the link were followed.
        QTest::newRow("write (truncates)") << int(QIODevice::WriteOnly);
        QTest::newRow("write with truncate") << int(QIODevice::WriteOnly | QIODevice::Truncate);
        QTest::newRow("read") << int(QIODevice::ReadOnly);
        QTest::newRow("read and write") << int(QIODevice::ReadWrite);
        QTest::newRow("append") << int(QIODevice::Append);
    }

    void openFileSafelyRefusesALink()
    {
        QFETCH(int, openMode);
        const auto permissionsBefore = QFile::permissions(m_target);

        QFile file(m_link);
        // The refusal must come before anything reaches the target: its content and permissions
        // are compared below.
        QVERIFY(!m_functions.openFileSafely(&file, QIODevice::OpenMode(openMode), QFile::ReadOwner | QFile::WriteOwner));
        QVERIFY(!file.isOpen());

        // The target keeps its content and its permissions.
        QCOMPARE(readFile(m_target), QByteArray(Content));
        QCOMPARE(QFile::permissions(m_target), permissionsBefore);
    }

    void openFileSafelyRefusesWhatIsNoFile()
    {
        // A null file, a directory and a missing path are each refused here for reading, while
        // openFileSafelyCreatesANewFile creates a missing path for writing.
        QVERIFY(!m_functions.openFileSafely(nullptr, QIODevice::ReadOnly, QFile::ReadOwner));

        QFile folder(m_folder.path());
        QVERIFY(!m_functions.openFileSafely(&folder, QIODevice::ReadOnly, QFile::ReadOwner));
        QVERIFY(!folder.isOpen());

        QFile missing(m_folder.filePath(QStringLiteral("missing")));
        QVERIFY(!m_functions.openFileSafely(&missing, QIODevice::ReadOnly, QFile::ReadOwner));
    }

    void openFileSafelyOpensAFileAndSetsItsPermissions_data()
    {
        QTest::addColumn<int>("openMode");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("write truncates") << int(QIODevice::WriteOnly) << QByteArray("new");
        // Worked on the seven bytes of Content: Append adds "new" after them, and ReadWrite writes
        // the three bytes over "kee", leaving "newp me".
        QTest::newRow("append keeps") << int(QIODevice::Append) << QByteArray("keep menew");
        QTest::newRow("read and write overwrites from the start") << int(QIODevice::ReadWrite) << QByteArray("newp me");
    }

    void openFileSafelyOpensAFileAndSetsItsPermissions()
    {
        QFETCH(int, openMode);
        QFETCH(QByteArray, expected);
        const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;

        QFile file(m_target);
        QVERIFY(m_functions.openFileSafely(&file, QIODevice::OpenMode(openMode), permissions));
        QVERIFY(file.isOpen());
        QCOMPARE(file.write("new"), 3);
        file.close();

        QCOMPARE(readFile(m_target), expected);
        // The user flags describe the current user and are masked off, so only the owner, group
        // and other flags are compared.
        QCOMPARE(QFile::permissions(m_target) & ~(QFile::ReadUser | QFile::WriteUser), permissions);
    }

    void openFileSafelyCreatesANewFile()
    {
        const auto path = m_folder.filePath(QStringLiteral("created"));
        QFile::remove(path);
        QFile file(path);
        QVERIFY(m_functions.openFileSafely(&file, QIODevice::WriteOnly, QFile::ReadOwner | QFile::WriteOwner));
        file.close();
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    }

    void processesUsingFileFindsAHolder()
    {
        QProcess holder;
        // The child keeps the target open as its standard input for as long as it sleeps.
        holder.setStandardInputFile(m_target);
        holder.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(holder.waitForStarted());

        const auto expected = PlatformCoreFunctions::ProcessId(holder.processId());
        // The result is a single process ID, which must be that child's.
        QCOMPARE(m_functions.processesUsingFile(m_target), expected);
        // Another spelling of the same path, and a link to the file, name the same file.
        QCOMPARE(m_functions.processesUsingFile(m_folder.path() + QStringLiteral("/./target")), expected);
        QCOMPARE(m_functions.processesUsingFile(m_link), expected);

        holder.kill();
        // Waiting for the end lets the child's handle close before the next lookup expects no
        // holder.
        holder.waitForFinished();
        QCOMPARE(m_functions.processesUsingFile(m_target), PlatformCoreFunctions::InvalidProcessId);
    }

    void processesUsingFileIgnoresThisProcess()
    {
        QFile own(m_target);
        QVERIFY(own.open(QFile::ReadOnly));
        // This process holds the target open too, yet is not reported; a missing path gives no
        // holder either.
        QCOMPARE(m_functions.processesUsingFile(m_target), PlatformCoreFunctions::InvalidProcessId);
        QCOMPARE(m_functions.processesUsingFile(m_folder.filePath(QStringLiteral("missing"))),
                 PlatformCoreFunctions::InvalidProcessId);
    }

    void ownerGroupRoundTrip()
    {
        const auto owner = m_functions.fileOwnerGroup(m_target);
        // The group reads back with a backslash separator. Writing the same value back succeeds
        // and leaves it unchanged, an unknown group name is refused, and a missing file gives an
        // empty string.
        QVERIFY(owner.contains(QLatin1Char('\\')));
        QVERIFY(m_functions.setFileOwnerGroup(m_target, owner));
        QCOMPARE(m_functions.fileOwnerGroup(m_target), owner);
        QVERIFY(!m_functions.setFileOwnerGroup(m_target, QStringLiteral("no-such-group-here")));
        QVERIFY(m_functions.fileOwnerGroup(m_folder.filePath(QStringLiteral("missing"))).isEmpty());
    }

    // Owner and group get what the group flags say, nothing more: a key file shared with a group
    // is 0440, never executable or writable by its owner.
    void ownerGroupPermissionsGrantOnlyTheGroupBits_data()
    {
        QTest::addColumn<int>("permissions");
        QTest::addColumn<int>("mode");
        QTest::newRow("group access of a key") << int(QFile::ReadOwner | QFile::ReadGroup) << 0440;
        // Worked: ReadGroup gives read to owner and group, 0440; ReadOther and ExeOwner leave no
        // trace, and ReadGroup with WriteGroup gives 0660.
        QTest::newRow("other and owner flags ignored") << int(QFile::ReadGroup | QFile::ReadOther | QFile::ExeOwner) << 0440;
        QTest::newRow("read and write") << int(QFile::ReadGroup | QFile::WriteGroup) << 0660;
        QTest::newRow("nothing") << 0 << 0;
    }

    void ownerGroupPermissionsGrantOnlyTheGroupBits()
    {
        QFETCH(int, permissions);
        QFETCH(int, mode);
        QVERIFY(m_functions.setFileOwnerGroupPermissions(m_target, QFileDevice::Permissions(permissions)));
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(m_target).constData(), &status), 0);
        // Masking with 07777 drops the file type bits of st_mode and keeps the permission and
        // special bits.
        QCOMPARE(int(status.st_mode & 07777), mode);
        // Leaves the target readable and writable by its owner again.
        QVERIFY(QFile::setPermissions(m_target, QFile::ReadOwner | QFile::WriteOwner));
    }

private:
    WindowsFilesystemFunctions m_functions;
    // One folder for the whole test object, removed when the object goes; init renews the files
    // inside it.
    QTemporaryDir m_folder;
    QString m_target;
    QString m_link;
};

CORLAN_TEST_GUILESS_MAIN(FilesystemTest)

#include "test_filesystem.moc"
