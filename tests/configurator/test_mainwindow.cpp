/*
 * Tests the configurator's main window offscreen: the order of its page list, how edits switch
 * Apply and Reset, export to and import from JSON files, refused imports that must leave memory,
 * widgets and store untouched, the standard and advanced views, failed saves and resetting to
 * defaults. One core object lives for the whole run and holds the configuration that every window
 * shows. Each test gets a fresh window after the store is flushed, and cleanup resets that
 * window's unsaved edits before destroying it. Modal questions are met by a ModalAnswer made
 * before the call that raises them; the test then checks whether it was asked, and its title and
 * text.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolTip>
#include <QtTest>

#include <memory>

#include "ConfigurationJsonStore.h"
#include "ConfigurationUiMapping.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "MainWindow.h"
#include "ModalAnswer.h"
#include "ReadOnlyFolder.h"
#include "TestEnvironment.h"

using Flag = Configuration::Property::Flag;

// The configurator's main window, offscreen, over the plug-ins of the build.
class MainWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Creates the core once for all tests; cleanupTestCase destroys it only after cleanup has
    // released the last window.
    void initTestCase()
    {
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        // Every section present in the store: the window then starts without changes to save.
        auto* configuration = m_core->configuration();
        // A failed flush here fails initTestCase, and QtTest then runs none of the test functions.
        QVERIFY(configuration->store()->flush(configuration));
    }

    // Runs before each test function, so every test sees a new window over the same stored state.
    void init()
    {
        auto* configuration = m_core->configuration();
        // Flushing again writes back whatever the previous test applied or reset, so the new
        // window starts from a store that holds every section.
        QVERIFY(configuration->store()->flush(configuration));
        m_window = std::make_unique<MainWindow>();
    }

    // QtTest calls this after each test function, also after a failed one, so the window made in
    // init is always released.
    void cleanup()
    {
        // Unsaved edits of one test must not reach the next.
        m_window->reset(false);
        m_window.reset();
    }

    void cleanupTestCase()
    {
        // Last to go: each window was already destroyed in cleanup.
        m_core.reset();
    }

    void pageListHoldsBuiltinThenPluginPages()
    {
        auto* selector = m_window->pageSelector();
        // Four built-in pages plus at least one plug-in page.
        QVERIFY(selector->count() > 4);
        const QStringList builtin{QStringLiteral("General"), QStringLiteral("Service"), QStringLiteral("Master"),
                                  QStringLiteral("Access control")};
        for (int row = 0; row < builtin.size(); ++row) {
            QCOMPARE(selector->item(row)->text(), builtin[row]);
            // Built-in rows carry no object under Qt::UserRole; plug-in rows carry their page,
            // checked below to be the widget at the same index of the page stack.
            QVERIFY(!selector->item(row)->data(Qt::UserRole).isValid());
            QVERIFY(selector->item(row)->flags().testFlag(Qt::ItemIsUserCheckable));
        }
        for (int row = builtin.size(); row < selector->count(); ++row) {
            auto* page = selector->item(row)->data(Qt::UserRole).value<QObject*>();
            QVERIFY(page != nullptr);
            // List rows and stack indices must match one to one, because choosing a row selects
            // the page of that index.
            QCOMPARE(page, m_window->configPages()->widget(row));
            QCOMPARE(selector->item(row)->text(), m_window->configPages()->widget(row)->windowTitle());
            QVERIFY(!selector->item(row)->flags().testFlag(Qt::ItemIsUserCheckable));
        }
        QCOMPARE(m_window->configPages()->count(), selector->count());
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Labrix Configurator 4.11.4"));
        // A new window opens on the first page with nothing waiting for Apply.
        QCOMPARE(m_window->configPages()->currentIndex(), 0);
        QVERIFY(!applyButton()->isEnabled());
        QVERIFY(!m_window->hasUnsavedChanges());
    }

    // Each built-in page has a picture of its own in the page list.
    void builtinPagesHaveTheirOwnIcons()
    {
        QList<QImage> images;
        // Each icon is compared with every earlier one, so the four rows make 0 + 1 + 2 + 3 = 6
        // comparisons.
        for (int row = 0; row < 4; ++row) {
            const auto image = m_window->pageSelector()->item(row)->icon().pixmap(48, 48).toImage();
            QVERIFY(!image.isNull());
            for (const auto& other : images) {
                QVERIFY2(image != other, qPrintable(m_window->pageSelector()->item(row)->text()));
            }
            images.append(image);
        }
    }

    // The icons the form names come from the core library, which every program links: an icon path
    // no resource carries leaves a bare button.
    void formIconsLoad_data()
    {
        QTest::addColumn<QString>("name");
        for (const auto* name : {"actionSaveSettings", "startService", "stopService", "testAuthenticationButton",
                                 "testUserGroupsAccessControlButton", "addAccessGroupButton",
                                 "removeAccessGroupButton"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }

    void formIconsLoad()
    {
        QFETCH(QString, name);
        // Found as QObject so that both actions and buttons match; the icon is then read through
        // the "icon" property.
        const auto* widget = m_window->findChild<QObject*>(name);
        QVERIFY(widget != nullptr);
        const auto icon = widget->property("icon").value<QIcon>();
        QVERIFY(!icon.isNull());
        // Asks for an actual 16 by 16 image, not only for a non-null icon object.
        QVERIFY(!icon.pixmap(16, 16).isNull());
    }

    void rowSelectsPage()
    {
        // Row 1 is the service page.
        m_window->pageSelector()->setCurrentRow(1);
        QCOMPARE(m_window->configPages()->currentWidget()->objectName(), QStringLiteral("serviceConfigurationPage"));
    }

    void editEnablesApply_data()
    {
        // One row per kind of widget; each kind takes its own branch in editEnablesApply, and the
        // radio button goes through the QAbstractButton branch.
        QTest::addColumn<QString>("widget");
        QTest::newRow("check box") << QStringLiteral("logToSystem");
        QTest::newRow("spin box") << QStringLiteral("networkObjectDirectoryUpdateInterval");
        QTest::newRow("enumeration") << QStringLiteral("logLevel");
        QTest::newRow("radio button") << QStringLiteral("multiSessionModeEnabled");
    }

    void editEnablesApply()
    {
        QFETCH(QString, widget);
        QVERIFY(!applyButton()->isEnabled());
        auto* object = m_window->findChild<QWidget*>(widget);
        QVERIFY(object != nullptr);
        if (auto* check = qobject_cast<QAbstractButton*>(object)) {
            check->click();
        } else if (auto* spin = qobject_cast<QSpinBox*>(object)) {
            spin->setValue(spin->value() + 10);
        } else if (auto* combo = qobject_cast<QComboBox*>(object)) {
            // The index wraps round: with six entries, index 5 becomes 0, so the choice always
            // changes.
            combo->setCurrentIndex((combo->currentIndex() + 1) % combo->count());
        }
        QVERIFY(applyButton()->isEnabled());
        QVERIFY(m_window->hasUnsavedChanges());

        // Reset takes the edit back.
        m_window->buttonBox()->button(QDialogButtonBox::Reset)->click();
        // Reset leaves the window with no pending edit, as it was before the change.
        QVERIFY(!applyButton()->isEnabled());
        QVERIFY(!m_window->hasUnsavedChanges());
    }

    void applySavesAndDisablesApply()
    {
        auto* interval = m_window->findChild<QSpinBox*>(QStringLiteral("networkObjectDirectoryUpdateInterval"));
        const auto previous = interval->value();
        // 120 unless the box already shows 120, then 130, so the value always changes and Apply
        // has something to save.
        interval->setValue(previous == 120 ? 130 : 120);
        const auto edited = interval->value();
        // A service that is not running asks no restart question.
        applyButton()->click();
        QVERIFY(!applyButton()->isEnabled());
        // A separate configuration object made after Apply reads the new value, showing that Apply
        // wrote the store and did not only change memory.
        const CorlanConfiguration stored;
        QCOMPARE(stored.networkObjectDirectoryUpdateInterval(), edited);
        // Puts the old value back and applies it, so the store keeps its earlier interval.
        interval->setValue(previous);
        applyButton()->click();
    }

    void exportHoldsUnsavedEdits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("written");
        // ".json" is added unless the name already ends in it, in any case: "x.JSON" stays, while
        // "x.txt" becomes "x.txt.json".
        QTest::newRow("no extension") << QStringLiteral("x") << QStringLiteral("x.json");
        QTest::newRow("lower case") << QStringLiteral("y.json") << QStringLiteral("y.json");
        QTest::newRow("upper case") << QStringLiteral("x.JSON") << QStringLiteral("x.JSON");
        QTest::newRow("other extension") << QStringLiteral("x.txt") << QStringLiteral("x.txt.json");
    }

    void exportHoldsUnsavedEdits()
    {
        QFETCH(QString, name);
        QFETCH(QString, written);
        QTemporaryDir folder;
        auto* logToSystem = m_window->findChild<QCheckBox*>(QStringLiteral("logToSystem"));
        logToSystem->click();
        const bool edited = logToSystem->isChecked();

        QString path;
        // The second argument receives the path actually written, which may differ from the one
        // asked for.
        QVERIFY(m_window->exportSettings(folder.filePath(name), &path));
        QCOMPARE(path, folder.filePath(written));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Every group and other permission bit must be clear: only the owner may read or write the
        // exported file.
        QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                       QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        const auto json = QJsonDocument::fromJson(file.readAll()).object();
        // The file holds sections as JSON objects, so the edited check box appears under
        // Logging/LogToSystem.
        QCOMPARE(json[QStringLiteral("Logging")][QStringLiteral("LogToSystem")].toBool(), edited);
        // The export saves nothing: the edit still waits for Apply.
        QVERIFY(applyButton()->isEnabled());
        QVERIFY(m_window->hasUnsavedChanges());
    }

    void importEnablesApplyAndClosingAsks()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("import.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file holds a single section with a single key, {"NetworkObjectDirectory":
        // {"UpdateInterval": 777}}.
        file.write(QJsonDocument(QJsonObject{{QStringLiteral("NetworkObjectDirectory"),
                                              QJsonObject{{QStringLiteral("UpdateInterval"), 777}}}})
                       .toJson());
        file.close();

        QVERIFY(m_window->importSettings(path));
        QVERIFY(applyButton()->isEnabled());
        QCOMPARE(m_window->findChild<QSpinBox*>(QStringLiteral("networkObjectDirectoryUpdateInterval"))->value(), 777);

        m_window->show();
        {
            // Answering No to the quit question makes close() return false, and the window stays
            // visible.
            ModalAnswer answer(QMessageBox::No);
            QVERIFY(!m_window->close());
            QVERIFY(answer.answered());
            QCOMPARE(answer.title(), QStringLiteral("Unsaved settings"));
            QCOMPARE(answer.text(), QStringLiteral("There are unsaved settings. Quit anyway?"));
        }
        QVERIFY(m_window->isVisible());
        {
            // Answering Yes lets the window close despite the pending import.
            ModalAnswer answer(QMessageBox::Yes);
            QVERIFY(m_window->close());
            QVERIFY(answer.answered());
        }
    }

    // A file that does not parse, or holds a value its page cannot show, is refused whole with the
    // reason: nothing in memory changes, Apply stays as it was, and the store is untouched.
    void refusedImportChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");

        // Bytes that are not JSON at all.
        QTest::newRow("garbage") << QByteArray("\x7f\x45\x4c\x46 not settings at all") << QStringLiteral("is no valid JSON");
        // The text is 35 bytes long and stops inside a number, so the parser reports the end of
        // input, byte 35.
        QTest::newRow("truncated") << QByteArray(R"({"Network": {"CorlanServerPort": 21)")
                                   << QStringLiteral("is no valid JSON: invalid termination by number at byte 35.");
        // Valid JSON, but an array where an object of sections is needed.
        QTest::newRow("no object") << QByteArray("[1, 2]") << QStringLiteral("holds no settings");
        QTest::newRow("port as text") << QByteArray(R"({"Network": {"CorlanServerPort": "abc"}})")
                                      << QStringLiteral("Network/CorlanServerPort: \"abc\" is not a whole number");
        QTest::newRow("LDAP port as text") << QByteArray(R"({"LDAP": {"ServerPort": "abc"}})")
                                           << QStringLiteral("LDAP/ServerPort: \"abc\" is not a whole number");
        // The port range checked on import is the one the port box itself enforces in
        // numberBoxRefusesVisibly.
        QTest::newRow("negative port") << QByteArray(R"({"Network": {"CorlanServerPort": -5}})")
                                       << QStringLiteral("Network/CorlanServerPort: -5 is outside the range 1024 to 65535");
        QTest::newRow("port too large") << QByteArray(R"({"Network": {"CorlanServerPort": 99999}})")
                                        << QStringLiteral("Network/CorlanServerPort: 99999 is outside the range 1024 to 65535");
        // Log levels run from 0 to 5; 42 matches none of them.
        QTest::newRow("log level") << QByteArray(R"({"Logging": {"LogLevel": 42}})")
                                   << QStringLiteral("Logging/LogLevel: 42 is not one of the values 0, 1, 2, 3, 4, 5");
        QTest::newRow("flag") << QByteArray(R"({"Logging": {"LogToSystem": "perhaps"}})")
                              << QStringLiteral("Logging/LogToSystem: \"perhaps\" is neither true nor false");
        QTest::newRow("group for a value") << QByteArray(R"({"Network": {"CorlanServerPort": {"a": 1}}})")
                                           << QStringLiteral("Network/CorlanServerPort: is a group of settings");
        // A valid value beside an invalid one is not taken either.
        QTest::newRow("valid beside invalid")
            << QByteArray(R"({"NetworkObjectDirectory": {"UpdateInterval": 777}, "Network": {"VncServerPort": 5}})")
            << QStringLiteral("Network/VncServerPort: 5 is outside the range 1024 to 65535");
        // The prefix is 22 bytes and the closing "}} adds 3, so 16777217 - 22 - 3 = 16777192 'x'
        // bytes make the file exactly 16 MiB plus one byte.
        QByteArray large(R"({"Test": {"Padding": ")");
        large += QByteArray(int(16 * 1024 * 1024 + 1 - large.size() - 3), 'x');
        large += "\"}}";
        QTest::newRow("16 MiB + 1") << large << QStringLiteral("is larger than 16 MiB");
    }

    void refusedImportChangesNothing()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);

        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("import.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        auto* configuration = m_core->configuration();
        // Snapshots of memory, store and widget taken before the import, so all three can be
        // compared after the refusal.
        const auto memoryBefore = QJsonDocument(Configuration::JsonStore::toJson(*configuration)).toJson();
        const auto storeBefore = storedBytes();
        auto* interval = m_window->findChild<QSpinBox*>(QStringLiteral("networkObjectDirectoryUpdateInterval"));
        const auto shownBefore = interval->value();

        {
            // Ok dismisses the error box that reports the refusal.
            ModalAnswer answer(QMessageBox::Ok);
            QVERIFY(!m_window->importSettings(path));
            QVERIFY(answer.answered());
            QCOMPARE(answer.title(), QStringLiteral("Load settings from file"));
            // The rows hold only the reason, which must appear somewhere in the message text.
            QVERIFY2(answer.text().contains(message), qPrintable(answer.text()));
        }
        QVERIFY(!applyButton()->isEnabled());
        QVERIFY(!m_window->hasUnsavedChanges());
        // Identical JSON shows that not even the valid value from the "valid beside invalid" row
        // reached memory.
        QCOMPARE(QJsonDocument(Configuration::JsonStore::toJson(*configuration)).toJson(), memoryBefore);
        QCOMPARE(interval->value(), shownBefore);
        QCOMPARE(storedBytes(), storeBefore);
    }

    // Whatever this program exports, it loads again: every setting passes the checks.
    void exportedSettingsImportAgain()
    {
        QTemporaryDir folder;
        QString path;
        // Exporting everything and loading it back proves that every value this program writes
        // passes its own import checks.
        QVERIFY(m_window->exportSettings(folder.filePath(QStringLiteral("all.json")), &path));
        QVERIFY(m_window->importSettings(path));
    }

    // Unknown keys (a plug-in this build lacks) are no reason to refuse a file.
    void importKeepsUnknownKeys()
    {
        QTemporaryDir folder;
        const auto path = folder.filePath(QStringLiteral("import.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The port is given as text that reads as a whole number; unlike "abc" in the refused
        // rows, it is accepted and converted.
        file.write(R"({"Network": {"CorlanServerPort": "21234"}, "NoSuchPlugin": {"Value": 1}})");
        file.close();
        QVERIFY(m_window->importSettings(path));
        QCOMPARE(m_window->findChild<QSpinBox*>(QStringLiteral("corlanServerPort"))->value(), 21234);
        // The unknown section is kept in the configuration, not dropped.
        QCOMPARE(m_core->configuration()->value(QStringLiteral("Value"), QStringLiteral("NoSuchPlugin")).toInt(), 1);
        QVERIFY(applyButton()->isEnabled());
    }

    // A number box takes the range of its property and says so when it refuses a key, instead of
    // turning 70000 into 7000 without a word.
    void numberBoxRefusesVisibly()
    {
        // The network port group is hidden in the standard view, as
        // standardViewHidesAdvancedWidgetsAndPages checks, so the advanced view is needed to reach
        // it.
        m_window->findChild<QAction*>(QStringLiteral("viewModeAdvanced"))->trigger();
        m_window->pageSelector()->setCurrentRow(1);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        auto* port = m_window->findChild<QSpinBox*>(QStringLiteral("corlanServerPort"));
        QTRY_VERIFY(port->isVisible());
        QCOMPARE(port->minimum(), 1024);
        QCOMPARE(port->maximum(), 65535);
        port->setFocus();
        port->selectAll();
        // The last "0" would make 70000, above 65535, so the box refuses that key and keeps 7000.
        QTest::keyClicks(port, QStringLiteral("70000"));
        QCOMPARE(port->text(), QStringLiteral("7000"));
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), QStringLiteral("Only values from 1024 to 65535 are possible here."));
        m_window->findChild<QAction*>(QStringLiteral("viewModeStandard"))->trigger();
    }

    // Without administrator rights Apply writes the user's own file: the window says so.
    void userContextIsShown_data()
    {
        QTest::addColumn<bool>("administrator");
        QTest::newRow("administrator") << true;
        QTest::newRow("not an administrator") << false;
    }

    void userContextIsShown()
    {
        QFETCH(bool, administrator);
        // The scope guard unsets the variable even when a check below fails, so later tests do not
        // inherit it.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", administrator ? "1" : "0");
        const auto restore = qScopeGuard([] { qunsetenv("CORLAN_STANDIN_ADMINISTRATOR"); });
        // A window of its own, created after the variable is set; m_window was built in init,
        // before the variable existed.
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto* notice = window.findChild<QLabel*>(QStringLiteral("userContextNotice"));
        if (administrator) {
            // An administrator gets no notice widget at all, not merely a hidden one.
            QVERIFY(notice == nullptr);
            return;
        }
        QVERIFY(notice != nullptr);
        QVERIFY(notice->isVisible());
        QVERIFY2(notice->text().startsWith(QStringLiteral("Not running as administrator: Apply saves your own settings")),
                 qPrintable(notice->text()));
        QVERIFY(notice->text().contains(QStringLiteral("Labrix.json")));
    }

    void closingWithoutChangesAsksNothing()
    {
        m_window->show();
        // No is prepared, but with nothing pending close() succeeds without showing any box, so
        // nothing is answered.
        ModalAnswer answer(QMessageBox::No);
        QVERIFY(m_window->close());
        QVERIFY(!answer.answered());
    }

    void unreadableImportIsReported()
    {
        ModalAnswer answer(QMessageBox::Ok);
        // The folder does not exist, so the file cannot be opened, and an error box must report
        // it.
        QVERIFY(!m_window->importSettings(QStringLiteral("/nonexistent/settings.json")));
        QVERIFY(answer.answered());
    }

    void resetConfigurationAnsweredNoChangesNothing()
    {
        auto* logToSystem = m_window->findChild<QCheckBox*>(QStringLiteral("logToSystem"));
        logToSystem->click();
        const bool edited = logToSystem->isChecked();
        ModalAnswer answer(QMessageBox::No);
        // No leaves the edit in the check box and Apply still enabled.
        m_window->resetConfiguration();
        QVERIFY(answer.answered());
        QCOMPARE(answer.title(), QStringLiteral("Reset configuration"));
        QCOMPARE(logToSystem->isChecked(), edited);
        QVERIFY(applyButton()->isEnabled());
    }

    void standardViewHidesAdvancedWidgetsAndPages()
    {
        m_window->show();
        auto* sizeLimit = m_window->findChild<QWidget*>(QStringLiteral("logFileSizeLimitEnabled"));
        auto* ports = m_window->findChild<QWidget*>(QStringLiteral("networkPortNumbersGroupBox"));
        auto* language = m_window->findChild<QWidget*>(QStringLiteral("uiLanguage"));
        // In the standard view the size limit and the port group are hidden, while the language
        // box stays visible.
        QVERIFY(sizeLimit->isHidden());
        QVERIFY(ports->isHidden());
        QVERIFY(!language->isHidden());

        auto* selector = m_window->pageSelector();
        int advancedRow = -1;
        // Starts at row 4, past the built-in pages, and checks each plug-in page against its
        // Advanced flag.
        for (int row = 4; row < selector->count(); ++row) {
            if (Configuration::UiMapping::flags(m_window->configPages()->widget(row)).testFlag(Flag::Advanced)) {
                advancedRow = row;
                QVERIFY(selector->item(row)->isHidden());
            } else {
                QVERIFY(!selector->item(row)->isHidden());
            }
        }
        QVERIFY2(advancedRow >= 0, "no plug-in page flags itself advanced");

        auto* advanced = m_window->findChild<QAction*>(QStringLiteral("viewModeAdvanced"));
        advanced->trigger();
        QVERIFY(!sizeLimit->isHidden());
        QVERIFY(!ports->isHidden());
        QVERIFY(!selector->item(advancedRow)->isHidden());

        // An advanced page that is current when the standard view returns gives way to General.
        selector->setCurrentRow(advancedRow);
        m_window->findChild<QAction*>(QStringLiteral("viewModeStandard"))->trigger();
        QVERIFY(selector->item(advancedRow)->isHidden());
        // The standard view moved the selection back to row 0.
        QCOMPARE(selector->currentRow(), 0);
        QVERIFY(sizeLimit->isHidden());
    }

    // A save that fails says why and keeps the edit waiting: Apply stays enabled and closing asks.
    void failedSaveKeepsApply()
    {
        auto* logToSystem = m_window->findChild<QCheckBox*>(QStringLiteral("logToSystem"));
        logToSystem->click();
        // The store lives under the folder named by the environment variable.
        const QString storeFile = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini");
        QVERIFY(QFile::exists(storeFile));
        {
            // The folder and the file are both made read-only so that Apply cannot write the
            // store; the scope guard gives the file its write permission back when the block ends.
            const ReadOnlyFolder folder(QFileInfo(storeFile).absolutePath());
            QVERIFY(QFile::setPermissions(storeFile, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
            const auto restore = qScopeGuard([&storeFile] {
                QFile::setPermissions(storeFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            });
            // When the folder did not become read-only, the save would succeed and the test would
            // prove nothing.
            if (!folder.isReadOnly()) {
                QSKIP("this file system ignores permissions");
            }
            ModalAnswer answer(QMessageBox::Ok);
            applyButton()->click();
            QVERIFY(answer.answered());
            QCOMPARE(answer.title(), QStringLiteral("Labrix Configurator"));
            QVERIFY(!answer.text().isEmpty());
        }
        // After the failed save the edit still waits: Apply stays enabled and closing asks the
        // quit question.
        QVERIFY(applyButton()->isEnabled());
        QVERIFY(m_window->hasUnsavedChanges());
        m_window->show();
        ModalAnswer question(QMessageBox::No);
        QVERIFY(!m_window->close());
        QVERIFY(question.answered());
    }

    // Confirmed, the store is emptied and every widget shows its default.
    void resetConfigurationToDefaults()
    {
        auto* interval = m_window->findChild<QSpinBox*>(QStringLiteral("networkObjectDirectoryUpdateInterval"));
        interval->setValue(300);
        // Applies 300 first, so the reset has a stored value to remove.
        applyButton()->click();
        QCOMPARE(CorlanConfiguration().networkObjectDirectoryUpdateInterval(), 300);
        ModalAnswer answer(QMessageBox::Yes);
        m_window->resetConfiguration();
        QVERIFY(answer.answered());
        // After the confirmed reset the box shows the default interval of 60.
        QCOMPARE(interval->value(), 60);
        QVERIFY(!applyButton()->isEnabled());
        // The key is gone from the store, not rewritten with the default.
        QVERIFY(!CorlanConfiguration().hasValue(QStringLiteral("UpdateInterval"), QStringLiteral("NetworkObjectDirectory")));
    }

private:
    // Returns fixed placeholder bytes when the store cannot be opened, so a store that is missing
    // both before and after compares as equal.
    static QByteArray storedBytes()
    {
        QFile store(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini"));
        return store.open(QIODevice::ReadOnly) ? store.readAll() : QByteArray("(no store)");
    }

    QPushButton* applyButton() const
    {
        return m_window->buttonBox()->button(QDialogButtonBox::Apply);
    }

    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

CORLAN_TEST_MAIN(MainWindowTest)

#include "test_mainwindow.moc"
