/*
 * Tests how the core's filesystem object expands and shrinks path variables, creates folders and
 * builds key, program and data paths. initTestCase points TMPDIR at a folder inside home and gives
 * the test platform a machine-wide folder beside home, all before the core is constructed. The
 * data slots build their expected strings from Qt's folder queries and the platform plugin's
 * filesystem functions. One core, held in m_core, serves every slot until cleanupTestCase releases
 * it.
 */
#include <QHostInfo>
#include <QStandardPaths>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

class FilesystemTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The temporary folder inside the home folder: shrinking must still prefer the former.
        const QString temp = QDir::homePath() + QStringLiteral("/tmp");
        QVERIFY(QDir().mkpath(temp));
        // Qt's temporary path follows TMPDIR on Unix, so QDir::tempPath() now lies below home; the
        // check after the core is built confirms it.
        qputenv("TMPDIR", temp.toLocal8Bit());

        // The machine-wide folder lies outside both.
        auto* platform = m_plugins.platform();
        QVERIFY(platform);
        // With home /home/u, cleanPath turns "/home/u/../global" into "/home/global", a folder
        // under neither home nor temp.
        platform->setAnswer(QStringLiteral("globalAppDataPath"), QDir::cleanPath(QDir::homePath() + QStringLiteral("/../global")));

        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("FilesystemTest")));
        QVERIFY(QDir::tempPath().startsWith(QDir::homePath()));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void expandPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        const auto home = QDir::homePath();
        const auto temp = QDir::tempPath();

        // The doubled separator after the expanded variable comes out as a single one.
        QTest::newRow("temp with doubled separator") << QStringLiteral("%TEMP%//folder") << temp + QStringLiteral("/folder");
        QTest::newRow("tmp dollar form") << QStringLiteral("$TMP/a") << temp + QStringLiteral("/a");
        // A leading double separator survives, and %USER% becomes the test environment's user
        // name.
        QTest::newRow("unc path with user") << QStringLiteral("//server/share/%USER%") << QStringLiteral("//server/share/testuser");
        // Unknown names stay as written.
        QTest::newRow("unknown variable") << QStringLiteral("%FOO%/x") << QStringLiteral("%FOO%/x");
        // Names match case-sensitively, so %temp% is not expanded.
        QTest::newRow("lower-case variable") << QStringLiteral("%temp%/x") << QStringLiteral("%temp%/x");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("home dollar form") << QStringLiteral("$HOME/a") << home + QStringLiteral("/a");
        QTest::newRow("profile") << QStringLiteral("%PROFILE%") << home;
        QTest::newRow("host name") << QStringLiteral("%HOSTNAME%.log") << QHostInfo::localHostName() + QStringLiteral(".log");
        QTest::newRow("appdata") << QStringLiteral("%APPDATA%/Config") << personalAppData() + QStringLiteral("/Config");
        QTest::newRow("global appdata") << QStringLiteral("$GLOBALAPPDATA/keys") << globalAppData() + QStringLiteral("/keys");
        QTest::newRow("desktop") << QStringLiteral("%DESKTOP%/x")
                                 << QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/x");
        // Every occurrence is replaced, not only the first.
        QTest::newRow("every occurrence") << QStringLiteral("%HOME%:%HOME%") << home + QLatin1Char(':') + home;
        // Runs of separators are halved rather than collapsed: four become two.
        QTest::newRow("four separators become two") << QStringLiteral("/a////b") << QStringLiteral("/a//b");
        QTest::newRow("short path untouched") << QStringLiteral("///") << QStringLiteral("///");
    }

    void expandPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(m_core->filesystem()->expandPath(path), expected);
    }

    void shrinkPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        // Temp lies inside home, so both prefixes match; the expected %TEMP% shows the deeper
        // folder wins.
        QTest::newRow("temp inside home") << QDir::tempPath() + QStringLiteral("/logs") << QStringLiteral("%TEMP%/logs");
        QTest::newRow("desktop") << QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + QStringLiteral("/x")
                                 << QStringLiteral("%DESKTOP%/x");
        QTest::newRow("home") << QDir::homePath() + QStringLiteral("/notes") << QStringLiteral("%HOME%/notes");
        QTest::newRow("global appdata") << globalAppData() + QStringLiteral("/keys") << QStringLiteral("%GLOBALAPPDATA%/keys");
        // Unlike expandPath, shrinking collapses a doubled separator to one even where no variable
        // applies.
        QTest::newRow("outside every folder") << QStringLiteral("/srv//data") << QStringLiteral("/srv/data");
        QTest::newRow("short") << QStringLiteral("/a") << QStringLiteral("/a");
    }

    void shrinkPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(m_core->filesystem()->shrinkPath(path), expected);
    }

    void shrinkExpandedPath()
    {
        const auto* filesystem = m_core->filesystem();
        const auto path = QStringLiteral("%APPDATA%/Config/x.json");
        // Expanding and then shrinking gives back the text it started from.
        QCOMPARE(filesystem->shrinkPath(filesystem->expandPath(path)), path);
    }

    void ensurePathExists()
    {
        const auto* filesystem = m_core->filesystem();
        // An empty path counts as existing and returns true.
        QVERIFY(filesystem->ensurePathExists(QString()));

        QVERIFY(QDir().mkpath(QDir::tempPath() + QStringLiteral("/first")));
        // Only "first" exists, so the missing "second" and "third" levels must be created.
        QVERIFY(filesystem->ensurePathExists(QStringLiteral("%TEMP%/first/second/third")));
        QVERIFY(QFileInfo(QDir::tempPath() + QStringLiteral("/first/second/third")).isDir());
        // Calling it on a folder that already exists still succeeds.
        QVERIFY(filesystem->ensurePathExists(QStringLiteral("%TEMP%/first/second/third")));

        // A plain file in the way cannot become a folder.
        QFile blocker(QDir::tempPath() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QFile::WriteOnly));
        blocker.close();
        QVERIFY(!filesystem->ensurePathExists(QStringLiteral("%TEMP%/blocker/sub")));
    }

    void keyPaths()
    {
        const auto* filesystem = m_core->filesystem();
        QCOMPARE(filesystem->privateKeyPath(QStringLiteral("teacher")),
                 personalAppData() + QStringLiteral("/keys/private/teacher/key"));
        QCOMPARE(filesystem->publicKeyPath(QStringLiteral("teacher-2")),
                 globalAppData() + QStringLiteral("/keys/public/teacher-2/key"));

        // Names that could lead out of the key folder never become paths.
        QVERIFY(filesystem->privateKeyPath(QStringLiteral("../teacher")).isEmpty());
        QVERIFY(filesystem->publicKeyPath(QStringLiteral("a/b")).isEmpty());
        // An empty name gives an empty path.
        QVERIFY(filesystem->publicKeyPath(QString()).isEmpty());
    }

    void programPaths()
    {
        const auto* filesystem = m_core->filesystem();
        const auto applicationDir = QCoreApplication::applicationDirPath();
        QCOMPARE(filesystem->serverFilePath(), applicationDir + QStringLiteral("/corlan-server"));
        QCOMPARE(filesystem->workerFilePath(), applicationDir + QStringLiteral("/corlan-worker"));
        QCOMPARE(filesystem->screenshotDirectoryPath(), personalAppData() + QStringLiteral("/Screenshots"));
    }

    void programDataPath()
    {
        // Without the variable: the machine-wide configuration folder, where the machine-wide
        // application data lies too.
        qunsetenv("ProgramData");
        QCOMPARE(Filesystem::programDataPath(), qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR"));

        qputenv("ProgramData", "/srv/programdata");
        QCOMPARE(Filesystem::programDataPath(), QStringLiteral("/srv/programdata"));
        // Unset again so that later slots do not see the override.
        qunsetenv("ProgramData");
    }

private:
    QString personalAppData() const
    {
        // The expectations follow whatever the platform plugin reports, including the machine-wide
        // answer set in initTestCase.
        return m_core->platformPlugin()->filesystemFunctions().personalAppDataPath();
    }

    QString globalAppData() const
    {
        return m_core->platformPlugin()->filesystemFunctions().globalAppDataPath();
    }

    // Declared before m_core, so it is destroyed after the core that loads plugins from it.
    CoreTestSupport::PluginFolder m_plugins;
    QScopedPointer<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(FilesystemTest)
#include "test_filesystem.moc"
