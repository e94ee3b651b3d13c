#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "TestProgram.h"

// Legacy key migration and key diagnostics, each in a real program start over the real platform.
namespace
{

const auto AdministratorVariable = "CORLAN_STANDIN_ADMINISTRATOR";

// Sets environment variables for the life of the object.
class ScopedEnvironment
{
public:
    void set(const char* name, const QByteArray& value)
    {
        if (!m_saved.contains(name)) {
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        }
        qputenv(name, value);
    }

    ~ScopedEnvironment()
    {
        for (auto it = m_saved.constBegin(); it != m_saved.constEnd(); ++it) {
            if (it.value()) {
                qputenv(it.key().constData(), *it.value());
            } else {
                qunsetenv(it.key().constData());
            }
        }
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

QString systemDirectory()
{
    return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
}

QString legacyDirectory(const QString& kind)
{
    return systemDirectory() + QStringLiteral("/Corlan/keys/") + kind;
}

QString privateBaseDirectory()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Labrix/keys/private");
}

QString publicBaseDirectory()
{
    return systemDirectory() + QStringLiteral("/Labrix/keys/public");
}

bool writeFile(const QString& path, const QByteArray& data, mode_t mode = 0644)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() &&
           file.flush() && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    struct stat status{};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : mode_t(-1);
}

// Every key folder below the base folder with its key's content.
QMap<QString, QByteArray> keysIn(const QString& baseDirectory)
{
    QMap<QString, QByteArray> keys;
    const auto names = QDir(baseDirectory).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const auto& name : names) {
        keys.insert(name, readFile(baseDirectory + QLatin1Char('/') + name + QStringLiteral("/key")));
    }
    return keys;
}

struct Start
{
    TestProgram::Result run;
    QString log;
};

// Starts the core of a component; the migration's log lines are read from its log file.
Start startCore(const QString& component, bool administrator, const QStringList& extraArguments = {})
{
    ScopedEnvironment environment;
    environment.set(AdministratorVariable, administrator ? "1" : "0");
    environment.set("CORLAN_LOG_LEVEL", "info");

    Start start;
    start.run = TestProgram::run(QStringLiteral("corlan-lbx-test-helper"), QStringList{component} + extraArguments);
    // The log folder is the user's own in the temporary folder (the helper may have run as
    // another user); the file is named after the program's log name.
    for (const auto& userFolder : QDir::temp().entryList({QStringLiteral("corlan-*")}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir logFolder(QDir::temp().filePath(userFolder));
        for (const auto& name : logFolder.entryList({QStringLiteral("*LbxTest*.log")}, QDir::Files)) {
            start.log += QString::fromUtf8(readFile(logFolder.filePath(name)));
            logFolder.remove(name);
        }
    }
    return start;
}

QStringList migrationLines(const QString& log)
{
    QStringList lines;
    for (const auto& line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("Labrix: migrated"))) {
            lines.append(line);
        }
    }
    return lines;
}

// A home of the account nobody in the test's folder, which nobody may then pass through, as the
// environment of the programs started while it exists.
class NobodyHome
{
public:
    NobodyHome()
    {
        const auto* nobody = getpwnam("nobody");
        if (getuid() != 0 || nobody == nullptr) {
            return;
        }
        const auto root = QFileInfo(systemDirectory()).absolutePath();
        QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        m_home.emplace(root + QStringLiteral("/nobody-XXXXXX"));
        for (const auto& folder : {QString(), QStringLiteral("/tmp"), QStringLiteral("/.local"),
                                   QStringLiteral("/.local/share"), QStringLiteral("/.config")}) {
            const auto path = QFile::encodeName(m_home->path() + folder);
            if (!QDir().mkpath(m_home->path() + folder) || ::chown(path.constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
                m_home.reset();
                return;
            }
        }
        m_environment.set("HOME", QFile::encodeName(path()));
        m_environment.set("XDG_DATA_HOME", QFile::encodeName(path() + QStringLiteral("/.local/share")));
        m_environment.set("XDG_CONFIG_HOME", QFile::encodeName(path() + QStringLiteral("/.config")));
        m_environment.set("TMPDIR", QFile::encodeName(path() + QStringLiteral("/tmp")));
        m_environment.set("XDG_RUNTIME_DIR", QFile::encodeName(path() + QStringLiteral("/tmp")));
    }

    bool isValid() const
    {
        return m_home && m_home->isValid();
    }

    QString path() const
    {
        return m_home ? m_home->path() : QString();
    }

private:
    std::optional<QTemporaryDir> m_home;
    ScopedEnvironment m_environment;
};

}

class LbxKeysTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The legacy folder is the machine's program-data folder unless the variable names one.
        qunsetenv("ProgramData");
        qunsetenv("CORLAN_PLUGIN_DIR");
    }

    void init()
    {
        QDir(systemDirectory()).removeRecursively();
        QDir().mkpath(systemDirectory());
        QDir(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Labrix")).removeRecursively();

        // Two keys of each kind, a folder whose name is no key name, a folder without a key.
        for (const auto& kind : {QStringLiteral("public"), QStringLiteral("private")}) {
            const auto legacy = legacyDirectory(kind);
            QVERIFY(writeFile(legacy + QStringLiteral("/beta/key"), "beta " + kind.toUtf8(), 0600));
            QVERIFY(writeFile(legacy + QStringLiteral("/alpha/key"), "alpha " + kind.toUtf8(), 0600));
            QVERIFY(writeFile(legacy + QStringLiteral("/bad name!/key"), "bad", 0600));
            QVERIFY(writeFile(legacy + QStringLiteral("/bad.name/key"), "bad", 0600));
            QVERIFY(QDir().mkpath(legacy + QStringLiteral("/empty")));
        }
    }

    void migration_data()
    {
        QTest::addColumn<QString>("component");
        QTest::addColumn<bool>("administrator");
        QTest::addColumn<QString>("kind");

        for (const bool administrator : {false, true}) {
            const auto suffix = QLatin1String(administrator ? ", elevated" : "");
            QTest::newRow(qPrintable(QStringLiteral("Service") + suffix)) << QStringLiteral("Service") << administrator << QStringLiteral("public");
            for (const auto& component : {QStringLiteral("Master"), QStringLiteral("CLI"), QStringLiteral("Configurator")}) {
                QTest::newRow(qPrintable(component + suffix)) << component << administrator
                                                              << (administrator ? QString() : QStringLiteral("private"));
            }
            for (const auto& component : {QStringLiteral("Server"), QStringLiteral("Worker"), QStringLiteral("AuthHelper")}) {
                QTest::newRow(qPrintable(component + suffix)) << component << administrator << QString();
            }
        }
    }

    void migration()
    {
        QFETCH(QString, component);
        QFETCH(bool, administrator);
        QFETCH(QString, kind);

        const QList<QByteArray> legacyBefore = keysIn(legacyDirectory(QStringLiteral("private"))).values() +
                                  keysIn(legacyDirectory(QStringLiteral("public"))).values();

        const auto first = startCore(component, administrator);
        QVERIFY2(first.run.finished && first.run.exitCode == 0, qPrintable(first.run.errors));

        const QMap<QString, QByteArray> copied{{QStringLiteral("alpha"), "alpha " + kind.toUtf8()},
                                               {QStringLiteral("beta"), "beta " + kind.toUtf8()}};
        const auto target = kind == QLatin1String("public") ? publicBaseDirectory() : privateBaseDirectory();

        if (kind.isEmpty()) {
            QVERIFY(keysIn(publicBaseDirectory()).isEmpty());
            QVERIFY(keysIn(privateBaseDirectory()).isEmpty());
            QCOMPARE(migrationLines(first.log), QStringList());
        } else {
            QCOMPARE(keysIn(target), copied);
            const auto other = kind == QLatin1String("public") ? privateBaseDirectory() : publicBaseDirectory();
            QVERIFY(keysIn(other).isEmpty());

            const auto lines = migrationLines(first.log);
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.first().endsWith(QStringLiteral("Labrix: migrated 2 %1 key(s) to \"%2\"").arg(kind, target)),
                     qPrintable(lines.first()));

            for (const auto& name : copied.keys()) {
                const QString file = target + QLatin1Char('/') + name + QStringLiteral("/key");
                if (kind == QLatin1String("public")) {
                    QCOMPARE(modeOf(file), mode_t(0644));
                } else {
                    QCOMPARE(modeOf(file), mode_t(0600));
                    QCOMPARE(modeOf(QFileInfo(file).absolutePath()), mode_t(0700));
                }
            }
            if (kind == QLatin1String("private")) {
                QCOMPARE(modeOf(target), mode_t(0700));
            }
        }

        // The legacy folder stays as it was.
        QCOMPARE(keysIn(legacyDirectory(QStringLiteral("private"))).values() + keysIn(legacyDirectory(QStringLiteral("public"))).values(),
                 legacyBefore);

        // Once keys are there, a later start copies nothing, not even a key that went missing.
        if (!kind.isEmpty()) {
            QVERIFY(QFile::remove(target + QStringLiteral("/beta/key")));
            const auto second = startCore(component, administrator);
            QCOMPARE(second.run.exitCode, 0);
            QCOMPARE(migrationLines(second.log), QStringList());
            QCOMPARE(keysIn(target).value(QStringLiteral("beta")), QByteArray());
        }
    }

    // A key folder of its own keeps the migration away: its key is not overwritten, and keys it
    // lacks are not copied either.
    void noMigrationIntoAFolderWithKeys_data()
    {
        QTest::addColumn<QString>("component");
        QTest::addColumn<QString>("target");

        QTest::newRow("Service") << QStringLiteral("Service") << publicBaseDirectory();
        QTest::newRow("CLI") << QStringLiteral("CLI") << privateBaseDirectory();
    }

    void noMigrationIntoAFolderWithKeys()
    {
        QFETCH(QString, component);
        QFETCH(QString, target);

        QVERIFY(writeFile(target + QStringLiteral("/alpha/key"), "own alpha"));
        const auto start = startCore(component, component == QLatin1String("Service"));
        QCOMPARE(start.run.exitCode, 0);
        QCOMPARE(keysIn(target), (QMap<QString, QByteArray>{{QStringLiteral("alpha"), "own alpha"}}));
        QCOMPARE(migrationLines(start.log), QStringList());
    }

    void noKeyFound()
    {
        const auto start = startCore(QStringLiteral("Master"), false, {QStringLiteral("--describe-key-problem")});
        QCOMPARE(start.run.exitCode, 0);
        const auto text = start.run.output;
        const auto user = QString::fromLocal8Bit(getpwuid(getuid())->pw_name);
        QCOMPARE(text, QStringLiteral("No private authentication key was found for your account \"%1\" in %2.\n\n")
                               .arg(user, privateBaseDirectory()) +
                           advice(user));
    }

    // Root reads every file: what an account may not read is tested as an unprivileged one.
    void unreadableKeyIsNamedOnce()
    {
        NobodyHome home;
        if (!home.isValid()) {
            QSKIP("needs root and the account nobody");
        }

        // Only this account's folders hold keys; the key lies in the default folder, which is also
        // the configured one.
        QVERIFY(QDir(legacyDirectory(QStringLiteral("private"))).removeRecursively());
        const QString keyFolder = home.path() + QStringLiteral("/.local/share/Labrix/keys/private/teacher");
        QVERIFY(writeFile(keyFolder + QStringLiteral("/key"), "secret", 0600));
        QVERIFY(writeFile(keyFolder + QStringLiteral("/../readable/key"), "readable", 0644));

        const auto start = startCore(QStringLiteral("Master"), false,
                                     {QStringLiteral("--user"), QStringLiteral("nobody"), QStringLiteral("--describe-key-problem")});
        QVERIFY2(start.run.exitCode == 0, qPrintable(start.run.errors));
        QCOMPARE(start.run.output,
                 QStringLiteral("Private key file(s) exist but your account \"nobody\" cannot read them:\n%1 (root:root)\n\n")
                         .arg(keyFolder + QStringLiteral("/key")) +
                     advice(QStringLiteral("nobody")));
    }

    void unreadableLegacyKeysAreSkipped()
    {
        NobodyHome home;
        if (!home.isValid()) {
            QSKIP("needs root and the account nobody");
        }
        QCOMPARE(::chmod(QFile::encodeName(legacyDirectory(QStringLiteral("private")) + QStringLiteral("/beta/key")).constData(), 0644), 0);

        const auto start = startCore(QStringLiteral("CLI"), false, {QStringLiteral("--user"), QStringLiteral("nobody")});
        QVERIFY2(start.run.exitCode == 0, qPrintable(start.run.errors));

        const QString target = home.path() + QStringLiteral("/.local/share/Labrix/keys/private");
        QCOMPARE(keysIn(target), (QMap<QString, QByteArray>{{QStringLiteral("beta"), "beta private"}}));
        const auto lines = migrationLines(start.log);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(QStringLiteral("Labrix: migrated 1 private key(s) to \"%1\"").arg(target)),
                 qPrintable(lines.first()));

        const QFileInfo copy(target + QStringLiteral("/beta/key"));
        QCOMPARE(copy.owner(), QStringLiteral("nobody"));
        QCOMPARE(modeOf(copy.filePath()), mode_t(0600));
        QCOMPARE(modeOf(copy.path()), mode_t(0700));
        QCOMPARE(modeOf(target), mode_t(0700));
    }

private:
    static QString advice(const QString& user)
    {
        return QStringLiteral("Fix: open Labrix Configurator > Authentication keys > Create key pair (the key is created for "
                              "your account %1 and only you can read it), or use Master > Add computers which creates the "
                              "key automatically. Then pair the student computers again (invitation) or import the new "
                              "public key on them.")
            .arg(user);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxKeysTest)
#include "test_keys.moc"
