/*
 * Runs the program's config module as a separate process over the system configuration folder
 * named by CORLAN_SYSTEM_CONFIG_DIR, and checks the exit codes, the "[OK]" or "[FAIL]" output, the
 * error lines and what the stored files contain. init empties that folder before each test, so
 * each test starts with no stored values. storedText joins every file in the folder, so a test can
 * show that a refused command changed nothing, or that a password does not appear in clear. set,
 * get, unset, list, export, import, apply and clear are each run as real commands, and each result
 * is read back in a new process with get.
 */
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CryptoCore.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestProgram.h"

// The config module, run as the real program over an isolated machine-wide configuration.
class ConfigCommandsTest : public QObject
{
    Q_OBJECT
private:
    // Every call starts a new process, so a value that get returns must have been written to
    // storage by an earlier command, not kept in memory.
    static TestProgram::Result config(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("config")} + arguments);
    }

    // An empty result means either that the command failed or that the value is empty; the check
    // after clear accepts both.
    static QString get(const QString& key)
    {
        const auto run = config({QStringLiteral("get"), key});
        return run.exitCode == 0 ? run.output.trimmed() : QString();
    }

    static QString systemConfigurationDirectory()
    {
        return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    }

    // Files are read in the order the iterator yields them, and files that cannot be opened are
    // skipped. A before-and-after comparison therefore needs the same files, read in the same
    // order, with the same content.
    static QString storedText()
    {
        QString text;
        QDirIterator files(systemConfigurationDirectory(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QFile::ReadOnly)) {
                text += QString::fromUtf8(file.readAll());
            }
        }
        return text;
    }

    CoreTestSupport::PluginFolder m_plugins;
    // A temporary folder for the files that export, import and apply use, kept apart from the
    // configuration folder that init clears.
    QTemporaryDir m_files;

private Q_SLOTS:
    // Qt Test calls init before every test function; removing the folder and then creating it
    // again leaves it empty and present.
    void init()
    {
        QDir(systemConfigurationDirectory()).removeRecursively();
        QDir().mkpath(systemConfigurationDirectory());
    }

    void setThenGet()
    {
        const auto set = config({QStringLiteral("set"), QStringLiteral("Network/CorlanServerPort"), QStringLiteral("21111")});
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(set.output.trimmed(), QStringLiteral("[OK]"));

        const auto read = config({QStringLiteral("get"), QStringLiteral("Network/CorlanServerPort")});
        QCOMPARE(read.exitCode, 0);
        // The exact comparison includes the newline that get prints after the value.
        QCOMPARE(read.output, QStringLiteral("21111\n"));
    }

    // The service's start mode is part of applying a change: a machine without the service (a
    // teacher's) saves the value without a word, a refused start mode of an installed service is a
    // failure.
    void setReportsTheServiceStartMode_data()
    {
        // realPlatform runs the program with its real plugins. Otherwise the test platform is
        // used, with the answers it gives taken as JSON from TestPlatform::AnswersVariable.
        QTest::addColumn<bool>("realPlatform");
        QTest::addColumn<QByteArray>("platformAnswers");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");

        const QString notInstalled;
        QTest::newRow("this machine, no service installed") << true << QByteArray() << 0 << QStringLiteral("[OK]") << notInstalled;
        QTest::newRow("no service installed") << false << QByteArray(R"({"isRunningAsAdmin": true})") << 0 << QStringLiteral("[OK]") << notInstalled;
        QTest::newRow("service installed")
            << false << QByteArray(R"({"isRunningAsAdmin": true, "isRegistered": true})") << 0 << QStringLiteral("[OK]") << QString();
        QTest::newRow("start mode refused")
            << false << QByteArray(R"({"isRunningAsAdmin": true, "isRegistered": true, "setStartMode": false})") << 255 << QStringLiteral("[FAIL]")
            << QStringLiteral("[ERROR] Could not modify the autostart property for the Labrix Service.");
    }

    void setReportsTheServiceStartMode()
    {
        QFETCH(bool, realPlatform);
        QFETCH(QByteArray, platformAnswers);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errors);

        // The plugin folder is saved first so that it can be put back. With the real platform, it
        // points to "../plugins" relative to the test binary's folder.
        const auto pluginDir = qgetenv("CORLAN_PLUGIN_DIR");
        if (realPlatform) {
            qputenv("CORLAN_PLUGIN_DIR",
                    QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")).toLocal8Bit());
        }
        // The answers are set only for the two runs and are cleared before any check, because a
        // failing QCOMPARE returns from the function and would otherwise leave them set for later
        // tests.
        qputenv(TestPlatform::AnswersVariable, platformAnswers);
        const auto set = config({QStringLiteral("set"), QStringLiteral("Network/CorlanServerPort"), QStringLiteral("21111")});
        const auto read = config({QStringLiteral("get"), QStringLiteral("Network/CorlanServerPort")});
        qunsetenv(TestPlatform::AnswersVariable);
        qputenv("CORLAN_PLUGIN_DIR", pluginDir);

        QVERIFY(set.finished);
        QCOMPARE(set.exitCode, exitCode);
        QCOMPARE(set.output.trimmed(), output);
        QCOMPARE(set.errors.trimmed(), errors);
        // Saved in every case: only applying it to the service failed.
        QCOMPARE(read.output, QStringLiteral("21111\n"));
    }

    void setByType_data()
    {
        QTest::addColumn<QStringList>("setArguments");
        QTest::addColumn<QString>("printed");

        // Each row gives the set arguments, with the type as an optional third argument, and what
        // get prints back. "a;;b" keeps its empty part. A JSON array is printed compact, as
        // "[{\"a\":1},2]". A JSON object is not kept: it reads back as "[]". Repeated blanks in
        // plain text survive, and a key without a '/' section is accepted.
        QTest::newRow("list keeps empty parts") << QStringList{QStringLiteral("Test/Names"), QStringLiteral("a;;b"), QStringLiteral("list")}
                                                << QStringLiteral("a;;b");
        QTest::newRow("existing list property") << QStringList{QStringLiteral("Features/DisabledFeatures"), QStringLiteral("x;y")}
                                                << QStringLiteral("x;y");
        QTest::newRow("json array") << QStringList{QStringLiteral("AccessControl/AccessControlRules"), QStringLiteral("[{\"a\": 1}, 2]"), QStringLiteral("json")}
                                    << QStringLiteral("[{\"a\":1},2]");
        QTest::newRow("json object gives an empty array") << QStringList{QStringLiteral("Test/Json"), QStringLiteral("{\"a\": 1}"), QStringLiteral("json")}
                                                          << QStringLiteral("[]");
        QTest::newRow("plain text with blanks") << QStringList{QStringLiteral("Test/Text"), QStringLiteral("a b  c")}
                                                << QStringLiteral("a b  c");
        QTest::newRow("key without section") << QStringList{QStringLiteral("TopLevel"), QStringLiteral("value")}
                                             << QStringLiteral("value");
    }

    void setByType()
    {
        QFETCH(QStringList, setArguments);
        QFETCH(QString, printed);

        QCOMPARE(config(QStringList{QStringLiteral("set")} + setArguments).exitCode, 0);
        // The first set argument is the key, so it is also what get reads back.
        QCOMPARE(get(setArguments.first()), printed);
    }

    void passwordsAreStoredEncrypted_data()
    {
        QTest::addColumn<QStringList>("setArguments");

        // Both ways of marking a password encrypt the value: a key name containing "PASSWORD", or
        // the type "password".
        QTest::newRow("key names a password") << QStringList{QStringLiteral("Test/ServicePASSWORD"), QStringLiteral("s3cret value")};
        QTest::newRow("password type") << QStringList{QStringLiteral("Test/Secret"), QStringLiteral("s3cret value"), QStringLiteral("password")};
    }

    void passwordsAreStoredEncrypted()
    {
        QFETCH(QStringList, setArguments);

        QCOMPARE(config(QStringList{QStringLiteral("set")} + setArguments).exitCode, 0);

        const auto stored = get(setArguments.first());
        // The value that get prints is the encrypted form, at least 64 lowercase hex digits. The
        // plain text must appear in none of the stored files.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64,}$")).match(stored).hasMatch());
        QVERIFY(!storedText().contains(QLatin1String("s3cret")));

        bool ok = false;
        // The stored form must decrypt to the original value, with ok set, so the encryption can
        // be reversed.
        QCOMPARE(CryptoCore().decryptPassword(stored, &ok).toByteArray(), QByteArray("s3cret value"));
        QVERIFY(ok);
    }

    void listModes()
    {
        // The port is set to 21111 so that the current values can be told apart from the defaults,
        // where the port is 21100.
        QCOMPARE(config({QStringLiteral("set"), QStringLiteral("Network/CorlanServerPort"), QStringLiteral("21111")}).exitCode, 0);

        const auto types = config({QStringLiteral("list"), QStringLiteral("types")});
        QCOMPARE(types.exitCode, 0);
        // Each expected line is searched together with the newline before it, so a match is a
        // whole line and not the end of a longer key.
        QVERIFY(types.output.contains(QLatin1String("\nNetwork/CorlanServerPort=[int]\n")));
        QVERIFY(types.output.contains(QLatin1String("\nFeatures/DisabledFeatures=[stringlist]\n")));
        QVERIFY(types.output.contains(QLatin1String("\nLogging/LogLevel=[logger::loglevel]\n")));
        // A listing ends without the "[OK]" that set and unset print.
        QVERIFY(!types.output.contains(QLatin1String("[OK]")));

        const auto defaults = config({QStringLiteral("list"), QStringLiteral("defaults")});
        QVERIFY(defaults.output.contains(QLatin1String("\nNetwork/CorlanServerPort=21100\n")));
        QVERIFY(defaults.output.contains(QLatin1String("\nLogging/LogLevel=3\n")));

        // Any other word lists the current values.
        const auto values = config({QStringLiteral("list"), QStringLiteral("Types")});
        QVERIFY(values.output.contains(QLatin1String("\nNetwork/CorlanServerPort=21111\n")));
        QVERIFY(values.output.contains(QLatin1String("\nNetwork/VncServerPort=21200\n")));
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");

        // Each row is a command that lacks its key, its value or an existing file, or that names a
        // key not in the configuration; all of them must be refused.
        QTest::newRow("get without key") << QStringList{QStringLiteral("get")} << QStringLiteral("Please specify a valid key.");
        QTest::newRow("get of an unknown key") << QStringList{QStringLiteral("get"), QStringLiteral("Network/NoSuchKey")}
                                               << QStringLiteral("Specified key does not exist in current configuration!");
        QTest::newRow("set without value") << QStringList{QStringLiteral("set"), QStringLiteral("Network/VncServerPort")}
                                           << QStringLiteral("Please specify a valid value.");
        QTest::newRow("unset without key") << QStringList{QStringLiteral("unset")} << QStringLiteral("Please specify a valid key.");
        QTest::newRow("import without file") << QStringList{QStringLiteral("import")}
                                             << QStringLiteral("Please specify an existing configuration file to import.");
        QTest::newRow("import of a missing file") << QStringList{QStringLiteral("import"), QStringLiteral("/nonexistent/config.json")}
                                                  << QStringLiteral("Please specify an existing configuration file to import.");
        QTest::newRow("apply of a missing file") << QStringList{QStringLiteral("apply"), QStringLiteral("/nonexistent/config.json")}
                                                 << QStringLiteral("Please specify an existing configuration file to import.");
        QTest::newRow("export without file") << QStringList{QStringLiteral("export")}
                                             << QStringLiteral("Please specify a valid filename for the configuration export.");
    }

    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);

        // A refusal must print "[ERROR] " followed by the message on the error output, "[FAIL]" on
        // the output, exit with 255, and leave every stored file exactly as it was.
        const auto before = storedText();

        const auto run = config(arguments);
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] ") + message);
        QCOMPARE(run.output.trimmed(), QStringLiteral("[FAIL]"));
        QCOMPARE(storedText(), before);
    }

    // A known key takes only what its readers can use; an unknown key is stored with a warning.
    void setChecksTheValue_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        // The port accepts whole numbers from 1024 to 65535, so both "-5" and "99999" are refused
        // with the range in the message. The log level must be one of 0 to 5, and the flag must be
        // true or false. An unknown key exits 0 but warns.
        const auto port = QStringLiteral("Network/CorlanServerPort");
        QTest::newRow("not a number") << port << QStringLiteral("notanumber") << 255
                                      << QStringLiteral("[ERROR] Invalid value for Network/CorlanServerPort: "
                                                        "\"notanumber\" is not a whole number");
        QTest::newRow("negative") << port << QStringLiteral("-5") << 255
                                  << QStringLiteral("[ERROR] Invalid value for Network/CorlanServerPort: "
                                                    "-5 is outside the range 1024 to 65535");
        QTest::newRow("too large") << port << QStringLiteral("99999") << 255
                                   << QStringLiteral("[ERROR] Invalid value for Network/CorlanServerPort: "
                                                     "99999 is outside the range 1024 to 65535");
        QTest::newRow("log level out of the enumeration")
            << QStringLiteral("Logging/LogLevel") << QStringLiteral("42") << 255
            << QStringLiteral("[ERROR] Invalid value for Logging/LogLevel: 42 is not one of the values 0, 1, 2, 3, 4, 5");
        QTest::newRow("flag") << QStringLiteral("Network/LocalConnectOnly") << QStringLiteral("maybe") << 255
                              << QStringLiteral("[ERROR] Invalid value for Network/LocalConnectOnly: "
                                                "\"maybe\" is neither true nor false");
        QTest::newRow("valid port") << port << QStringLiteral("21112") << 0 << QString();
        QTest::newRow("unknown key") << QStringLiteral("No/SuchKey") << QStringLiteral("1") << 0
                                     << QStringLiteral("[WARNING] No/SuchKey is no known configuration key (mistyped?); "
                                                       "the value is stored all the same.");
    }

    void setChecksTheValue()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(int, exitCode);
        QFETCH(QString, message);

        const auto before = storedText();
        const auto run = config({QStringLiteral("set"), key, value});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        // Exit 0 must go with "[OK]" and any other exit code with "[FAIL]".
        QCOMPARE(run.output.trimmed(), exitCode == 0 ? QStringLiteral("[OK]") : QStringLiteral("[FAIL]"));
        if (!message.isEmpty()) {
            // The error output is split into lines and the message must be one whole line of it,
            // since other lines may come with it.
            QVERIFY2(run.errors.split(QLatin1Char('\n')).contains(message), qPrintable(run.errors));
        }
        // An accepted value must read back unchanged. A refused one must leave the stored files
        // untouched.
        if (exitCode == 0) {
            QCOMPARE(get(key), value);
        } else {
            QCOMPARE(storedText(), before);
        }
    }

    void unsetRemovesValue()
    {
        QCOMPARE(config({QStringLiteral("set"), QStringLiteral("Network/CorlanServerPort"), QStringLiteral("21111")}).exitCode, 0);
        QCOMPARE(config({QStringLiteral("unset"), QStringLiteral("Network/CorlanServerPort")}).output.trimmed(), QStringLiteral("[OK]"));
        // Back to the value the programs use without a stored one.
        QCOMPARE(get(QStringLiteral("Network/CorlanServerPort")), QStringLiteral("21100"));
        // Unset removes the key from the files and does not store the default value.
        QVERIFY(!storedText().contains(QLatin1String("CorlanServerPort")));

        // A key that holds no value is no error.
        QCOMPARE(config({QStringLiteral("unset"), QStringLiteral("Network/CorlanServerPort")}).exitCode, 0);
    }

    void exportClearImport()
    {
        // export writes sections as JSON objects, so "Test/Exported" becomes {"Test": {"Exported":
        // "yes"}}.
        const auto file = m_files.filePath(QStringLiteral("exported.json"));

        QCOMPARE(config({QStringLiteral("set"), QStringLiteral("Test/Exported"), QStringLiteral("yes")}).exitCode, 0);
        QCOMPARE(config({QStringLiteral("export"), file}).output.trimmed(), QStringLiteral("[OK]"));
        QFile exported(file);
        QVERIFY(exported.open(QFile::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(exported.readAll()).object().value(QLatin1String("Test")).toObject(),
                 (QJsonObject{{QStringLiteral("Exported"), QStringLiteral("yes")}}));

        QCOMPARE(config({QStringLiteral("clear")}).output.trimmed(), QStringLiteral("[OK]"));
        // After clear, get returns an empty string, because the key no longer exists and get turns
        // a failure into an empty string.
        QCOMPARE(get(QStringLiteral("Test/Exported")), QString());

        QCOMPARE(config({QStringLiteral("import"), file}).output.trimmed(), QStringLiteral("[OK]"));
        QCOMPARE(get(QStringLiteral("Test/Exported")), QStringLiteral("yes"));
    }

    void applyImportsWithServiceStopped()
    {
        const auto file = m_files.filePath(QStringLiteral("apply.json"));
        QFile json(file);
        QVERIFY(json.open(QFile::WriteOnly));
        // The port is written as a JSON number and reads back as the text "21222".
        json.write(R"({"Network": {"CorlanServerPort": 21222}})");
        json.close();

        const auto run = config({QStringLiteral("apply"), file});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(get(QStringLiteral("Network/CorlanServerPort")), QStringLiteral("21222"));
    }

    void importOfBrokenFileFails()
    {
        const auto file = m_files.filePath(QStringLiteral("broken.json"));
        QFile json(file);
        QVERIFY(json.open(QFile::WriteOnly));
        // The JSON is cut off after the first key, so it cannot be parsed. Import must fail with
        // 255, and the message is checked only by its start.
        json.write("{\"Network\": ");
        json.close();

        const auto run = config({QStringLiteral("import"), file});
        QCOMPARE(run.exitCode, 255);
        QVERIFY(run.errors.startsWith(QLatin1String("[ERROR] Configuration file is no valid JSON configuration")));
    }

    void exportFailures_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("message");

        // The tests may run with administrator rights, which write anywhere: the failures come
        // from the paths themselves.
        QTest::newRow("folder that cannot exist") << QStringLiteral("not-a-folder/exported.json")
                                                  << QStringLiteral("Output directory is not writable!");
        // "%1" stands for the full target path and is replaced in exportFailures.
        QTest::newRow("target is a folder") << QStringLiteral("a-folder")
                                            << QStringLiteral("Could not write the configuration to %1!");
    }

    void exportFailures()
    {
        QFETCH(QString, target);
        QFETCH(QString, message);

        // Both rows need a plain file named "not-a-folder", so that no folder of that name can be
        // created, and an existing folder "a-folder", so that the target cannot be written as a
        // file. mkpath also succeeds when the folder already exists.
        QFile plainFile(m_files.filePath(QStringLiteral("not-a-folder")));
        QVERIFY(plainFile.open(QFile::WriteOnly));
        plainFile.close();
        QDir(m_files.path()).mkpath(QStringLiteral("a-folder"));

        const auto path = m_files.filePath(target);
        const auto run = config({QStringLiteral("export"), path});
        QCOMPARE(run.exitCode, 255);
        // The placeholder is replaced in a copy of message, so the fetched value stays as it was.
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] ") + QString(message).replace(QLatin1String("%1"), path));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[FAIL]"));
    }

    // Export must refuse a FIFO and a file with a second hard link, and must leave both untouched.
    void exportLeavesSpecialFilesAsTheyWere()
    {
        const auto fifo = m_files.filePath(QStringLiteral("export.fifo"));
        const auto linked = m_files.filePath(QStringLiteral("linked.json"));
        const auto other = m_files.filePath(QStringLiteral("other-name.json"));
        // A FIFO is not a regular file, so afterwards it must still exist and still not be a
        // regular file.
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        {
            QFile file(other);
            QVERIFY(file.open(QFile::WriteOnly) && file.write("{}\n") == 3);
        }
        // After the hard link, linked and other are one file with a link count of 2.
        QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(linked).constData()) == 0);

        for (const auto& path : {fifo, linked}) {
            const auto run = config({QStringLiteral("export"), path});
            QCOMPARE(run.exitCode, 255);
            QVERIFY2(run.errors.contains(QStringLiteral("Could not write the configuration to %1!").arg(path)) &&
                         run.errors.contains(QStringLiteral("left as it is")),
                     qPrintable(run.errors));
        }
        QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
        struct stat status{};
        QVERIFY(::stat(QFile::encodeName(linked).constData(), &status) == 0);
        // A count of 2 shows that linked still shares its file with other; if a new file had been
        // put in its place, its count would be 1.
        QCOMPARE(int(status.st_nlink), 2);
        QFile file(other);
        QVERIFY(file.open(QFile::ReadOnly));
        // The shared content is still the three bytes written before, so the export wrote nothing
        // into the linked file.
        QCOMPARE(file.readAll(), QByteArray("{}\n"));
    }

    void exportToReadOnlyFileFails()
    {
        // A process with effective user 0 writes through owner-only read permission, so this test
        // could not fail there and is skipped.
        if (geteuid() == 0) {
            QSKIP("an administrator writes read-only files");
        }

        const auto path = m_files.filePath(QStringLiteral("read-only.json"));
        QFile file(path);
        QVERIFY(file.open(QFile::WriteOnly));
        file.close();
        // The file exists but only its owner may read it, and nobody may write it, so export must
        // refuse it with the "not writable" error.
        QVERIFY(file.setPermissions(QFile::ReadOwner));

        const auto run = config({QStringLiteral("export"), path});
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] Output file is not writable!"));
    }
};

CORLAN_TEST_GUILESS_MAIN(ConfigCommandsTest)

#include "test_config.moc"
