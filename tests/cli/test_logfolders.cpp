#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

// The user the second person runs as: one every Debian system has, who owns nothing here.
constexpr uid_t OtherUser = 65534;

struct Run
{
    int exitCode = -1;
    QString errors;
};

struct FileState
{
    bool exists = false;
    uid_t owner = 0;
    mode_t mode = 0;
    bool directory = false;
};

FileState fileState(const QString& path)
{
    struct stat status{};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return {};
    }
    return {true, status.st_uid, mode_t(status.st_mode & 07777), S_ISDIR(status.st_mode)};
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

// Two people on one computer, root and another user, with the one temporary folder every user may
// write into: the real command-line program over the real platform, run as each of them.
class LogFoldersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("running a program as another user needs root");
        }
        m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (m_setpriv.isEmpty()) {
            QSKIP("setpriv (util-linux) is missing");
        }
        // The real plug-ins of the build, the platform among them.
        qunsetenv("CORLAN_PLUGIN_DIR");
    }

    // The folders both people see: a temporary folder like /tmp (sticky, everybody's), the
    // machine's configuration (root's, readable by all) and a home of each.
    void init()
    {
        m_base = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/corlan-logfolders-XXXXXX"));
        QVERIFY(m_base->isValid());
        QCOMPARE(::chmod(QFile::encodeName(m_base->path()).constData(), 0755), 0);
        QVERIFY(QDir().mkpath(temporaryFolder()));
        QCOMPARE(::chmod(QFile::encodeName(temporaryFolder()).constData(), 01777), 0);
        // The machine's settings as an administrator's installation left them.
        QSettings store(m_base->filePath(QStringLiteral("etc/Labrix/Labrix.ini")), QSettings::IniFormat);
        store.setValue(QStringLiteral("Core/ApplicationVersion"), 11);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
        for (const auto uid : {uid_t(0), OtherUser}) {
            const auto home = homeOf(uid);
            for (const auto* folder : {"", "/.config", "/.local/share", "/.local/state", "/.cache", "/runtime"}) {
                QVERIFY(QDir().mkpath(home + QLatin1String(folder)));
                QCOMPARE(::chown(QFile::encodeName(home + QLatin1String(folder)).constData(), uid, uid), 0);
            }
            QCOMPARE(::chmod(QFile::encodeName(home).constData(), 0700), 0);
            QCOMPARE(::chmod(QFile::encodeName(home + QStringLiteral("/runtime")).constData(), 0700), 0);
        }
    }

    void cleanup()
    {
        m_base.reset();
    }

    // Root used the computer first; the other user's log is still written, each in a folder of
    // its own that nobody else may enter, and neither touches the other's.
    void eachUserGetsALogOfTheirOwn()
    {
        const auto rootRun = run(0, {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Core/ApplicationVersion")});
        QVERIFY2(rootRun.exitCode == 0, qPrintable(rootRun.errors));
        const auto rootLog = logFileOf(0);
        const auto rootContent = readFile(rootLog);
        QVERIFY2(rootContent.contains("[DEBUG]"), qPrintable(rootLog));

        const auto otherRun = run(OtherUser, {QStringLiteral("config"), QStringLiteral("set"),
                                              QStringLiteral("Master/HideLocalComputer"), QStringLiteral("true")});
        QVERIFY2(otherRun.exitCode == 0, qPrintable(otherRun.errors));
        QVERIFY2(!otherRun.errors.contains(QStringLiteral("will not be")), qPrintable(otherRun.errors));
        const auto otherLog = logFileOf(OtherUser);
        QVERIFY2(readFile(otherLog).contains("[DEBUG]"), qPrintable(otherRun.errors));
        QCOMPARE(readFile(rootLog), rootContent);

        for (const auto uid : {uid_t(0), OtherUser}) {
            const auto folder = fileState(personalFolder(uid));
            QVERIFY(folder.directory);
            QCOMPARE(folder.owner, uid);
            QCOMPARE(folder.mode, mode_t(0700));
            const auto log = fileState(logFileOf(uid));
            QCOMPARE(log.owner, uid);
            QCOMPARE(log.mode, mode_t(0600));
        }
        // Nothing of either lies loose in the shared folder.
        QCOMPARE(QDir(temporaryFolder()).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList());

        // A folder of the user's own that others could enter is made private again.
        QCOMPARE(::chmod(QFile::encodeName(personalFolder(OtherUser)).constData(), 0755), 0);
        QCOMPARE(run(OtherUser, {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Core/ApplicationVersion")}).exitCode, 0);
        QCOMPARE(fileState(personalFolder(OtherUser)).mode, mode_t(0700));
    }

    // A log that cannot be written is said once, with what stands in the way.
    void unwritableLogNamesTheReason_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");

        QTest::newRow("shared folder, another user's log")
            << QStringLiteral("shared") << QStringLiteral("CorlanCLI.log\" belongs to another user (uid 0) and will not be written to");
        QTest::newRow("own folder taken by another user")
            << QStringLiteral("taken") << QStringLiteral("corlan-65534\" belongs to another user (uid 0) and will not be used");
        QTest::newRow("own folder is a link")
            << QStringLiteral("link") << QStringLiteral("corlan-65534\" is a symlink and will not be used for security reasons");
        QTest::newRow("own folder is a file")
            << QStringLiteral("file") << QStringLiteral("corlan-65534\" is not a directory and will not be used");
    }

    void unwritableLogNamesTheReason()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);

        const auto ownFolder = personalFolder(OtherUser);
        const auto elsewhere = m_base->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        if (setup == QLatin1String("shared")) {
            // The log folder set to the shared folder itself: root's log is there first.
            QSettings store(m_base->filePath(QStringLiteral("etc/Labrix/Labrix.ini")), QSettings::IniFormat);
            store.setValue(QStringLiteral("Logging/LogFileDirectory"), temporaryFolder());
            store.sync();
            QCOMPARE(store.status(), QSettings::NoError);
            QCOMPARE(run(0, {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Core/ApplicationVersion")}).exitCode, 0);
            QCOMPARE(fileState(QDir(temporaryFolder()).filePath(QStringLiteral("CorlanCLI.log"))).mode, mode_t(0600));
        } else if (setup == QLatin1String("taken")) {
            QVERIFY(QDir().mkpath(ownFolder));
        } else if (setup == QLatin1String("link")) {
            QVERIFY(QFile::link(elsewhere, ownFolder));
        } else {
            QFile file(ownFolder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        const auto otherRun = run(OtherUser, {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Core/ApplicationVersion")});
        QVERIFY2(otherRun.exitCode == 0, qPrintable(otherRun.errors));
        QVERIFY2(otherRun.errors.count(expected) == 1, qPrintable(otherRun.errors));
        QVERIFY2(otherRun.errors.count(QStringLiteral("will not be")) == 1, qPrintable(otherRun.errors));
        // Nothing was written through the link or into a folder that is not the user's.
        QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        QVERIFY(!fileState(QDir(ownFolder).filePath(QStringLiteral("CorlanCLI.log"))).exists);
        const auto shared = fileState(QDir(temporaryFolder()).filePath(QStringLiteral("CorlanCLI.log")));
        QCOMPARE(shared.exists, setup == QLatin1String("shared"));
        QCOMPARE(shared.owner, uid_t(0));
    }

private:
    QString temporaryFolder() const
    {
        return m_base->filePath(QStringLiteral("tmp"));
    }

    QString homeOf(uid_t uid) const
    {
        return m_base->filePath(QStringLiteral("home-%1").arg(uid));
    }

    QString personalFolder(uid_t uid) const
    {
        return QDir(temporaryFolder()).filePath(QStringLiteral("corlan-%1").arg(uid));
    }

    QString logFileOf(uid_t uid) const
    {
        return QDir(personalFolder(uid)).filePath(QStringLiteral("CorlanCLI.log"));
    }

    // corlan-cli as that user, with the shared folders and a home of that user's.
    Run run(uid_t uid, const QStringList& arguments) const
    {
        auto environment = TestProgram::environment();
        const auto home = homeOf(uid);
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("TMPDIR"), temporaryFolder());
        environment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), m_base->filePath(QStringLiteral("etc")));
        environment.insert(QStringLiteral("CORLAN_LOG_LEVEL"), QStringLiteral("debug"));
        environment.insert(QStringLiteral("CORLAN_STANDIN_ADMINISTRATOR"), uid == 0 ? QStringLiteral("1") : QStringLiteral("0"));

        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home);
        process.start(m_setpriv, QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                             QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                             TestProgram::path(QStringLiteral("corlan-cli"))} +
                                     arguments);
        Run result;
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            result.errors = QStringLiteral("corlan-cli did not end");
            return result;
        }
        result.exitCode = process.exitCode();
        result.errors = QString::fromUtf8(process.readAllStandardError());
        return result;
    }

    QString m_setpriv;
    std::unique_ptr<QTemporaryDir> m_base;
};

CORLAN_TEST_GUILESS_MAIN(LogFoldersTest)
#include "test_logfolders.moc"
