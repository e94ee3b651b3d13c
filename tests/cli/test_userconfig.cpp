#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "TestProgram.h"

// The per-user configuration as a teacher meets it: the real command-line program over the real
// platform, once without and once with administrator rights.
class UserConfigTest : public QObject
{
    Q_OBJECT
private:
    static TestProgram::Result config(bool administrator, const QStringList& arguments)
    {
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", administrator ? "1" : "0");
        auto result = TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("config")} + arguments);
        qunsetenv("CORLAN_STANDIN_ADMINISTRATOR");
        return result;
    }

    static QString get(bool administrator, const QString& key)
    {
        const auto run = config(administrator, {QStringLiteral("get"), key});
        return run.exitCode == 0 ? run.output.trimmed() : run.errors;
    }

    static QString systemDirectory()
    {
        return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    }

    static QString userFile()
    {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Labrix/Labrix.json");
    }

    // Every file of the machine-wide configuration store with its bytes.
    static QMap<QString, QByteArray> systemFiles()
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(systemDirectory() + QStringLiteral("/Labrix"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            // The stand-in's machine-wide registry lives in the same folder; every program run
            // registers its event-log source there, which is not the configuration.
            if (file.fileName().endsWith(QLatin1String("/registry.ini"))) {
                continue;
            }
            files.insert(file.fileName(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable"));
        }
        return files;
    }

    static QJsonObject userFileContent()
    {
        QFile file(userFile());
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The command-line program loads the real plug-ins of the build, the platform among them.
        qunsetenv("CORLAN_PLUGIN_DIR");
    }

    void init()
    {
        QDir(systemDirectory()).removeRecursively();
        QDir().mkpath(systemDirectory());
        QFile::remove(userFile());

        // The machine's settings, as an administrator's installation left them. (Saving through
        // the program would also apply them to the service, which is not registered here.)
        QSettings store(systemDirectory() + QStringLiteral("/Labrix/Labrix.ini"), QSettings::IniFormat);
        store.setValue(QStringLiteral("Core/ApplicationVersion"), 11);
        store.setValue(QStringLiteral("Network/CorlanServerPort"), 21111);
        store.setValue(QStringLiteral("UI/Style"), 2);
        store.setValue(QStringLiteral("Master/HideLocalComputer"), false);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);

        QDir().mkpath(QFileInfo(userFile()).absolutePath());
        QFile file(userFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"UI": {"Style": 1}, "Network": {"CorlanServerPort": 1}})");
    }

    // Only user sections of the per-user file count, and only without administrator rights.
    void userValuesOverlayTheSystemOnes_data()
    {
        QTest::addColumn<bool>("administrator");
        QTest::addColumn<QString>("style");

        QTest::newRow("not elevated") << false << QStringLiteral("1");
        QTest::newRow("elevated") << true << QStringLiteral("2");
    }

    void userValuesOverlayTheSystemOnes()
    {
        QFETCH(bool, administrator);
        QFETCH(QString, style);

        QCOMPARE(get(administrator, QStringLiteral("UI/Style")), style);
        QCOMPARE(get(administrator, QStringLiteral("Network/CorlanServerPort")), QStringLiteral("21111"));
    }

    void savingWithoutAdministratorRightsWritesOnlyTheUserFile()
    {
        const auto systemBefore = systemFiles();
        QVERIFY(!systemBefore.isEmpty());

        const auto set = config(false, {QStringLiteral("set"), QStringLiteral("Master/HideLocalComputer"), QStringLiteral("true")});
        QVERIFY2(set.exitCode == 0, qPrintable(set.errors));
        QCOMPARE(systemFiles(), systemBefore);

        struct stat status{};
        QCOMPARE(::stat(QFile::encodeName(userFile()).constData(), &status), 0);
        QCOMPARE(status.st_mode & 0777, mode_t(0600));

        // The user sections as this user sees them; the machine's sections never go there.
        const auto json = userFileContent();
        QCOMPARE(json.value(QStringLiteral("Master")).toObject().value(QStringLiteral("HideLocalComputer")).toVariant().toString(),
                 QStringLiteral("true"));
        QCOMPARE(json.value(QStringLiteral("UI")).toObject().value(QStringLiteral("Style")).toInt(), 1);
        QVERIFY(!json.contains(QStringLiteral("Network")));
        QVERIFY(!json.contains(QStringLiteral("Core")));

        QCOMPARE(get(false, QStringLiteral("Master/HideLocalComputer")), QStringLiteral("true"));
        QCOMPARE(get(true, QStringLiteral("Master/HideLocalComputer")), QStringLiteral("false"));
    }

    // Without administrator rights the machine's settings change only through the elevated
    // apply, which merges a file into them and so cannot remove anything: a removal is refused
    // with an error, nothing saved, never reported as done. The machine's folder is read-only to
    // the program (a read-only mount in a mount namespace of its own); the elevation prompt
    // (pkexec) is a script that runs the program in a namespace without that mount.
    void removalWithoutAdministratorRights()
    {
        if (::geteuid() != 0) {
            QSKIP("The read-only machine folder is a mount in a private mount namespace, which needs root.");
        }
        const auto unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty()) {
            QSKIP("unshare (util-linux) is not installed.");
        }

        QTemporaryDir bin;
        QFile elevator(bin.filePath(QStringLiteral("pkexec")));
        QVERIFY(elevator.open(QFile::WriteOnly));
        elevator.write("#!/bin/sh\nexec unshare -m sh -c 'umount \"$CORLAN_SYSTEM_CONFIG_DIR\" || exit 99; exec \"$@\"' sh \"$@\"\n");
        elevator.close();
        QVERIFY(elevator.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const auto runReadOnly = [&](const QStringList& arguments) {
            const QString script = QStringLiteral(R"(
dir=$CORLAN_SYSTEM_CONFIG_DIR
{ mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"; } || { echo "mount failed"; exit 0; }
exec "$CLI" config "$@"
)");
            auto environment = TestProgram::environment();
            environment.insert(QStringLiteral("PATH"), bin.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
            environment.insert(QStringLiteral("CORLAN_STANDIN_ADMINISTRATOR"), QStringLiteral("0"));
            environment.insert(QStringLiteral("CLI"), TestProgram::path(QStringLiteral("corlan-cli")));
            return TestProgram::run(unshare, QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                                         QStringLiteral("sh")} + arguments,
                                    environment);
        };
        const QString machineFile = systemDirectory() + QStringLiteral("/Labrix/Labrix.ini");
        // Read as text: QSettings would take a file rewritten within the same millisecond for unchanged.
        const auto machineText = [&machineFile]() {
            QFile file(machineFile);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };

        // A change goes through the elevated program: the elevation works here.
        const auto set = runReadOnly({QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21234")});
        if (set.output.startsWith(QLatin1String("mount failed"))) {
            QSKIP("No file system can be mounted here (no private mount namespace).");
        }
        QVERIFY2(set.exitCode == 0, qPrintable(set.output + set.errors));
        QVERIFY2(machineText().contains("VncServerPort=21234"), machineText().constData());

        const auto systemBefore = systemFiles();
        const auto userBefore = userFileContent();
        const auto unset = runReadOnly({QStringLiteral("unset"), QStringLiteral("Network/CorlanServerPort")});
        QVERIFY2(unset.exitCode == 255, qPrintable(unset.output + unset.errors));
        QVERIFY2(unset.errors.contains(QLatin1String("[ERROR]")) && unset.errors.contains(QLatin1String("administrator")),
                 qPrintable(unset.errors));
        QVERIFY2(!unset.output.contains(QLatin1String("[OK]")), qPrintable(unset.output));
        QVERIFY2(machineText().contains("CorlanServerPort=21111"), machineText().constData());
        QCOMPARE(systemFiles(), systemBefore);
        QCOMPARE(userFileContent(), userBefore);
    }
};

CORLAN_TEST_GUILESS_MAIN(UserConfigTest)
#include "test_userconfig.moc"
