#include <QtTest>

#include <sys/stat.h>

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
};

CORLAN_TEST_GUILESS_MAIN(UserConfigTest)
#include "test_userconfig.moc"
