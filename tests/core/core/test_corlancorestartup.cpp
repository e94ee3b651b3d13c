/*
 * Starts real cores against a prepared plug-in folder and a stored configuration to check what
 * startup decides: the session id and log file name, plug-in version upgrades, the installation
 * id, which plug-in file names load, the logging of plug-in discovery, the user-groups back-end
 * and the UI translations. Each test builds a PluginFolder, writes configuration with
 * storeConfiguration and sets environment variables before it constructs a CorlanCore, because the
 * core reads them while it is being constructed. cleanup clears those variables after every test.
 * Startup without a platform plug-in is watched from outside, through a helper program.
 */
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

#include "BuiltinFeatures.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxPairInviteDialog.h"
#include "Logger.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TranslationLoader.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

using CoreTestSupport::PluginFolder;

namespace
{

// The dummy plug-in's uid in braced form, which is the key under which recorded plug-in versions
// are looked up below.
const QString defaultDummyKey = QUuid(QString::fromLatin1(CoreTestSupport::DefaultDummyUid)).toString(QUuid::WithBraces);

// A translation file without messages: the file format's magic number alone.
QByteArray emptyTranslation()
{
    return QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd");
}

QString readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file yields an empty string, so the contains() checks on it simply
    // find nothing.
    return file.open(QFile::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void setSessionIdVariable(const QVariant& value)
{
    // A null QVariant means the variable is unset, while an empty string still sets it, so the two
    // cases in sessionId_data stay apart.
    if (value.isNull()) {
        qunsetenv("CORLAN_SESSION_ID");
    } else {
        qputenv("CORLAN_SESSION_ID", value.toString().toUtf8());
    }
}

}

class CorlanCoreStartupTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        // Runs after every test function and every data row, so variables set for one core's
        // startup do not reach the next.
        qunsetenv("CORLAN_SESSION_ID");
        qunsetenv("CORLAN_LOG_LEVEL");
        qunsetenv(CoreTestSupport::UpgradedFromVariable);
    }

    // A multi-session server with a dummy plug-in of version 2.0 that has never run here.
    void multiSessionServer()
    {
        PluginFolder plugins({QStringLiteral("test-platform"), QStringLiteral("dummy-default")});
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setMultiSession(true);
        });
        // Set before the core is constructed, which is when the session id is read.
        qputenv("CORLAN_SESSION_ID", "3");

        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
            QCOMPARE(core.sessionId(), 3);
            // By default each user's logs go to a folder of their own in the temporary folder.
            QCOMPARE(core.logger()->logFilePath(),
                     QDir::temp().filePath(QStringLiteral("corlan-%1/CorlanServer-3.log").arg(::geteuid())));
            // The log file must already exist once construction returns.
            QVERIFY(QFileInfo::exists(core.logger()->logFilePath()));

            // With no version recorded in the stored configuration, the core announces an upgrade
            // through the environment variable, naming 1.1 as the version it came from.
            QCOMPARE(qEnvironmentVariable(CoreTestSupport::UpgradedFromVariable), QStringLiteral("1.1"));
            QCOMPARE(core.configuration()->pluginVersions().value(defaultDummyKey).toString(), QStringLiteral("2.0"));
            // The new plug-in version counts as recorded only after this flush; the second core
            // below relies on it.
            QVERIFY(core.configuration()->store()->flush(core.configuration()));
        }

        // Recorded: the next start upgrades nothing.
        qunsetenv(CoreTestSupport::UpgradedFromVariable);
        {
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
            QVERIFY(!qEnvironmentVariableIsSet(CoreTestSupport::UpgradedFromVariable));
            QCOMPARE(core.configuration()->pluginVersions().value(defaultDummyKey).toString(), QStringLiteral("2.0"));
        }
    }

    // A recorded version newer than the installed plug-in is not treated as an upgrade, and the
    // record is brought back to the installed 2.0.
    void newerRecordedVersion()
    {
        PluginFolder plugins({QStringLiteral("test-platform"), QStringLiteral("dummy-default")});
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setPluginVersions(QJsonObject{{defaultDummyKey, QStringLiteral("9.0")}});
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
        QVERIFY(!qEnvironmentVariableIsSet(CoreTestSupport::UpgradedFromVariable));
        QCOMPARE(core.configuration()->pluginVersions().value(defaultDummyKey).toString(), QStringLiteral("2.0"));
    }

    void sessionId_data()
    {
        QTest::addColumn<CorlanCore::Component>("component");
        QTest::addColumn<bool>("multiSession");
        QTest::addColumn<QVariant>("variable");
        QTest::addColumn<int>("platformSessionId");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("platformAsked");

        const auto server = CorlanCore::Component::Server;
        const QVariant unset;
        // Only multi-session Server and Master cores get a non-zero id. A numeric variable wins
        // and the platform is not asked. An empty or non-numeric value gives 0 without asking the
        // platform, and so does 4294967299: it is 2^32 + 3, so a value cut to 32 bits would give
        // 3. Only an unset variable makes the core ask the platform, whose -1 for an unknown
        // session also gives 0.
        QTest::newRow("service") << CorlanCore::Component::Service << true << QVariant(3) << 5 << 0 << false;
        QTest::newRow("single session") << server << false << QVariant(3) << 5 << 0 << false;
        QTest::newRow("variable") << server << true << QVariant(3) << 5 << 3 << false;
        QTest::newRow("empty variable") << server << true << QVariant(QString()) << 5 << 0 << false;
        QTest::newRow("no number") << server << true << QVariant(QStringLiteral("three")) << 5 << 0 << false;
        QTest::newRow("beyond 32 bits") << server << true << QVariant(QStringLiteral("4294967299")) << 5 << 0 << false;
        QTest::newRow("platform") << server << true << unset << 5 << 5 << true;
        QTest::newRow("platform unknown") << server << true << unset << -1 << 0 << true;
        QTest::newRow("master") << CorlanCore::Component::Master << true << unset << 2 << 2 << true;
    }

    void sessionId()
    {
        QFETCH(CorlanCore::Component, component);
        QFETCH(bool, multiSession);
        QFETCH(QVariant, variable);
        QFETCH(int, platformSessionId);
        QFETCH(int, expected);
        QFETCH(bool, platformAsked);

        PluginFolder plugins;
        CoreTestSupport::storeConfiguration([multiSession](CorlanConfiguration& configuration) {
            configuration.setMultiSession(multiSession);
        });
        auto* platform = plugins.platform();
        QVERIFY(platform);
        // The answer is set and older calls are cleared before the core starts, so callsOf sees
        // only this core's question.
        platform->setAnswer(QStringLiteral("currentSessionId"), platformSessionId);
        platform->clearCalls();
        setSessionIdVariable(variable);

        CorlanCore core(QCoreApplication::instance(), component, QStringLiteral("Server"));
        QCOMPARE(core.sessionId(), expected);
        QCOMPARE(!platform->callsOf(QStringLiteral("currentSessionId")).isEmpty(), platformAsked);

        // Session 0 gets no suffix (CorlanServer.log), while session 3 gets CorlanServer-3.log.
        const QString logName = expected ? QStringLiteral("CorlanServer-%1.log").arg(expected) : QStringLiteral("CorlanServer.log");
        QCOMPARE(QFileInfo(core.logger()->logFilePath()).fileName(), logName);
        platform->reset();
    }

    void noPlatformPlugin()
    {
        PluginFolder plugins({QStringLiteral("dummy-default")});

        // A separate process is used because startup without a platform plug-in ends the process.
        // Either a crash or a non-zero exit is accepted; the error must be on stderr and stdout
        // must stay empty.
        QProcess helper;
        helper.start(CoreTestSupport::helperProgram(), {});
        QVERIFY(helper.waitForFinished());
        QVERIFY(helper.exitStatus() == QProcess::CrashExit || helper.exitCode() != 0);
        QVERIFY(helper.readAllStandardError().contains("PlatformPluginManager: no platform plugin available!"));
        QVERIFY(helper.readAllStandardOutput().isEmpty());
    }

    void installationId_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("kept");

        // An empty or malformed stored id is replaced by a new one; only a valid uuid is kept as
        // it is.
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("no uuid") << QStringLiteral("not-a-uuid") << false;
        QTest::newRow("valid") << QStringLiteral("3b2f1c4e-8d7a-4f60-9e1b-2c3d4e5f6a7b") << true;
    }

    void installationId()
    {
        QFETCH(QString, stored);
        QFETCH(bool, kept);

        PluginFolder plugins;
        CoreTestSupport::storeConfiguration([&stored](CorlanConfiguration& configuration) {
            configuration.setInstallationID(stored);
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
        const auto installationId = core.configuration()->installationID();
        // Whatever was stored, the result is a valid uuid written without braces.
        QVERIFY(!QUuid::fromString(installationId).isNull());
        QVERIFY(!installationId.startsWith(QLatin1Char('{')));
        QCOMPARE(installationId == stored, kept);
    }

    void pluginFileNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("loaded");

        // A lower-case lib prefix is skipped unless it is libcorlan, while Lib with a capital L
        // counts as a plain name; a .so.1 suffix does not load.
        QTest::newRow("lib prefix") << QStringLiteral("libdummy.so") << false;
        QTest::newRow("libcorlan prefix") << QStringLiteral("libcorlan-dummy.so") << true;
        QTest::newRow("capital Lib") << QStringLiteral("Libdummy.so") << true;
        QTest::newRow("plain") << QStringLiteral("dummy.so") << true;
        QTest::newRow("other suffix") << QStringLiteral("dummy.so.1") << false;
    }

    void pluginFileNames()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, loaded);

        PluginFolder plugins;
        QVERIFY(plugins.addCopy(QStringLiteral("dummy-default"), fileName));

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
        const auto* pluginManager = core.pluginManager();
        const Plugin::Uid dummyUid(QString::fromLatin1(CoreTestSupport::DefaultDummyUid));
        QCOMPARE(pluginManager->pluginUids().contains(dummyUid), loaded);
        QCOMPARE(pluginManager->pluginName(dummyUid), loaded ? QStringLiteral("DummyDefault") : QString());

        // The platform file matches both name filters and is listed once; the built-in feature
        // providers follow the loaded plug-ins.
        QCOMPARE(pluginManager->pluginObjects().size(), (loaded ? 2 : 1) + 5);
        // The pair-invite dialog closes the list as the last built-in provider. With the dummy
        // loaded there are 2 plug-ins plus 5 providers, which makes 7 objects.
        QCOMPARE(pluginManager->pluginObjects().last(), &core.builtinFeatures()->pairInviteDialog());
        QCOMPARE(pluginManager->pluginInterfaces().size(), pluginManager->pluginObjects().size());

        // An unknown uid gives a null interface and an empty name.
        QVERIFY(pluginManager->pluginInterface(QUuid::createUuid()) == nullptr);
        QVERIFY(pluginManager->pluginName(QUuid::createUuid()).isEmpty());
    }

    void discoveryMessages_data()
    {
        QTest::addColumn<QByteArray>("logLevelVariable");
        QTest::addColumn<bool>("discoveryLogged");

        // With the debug level set only in the configuration, the discovery messages reach the
        // log; with the same level coming from CORLAN_LOG_LEVEL they do not. The upgrade message
        // is expected either way.
        QTest::newRow("configured debug level") << QByteArray() << true;
        QTest::newRow("level from the environment") << QByteArray("debug") << false;
    }

    void discoveryMessages()
    {
        QFETCH(QByteArray, logLevelVariable);
        QFETCH(bool, discoveryLogged);

        PluginFolder plugins({QStringLiteral("test-platform"), QStringLiteral("dummy-default")});
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setLogLevel(Logger::LogLevel::Debug);
        });
        if (!logLevelVariable.isEmpty()) {
            qputenv("CORLAN_LOG_LEVEL", logLevelVariable);
        }

        QString logFilePath;
        {
            // The core lives in its own scope, so it and its logger are gone before the log is
            // read; the path is copied out first because the logger goes with the core.
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("Discovery"));
            QVERIFY(CorlanCore::isDebugging());
            logFilePath = core.logger()->logFilePath();
        }

        const auto log = readFile(logFilePath);
        QCOMPARE(log.contains(QStringLiteral("discovered plugin \"DummyDefault\"")), discoveryLogged);
        QVERIFY(log.contains(QStringLiteral("Upgrading plugin \"DummyDefault\" from \"1.1\" to \"2.0\"")));
        // Removing the log keeps the next row's check from matching this row's lines.
        QFile::remove(logFilePath);
    }

    void userGroupsBackends()
    {
        // Two user-group back-ends are installed, so the configured one can differ from the
        // default.
        PluginFolder plugins({QStringLiteral("test-platform"), QStringLiteral("dummy-default"), QStringLiteral("dummy-other")});
        const Plugin::Uid defaultUid(QString::fromLatin1(CoreTestSupport::DefaultDummyUid));
        const Plugin::Uid otherUid(QString::fromLatin1(CoreTestSupport::OtherDummyUid));
        CoreTestSupport::storeConfiguration([&otherUid](CorlanConfiguration& configuration) {
            configuration.setUserGroupsBackend(otherUid);
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
        auto* manager = core.userGroupsBackendManager();
        QVERIFY(manager);
        QCOMPARE(manager->availableBackends(),
                 (QMap<Plugin::Uid, QString>{{defaultUid, QStringLiteral("DummyDefault")}, {otherUid, QStringLiteral("DummyOther")}}));
        QCOMPARE(manager->configuredBackend()->userGroupsBackendName(), QStringLiteral("DummyOther"));

        // A uid that names no loaded back-end falls back to the default, but only once reloaded.
        core.configuration()->setUserGroupsBackend(QUuid::createUuid());
        QCOMPARE(manager->configuredBackend()->userGroupsBackendName(), QStringLiteral("DummyOther"));
        manager->reloadConfiguration();
        QCOMPARE(manager->configuredBackend()->userGroupsBackendName(), QStringLiteral("DummyDefault"));
    }

    void translations()
    {
        // A translation of its own for a resource name the system does not use.
        const QDir translationsDir(CorlanCore::translationsDirectory());
        // Passing "." makes mkpath create the translations folder itself if it is missing.
        QVERIFY(translationsDir.mkpath(QStringLiteral(".")));
        const auto translationFile = translationsDir.filePath(QStringLiteral("corlantest_de.qm"));
        QFile file(translationFile);
        QVERIFY(file.open(QFile::WriteOnly));
        file.write(emptyTranslation());
        file.close();

        PluginFolder plugins;
        // Each pass stores a language and then starts a new core, which reads that language during
        // construction.
        for (const auto& language : {QStringLiteral("English (en_US)"), QStringLiteral("Deutsch - German (de_DE)")}) {
            CoreTestSupport::storeConfiguration([&language](CorlanConfiguration& configuration) {
                configuration.setUiLanguage(language);
            });
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("Server"));
            const auto english = language.startsWith(QLatin1String("English"));

            // Loading the same resource twice must succeed both times, yet the count below allows
            // at most one translator on the core.
            QVERIFY(TranslationLoader::load(QStringLiteral("corlantest")));
            QVERIFY(TranslationLoader::load(QStringLiteral("corlantest")));
            // English installs no translator; German installs exactly one, named after the
            // resource.
            QCOMPARE(core.findChildren<QTranslator*>(QStringLiteral("corlantest")).size(), english ? 0 : 1);
            if (!english) {
                // The German choice also sets the default locale, and a resource with no file
                // fails to load.
                QCOMPARE(QLocale().name(), QStringLiteral("de_DE"));
                QVERIFY(!TranslationLoader::load(QStringLiteral("corlanmissing")));
            }
        }

        // Puts back the default locale changed by the German core, so later tests run with the C
        // locale.
        QLocale::setDefault(QLocale::c());
        QFile::remove(translationFile);
    }
};

CORLAN_TEST_GUILESS_MAIN(CorlanCoreStartupTest)
#include "test_corlancorestartup.moc"
