/*
 * Tests of UserConfig against a real CorlanCore whose template and user configuration folders are
 * fresh temporary directories for each test. init builds the plugin folder and the core and points
 * the configuration at both directories; only then do the tests construct UserConfig objects,
 * which read the store named storeName and write it back with flush. The cases cover defaults with
 * an empty user folder, where flushed values land on disk, how a template file forces back only
 * the keys it contains at each start, and a template path that cannot be read as a file.
 */
#include <QJsonDocument>
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "TestEnvironment.h"
#include "UserConfig.h"

namespace
{

const auto storeName = QStringLiteral("CorlanMaster");

// Returns false when the file cannot be opened or nothing was written. Truncate makes a second
// call replace the file rather than extend it.
bool writeJson(const QString& path, const QJsonObject& json)
{
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(QJsonDocument(json).toJson()) > 0;
}

}

class UserConfigTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The plugin folder is created before the core, and cleanup destroys them in reverse
        // order. Replacing the temporary directories here deletes the previous test's ones, so
        // each test starts with empty folders.
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform")}));
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("UserConfigTest")));
        m_templates.reset(new QTemporaryDir);
        m_userFolder.reset(new QTemporaryDir);
        // Both directories must be set before any UserConfig is built, because the tests expect
        // stored values to be there right after construction.
        m_core->configuration()->setConfigurationTemplatesDirectory(m_templates->path());
        m_core->configuration()->setUserConfigurationDirectory(m_userFolder->path());
    }

    void cleanup()
    {
        m_core.reset();
        m_folder.reset();
    }

    // With nothing in either folder every getter returns its built-in default, and the store can
    // still be written.
    void defaultsOnFirstStart()
    {
        UserConfig config(storeName);
        QCOMPARE(config.monitoringScreenSize(), 150);
        QCOMPARE(config.slideshowDuration(), 3000);
        QCOMPARE(config.spotlightRealtime(), true);
        QCOMPARE(config.noToolTips(), false);
        QVERIFY(config.checkedNetworkObjects().isEmpty());
        QVERIFY(config.splitterStates().isEmpty());
        QVERIFY(config.windowState().isNull());
        QCOMPARE(config.defaultRole(), 0);
        QVERIFY(config.store()->isWritable());
    }

    // The inner scope ends the first config before the file is read. On disk the values sit under
    // a UI object in a file named after the store, and a list value is wrapped in an object under
    // JsonStoreArray.
    void savedInTheUserFolder()
    {
        {
            UserConfig config(storeName);
            config.setComputerPositions({QJsonObject{{QStringLiteral("uid"), QStringLiteral("{x}")}}});
            config.setMonitoringScreenSize(300);
            QVERIFY(config.store()->flush(&config));
        }
        QFile file(QDir(m_userFolder->path()).filePath(QStringLiteral("CorlanMaster.json")));
        QVERIFY(file.open(QFile::ReadOnly));
        const auto ui = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("UI")).toObject();
        QCOMPARE(ui.value(QStringLiteral("MonitoringScreenSize")).toInt(), 300);
        QCOMPARE(ui.value(QStringLiteral("ComputerPositions")).toObject().value(QStringLiteral("JsonStoreArray")).toArray().size(), 1);

        UserConfig reloaded(storeName);
        QCOMPARE(reloaded.monitoringScreenSize(), 300);
    }

    // Row one: a template that sets only NoToolTips pins that flag to true but leaves the
    // operator's splitters, so a later operator change of the splitters survives. Row two: a
    // template holding the whole SplitterStates object, wrapped in JsonStoreObject, pins the
    // splitters to {MainSplitter: t} while NoToolTips stays the operator's, so flipping it to true
    // survives the restart.
    void templateOverridesItsKeysOnly_data()
    {
        QTest::addColumn<QJsonObject>("templateUi");
        QTest::addColumn<bool>("noToolTips");
        QTest::addColumn<QJsonObject>("splitterStates");
        QTest::addColumn<QJsonObject>("splitterStatesAfterChange");

        const QJsonObject operatorSplitters{{QStringLiteral("MainSplitter"), QStringLiteral("a")},
                                            {QStringLiteral("SlideshowSplitter"), QStringLiteral("b")}};
        const QJsonObject changedSplitters{{QStringLiteral("SpotlightSplitter"), QStringLiteral("c")}};
        const QJsonObject templateSplitters{{QStringLiteral("MainSplitter"), QStringLiteral("t")}};
        QTest::newRow("one flag") << QJsonObject{{QStringLiteral("NoToolTips"), true}} << true << operatorSplitters
                                  << changedSplitters;
        QTest::newRow("whole object")
            << QJsonObject{{QStringLiteral("SplitterStates"), QJsonObject{{QStringLiteral("JsonStoreObject"), templateSplitters}}}}
            << false << templateSplitters << templateSplitters;
    }

    void templateOverridesItsKeysOnly()
    {
        QFETCH(QJsonObject, templateUi);
        QFETCH(bool, noToolTips);
        QFETCH(QJsonObject, splitterStates);
        QFETCH(QJsonObject, splitterStatesAfterChange);

        {
            // First start stores the operator's values: NoToolTips false, size 400 and two
            // splitters.
            UserConfig config(storeName);
            config.setNoToolTips(false);
            config.setMonitoringScreenSize(400);
            config.setSplitterStates({{QStringLiteral("MainSplitter"), QStringLiteral("a")},
                                      {QStringLiteral("SlideshowSplitter"), QStringLiteral("b")}});
            QVERIFY(config.store()->flush(&config));
        }
        const auto templateFile = QDir(m_templates->path()).filePath(QStringLiteral("CorlanMaster.json"));
        // The template is looked up in the templates directory under the same file name as the
        // user file.
        QCOMPARE(UserConfig::templateFilePath(storeName), templateFile);
        QVERIFY(writeJson(templateFile, {{QStringLiteral("UI"), templateUi}}));
        // Kept to show at the end that flushing never writes to the template file.
        const auto templateBefore = QFileInfo(templateFile).lastModified();

        {
            UserConfig config(storeName);
            QCOMPARE(config.noToolTips(), noToolTips);
            QCOMPARE(config.splitterStates(), splitterStates);
            QCOMPARE(config.monitoringScreenSize(), 400);
            // The operator changes both; at the next start the template's keys are back.
            config.setNoToolTips(!noToolTips);
            config.setSplitterStates({{QStringLiteral("SpotlightSplitter"), QStringLiteral("c")}});
            QVERIFY(config.store()->flush(&config));
        }

        UserConfig config(storeName);
        // Row one: the template has NoToolTips, so true comes back although false was saved. Row
        // two: the key is absent, so the saved true stays.
        QCOMPARE(config.noToolTips(), templateUi.contains(QStringLiteral("NoToolTips")) ? noToolTips : !noToolTips);
        QCOMPARE(config.splitterStates(), splitterStatesAfterChange);
        QCOMPARE(QFileInfo(templateFile).lastModified(), templateBefore);
    }

    void unreadableTemplateIsSkipped()
    {
        // The template path is made a directory, so it cannot be opened as a file; the config
        // still loads and MonitoringScreenSize keeps its default of 150.
        const auto templateFile = QDir(m_templates->path()).filePath(QStringLiteral("CorlanMaster.json"));
        QVERIFY(QDir().mkpath(templateFile));
        UserConfig config(storeName);
        QCOMPARE(config.monitoringScreenSize(), 150);
    }

private:
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
    QScopedPointer<QTemporaryDir> m_templates;
    QScopedPointer<QTemporaryDir> m_userFolder;
};

CORLAN_TEST_MAIN(UserConfigTest)

#include "test_userconfig.moc"
