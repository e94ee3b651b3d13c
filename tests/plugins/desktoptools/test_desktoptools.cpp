/*
 * Loads the built desktoptools plug-in into a configurator core over the recording test platform.
 * It checks the plug-in's features, the sub-features built from the predefined application and
 * website lists, the configuration upgrade, the configuration page, the start dialog, and the
 * server and worker sides of starting programs and opening websites. init copies the plug-in into
 * a fresh plug-in folder, builds the core and a DesktopToolsConfiguration over the core's
 * configuration with both lists emptied, and finds the plug-in object by class name; cleanup
 * releases them in reverse order. MenuMaster stands in for the master wherever the plug-in needs a
 * main window, a user configuration or a sub-feature menu. Calls the plug-in makes to the
 * platform, such as runProgramAsUser, are read back from the test platform's record.
 */
#include <QJsonArray>
#include <QJsonObject>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QTableWidget>
#include <QtTest>

#include "../../core/feature/MasterStub.h"
#include "ComputerControlInterfaceList.h"
#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "ConfigurationPage.h"
#include "CorlanMasterInterface.h"
#include "CorlanWorkerInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DesktopToolsConfiguration.h"
#include "FeatureMessage.h"
#include "FeatureProviderInterface.h"
#include "MessageContext.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestServer.h"

namespace
{

// Uids the plug-in must report for its two top-level features; every application sub-feature
// carries StartAppUid as its parent.
const Feature::Uid StartAppUid(QStringLiteral("da9ca56a-b2ad-4fff-8f8a-929b2927b442"));
const Feature::Uid OpenWebsiteUid(QStringLiteral("8a11a75d-b3db-48b6-b9cb-f8422ddd5b0c"));

// Being an enum class with default values, these give the integer keys 0 and 1, which must match
// the argument numbering the plug-in reads from feature messages.
enum class MessageArgument {
    Applications,
    WebsiteUrls
};

// Builds a uid whose last group is the number in hex, padded to twelve digits: for example, 1
// gives {00000000-0000-0000-0000-000000000001}. Entries and the feature uids expected from them
// can therefore be matched by number.
QUuid uidOf(int number)
{
    return QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(number, 12, 16, QLatin1Char('0')));
}

// One list element in the form the configuration stores; the tests use Type 1 for applications and
// 2 for websites, the same values the page writes for new rows.
QJsonObject entry(int type, const QString& name, const QString& path, int uid)
{
    return {{QStringLiteral("Type"), type}, {QStringLiteral("Name"), name}, {QStringLiteral("Path"), path},
            {QStringLiteral("Uid"), uidOf(uid).toString()}};
}

// Reads one column from top to bottom; a row without an item gives an empty string, so a malformed
// entry still keeps its place in the result.
QStringList columnTexts(const QTableWidget* table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) {
        texts.append(table->item(row, column) ? table->item(row, column)->text() : QString());
    }
    return texts;
}

// A master whose main window has the tool button "StartApp" with a menu of the application
// entries, rebuilt from the plug-in's features as the real master does; a child of the core, where
// the plug-in looks for it.
class MenuMaster : public MasterStub
{
public:
    // The master becomes a child of the core because the plug-in looks for it there. Its user
    // configuration is a JSON store at a path the test chooses, so each test can remove the file
    // first and read back afterwards what was written.
    MenuMaster(QObject* core, FeatureProviderInterface& provider, const QString& userFile) :
        m_provider(provider),
        m_userConfiguration(new Configuration::JsonStore(Configuration::Store::Scope::User, userFile))
    {
        setParent(core);
        // The button is a child of the main window and is found by the object name StartApp, which
        // the sub-feature menu shares.
        m_button = new QToolButton(&m_window);
        m_button->setObjectName(QStringLiteral("StartApp"));
    }

    QWidget* mainWindow() override
    {
        return &m_window;
    }
    Configuration::Object* userConfigurationObject() override
    {
        return &m_userConfiguration;
    }
    // Counts every rebuild, so tests can see whether and when the plug-in asks for one. It then
    // replaces the button's menu with a fresh one that lists each feature whose parent is
    // StartApp, in feature-list order, with each action named by its feature's uid string.
    void rebuildSubFeatureMenus() override
    {
        ++rebuilds;
        // Drops the previous menu so menus do not pile up as children of the button; on the first
        // call there is none, and deleting a null pointer does nothing.
        delete m_button->menu();
        auto* menu = new QMenu(m_button);
        menu->setObjectName(QStringLiteral("StartApp"));
        for (const auto& feature : m_provider.featureList()) {
            if (feature.parentUid() == StartAppUid) {
                menu->addAction(feature.displayName())->setObjectName(feature.uid().toString());
            }
        }
        m_button->setMenu(menu);
    }

    QMenu* menu() const
    {
        return m_button->menu();
    }

    // Public so tests can compare it directly; it starts at 0 for every master.
    int rebuilds{0};

private:
    FeatureProviderInterface& m_provider;
    QWidget m_window;
    QToolButton* m_button;
    Configuration::Object m_userConfiguration;
};
}

// The plug-in as the programs load it, over the recording test platform: its features and
// sub-features, the upgrade, the configuration page and the server's side of starting programs.
class DesktopToolsTest : public QObject
{
    Q_OBJECT
private:
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
    QScopedPointer<DesktopToolsConfiguration> m_configuration;
    // These three pointers are not owned here: the plug-in object and the platform belong to the
    // core and to the plug-in folder, and init sets them again before every test.
    QObject* m_plugin{nullptr};
    FeatureProviderInterface* m_provider{nullptr};
    TestPlatform* m_platform{nullptr};

    QStringList featureNames() const
    {
        QStringList names;
        for (const auto& feature : m_provider->featureList()) {
            names.append(feature.displayName());
        }
        return names;
    }

    // Goes through the meta-object system, so updateFeatures must be invokable there; a failed
    // invoke fails the current test.
    void updateFeatures()
    {
        QVERIFY(QMetaObject::invokeMethod(m_plugin, "updateFeatures"));
    }

private Q_SLOTS:
    void init()
    {
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform")}));
        // CORLAN_BUILD_DIR locates the built plug-ins; copying only this one into the fresh
        // folder, next to the test platform the folder was made with, keeps other plug-ins out of
        // the core.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("desktoptools.so")),
                            QDir(m_folder->path()).filePath(QStringLiteral("desktoptools.so"))));
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                    QStringLiteral("DesktopToolsTest")));
        m_configuration.reset(new DesktopToolsConfiguration(m_core->configuration()));
        // Both lists start empty, so every test begins with only the two top-level features unless
        // it fills a list itself.
        m_configuration->setPredefinedApplications({});
        m_configuration->setPredefinedWebsites({});
        m_plugin = nullptr;
        // If several objects matched, the last one would win; none at all leaves a null pointer,
        // which the next check catches.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArray("DesktopToolsFeaturePlugin")) {
                m_plugin = object;
            }
        }
        QVERIFY(m_plugin);
        m_provider = qobject_cast<FeatureProviderInterface*>(m_plugin);
        QVERIFY(m_provider);
        QVERIFY(qobject_cast<ConfigurationPagePluginInterface*>(m_plugin));
        m_platform = m_folder->platform();
        QVERIFY(m_platform);
        // Calls recorded while the core loaded are dropped, so later checks count only what a test
        // itself triggers.
        m_platform->clearCalls();
    }

    void cleanup()
    {
        // The configuration wrapper refers to the core's configuration, so it goes first; the
        // core, which holds the loaded plug-in, goes before the folder it was loaded from.
        m_configuration.reset();
        m_core.reset();
        m_folder.reset();
    }

    void identity()
    {
        auto* plugin = qobject_cast<PluginInterface*>(m_plugin);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("a54ee018-42bf-4569-90c7-0d8470125ccf")));
        QCOMPARE(plugin->version(), QVersionNumber(2, 0));
        QCOMPARE(plugin->name(), QStringLiteral("DesktopTools"));
        QCOMPARE(plugin->description(), QStringLiteral("Start apps and open websites in user sessions"));

        const auto& features = m_provider->featureList();
        QCOMPARE(features.size(), 2);
        QCOMPARE(features[0].name(), QStringLiteral("StartApp"));
        QCOMPARE(features[0].uid(), StartAppUid);
        QCOMPARE(features[1].name(), QStringLiteral("OpenWebsite"));
        QCOMPARE(features[1].uid(), OpenWebsiteUid);
        // Both top-level features carry the same flag set and no parent, and each icon URL must
        // load as an image; a failing URL is printed with the failure.
        for (const auto& feature : features) {
            QCOMPARE(int(feature.flags()), 0x702);
            QVERIFY(feature.parentUid().isNull());
            QVERIFY2(!QImage(feature.iconUrl()).isNull(), qPrintable(feature.iconUrl()));
        }
    }

    void subFeatures()
    {
        // The entries use uid numbers 1 and 2, so their features can be matched against uidOf(1)
        // and uidOf(2).
        m_configuration->setPredefinedApplications({entry(1, QStringLiteral("Editor"), QStringLiteral("gedit"), 1),
                                                    entry(1, QStringLiteral("Shell"), QStringLiteral("xterm -e sh"), 2)});
        updateFeatures();
        // Expected order: the two top-level features, then the configured entries in list order,
        // then the custom entry last.
        QCOMPARE(featureNames(), (QStringList{QStringLiteral("Start application"), QStringLiteral("Open website"),
                                              QStringLiteral("Editor"), QStringLiteral("Shell"),
                                              QStringLiteral("Custom application")}));
        const auto& features = m_provider->featureList();
        QCOMPARE(features[2].uid(), uidOf(1));
        QCOMPARE(features[2].parentUid(), StartAppUid);
        QCOMPARE(features[2].name(), QStringLiteral("StartApp"));
        // Sub-features have a flag set of their own, different from the top-level one checked in
        // identity.
        QCOMPARE(int(features[2].flags()), 0x102);
        QCOMPARE(features[3].description(), QStringLiteral("Start application \"xterm -e sh\""));
        // The custom entry runs the parent feature: the dialog.
        QCOMPARE(features[4].uid(), StartAppUid);
        QCOMPARE(features[4].parentUid(), StartAppUid);
        QCOMPARE(features[4].iconUrl(), QStringLiteral(":/core/document-edit.png"));
        QVERIFY(!QImage(features[4].iconUrl()).isNull());

        // With applications emptied, only the website entry and the custom website entry follow
        // the top-level features.
        m_configuration->setPredefinedApplications({});
        m_configuration->setPredefinedWebsites({entry(2, QStringLiteral("News"), QStringLiteral("example.org"), 3)});
        updateFeatures();
        QCOMPARE(featureNames(), (QStringList{QStringLiteral("Start application"), QStringLiteral("Open website"),
                                              QStringLiteral("News"), QStringLiteral("Custom website")}));
        QCOMPARE(m_provider->featureList()[2].description(), QStringLiteral("Open website \"example.org\""));

        // Loaded lists take effect when the program has loaded.
        m_configuration->setPredefinedWebsites({});
        // Emitting the signal by hand stands for the program finishing its load; with both lists
        // now empty, only the two top-level features remain, with no custom entries.
        emit m_core->applicationLoaded();
        QCOMPARE(m_provider->featureList().size(), 2);
    }

    // The legacy list is expected to be copied into the applications only when upgrading from a
    // version below 2.0 and only when it has entries.
    void upgrade_data()
    {
        QTest::addColumn<QVersionNumber>("oldVersion");
        QTest::addColumn<QJsonArray>("legacy");
        QTest::addColumn<bool>("copied");
        const QJsonArray programs{entry(1, QStringLiteral("Old"), QStringLiteral("old-program"), 7)};
        QTest::newRow("from 1.1") << QVersionNumber(1, 1) << programs << true;
        QTest::newRow("from 2.0") << QVersionNumber(2, 0) << programs << false;
        QTest::newRow("from 1.1 without legacy list") << QVersionNumber(1, 1) << QJsonArray() << false;
    }

    void upgrade()
    {
        QFETCH(QVersionNumber, oldVersion);
        QFETCH(QJsonArray, legacy);
        QFETCH(bool, copied);

        const QJsonArray current{entry(1, QStringLiteral("Current"), QStringLiteral("current"), 8)};
        m_configuration->setPredefinedApplications(current);
        // The legacy list sits under the key PredefinedPrograms in the DesktopTools section, apart
        // from the current applications list.
        m_configuration->setValue(QStringLiteral("PredefinedPrograms"), legacy, QStringLiteral("DesktopTools"));
        qobject_cast<PluginInterface*>(m_plugin)->upgrade(oldVersion);
        // The current list is replaced in the copied case and left alone otherwise, while the
        // legacy list stays as it was in every row.
        QCOMPARE(m_configuration->predefinedApplications(), copied ? legacy : current);
        QCOMPARE(m_configuration->legacyPredefinedPrograms(), legacy);
    }

    void page()
    {
        // The page is owned by the scoped pointer and deleted at the end of the test.
        QScopedPointer<ConfigurationPage> page(qobject_cast<ConfigurationPagePluginInterface*>(m_plugin)->createConfigurationPage());
        page->connectWidgets();
        page->initWidgets();
        QCOMPARE(page->objectName(), QStringLiteral("DesktopToolsConfigurationPage"));
        QCOMPARE(page->windowTitle(), QStringLiteral("Applications & websites"));
        auto* applications = page->findChild<QTableWidget*>(QStringLiteral("applicationTable"));
        auto* websites = page->findChild<QTableWidget*>(QStringLiteral("websiteTable"));
        QCOMPARE(applications->horizontalHeaderItem(1)->text(), QStringLiteral("Path"));
        QCOMPARE(websites->horizontalHeaderItem(1)->text(), QStringLiteral("URL"));
        for (const auto& [name, toolTip] : QList<QPair<QString, QString>>{
                 {QStringLiteral("addApplicationButton"), QStringLiteral("Add new application")},
                 {QStringLiteral("removeApplicationButton"), QStringLiteral("Remove selected application")},
                 {QStringLiteral("addWebsiteButton"), QStringLiteral("Add new website")},
                 {QStringLiteral("removeWebsiteButton"), QStringLiteral("Remove selected website")}}) {
            auto* button = page->findChild<QPushButton*>(name);
            QVERIFY2(button, qPrintable(name));
            QCOMPARE(button->toolTip(), toolTip);
            QVERIFY(!button->icon().isNull());
        }

        auto* add = page->findChild<QPushButton*>(QStringLiteral("addApplicationButton"));
        // Each click adds a row with the next numbered default name, makes it current and stores
        // it at once, so three clicks give three stored entries and leave row 2 current.
        for (int i = 0; i < 3; ++i) {
            add->click();
        }
        QCOMPARE(columnTexts(applications, 0), (QStringList{QStringLiteral("New application"), QStringLiteral("New application 2"),
                                                           QStringLiteral("New application 3")}));
        QCOMPARE(applications->currentRow(), 2);
        QCOMPARE(m_configuration->predefinedApplications().size(), 3);

        // Editing a cell rewrites the whole element, Type included.
        auto stored = m_configuration->predefinedApplications();
        auto second = stored[1].toObject();
        second[QStringLiteral("Type")] = 5;
        stored[1] = second;
        m_configuration->setPredefinedApplications(stored);
        applications->setCurrentCell(1, 1);
        // Changing the item's text is what triggers the page's write-back; the current cell was
        // set first so the edit belongs to row 1.
        applications->item(1, 1)->setText(QStringLiteral("gedit"));
        const auto edited = m_configuration->predefinedApplications()[1].toObject();
        QCOMPARE(edited.value(QStringLiteral("Type")).toInt(), 1);
        QCOMPARE(edited.value(QStringLiteral("Path")).toString(), QStringLiteral("gedit"));
        QCOMPARE(edited.value(QStringLiteral("Name")).toString(), QStringLiteral("New application 2"));
        QCOMPARE(applications->currentRow(), 1);

        // Remove takes the current row; without one nothing goes but the table is refilled.
        page->findChild<QPushButton*>(QStringLiteral("removeApplicationButton"))->click();
        QCOMPARE(columnTexts(applications, 0), (QStringList{QStringLiteral("New application"), QStringLiteral("New application 3")}));
        // Without a current row nothing is removed: both the table and the stored list still have
        // two entries.
        applications->setCurrentCell(-1, -1);
        page->findChild<QPushButton*>(QStringLiteral("removeApplicationButton"))->click();
        QCOMPARE(applications->rowCount(), 2);
        QCOMPARE(m_configuration->predefinedApplications().size(), 2);

        // A new website row gets its own default name and Type 2; the cell edit then fills its
        // Path.
        page->findChild<QPushButton*>(QStringLiteral("addWebsiteButton"))->click();
        websites->setCurrentCell(0, 1);
        websites->item(0, 1)->setText(QStringLiteral("example.org"));
        const auto website = m_configuration->predefinedWebsites()[0].toObject();
        QCOMPARE(website.value(QStringLiteral("Name")).toString(), QStringLiteral("New website"));
        QCOMPARE(website.value(QStringLiteral("Type")).toInt(), 2);
        QCOMPARE(website.value(QStringLiteral("Path")).toString(), QStringLiteral("example.org"));
    }

    void malformedEntries()
    {
        // A bare number and an object with only a Name: the table shows an empty name for the
        // number, and the feature list still has one sub-feature per element plus the custom
        // entry, 2 + 2 + 1 = 5.
        m_configuration->setPredefinedApplications({QJsonValue(7), QJsonObject{{QStringLiteral("Name"), QStringLiteral("No uid")}}});
        QScopedPointer<ConfigurationPage> page(qobject_cast<ConfigurationPagePluginInterface*>(m_plugin)->createConfigurationPage());
        page->initWidgets();
        auto* applications = page->findChild<QTableWidget*>(QStringLiteral("applicationTable"));
        QCOMPARE(columnTexts(applications, 0), (QStringList{QString(), QStringLiteral("No uid")}));
        updateFeatures();
        QCOMPARE(m_provider->featureList().size(), 5);
    }

    // Delete on a highlighted menu entry removes it from the teacher's own list only; the menu is
    // rebuilt and shown again once the key press has been handled.
    void deleteKeyInMenu_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("operatorEntriesLeft");
        // Menu row 0 is the configured entry and row 1 the user's own one; the second column gives
        // how many entries the user list keeps afterwards.
        QTest::newRow("own entry") << 1 << 0;
        QTest::newRow("configured entry") << 0 << 1;
    }

    void deleteKeyInMenu()
    {
        QFETCH(int, row);
        QFETCH(int, operatorEntriesLeft);

        // The user file is removed first, so the user list starts empty and the later file check
        // sees only what this test wrote.
        const auto userFile = QDir::temp().filePath(QStringLiteral("master-user.json"));
        QFile::remove(userFile);
        m_configuration->setPredefinedApplications({entry(1, QStringLiteral("Configured"), QStringLiteral("a"), 21)});
        MenuMaster master(m_core.get(), *m_provider, userFile);
        {
            DesktopToolsConfiguration user(master.userConfigurationObject());
            user.setPredefinedApplications({entry(1, QStringLiteral("Own"), QStringLiteral("b"), 22)});
        }
        updateFeatures();
        QCOMPARE(featureNames(), (QStringList{QStringLiteral("Start application"), QStringLiteral("Open website"),
                                              QStringLiteral("Configured"), QStringLiteral("Own"),
                                              QStringLiteral("Custom application")}));
        // updateFeatures led to exactly one menu rebuild, after which the menu lists both entries
        // and the custom one.
        QCOMPARE(master.rebuilds, 1);

        auto* menu = master.menu();
        QVERIFY(menu);
        // Without a highlighted entry the key is the menu's.
        QKeyEvent unhandled(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        // With no active action the filter returns false and leaves the key to the menu.
        QVERIFY(!m_plugin->eventFilter(menu, &unhandled));

        menu->setActiveAction(menu->actions().at(row));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        // The press is consumed, but the rebuild has not yet happened: it is deferred until after
        // the key press has been handled.
        QVERIFY(m_plugin->eventFilter(menu, &press));
        QCOMPARE(master.rebuilds, 1);

        // The menu shown again is closed as soon as it is up.
        QTimer closer;
        connect(&closer, &QTimer::timeout, [] {
            if (auto* popup = QApplication::activePopupWidget()) {
                popup->close();
            }
        });
        closer.start(50);
        // Waits for the deferred rebuild; once it has happened, the lists and the user file have
        // been updated.
        QTRY_COMPARE(master.rebuilds, 2);

        QCOMPARE(DesktopToolsConfiguration(master.userConfigurationObject()).predefinedApplications().size(), operatorEntriesLeft);
        QCOMPARE(m_configuration->predefinedApplications().size(), 1);
        QFile stored(userFile);
        QVERIFY(stored.open(QFile::ReadOnly));
        // The user file still holds the text "Own" only in the row where the configured entry was
        // the one targeted.
        QCOMPARE(stored.readAll().contains("Own"), operatorEntriesLeft == 1);
        // Two top-level features, Configured, the custom entry, plus the own entry if it survived.
        QCOMPARE(m_provider->featureList().size(), 4 + operatorEntriesLeft);
        closer.stop();
    }

    // OK with remember ticked stores one entry in the teacher's own list, the whole text as its
    // Path, and the entry becomes a menu entry at once.
    void dialogRemembersEntry()
    {
        const auto userFile = QDir::temp().filePath(QStringLiteral("master-remember.json"));
        QFile::remove(userFile);
        MenuMaster master(m_core.get(), *m_provider, userFile);
        // startFeature opens a modal dialog and returns only after it closes, so a timer fills the
        // dialog once it is up and stops itself, acting only once.
        QTimer filler;
        connect(&filler, &QTimer::timeout, [&filler] {
            auto* dialog = QApplication::activeModalWidget();
            if (!dialog) {
                return;
            }
            filler.stop();
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("appInputTextEdit"))->setPlainText(QStringLiteral("first\nsecond -x"));
            dialog->findChild<QCheckBox*>(QStringLiteral("rememberCheckBox"))->setChecked(true);
            dialog->findChild<QLineEdit*>(QStringLiteral("presetNameEdit"))->setText(QStringLiteral("Both"));
            dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        filler.start(20);
        // Feature 0 is the StartApp top-level feature, which opens the dialog.
        QVERIFY(m_provider->startFeature(master, m_provider->featureList().at(0), {}));

        const auto stored = DesktopToolsConfiguration(master.userConfigurationObject()).predefinedApplications();
        QCOMPARE(stored.size(), 1);
        const auto item = stored[0].toObject();
        QCOMPARE(item.value(QStringLiteral("Type")).toInt(), 1);
        QCOMPARE(item.value(QStringLiteral("Name")).toString(), QStringLiteral("Both"));
        QCOMPARE(item.value(QStringLiteral("Path")).toString(), QStringLiteral("first\nsecond -x"));
        // The remembered entry gets a fresh, non-null uid string.
        QVERIFY(!QUuid::fromString(item.value(QStringLiteral("Uid")).toString()).isNull());
        QFile file(userFile);
        QVERIFY(file.open(QFile::ReadOnly));
        QVERIFY(file.readAll().contains("Both"));
        // The remembered entry becomes a sub-feature at once, before the custom entry.
        QCOMPARE(featureNames().mid(2), (QStringList{QStringLiteral("Both"), QStringLiteral("Custom application")}));
        // The master's menu was rebuilt as well: the remembered entry and the custom one.
        QCOMPARE(master.menu()->actions().size(), 2);
    }

    // OK on a line with a quote left open says so and brings the dialog back with the text kept;
    // nothing is sent nor remembered until the teacher mends it.
    void dialogRefusesUnterminatedQuote()
    {
        const auto userFile = QDir::temp().filePath(QStringLiteral("master-unterminated.json"));
        QFile::remove(userFile);
        MenuMaster master(m_core.get(), *m_provider, userFile);
        int step = 0;
        QString shownError;
        QString keptText;
        QTimer filler;
        // Step 0 enters a line with an open quote and clicks OK. The message box that follows is
        // accepted and its text kept; the dialog then returns for step 1, which records the kept
        // text, closes the quote and clicks OK. Any later timeouts do nothing.
        connect(&filler, &QTimer::timeout, [&] {
            auto* widget = QApplication::activeModalWidget();
            if (!widget) {
                return;
            }
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                shownError = box->text();
                box->accept();
                return;
            }
            auto* edit = widget->findChild<QPlainTextEdit*>(QStringLiteral("appInputTextEdit"));
            if (step == 0) {
                edit->setPlainText(QStringLiteral("first\nsh -c \"echo a"));
                widget->findChild<QCheckBox*>(QStringLiteral("rememberCheckBox"))->setChecked(true);
                widget->findChild<QLineEdit*>(QStringLiteral("presetNameEdit"))->setText(QStringLiteral("Mended"));
            } else if (step == 1) {
                keptText = edit->toPlainText();
                edit->setPlainText(QStringLiteral("first\nsh -c \"echo a\""));
            } else {
                return;
            }
            ++step;
            widget->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        filler.start(20);
        QVERIFY(m_provider->startFeature(master, m_provider->featureList().at(0), {}));
        filler.stop();

        // Exactly two OK clicks took place, and only the mended text was stored.
        QCOMPARE(step, 2);
        QCOMPARE(shownError, QStringLiteral("Unterminated quote in command line: sh -c \"echo a"));
        QCOMPARE(keptText, QStringLiteral("first\nsh -c \"echo a"));
        const auto stored = DesktopToolsConfiguration(master.userConfigurationObject()).predefinedApplications();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0].toObject().value(QStringLiteral("Path")).toString(), QStringLiteral("first\nsh -c \"echo a\""));
    }

    void serverStartsPrograms_data()
    {
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QList<QStringList>>("expected");

        // Joins a program and its parameters into one list, the same shape the loop in the test
        // builds from each recorded call.
        const auto run = [](const QString& program, const QStringList& parameters) { return QStringList{program} + parameters; };
        QTest::newRow("quoted path and option")
            << QVariant(QStringList{QStringLiteral("\"/tmp/a b/x\" -v")})
            << QList<QStringList>{run(QStringLiteral("/tmp/a b/x"), {QStringLiteral("-v")})};
        QTest::newRow("program and two options")
            << QVariant(QStringList{QStringLiteral("prog -a -b")})
            << QList<QStringList>{run(QStringLiteral("prog"), {QStringLiteral("-a"), QStringLiteral("-b")})};
        QTest::newRow("program alone") << QVariant(QStringList{QStringLiteral("prog")})
                                       << QList<QStringList>{run(QStringLiteral("prog"), {})};
        QTest::newRow("shell script in double quotes")
            << QVariant(QStringList{QStringLiteral("sh -c \"id > a.txt; env > b.txt\"")})
            << QList<QStringList>{run(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("id > a.txt; env > b.txt")})};
        QTest::newRow("single quotes keep everything")
            << QVariant(QStringList{QStringLiteral("echo 'a \"b\" \\c $d' x")})
            << QList<QStringList>{run(QStringLiteral("echo"), {QStringLiteral("a \"b\" \\c $d"), QStringLiteral("x")})};
        QTest::newRow("escapes in double quotes")
            << QVariant(QStringList{QStringLiteral("p \"q\\\"r\\\\s\\$t\\`u\\v\"")})
            << QList<QStringList>{run(QStringLiteral("p"), {QStringLiteral("q\"r\\s$t`u\\v")})};
        // Outside quotes, a backslash keeps the next character literally, while a trailing lone
        // backslash stays as it is.
        QTest::newRow("backslashes outside quotes")
            << QVariant(QStringList{QStringLiteral("/opt/my\\ app/run a\\\"b \\'c end\\")})
            << QList<QStringList>{run(QStringLiteral("/opt/my app/run"), {QStringLiteral("a\"b"), QStringLiteral("'c"), QStringLiteral("end\\")})};
        // Quoted and unquoted parts that touch form one word, and empty quotes still give an empty
        // parameter.
        QTest::newRow("quotes joined within one word, empty words kept")
            << QVariant(QStringList{QStringLiteral("p a'b c'\"d e\"f '' \"\"")})
            << QList<QStringList>{run(QStringLiteral("p"), {QStringLiteral("ab cd ef"), QString(), QString()})};
        QTest::newRow("blanks between words")
            << QVariant(QStringList{QStringLiteral("  a  \t b  ")})
            << QList<QStringList>{run(QStringLiteral("a"), {QStringLiteral("b")})};
        QTest::newRow("nothing expanded")
            << QVariant(QStringList{QStringLiteral("p $HOME ~ *.txt a;b `x` $(y)")})
            << QList<QStringList>{run(QStringLiteral("p"), {QStringLiteral("$HOME"), QStringLiteral("~"), QStringLiteral("*.txt"),
                                                            QStringLiteral("a;b"), QStringLiteral("`x`"), QStringLiteral("$(y)")})};
        // A line with an unclosed quote starts nothing, including one whose closing quote is
        // escaped, while the remaining lines still run.
        QTest::newRow("unterminated quotes start nothing, the other lines still run")
            << QVariant(QStringList{QStringLiteral("\"prog -a"), QStringLiteral("sh -c 'echo"), QStringLiteral("p \"a\\\""),
                                    QStringLiteral("next")})
            << QList<QStringList>{run(QStringLiteral("next"), {})};
        // An empty line still leads to a call, with an empty program and no parameters.
        QTest::newRow("two lines in order, an empty one kept")
            << QVariant(QStringList{QStringLiteral("first"), QStringLiteral("second x"), QString()})
            << QList<QStringList>{run(QStringLiteral("first"), {}), run(QStringLiteral("second"), {QStringLiteral("x")}),
                                  run(QString(), {})};
        // A single string is taken as one line; a missing argument starts nothing, although the
        // message is still handled.
        QTest::newRow("one text") << QVariant(QStringLiteral("prog -a"))
                                  << QList<QStringList>{run(QStringLiteral("prog"), {QStringLiteral("-a")})};
        QTest::newRow("missing") << QVariant() << QList<QStringList>{};
    }

    void serverStartsPrograms()
    {
        QFETCH(QVariant, argument);
        QFETCH(QList<QStringList>, expected);

        // Every runProgramAsUser call must carry this user name and desktop name as its arguments
        // 2 and 3.
        m_platform->setCurrentUser(QStringLiteral("alice"), QStringLiteral("Alice"));
        m_platform->setAnswer(QStringLiteral("activeDesktopName"), QStringLiteral("winsta0\\Default"));
        FeatureMessage message(StartAppUid, 0);
        if (argument.isValid()) {
            message.setArgument(MessageArgument::Applications, argument);
        }
        TestServer server;
        QVERIFY(m_provider->handleFeatureMessage(server, MessageContext(), message));

        QList<QStringList> started;
        for (const auto& call : m_platform->callsOf(QStringLiteral("runProgramAsUser"))) {
            // Argument 0 is the program and argument 1 its parameter list, joined as in the
            // expected rows.
            started.append(QStringList{call.arguments.value(0).toString()} + call.arguments.value(1).toStringList());
            QCOMPARE(call.arguments.value(2).toString(), QStringLiteral("alice"));
            QCOMPARE(call.arguments.value(3).toString(), QStringLiteral("winsta0\\Default"));
        }
        QCOMPARE(started, expected);
    }

    // Without a browser for the session every address goes to the platform's generic handler, as
    // one argument; an empty address opens nothing.
    void workerFallsBackToGenericHandler()
    {
        // The expectations hold only when no xdg-open is on the path, so the test is skipped
        // otherwise.
        if (!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty()) {
            QSKIP("this machine has a URL opener of its own");
        }
        m_platform->setAnswer(QStringLiteral("genericUrlHandler"), QStringLiteral("opener"));
        m_platform->clearCalls();
        // A worker stub that accepts every reply, enough for the plug-in's worker side to run.
        struct : CorlanWorkerInterface
        {
            bool sendFeatureMessageReply(const FeatureMessage&) override
            {
                return true;
            }
        } worker;
        FeatureMessage message(OpenWebsiteUid, 0);
        message.setArgument(MessageArgument::WebsiteUrls,
                            QStringList{QStringLiteral("http://example.org/a b"), QString(), QStringLiteral("example.net")});
        QVERIFY(m_provider->handleFeatureMessage(worker, message));

        QList<QStringList> started;
        for (const auto& call : m_platform->callsOf(QStringLiteral("runProgramAsUser"))) {
            started.append(QStringList{call.arguments.value(0).toString()} + call.arguments.value(1).toStringList());
        }
        QCOMPARE(started, (QList<QStringList>{{QStringLiteral("opener"), QStringLiteral("http://example.org/a%20b")},
                                              {QStringLiteral("opener"), QStringLiteral("http://example.net")}}));
    }

    void controlFeature_data()
    {
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<int>("operation");
        QTest::addColumn<bool>("result");
        // Only Start on one of the plug-in's own top-level features succeeds; other operations and
        // a foreign uid give false.
        QTest::newRow("start program") << QUuid(StartAppUid) << int(FeatureProviderInterface::Operation::Start) << true;
        QTest::newRow("open website") << QUuid(OpenWebsiteUid) << int(FeatureProviderInterface::Operation::Start) << true;
        QTest::newRow("stop") << QUuid(StartAppUid) << int(FeatureProviderInterface::Operation::Stop) << false;
        QTest::newRow("initialize") << QUuid(OpenWebsiteUid) << int(FeatureProviderInterface::Operation::Initialize) << false;
        QTest::newRow("foreign") << QUuid::createUuid() << int(FeatureProviderInterface::Operation::Start) << false;
    }

    void controlFeature()
    {
        QFETCH(QUuid, uid);
        QFETCH(int, operation);
        QFETCH(bool, result);
        QCOMPARE(m_provider->controlFeature(uid, FeatureProviderInterface::Operation(operation),
                                            {{QStringLiteral("applications"), QStringLiteral("prog")}}, {}),
                 result);
    }

    // A command line the computers could only guess at is refused before anything is sent.
    void controlFeatureRefusesUnterminatedQuote()
    {
        // A single line with an unclosed quote refuses the whole list, including the valid line
        // before it; the same command with its quote closed is accepted.
        QVERIFY(!m_provider->controlFeature(
            StartAppUid, FeatureProviderInterface::Operation::Start,
            {{QStringLiteral("applications"), QStringList{QStringLiteral("ok"), QStringLiteral("sh -c \"echo a")}}}, {}));
        QVERIFY(m_provider->controlFeature(StartAppUid, FeatureProviderInterface::Operation::Start,
                                           {{QStringLiteral("applications"), QStringLiteral("sh -c \"echo a\"")}}, {}));
    }
};

// Runs the tests with the project's main macro, which sets up the application the widget tests
// need.
CORLAN_TEST_MAIN(DesktopToolsTest)

#include "test_desktoptools.moc"
