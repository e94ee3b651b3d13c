#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "SafeFile.h"

namespace
{

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeRaw(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(data) == data.size();
}

struct stat statusOf(const QString& path)
{
    struct stat status{};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Names in the folder other than the expected ones: a failed or refused write leaves no
// temporary file behind.
QStringList leftovers(const QDir& folder, const QStringList& expected)
{
    QStringList names = folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const auto& name : expected) {
        names.removeAll(name);
    }
    return names;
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
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0600));

        // A replacement is a new file; permissions given are applied exactly.
        const auto before = statusOf(path).st_ino;
        QVERIFY(SafeFile::write(path, "second\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        QCOMPARE(readAll(path), QByteArray("second\n"));
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0640));
        QVERIFY(statusOf(path).st_ino != before);

        // Without permissions, those of the file replaced are kept.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0604) == 0);
        QVERIFY(SafeFile::write(path, QByteArray()));
        QCOMPARE(readAll(path), QByteArray());
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0604));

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
        const auto before = statusOf(path);

        for (const auto options : {SafeFile::Options(SafeFile::NoOptions), SafeFile::Options(SafeFile::AllowInPlace)}) {
            QString error;
            QVERIFY(!SafeFile::write(path, "new content\n", QFile::ReadOwner | QFile::WriteOwner, options, &error));
            QVERIFY2(error.contains(path) && error.contains(QLatin1String("left as it is")), qPrintable(error));
            QCOMPARE(SafeFile::checkTarget(path, options), error);
        }

        const auto after = statusOf(path);
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_rdev, before.st_rdev);
        QCOMPARE(after.st_nlink, before.st_nlink);
        if (kind == QLatin1String("hardlink") || kind == QLatin1String("symlink")) {
            QCOMPARE(readAll(other), QByteArray("kept\n"));
        }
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
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(readAll(target), QByteArray("new\n"));

        // A link to a device stays refused.
        const auto deviceLink = dir.filePath(QStringLiteral("null"));
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), deviceLink));
        QVERIFY(!SafeFile::write(deviceLink, "x", {}, SafeFile::FollowSymlinks));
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
        QCOMPARE(statusOf(path).st_mode & 07777, mode_t(0400));

        QVERIFY(!SafeFile::write(path, "second\n", QFile::ReadOwner, SafeFile::NewOnly, &error));
        QVERIFY2(error.contains(path) && error.contains(QLatin1String("already exists")), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("first\n"));

        const auto dangling = dir.filePath(QStringLiteral("dangling"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));
        QVERIFY(!SafeFile::write(dangling, "x", {}, SafeFile::NewOnly | SafeFile::FollowSymlinks));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));

        QCOMPARE(leftovers(dir, {QStringLiteral("key"), QStringLiteral("dangling")}), QStringList());
    }

    void writesInPlaceOnlyWhereNoNewFileMayBeMade()
    {
        if (::geteuid() == 0) {
            QSKIP("the superuser may make files in any folder");
        }
        QTemporaryDir folder;
        const QDir dir(folder.path());
        const auto path = dir.filePath(QStringLiteral("out.csv"));
        QVERIFY(writeRaw(path, "old content that is longer\n"));
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0555) == 0);

        QVERIFY(!SafeFile::write(path, "new\n"));
        QCOMPARE(readAll(path), QByteArray("old content that is longer\n"));

        const auto inode = statusOf(path).st_ino;
        QString error;
        QVERIFY2(SafeFile::write(path, "new\n", {}, SafeFile::AllowInPlace, &error), qPrintable(error));
        QCOMPARE(readAll(path), QByteArray("new\n"));
        QCOMPARE(statusOf(path).st_ino, inode);

        // No file is made where none may be.
        QVERIFY(!SafeFile::write(dir.filePath(QStringLiteral("new.csv")), "x", {}, SafeFile::AllowInPlace));
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
        QCOMPARE(leftovers(dir, {QStringLiteral("out.csv")}), QStringList());
    }
};

QTEST_GUILESS_MAIN(SafeFileTest)
#include "test_safefile.moc"
