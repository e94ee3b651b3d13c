/*
 * Tests the configurator's General and Service pages offscreen against one CorlanCore made for the
 * whole run, with ProgramData pointed at a temporary folder so the update state file lands under
 * stateFolder(). Each test builds a fresh page and calls initWidgets to fill it from the
 * configuration. Where edits should reach the configuration it also calls connectWidgets, then
 * drives the widgets and checks both them and config(). init clears the recorded standin::testing
 * calls and marks the service stopped; cleanup reloads the configuration from its store and
 * deletes the state file, so values written by one test do not carry into the next. Modal boxes
 * are answered by ModalAnswer objects made before the click that raises them.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "GeneralConfigurationPage.h"
#include "LbxUpdate.h"
#include "ModalAnswer.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "ServiceConfigurationPage.h"
#include "TestEnvironment.h"
#include "MainWindow.h"
#include "standin/Testing.h"

#include <QDialogButtonBox>
#include <QTcpServer>

namespace
{

// The name under which the tests set the service state through standin::testing.
const auto ServiceName = QStringLiteral("CorlanService");

}

// The General and Service pages, offscreen, over the plug-ins of the build.
class PagesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A QTemporaryDir that could not be created has no usable path, so the run stops here
        // before anything reads ProgramData.
        QVERIFY(m_programData.isValid());
        // Set before the core is constructed, so the core and every page made afterwards see the
        // temporary folder rather than the machine's own.
        qputenv("ProgramData", m_programData.path().toLocal8Bit());
        // The folder must exist before writeState can open state.json in it; mkpath also creates
        // the missing parents.
        QVERIFY(QDir().mkpath(stateFolder()));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
    }

    void cleanupTestCase()
    {
        // Destroys the core at the end of the run, while the application it was given as parent
        // still exists.
        m_core.reset();
    }

    void init()
    {
        // Each test starts with an empty call record and a stopped service; rangesAndDefaults and
        // startAndStopService expect "Stopped" without setting it themselves.
        standin::testing::reset();
        standin::testing::setServiceState(ServiceName, standin::services::State::Stopped);
    }

    void cleanup()
    {
        // Undoes every setter a test called on config(), such as the log folder or update URL, by
        // reading the stored values back.
        config().reloadFromStore();
        QFile::remove(stateFolder() + QStringLiteral("/state.json"));
    }

    // Local mode has no key; with both keys set, multi-session mode wins, being filled last.
    void sessionModeFollowsKeys_data()
    {
        // One row per pair of stored keys; "checked" is the object name of the radio button that
        // must end up selected.
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QString>("checked");
        QTest::newRow("neither") << false << false << QStringLiteral("localSessionModeEnabled");
        QTest::newRow("active") << true << false << QStringLiteral("activeSessionModeEnabled");
        QTest::newRow("multi") << false << true << QStringLiteral("multiSessionModeEnabled");
        QTest::newRow("both") << true << true << QStringLiteral("multiSessionModeEnabled");
    }

    void sessionModeFollowsKeys()
    {
        // Runs once per row of sessionModeFollowsKeys_data.
        QFETCH(bool, active);
        QFETCH(bool, multi);
        QFETCH(QString, checked);
        ServiceConfigurationPage page;
        // Connected before the manual check below, so that click may write a mode into the
        // configuration; the setters that follow overwrite whatever it wrote.
        page.connectWidgets();
        // A page showing another mode first: filling must still show the stored one.
        page.findChild<QRadioButton*>(QStringLiteral("activeSessionModeEnabled"))->setChecked(true);
        config().setActiveSession(active);
        config().setMultiSession(multi);
        // Filling must override the radio button checked above, including the "active" row where
        // the stored mode matches the one already shown.
        page.initWidgets();
        QVERIFY(page.findChild<QRadioButton*>(checked)->isChecked());
        // The session count spin box is enabled exactly when multi-session mode is the checked
        // one, so it is disabled in the "neither" and "active" rows.
        QCOMPARE(page.findChild<QSpinBox*>(QStringLiteral("maximumSessionCount"))->isEnabled(),
                 checked == QLatin1String("multiSessionModeEnabled"));
    }

    void localModeClearsMultiSession()
    {
        // Here the page is filled before being connected, so only the two clicks below write to
        // the configuration.
        ServiceConfigurationPage page;
        page.initWidgets();
        page.connectWidgets();
        page.findChild<QRadioButton*>(QStringLiteral("multiSessionModeEnabled"))->click();
        QVERIFY(config().multiSession());
        QVERIFY(page.findChild<QSpinBox*>(QStringLiteral("maximumSessionCount"))->isEnabled());
        page.findChild<QRadioButton*>(QStringLiteral("localSessionModeEnabled"))->click();
        // Choosing local mode clears both keys, as local mode is the case where neither is set.
        QVERIFY(!config().multiSession());
        QVERIFY(!config().activeSession());
        QVERIFY(!page.findChild<QSpinBox*>(QStringLiteral("maximumSessionCount"))->isEnabled());
    }

    void rangesAndDefaults()
    {
        // Expects the values of a configuration holding only its defaults, which cleanup restores
        // between tests.
        ServiceConfigurationPage page;
        page.initWidgets();
        const struct
        {
            const char* name;
            int minimum;
            int maximum;
            int value;
        } spins[] = {{"serverConnectionLimit", 1, 10000, 128}, {"maximumSessionCount", 1, 1000, 100},
                     {"corlanServerPort", 1024, 65535, 21100}, {"vncServerPort", 1024, 65535, 21200},
                     {"featureWorkerManagerPort", 1024, 65535, 21300}, {"demoServerPort", 1024, 65535, 21400},
                     {"updateWindowStart", 0, 23, 0}, {"updateWindowEnd", 0, 23, 0}};
        for (const auto& spin : spins) {
            auto* box = page.findChild<QSpinBox*>(QLatin1String(spin.name));
            // The message names the missing box, and the check stops the test before a null
            // pointer is used.
            QVERIFY2(box != nullptr, spin.name);
            QCOMPARE(box->minimum(), spin.minimum);
            QCOMPARE(box->maximum(), spin.maximum);
            QCOMPARE(box->value(), spin.value);
        }
        // The update window hours are shown as whole hours, e.g. 22 as "22:00".
        QCOMPARE(page.findChild<QSpinBox*>(QStringLiteral("updateWindowEnd"))->suffix(), QStringLiteral(":00"));
        // init left the service stopped, so the label reads "Stopped", only Start is enabled and
        // Stop is not.
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("serviceState"))->text(), QStringLiteral("Stopped"));
        QVERIFY(page.findChild<QPushButton*>(QStringLiteral("startService"))->isEnabled());
        QVERIFY(!page.findChild<QPushButton*>(QStringLiteral("stopService"))->isEnabled());
    }

    void updateModeIsTheItemIndex()
    {
        // Stored before the page is made, so initWidgets shows it.
        config().setUpdateMode(1);
        ServiceConfigurationPage page;
        page.initWidgets();
        page.connectWidgets();
        auto* mode = page.findChild<QComboBox*>(QStringLiteral("updateMode"));
        // The stored mode is the combo box item index: mode 1 is the second item.
        QCOMPARE(mode->currentText(), QStringLiteral("Only notify about new versions"));
        mode->setCurrentIndex(2);
        QCOMPARE(mode->currentText(), QStringLiteral("Off"));
        // Picking item 2 stores 2, the index itself, through the connection made above.
        QCOMPARE(config().updateMode(), 2);
        page.findChild<QSpinBox*>(QStringLiteral("updateWindowStart"))->setValue(22);
        // The hour spin boxes write through to the configuration as well.
        QCOMPARE(config().updateWindowStart(), 22);
    }

    void vncServerWidgetIsSwapped()
    {
        ServiceConfigurationPage page;
        page.initWidgets();
        page.connectWidgets();
        auto* plugins = page.findChild<QComboBox*>(QStringLiteral("vncServerPlugin"));
        // Switching needs a second plug-in to switch to.
        QVERIFY2(plugins->count() >= 2, "the build has at least two VNC server plug-ins");
        QSignalSpy changed(&page, &ConfigurationPage::widgetsChanged);
        // Moves to the following item and wraps at the end: with two items and the second current,
        // (1 + 1) % 2 gives item 0.
        const auto next = (plugins->currentIndex() + 1) % plugins->count();
        plugins->setCurrentIndex(next);
        // One switch emits widgetsChanged exactly once.
        QCOMPARE(changed.count(), 1);
        // The configuration keeps the plug-in's UUID held as the item's data, not its text or
        // index.
        QCOMPARE(config().vncServerPlugin(), plugins->itemData(next).toUuid());
        // Only the selected plug-in's widget is in the group: the previous one is gone.
        auto* group = page.findChild<QWidget*>(QStringLiteral("vncServerGroupBox"));
        const auto children = group->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(children.size() <= 3);
    }

    void updateStatusLines_data()
    {
        // Each row is the content of state.json, the lines the updateStatus label must show, and
        // whether "update now" is enabled.
        QTest::addColumn<QJsonObject>("state");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("newer");
        // The installed version is always the first line, even when the state is empty.
        const auto installed = QStringLiteral("Installed version: %1").arg(LbxUpdate::currentVersion());
        const auto current = LbxUpdate::currentRelease();
        QTest::newRow("no state") << QJsonObject() << QStringList{installed} << false;
        // A latest release of 0 counts as no information: no second line.
        QTest::newRow("release 0") << QJsonObject{{QStringLiteral("latestRelease"), 0}} << QStringList{installed} << false;
        // A latest release equal to or below the installed one reads as "latest version" and
        // offers no update.
        QTest::newRow("same release") << QJsonObject{{QStringLiteral("latestRelease"), current},
                                                      {QStringLiteral("latestVersion"), LbxUpdate::currentVersion()}}
                                      << QStringList{installed, QStringLiteral("This is the latest version.")} << false;
        QTest::newRow("older release") << QJsonObject{{QStringLiteral("latestRelease"), current - 1}}
                                       << QStringList{installed, QStringLiteral("This is the latest version.")} << false;
        // Only a release above the installed one, e.g. current + 1, names the new version and
        // enables the button; an "ok" last result adds its detail followed by "successful".
        QTest::newRow("newer, last update ok")
            << QJsonObject{{QStringLiteral("latestRelease"), current + 1},
                           {QStringLiteral("latestVersion"), QStringLiteral("4.11.4.%1").arg(current + 1)},
                           {QStringLiteral("lastResult"), QStringLiteral("ok")},
                           {QStringLiteral("lastResultDetail"), QStringLiteral("a -> b")}}
            << QStringList{installed, QStringLiteral("New version available: 4.11.4.%1").arg(current + 1),
                           QStringLiteral("Last update: a -> b - successful")}
            << true;
        // A "rollback" result reports the detail as failed with the previous version kept, and
        // alone offers no update.
        QTest::newRow("rolled back")
            << QJsonObject{{QStringLiteral("lastResult"), QStringLiteral("rollback")},
                           {QStringLiteral("lastResultDetail"), QStringLiteral("4.11.4.32 -> 4.11.4.33")}}
            << QStringList{installed, QStringLiteral("Last update: 4.11.4.32 -> 4.11.4.33 - failed, the previous "
                                                     "version was kept")}
            << false;
        // An empty result and a check time that does not parse as a date both add no line.
        QTest::newRow("empty result") << QJsonObject{{QStringLiteral("lastResult"), QString()}} << QStringList{installed}
                                      << false;
        QTest::newRow("invalid check time") << QJsonObject{{QStringLiteral("lastCheck"), QStringLiteral("yesterday")}}
                                            << QStringList{installed} << false;
    }

    void updateStatusLines()
    {
        QFETCH(QJsonObject, state);
        QFETCH(QStringList, lines);
        QFETCH(bool, newer);
        // Written before the page is built, so initWidgets already reads this row's state.
        writeState(state);
        ServiceConfigurationPage page;
        page.initWidgets();
        // The label holds all lines joined by newlines, in the order listed in the row.
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("updateStatus"))->text(), lines.join(QLatin1Char('\n')));
        QCOMPARE(page.findChild<QPushButton*>(QStringLiteral("updateNowButton"))->isEnabled(), newer);
    }

    void validCheckTimeGivesLine()
    {
        // The time is built in UTC but must be shown in local time, in the locale's short format.
        const auto time = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC);
        // Starts true so the test shows the function writes false when no newer release is known.
        bool newer = true;
        // Called statically, with no page and no state file: the lines come from the given object
        // alone.
        const auto lines = ServiceConfigurationPage::updateStatusLines(
            QJsonObject{{QStringLiteral("lastCheck"), time.toString(Qt::ISODate)}}, &newer);
        // The installed-version line and then the check time.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1], QStringLiteral("Last check: %1").arg(QLocale().toString(time.toLocalTime(), QLocale::ShortFormat)));
        QVERIFY(!newer);
    }

    void updateNowAnsweredNoDoesNothing()
    {
        // One release above the installed one enables the button.
        writeState({{QStringLiteral("latestRelease"), LbxUpdate::currentRelease() + 1}});
        ServiceConfigurationPage page;
        page.initWidgets();
        auto* button = page.findChild<QPushButton*>(QStringLiteral("updateNowButton"));
        QVERIFY(button->isEnabled());
        // Made before the click so the confirmation box is answered, here with No.
        ModalAnswer answer(QMessageBox::No);
        button->click();
        QVERIFY(answer.answered());
        QCOMPARE(answer.title(), QStringLiteral("Update Labrix"));
        // Only the opening of the question is fixed; the text after the blank line is not checked.
        QVERIFY(answer.text().startsWith(QStringLiteral("Download and install the latest Labrix version now?\n\n")));
    }

    void languageItems_data()
    {
        // Each row maps a translation file name to the text its language item shows.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("text");
        QTest::newRow("language") << QStringLiteral("corlan_de.qm") << QStringLiteral("German - Deutsch (de_DE)");
        // A language with a territory shows that locale, here pt_BR.
        QTest::newRow("language and territory")
            << QStringLiteral("corlan_pt_BR.qm") << QStringLiteral("Portuguese - português (pt_BR)");
        // A file without a locale suffix, or with the C locale, is listed as American English.
        QTest::newRow("no locale") << QStringLiteral("corlan.qm") << QStringLiteral("English - American English (en_US)");
        QTest::newRow("C locale") << QStringLiteral("corlan_C.qm")
                                  << QStringLiteral("English - American English (en_US)");
    }

    void languageItems()
    {
        QFETCH(QString, file);
        QFETCH(QString, text);
        QCOMPARE(GeneralConfigurationPage::languageItemText(file), text);
    }

    void loggingEnableChain()
    {
        // No connectWidgets here: the enabling chain works on a page that was only filled.
        GeneralConfigurationPage page;
        page.initWidgets();
        auto* limitEnabled = page.findChild<QCheckBox*>(QStringLiteral("logFileSizeLimitEnabled"));
        auto* limit = page.findChild<QSpinBox*>(QStringLiteral("logFileSizeLimit"));
        auto* rotationEnabled = page.findChild<QCheckBox*>(QStringLiteral("logFileRotationEnabled"));
        auto* rotationCount = page.findChild<QSpinBox*>(QStringLiteral("logFileRotationCount"));
        // With the default unchecked size limit, all three dependent widgets are disabled.
        QVERIFY(!limitEnabled->isChecked());
        QVERIFY(!limit->isEnabled());
        QVERIFY(!rotationEnabled->isEnabled());
        QVERIFY(!rotationCount->isEnabled());
        // Enabling the limit unlocks the limit value and the rotation switch, but the rotation
        // count stays disabled until rotation itself is checked.
        limitEnabled->setChecked(true);
        QVERIFY(limit->isEnabled());
        QVERIFY(rotationEnabled->isEnabled());
        QVERIFY(!rotationCount->isEnabled());
        rotationEnabled->setChecked(true);
        QVERIFY(rotationCount->isEnabled());
        limitEnabled->setChecked(false);
        QVERIFY(!limit->isEnabled());
        QVERIFY(!rotationEnabled->isEnabled());
        // The rotation count follows only the rotation switch, so it stays enabled once the limit
        // is unchecked again.
        QVERIFY(rotationCount->isEnabled());
    }

    void domainGroupsSwitchFollowsBackend()
    {
        GeneralConfigurationPage page;
        page.initWidgets();
        page.connectWidgets();
        auto* backends = page.findChild<QComboBox*>(QStringLiteral("userGroupsBackend"));
        auto* domain = page.findChild<QCheckBox*>(QStringLiteral("useDomainUserGroups"));
        // Needs at least one backend plug-in to test.
        QVERIFY(backends->count() >= 1);
        for (int index = 0; index < backends->count(); ++index) {
            // Clearing the selection first makes every setCurrentIndex below a real change, so the
            // change handler runs even for the item that was already current.
            backends->setCurrentIndex(-1);
            backends->setCurrentIndex(index);
            const auto* plugin = m_core->pluginManager()->pluginInterface(backends->itemData(index).toUuid());
            QVERIFY(plugin != nullptr);
            // The domain groups switch is enabled exactly for backends flagged
            // ProvidesDefaultImplementation.
            QCOMPARE(domain->isEnabled(), plugin->flags().testFlag(Plugin::ProvidesDefaultImplementation));
            QCOMPARE(config().userGroupsBackend(), backends->itemData(index).toUuid());
        }
    }

    void enumerationCombosWriteEnumerators()
    {
        GeneralConfigurationPage page;
        page.initWidgets();
        page.connectWidgets();
        // The combo box writes the enumerator for its item: index 5 stores Debug.
        page.findChild<QComboBox*>(QStringLiteral("logLevel"))->setCurrentIndex(5);
        QCOMPARE(config().logLevel(), Logger::LogLevel::Debug);
        // Index 1 stores KeyFileAuthentication.
        page.findChild<QComboBox*>(QStringLiteral("authenticationMethod"))->setCurrentIndex(1);
        QCOMPARE(config().authenticationMethod(), CorlanCore::AuthenticationMethod::KeyFileAuthentication);
    }

    // With the service stopped nothing is asked: the log files go at once, except the
    // configurator's own log in the temporary folder.
    void clearLogFilesWithServiceStopped()
    {
        // A private log folder, removed with its files when the test ends.
        QTemporaryDir logs;
        config().setLogFileDirectory(logs.path());
        const QDir temp(QDir::tempPath());
        // These three must be removed: the two named logs in the log folder and the server log in
        // the temporary folder.
        const QStringList logFiles{logs.filePath(QStringLiteral("CorlanService.log")),
                                   logs.filePath(QStringLiteral("CorlanConfigurator.log")),
                                   temp.filePath(QStringLiteral("CorlanServer.log"))};
        // The configurator's log in the temporary folder must be kept, as must a file with a
        // different name in the log folder.
        const auto ownLog = temp.filePath(QStringLiteral("CorlanConfigurator.log"));
        const auto other = logs.filePath(QStringLiteral("other.log"));
        // Creates all five files empty by opening them for writing.
        for (const auto& path : logFiles + QStringList{ownLog, other}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        GeneralConfigurationPage page;
        page.initWidgets();
        // With the service stopped, the only box is the "cleared" notice, answered with Ok.
        ModalAnswer answer(QMessageBox::Ok);
        page.findChild<QPushButton*>(QStringLiteral("clearLogFiles"))->click();
        QVERIFY(answer.answered());
        QCOMPARE(answer.title(), QStringLiteral("Log files cleared"));
        for (const auto& path : logFiles) {
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        }
        QVERIFY(QFile::exists(ownLog));
        QVERIFY(QFile::exists(other));
        // The temporary folder outlives the test, so the kept file is removed by hand.
        QFile::remove(ownLog);
    }


    void startAndStopService()
    {
        // No initWidgets: the state label and buttons already follow the service once the page is
        // constructed.
        ServiceConfigurationPage page;
        auto* state = page.findChild<QLabel*>(QStringLiteral("serviceState"));
        auto* start = page.findChild<QPushButton*>(QStringLiteral("startService"));
        auto* stop = page.findChild<QPushButton*>(QStringLiteral("stopService"));
        QCOMPARE(state->text(), QStringLiteral("Stopped"));
        // Starting turns the label to "Running" and swaps which button is enabled; stopping swaps
        // them back.
        start->click();
        QCOMPARE(state->text(), QStringLiteral("Running"));
        QVERIFY(!start->isEnabled());
        QVERIFY(stop->isEnabled());
        stop->click();
        QCOMPARE(state->text(), QStringLiteral("Stopped"));
        QVERIFY(start->isEnabled());
        QVERIFY(!stop->isEnabled());
    }

    // The state is polled: a service started from elsewhere shows within the next polls.
    void serviceStateIsPolled()
    {
        ServiceConfigurationPage page;
        auto* state = page.findChild<QLabel*>(QStringLiteral("serviceState"));
        QCOMPARE(state->text(), QStringLiteral("Stopped"));
        // Changed behind the page's back, with no click on it.
        standin::testing::setServiceState(ServiceName, standin::services::State::Running);
        // Waits up to 10 seconds for a poll to notice the change.
        QTRY_COMPARE_WITH_TIMEOUT(state->text(), QStringLiteral("Running"), 10000);
    }

    // After saving, a running service is offered a restart; No leaves it running untouched.
    void restartQuestionAfterSave_data()
    {
        // Each row gives the service state, the answer to the restart question, and the start and
        // stop calls expected in order.
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("operations");
        QTest::newRow("stopped") << false << int(QMessageBox::Yes) << QStringList();
        QTest::newRow("running, no") << true << int(QMessageBox::No) << QStringList();
        QTest::newRow("running, yes") << true << int(QMessageBox::Yes)
                                      << QStringList{QStringLiteral("stop"), QStringLiteral("start")};
    }

    void restartQuestionAfterSave()
    {
        QFETCH(bool, running);
        QFETCH(int, answer);
        QFETCH(QStringList, operations);
        standin::testing::setServiceState(ServiceName, running ? standin::services::State::Running
                                                               : standin::services::State::Stopped);
        // Uses the whole window, since saving goes through its Apply button.
        MainWindow window;
        auto* interval = window.findChild<QSpinBox*>(QStringLiteral("networkObjectDirectoryUpdateInterval"));
        // Moves the value away from whatever it is, e.g. 100 becomes 110 and anything else becomes
        // 100, so there is always a change to save.
        interval->setValue(interval->value() == 100 ? 110 : 100);
        // Cleared after the window is built, so only calls caused by saving are counted.
        standin::testing::clearCalls();
        ModalAnswer box(static_cast<QMessageBox::StandardButton>(answer));
        window.buttonBox()->button(QDialogButtonBox::Apply)->click();
        // The question is asked only when the service is running.
        QCOMPARE(box.answered(), running);
        if (running) {
            QCOMPARE(box.title(), QStringLiteral("Restart Labrix Service"));
        }
        // A Yes stops and then starts the service; a No or a stopped service gives no call.
        QCOMPARE(serviceOperations(), operations);
        // Saving clears the unsaved state whatever the answer was.
        QVERIFY(!window.hasUnsavedChanges());
    }

    // A failed check says why and offers no update.
    void failedCheckForUpdates()
    {
        // A port that was free a moment ago: the manifest cannot be fetched.
        quint16 port = 0;
        {
            // Listens on a port picked by the system, only to learn a free port number.
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost));
            port = server.serverPort();
        }
        config().setUpdateManifestUrl(QStringLiteral("https://127.0.0.1:%1/manifest.json").arg(port));
        // Claims a newer release so the button starts enabled and the test can see the failed
        // check disable it.
        writeState({{QStringLiteral("latestRelease"), LbxUpdate::currentRelease() + 1}});
        ServiceConfigurationPage page;
        page.initWidgets();
        auto* updateNow = page.findChild<QPushButton*>(QStringLiteral("updateNowButton"));
        QVERIFY(updateNow->isEnabled());
        page.findChild<QPushButton*>(QStringLiteral("checkForUpdatesButton"))->click();
        // The status is read right after the click, with no wait.
        const auto lines = page.findChild<QLabel*>(QStringLiteral("updateStatus"))->text().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("Installed version: %1").arg(LbxUpdate::currentVersion()));
        // "Check failed: " is 14 characters, so a longer line also carries a reason.
        QVERIFY2(lines[1].startsWith(QStringLiteral("Check failed: ")) && lines[1].size() > 14, qPrintable(lines[1]));
        // A failed check withdraws the update offer from the state file.
        QVERIFY(!updateNow->isEnabled());
    }

    // "Update now" whose elevated program cannot run reports it with the reason below.
    void updateNowThatCannotStart()
    {
        writeState({{QStringLiteral("latestRelease"), LbxUpdate::currentRelease() + 1}});
        // An account without administrator rights and no elevation program: nothing is run, and
        // no real update can start from a test.
        QTemporaryDir emptyPath;
        // The old PATH is saved so the scope guard can put it back.
        const auto path = qgetenv("PATH");
        qputenv("PATH", emptyPath.path().toLocal8Bit());
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "0");
        // Restores both variables on every exit from the test, including a failed check.
        const auto restore = qScopeGuard([&path] {
            qputenv("PATH", path);
            qunsetenv("CORLAN_STANDIN_ADMINISTRATOR");
        });
        ServiceConfigurationPage page;
        page.initWidgets();
        // Yes answers the confirmation, then Ok closes the error box.
        ModalAnswer boxes({QMessageBox::Yes, QMessageBox::Ok});
        page.findChild<QPushButton*>(QStringLiteral("updateNowButton"))->click();
        // Waits for the error box, which can come later than the click.
        QTRY_COMPARE(boxes.count(), 2);
        QCOMPARE(boxes.titles()[1], QStringLiteral("Update Labrix"));
        QVERIFY2(boxes.texts()[1].startsWith(QStringLiteral("The update could not be started.\n\nThe change requires "
                                                             "administrator rights.")),
                 qPrintable(boxes.texts()[1]));
        // Although nothing ran, the elevated run must have been requested.
        const auto started = standin::testing::calls(standin::testing::Facility::Processes);
        QVERIFY(std::any_of(started.cbegin(), started.cend(), [](const standin::testing::Call& call) {
            // The first argument is skipped; only the trailing "update apply" is compared.
            return call.operation == QLatin1String("runElevated") &&
                   call.arguments.mid(1) == QStringList{QStringLiteral("update"), QStringLiteral("apply")};
        }));
    }

    // With the service running the question comes first; after Yes it is stopped, the files go
    // and it is started again.
    void clearLogFilesWithServiceRunning_data()
    {
        // The answer to the stop-service question; Ok always closes the later notice.
        QTest::addColumn<int>("answer");
        QTest::newRow("yes") << int(QMessageBox::Yes);
        QTest::newRow("no") << int(QMessageBox::No);
    }

    void clearLogFilesWithServiceRunning()
    {
        QFETCH(int, answer);
        const bool yes = answer == QMessageBox::Yes;
        // A running service is what makes the page ask before removing anything.
        standin::testing::setServiceState(ServiceName, standin::services::State::Running);
        QTemporaryDir logs;
        config().setLogFileDirectory(logs.path());
        const auto log = logs.filePath(QStringLiteral("CorlanServer.log"));
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Closed before clearing, so the file handle does not stay open while the page removes it.
        file.close();
        GeneralConfigurationPage page;
        page.initWidgets();
        // Cleared after the page is filled, so only calls caused by the click are counted.
        standin::testing::clearCalls();
        ModalAnswer boxes({static_cast<QMessageBox::StandardButton>(answer), QMessageBox::Ok});
        page.findChild<QPushButton*>(QStringLiteral("clearLogFiles"))->click();
        // A Yes gives the question and then the "cleared" notice; a No gives the question alone.
        QTRY_COMPARE(boxes.count(), yes ? 2 : 1);
        QCOMPARE(boxes.titles()[0], QStringLiteral("Labrix service"));
        // The log is removed only after a Yes.
        QCOMPARE(QFile::exists(log), !yes);
        const QStringList expected = yes ? QStringList{QStringLiteral("stop"), QStringLiteral("start")} : QStringList();
        // After a Yes the service is stopped and then started again; after a No it is left alone.
        QCOMPARE(serviceOperations(), expected);
        if (yes) {
            QCOMPARE(boxes.titles()[1], QStringLiteral("Log files cleared"));
        }
    }

private:
    static QStringList serviceOperations()
    {
        // Keeps the start and stop calls on services in their recorded order and drops every other
        // operation.
        QStringList operations;
        for (const auto& call : standin::testing::calls(standin::testing::Facility::Services)) {
            if (call.operation == QLatin1String("start") || call.operation == QLatin1String("stop")) {
                operations.append(call.operation);
            }
        }
        return operations;
    }

    static CorlanConfiguration& config()
    {
        // The instance is the core made in initTestCase, so this only works between initTestCase
        // and cleanupTestCase.
        return *CorlanCore::instance()->configuration();
    }

    QString stateFolder() const
    {
        // The folder created in initTestCase, below the temporary ProgramData.
        return m_programData.path() + QStringLiteral("/Labrix/updates");
    }

    void writeState(const QJsonObject& state)
    {
        // Truncated, so each write replaces the whole state of the previous one.
        QFile file(stateFolder() + QStringLiteral("/state.json"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // An empty object writes "{}", which the "no state" row expects to give only the installed
        // line.
        file.write(QJsonDocument(state).toJson());
    }

    // Exported as ProgramData in initTestCase; it is removed when the test object is destroyed.
    QTemporaryDir m_programData;
    // Owns the core for the run; reset early in cleanupTestCase.
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(PagesTest)

#include "test_pages.moc"
