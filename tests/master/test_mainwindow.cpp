/*
 * Drives the master's main window through a MasterCore that is built for each test over a fresh
 * temporary user folder, a location "Lab" holding hosts A and B, and the letter and digit test
 * plug-ins. init and startMaster create the core, and the window belongs to its master. Tests that
 * restart first close the window or reset the core, then call startMaster again and fetch the new
 * window, which shows what the per-user configuration carried over: geometry, splitter sizes,
 * computer positions and tool bar switches. Helpers find panels by their exact class name and tool
 * bar buttons by object name.
 */
#include <QJsonDocument>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>
#include <QSlider>
#include <QSplitter>
#include <QtTest>

#include "BuiltinFeatures.h"
#include "ComputerMonitoringWidget.h"
#include "ComputerSelectPanel.h"
#include "CorlanConfiguration.h"
#include "MainToolBar.h"
#include "MainWindow.h"
#include "MasterServerSupport.h"
#include "MessageBoxAnswerer.h"
#include "MonitoringMode.h"
#include "TerminationSignals.h"
#include "TestEnvironment.h"
#include "ToolButton.h"
#include "UserConfig.h"
#include "featureplugin/RecordingFeatureProvider.h"
#include "masterfeatures/MasterTestFeatures.h"

#include <csignal>

using namespace MasterServerSupport;

namespace
{

// The feature's name is also the object name of its tool bar button, which is how the tests below
// look the button up.
QString monitoringModeName()
{
    return CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature().name();
}

// The places of an arrangement by uid, so two arrangements compare whatever their order.
QMap<QString, QPoint> places(const QJsonArray& positions)
{
    // Keyed by uid, so if a uid appears twice the later entry wins.
    QMap<QString, QPoint> result;
    for (const auto& value : positions) {
        const auto object = value.toObject();
        result[object[QStringLiteral("uid")].toString()] =
            QPoint(object[QStringLiteral("x")].toInt(), object[QStringLiteral("y")].toInt());
    }
    return result;
}

// Builds one entry in the same uid/x/y shape that places reads back.
QJsonObject place(const NetworkObject& computer, int x, int y)
{
    return {{QStringLiteral("uid"), computer.uid().toString()}, {QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
}

}

// The master's main window and tool bar, offscreen, over the test directory with two computers
// (no server answers them) and the two master test plug-ins.
class MainWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A new folder for each test keeps one test's per-user file out of the next; it must exist
    // before startMaster, which passes its path to the core.
    void init()
    {
        m_userFolder.reset(new QTemporaryDir);
        startMaster();
    }

    void cleanup()
    {
        // Destroys the master and its window before the next init replaces the folder.
        m_masterCore.reset();
    }

    // The user folder starts empty, so everything checked here is a default.
    void firstStart()
    {
        auto* window = mainWindow();
        for (const auto* name : {"computerSelectPanelButton", "screenshotManagementPanelButton", "slideshowPanelButton",
                                 "spotlightPanelButton"}) {
            QVERIFY2(!window->findChild<QToolButton*>(QLatin1String(name))->isChecked(), name);
        }
        // Slider and widget must agree, both at the default of 150.
        QCOMPARE(window->findChild<QSlider*>(QStringLiteral("gridSizeSlider"))->value(), 150);
        QCOMPARE(window->computerMonitoringWidget()->computerScreenSize(), 150);
        QCOMPARE(window->windowTitle(), QStringLiteral("Labrix Master"));

        // Panels stay hidden until their buttons are checked, even once the window is shown.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (const auto* panel : {"ComputerSelectPanel", "ScreenshotManagementPanel", "SlideshowPanel", "SpotlightPanel"}) {
            QVERIFY2(!panelNamed(panel)->isVisible(), panel);
        }

        // Both inner panels once shown share their splitter evenly.
        window->findChild<QToolButton*>(QStringLiteral("slideshowPanelButton"))->setChecked(true);
        window->findChild<QToolButton*>(QStringLiteral("spotlightPanelButton"))->setChecked(true);
        auto* splitter = window->findChild<QSplitter*>(QStringLiteral("SlideshowSpotlightSplitter"));
        // The splitter has sizes only after layout runs, hence the wait; a tolerance of 1 allows
        // for an odd total that cannot be split exactly.
        QTRY_VERIFY(splitter->sizes().value(0) > 0);
        QVERIFY2(std::abs(splitter->sizes()[0] - splitter->sizes()[1]) <= 1, qPrintable(sizesText(splitter)));

        // The feature buttons, modes first; no button for a meta feature.
        QStringList buttons;
        // Names are collected in the order findChildren yields them, and the index checks below
        // treat that as the tool bar order.
        for (const auto* button : window->toolBar()->findChildren<ToolButton*>()) {
            buttons.append(button->objectName());
        }
        QVERIFY(buttons.contains(monitoringModeName()));
        QVERIFY(buttons.contains(QStringLiteral("LetterMode")));
        QVERIFY(buttons.contains(QStringLiteral("DigitAction")));
        // LetterMeta is a meta feature and DigitSubMode is offered only in its mode's menu, so
        // neither gets a button.
        QVERIFY(!buttons.contains(QStringLiteral("LetterMeta")));
        QVERIFY(!buttons.contains(QStringLiteral("DigitSubMode")));
        // Modes first, whatever plug-in they come from.
        QVERIFY(buttons.indexOf(QStringLiteral("LetterMode")) < buttons.indexOf(QStringLiteral("DigitAction")));
        QVERIFY(buttons.indexOf(monitoringModeName()) < buttons.indexOf(QStringLiteral("DigitAction")));
        // The monitoring mode is the mode active at start.
        QVERIFY(toolButton(monitoringModeName())->isChecked());
    }

    // The first look: the window takes the screen, the thumbnails grow to fill their area (the
    // automatic size is on unless the operator turned it off), and the computer panel opens as wide
    // as its columns, without a horizontal scroll bar; the next start comes back as it was left.
    void firstLook()
    {
        auto* window = mainWindow();
        auto* autoAdjust = window->findChild<QToolButton*>(QStringLiteral("autoAdjustComputerIconSizeButton"));
        QVERIFY(autoAdjust->isChecked());
        QVERIFY(window->computerMonitoringWidget()->autoAdjustIconSize());

        // With no saved geometry, showAsSaved fills the screen, either by maximizing or by taking
        // the available geometry.
        window->showAsSaved();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto available = window->screen()->availableGeometry();
        QTRY_VERIFY(window->isMaximized() || window->geometry() == available);
        // With automatic sizing on, the thumbnails must grow past the default of 150.
        QTRY_VERIFY2(window->computerMonitoringWidget()->computerScreenSize() > 150,
                     qPrintable(QString::number(window->computerMonitoringWidget()->computerScreenSize())));

        window->findChild<QToolButton*>(QStringLiteral("computerSelectPanelButton"))->setChecked(true);
        auto* panel = window->computerSelectPanel();
        auto* tree = panel->treeView();
        // Never more than half of the window: the thumbnails come first.
        const auto wanted = qMin(panel->sizeHint().width(), window->width() / 2);
        QTRY_VERIFY2(panel->isVisible() && panel->width() >= wanted,
                     qPrintable(QStringLiteral("%1 < %2").arg(panel->width()).arg(wanted)));
        QVERIFY(panel->width() <= qMax(wanted, window->width() / 2));
        // The scroll bar can only be expected to vanish when the whole size hint fit.
        if (wanted == panel->sizeHint().width()) {
            QTRY_VERIFY(!tree->horizontalScrollBar()->isVisible());
        }

        // showNormal comes first so the resize applies to the normal geometry that is saved on
        // close and checked after the restart.
        window->showNormal();
        window->resize(900, 600);
        QTRY_COMPARE(window->size(), QSize(900, 600));
        QVERIFY(window->close());
        startMaster();
        window = mainWindow();
        window->showAsSaved();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(900, 600));
        QVERIFY(!window->isMaximized());
    }

    void splitterSizesSurviveARestartWithAHiddenPanel()
    {
        auto* window = mainWindow();
        window->resize(1200, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* button = window->findChild<QToolButton*>(QStringLiteral("computerSelectPanelButton"));
        auto* panel = panelNamed("ComputerSelectPanel");
        auto* splitter = window->findChild<QSplitter*>(QStringLiteral("MainSplitter"));
        button->setChecked(true);
        QTRY_VERIFY(panel->isVisible() && panel->width() > 0);
        // The middle widget gets no width, so the panel's 320 can be told apart in the stored
        // state.
        splitter->setSizes({320, 0, 800});
        QTRY_COMPARE(panel->width(), 320);

        button->setChecked(false);
        QTRY_VERIFY(!panel->isVisible());
        QVERIFY(window->close());
        const auto stored = m_masterCore->master().userConfig().splitterStates();
        // The stored first entry is the panel's width negated, so -320 records both that the panel
        // was hidden and its width.
        QVERIFY2(stored[QStringLiteral("MainSplitter")].toArray().at(0).toInt() == -320,
                 QJsonDocument(stored).toJson().constData());
        QVERIFY(stored.contains(QStringLiteral("MonitoringSplitter")));
        QVERIFY(stored.contains(QStringLiteral("SlideshowSpotlightSplitter")));

        // The per-user file takes them to the next start: the panel hidden, its size kept.
        startMaster();
        window = mainWindow();
        button = window->findChild<QToolButton*>(QStringLiteral("computerSelectPanelButton"));
        panel = panelNamed("ComputerSelectPanel");
        QVERIFY(!button->isChecked());
        // The geometry came back from its Base64 text.
        QCOMPARE(window->size(), QSize(1200, 700));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(!panel->isVisible());
        button->setChecked(true);
        QTRY_VERIFY(panel->isVisible());
        QTRY_COMPARE(panel->width(), 320);
    }

    // The slideshow shown in a window of its own and put back, twice, returns to its own place in
    // its splitter with the sizes it had, so the sizes saved at close land on the right panels.
    void slideshowReturnsToItsPlaceInTheSplitter()
    {
        auto* window = mainWindow();
        window->resize(1200, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* slideshow = panelNamed("SlideshowPanel");
        auto* spotlight = panelNamed("SpotlightPanel");
        auto* splitter = window->findChild<QSplitter*>(QStringLiteral("SlideshowSpotlightSplitter"));
        // Indices are taken before anything is detached, so they can be compared after each
        // return.
        const auto slideshowIndex = splitter->indexOf(slideshow);
        const auto spotlightIndex = splitter->indexOf(spotlight);
        QVERIFY(slideshowIndex >= 0 && spotlightIndex >= 0);
        window->findChild<QToolButton*>(QStringLiteral("slideshowPanelButton"))->setChecked(true);
        window->findChild<QToolButton*>(QStringLiteral("spotlightPanelButton"))->setChecked(true);
        QTRY_VERIFY(slideshow->width() > 0 && spotlight->width() > 0);
        auto sizes = splitter->sizes();
        const auto total = sizes[slideshowIndex] + sizes[spotlightIndex];
        // An uneven split, e.g. a total of 800 becoming 200 and 600, would show if the two panels
        // swapped places.
        sizes[slideshowIndex] = total / 4;
        sizes[spotlightIndex] = total - total / 4;
        splitter->setSizes(sizes);
        QTRY_COMPARE(splitter->sizes(), sizes);

        auto* separate = slideshow->findChild<QToolButton*>(QStringLiteral("viewInSeparateWindowButton"));
        // A second round checks that the place and sizes survive more than one round trip.
        for (int round = 0; round < 2; ++round) {
            separate->setChecked(true);
            QVERIFY(slideshow->isWindow());
            // Shown in its own window, the slideshow leaves the splitter entirely.
            QCOMPARE(splitter->indexOf(slideshow), -1);
            separate->setChecked(false);
            QCOMPARE(splitter->indexOf(slideshow), slideshowIndex);
            QCOMPARE(splitter->indexOf(spotlight), spotlightIndex);
            QVERIFY(slideshow->isVisible());
            QTRY_COMPARE(splitter->sizes(), sizes);
        }

        QVERIFY(window->close());
        // The saved array is read at the same indices, so sizes landing on the wrong panel would
        // fail here.
        const auto stored =
            m_masterCore->master().userConfig().splitterStates()[QStringLiteral("SlideshowSpotlightSplitter")].toArray();
        QCOMPARE(stored.at(slideshowIndex).toInt(), sizes[slideshowIndex]);
        QCOMPARE(stored.at(spotlightIndex).toInt(), sizes[spotlightIndex]);

        startMaster();
        window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        splitter = window->findChild<QSplitter*>(QStringLiteral("SlideshowSpotlightSplitter"));
        // After the restart, the panel must be back at its original index with the saved sizes.
        QCOMPARE(splitter->indexOf(panelNamed("SlideshowPanel")), slideshowIndex);
        QTRY_COMPARE(splitter->sizes(), sizes);
    }

    // SIGTERM closes the window even while a mode is active (nobody could answer the box), saves
    // the window's settings, and the master stops the features on every computer on its way out.
    void terminationSignalClosesAndStopsFeatures()
    {
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // An active mode would normally make closing ask the operator and refuse, as
        // closingIsRefusedWhileAModeIsActive shows.
        toolButton(QStringLiteral("LetterMode"))->click();
        QCOMPARE(m_masterCore->master().currentMode(), MasterTestFeatures::LetterModeUid);

        TerminationSignals terminationSignals;
        QVERIFY(terminationSignals.isActive());
        // A local TerminationSignals is connected to the window here, so the test chooses what
        // receiving a signal does.
        connect(&terminationSignals, &TerminationSignals::received, window, &MainWindow::closeForTermination);
        QSignalSpy received(&terminationSignals, &TerminationSignals::received);
        // Any message box shown while it exists is answered and recorded; the test expects none.
        MessageBoxAnswerer answerer(QMessageBox::Ok);
        QCOMPARE(::raise(SIGTERM), 0);
        // The signal arrives asynchronously, hence the wait for the spy.
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.at(0).at(0).toInt(), int(SIGTERM));
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(answerer.boxes().isEmpty());
        QVERIFY(!m_masterCore->master().userConfig().windowGeometry().isEmpty());
        QVERIFY(!m_masterCore->master().userConfig().splitterStates().isEmpty());

        // Calls are cleared so that only those made while the core shuts down are counted.
        RecordingFeatureProvider::clearCalls();
        m_masterCore.reset();
        bool letterModeStopped = false;
        // The stop must name both hosts, A and B.
        for (const auto& call : RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"))) {
            letterModeStopped |= call.featureUid == MasterTestFeatures::LetterModeUid &&
                                 call.command == int(FeatureProviderInterface::Operation::Stop) &&
                                 call.arguments.value(QStringLiteral("hosts")).toStringList().size() == 2;
        }
        QVERIFY(letterModeStopped);
    }

    void screenSizeFromTheSettings_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("shown");
        // Stored values are clamped to 150 below and 1000 above; values in range pass through
        // unchanged.
        QTest::newRow("below the minimum") << 40 << 150;
        QTest::newRow("above the maximum") << 1200 << 1000;
        QTest::newRow("in range") << 300 << 300;
    }

    void screenSizeFromTheSettings()
    {
        QFETCH(int, stored);
        QFETCH(int, shown);
        auto& master = m_masterCore->master();
        master.userConfig().setMonitoringScreenSize(stored);
        // A second window built directly on the same master reads the stored size when constructed
        // and is destroyed at the end of the test.
        MainWindow window(master);
        QCOMPARE(window.findChild<QSlider*>(QStringLiteral("gridSizeSlider"))->value(), shown);
        QCOMPARE(window.computerMonitoringWidget()->computerScreenSize(), shown);
    }

    void closingIsRefusedWhileAModeIsActive()
    {
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto& master = m_masterCore->master();
        auto* letterMode = toolButton(QStringLiteral("LetterMode"));
        auto* digitMode = toolButton(QStringLiteral("DigitMode"));
        const auto monitoring = CorlanCore::instance()->builtinFeatures()->monitoringMode().monitoringModeFeature().uid();

        // A mode with sub-features offers them in its menu; choosing one checks the mode's button
        // and takes the menu away, so that a click on the button returns to monitoring.
        QVERIFY(digitMode->menu() != nullptr);
        // InstantPopup makes a click open the menu instead of starting the mode.
        QCOMPARE(digitMode->popupMode(), QToolButton::InstantPopup);
        const auto actions = digitMode->menu()->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0]->text(), QStringLiteral("DigitSubMode"));
        QCOMPARE(actions[0]->objectName(), MasterTestFeatures::DigitSubModeUid.toString());
        actions[0]->trigger();
        QCOMPARE(master.currentMode(), MasterTestFeatures::DigitSubModeUid);
        QVERIFY(digitMode->isChecked());
        QVERIFY(!toolButton(monitoringModeName())->isChecked());
        // Once a sub-mode runs, the menu is removed, so the next click on the checked button goes
        // back to monitoring.
        QVERIFY(digitMode->menu() == nullptr);
        digitMode->click();
        QCOMPARE(master.currentMode(), monitoring);
        QVERIFY(toolButton(monitoringModeName())->isChecked());
        QVERIFY(digitMode->menu() != nullptr);

        letterMode->click();
        QCOMPARE(master.currentMode(), MasterTestFeatures::LetterModeUid);
        QVERIFY(letterMode->isChecked() && !digitMode->isChecked());
        {
            // The answerer lives only in this block, so it records just the box raised by this
            // close.
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            QVERIFY(!window->close());
            QCOMPARE(answerer.boxes(),
                     QStringList{QStringLiteral("Feature active: The feature \"LetterMode\" is still active. Please stop "
                                                "it before closing Labrix.")});
        }
        QVERIFY(window->isVisible());
        // A refused close saves nothing: geometry and splitter states stay empty.
        QVERIFY(master.userConfig().windowGeometry().isEmpty());
        QVERIFY(master.userConfig().splitterStates().isEmpty());

        // The same mode again returns to monitoring; then the window closes and saves.
        letterMode->click();
        QCOMPARE(master.currentMode(), monitoring);
        QVERIFY(toolButton(monitoringModeName())->isChecked());
        QVERIFY(window->close());
        QVERIFY(!master.userConfig().windowGeometry().isEmpty());
        QVERIFY(!master.userConfig().windowState().isEmpty());
        // The geometry is stored as Base64 text that must decode to something.
        QVERIFY(!QByteArray::fromBase64(master.userConfig().windowGeometry().toLatin1()).isEmpty());
    }

    void arrangementSavedAndLoaded()
    {
        auto* window = mainWindow();
        auto* widget = window->computerMonitoringWidget();
        const QJsonArray arrangement{place(m_a, 2, 1), place(m_b, 0, 3)};
        widget->loadPositions(arrangement);
        const auto file = m_userFolder->filePath(QStringLiteral("arrangement.json"));
        // Writes the arrangement to a file of its own, outside the per-user configuration.
        QVERIFY(window->saveComputerPositions(file));

        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const auto document = QJsonDocument::fromJson(saved.readAll()).object();
        // The file nests the positions under UI, ComputerPositions and JsonStoreArray.
        QCOMPARE(places(document[QStringLiteral("UI")][QStringLiteral("ComputerPositions")][QStringLiteral("JsonStoreArray")]
                            .toArray()),
                 places(arrangement));

        // Clearing the positions and turning custom positions off shows that loading both restores
        // them and turns custom positions back on.
        widget->loadPositions({});
        widget->setUseCustomComputerPositions(false);
        QVERIFY(window->loadComputerPositions(file));
        QCOMPARE(places(widget->savePositions()), places(arrangement));
        QVERIFY(widget->useCustomComputerPositions());

        // A file without the nesting gives an empty arrangement; a missing one changes nothing.
        const auto other = m_userFolder->filePath(QStringLiteral("other.json"));
        QFile otherFile(other);
        QVERIFY(otherFile.open(QIODevice::WriteOnly));
        otherFile.write("no JSON");
        otherFile.close();
        // Text that is not JSON still loads successfully, and it clears the arrangement.
        QVERIFY(window->loadComputerPositions(other));
        QVERIFY(widget->savePositions().isEmpty());
        // Only a missing file makes loading fail.
        QVERIFY(!window->loadComputerPositions(m_userFolder->filePath(QStringLiteral("missing.json"))));

        // The per-user file itself has that nesting.
        widget->loadPositions(arrangement);
        // Writes the positions into the per-user CorlanMaster.json, which the restart below then
        // loads like any arrangement file.
        widget->saveConfiguration();
        m_masterCore.reset();
        startMaster();
        window = mainWindow();
        window->computerMonitoringWidget()->loadPositions({});
        QVERIFY(window->loadComputerPositions(m_userFolder->filePath(QStringLiteral("CorlanMaster.json"))));
        QCOMPARE(places(window->computerMonitoringWidget()->savePositions()), places(arrangement));
    }

    // F5, and a change of the computers in the select panel, read the directory and the computer
    // list again.
    void reloadOnF5AndOnAChangedDirectory()
    {
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The computer's object from before the reload, to be compared with the one after it.
        const auto before = m_masterCore->computer(QStringLiteral("A"));
        QVERIFY(before);
        auto* directory = MasterTestSupport::testDirectory();
        QVERIFY(directory != nullptr);

        // Replaces the directory's contents, keeping A's uid and address under a new name, so a
        // reload must pick up the rename.
        const auto rename = [&](const QString& name) {
            directory->setObjects({m_lab,
                                   NetworkObject(NetworkObject::Type::Host, name, m_a.hostAddress(), {}, {}, m_a.uid(),
                                                 m_lab.uid()),
                                   m_b});
        };
        rename(QStringLiteral("A2"));
        // The reload happens while the key press is handled, since the new name is checked right
        // after.
        QTest::keyClick(window, Qt::Key_F5);
        const auto renamed = m_masterCore->computer(QStringLiteral("A2"));
        QVERIFY(renamed);
        // A reload builds new computer objects; the uid shows it is still the same host.
        QVERIFY(renamed != before);
        QCOMPARE(renamed->computer().networkObjectUid(), m_a.uid());

        rename(QStringLiteral("A3"));
        // The panel's signal is emitted directly, standing for a change made in the panel.
        Q_EMIT window->computerSelectPanel()->computersChanged();
        QVERIFY(m_masterCore->computer(QStringLiteral("A3")));
        QVERIFY(!m_masterCore->computer(QStringLiteral("A2")));
    }

    void f11TogglesFullScreen()
    {
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto before = window->windowState();
        QTest::keyClick(window, Qt::Key_F11);
        QVERIFY(window->windowState().testFlag(Qt::WindowFullScreen));
        QTest::keyClick(window, Qt::Key_F11);
        // A second F11 must restore the exact state from before, not merely leave full screen.
        QCOMPARE(window->windowState(), before);
    }

    void toolBarStaysExpanded()
    {
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* toolBar = window->toolBar();
        auto* extension = toolBar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
        QVERIFY(extension != nullptr);
        // The extension button is held at zero size in both orientations, so the tool bar never
        // folds its buttons into an overflow menu.
        QCOMPARE(extension->size(), QSize(0, 0));
        for (auto orientation : {Qt::Vertical, Qt::Horizontal}) {
            toolBar->setOrientation(orientation);
            QCOMPARE(extension->size(), QSize(0, 0));
            QCOMPARE(extension->minimumSize(), QSize(0, 0));
            QCOMPARE(extension->maximumSize(), QSize(0, 0));
        }
        QEvent leave(QEvent::Leave);
        // The tool bar must still handle a leave event with the extension button at zero size.
        QVERIFY(QCoreApplication::sendEvent(toolBar, &leave));
    }

    void toolBarSwitches_data()
    {
        // Each row names the context menu action to toggle.
        QTest::addColumn<QString>("action");
        QTest::newRow("tool tips") << QStringLiteral("Disable tooltips");
        QTest::newRow("icons only") << QStringLiteral("Show icons only");
    }

    void toolBarSwitches()
    {
        QFETCH(QString, action);
        auto* window = mainWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto& config = m_masterCore->master().userConfig();
        // Picks the configuration value that matches the row's action.
        const auto stored = [&]() {
            return action == QStringLiteral("Disable tooltips") ? config.noToolTips() : config.toolButtonIconOnlyMode();
        };
        // Picks the ToolButton static that matches the row's action.
        const auto applied = [&]() {
            return action == QStringLiteral("Disable tooltips") ? ToolButton::s_toolTipsDisabled
                                                               : ToolButton::s_iconOnlyMode;
        };
        QVERIFY(!stored());
        // First switches on, then off again; wasChecked starts as the opposite of the expected old
        // state, so the comparison proves the menu reported it.
        for (bool expected : {true, false}) {
            bool wasChecked = !expected;
            chooseFromContextMenu(window->toolBar(), action, &wasChecked);
            QCOMPARE(wasChecked, !expected);
            QCOMPARE(stored(), expected);
            QCOMPARE(applied(), expected);
        }
        // After switching icons-only back off, feature buttons show text under their icons again.
        if (action == QStringLiteral("Show icons only")) {
            QCOMPARE(toolButton(QStringLiteral("LetterMode"))->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        }
    }

    void storedSwitchesApplyAtStart()
    {
        m_masterCore->master().userConfig().setNoToolTips(true);
        m_masterCore->master().userConfig().setToolButtonIconOnlyMode(true);
        // The core is gone and the static cleared, so only the stored setting can turn the
        // switches back on at start.
        m_masterCore.reset();
        ToolButton::s_toolTipsDisabled = false;
        startMaster();
        QVERIFY(ToolButton::s_toolTipsDisabled);
        QVERIFY(ToolButton::s_iconOnlyMode);
        // Also the feature buttons, added after the tool bar.
        QCOMPARE(toolButton(QStringLiteral("LetterMode"))->toolButtonStyle(), Qt::ToolButtonIconOnly);
        // Config and statics are reset because the statics outlive the core and would leak into
        // later tests.
        m_masterCore->master().userConfig().setNoToolTips(false);
        m_masterCore->master().userConfig().setToolButtonIconOnlyMode(false);
        ToolButton::s_toolTipsDisabled = false;
        ToolButton::setIconOnlyMode(mainWindow(), false);
    }

private:
    // The old core is destroyed before the new one is built; the two strings name the test
    // plug-ins to load.
    void startMaster()
    {
        m_masterCore.reset();
        m_masterCore.reset(new MasterCore(QStringLiteral("MainWindowTest"), {m_lab, m_a, m_b}, m_userFolder->path(),
                                          {QStringLiteral("test-master-features-letter"),
                                           QStringLiteral("test-master-features-digit")}));
        QVERIFY(m_masterCore->check({QStringLiteral("Lab")}));
    }

    MainWindow* mainWindow() const
    {
        // The window belongs to the master, so the pointer is invalid after any startMaster or
        // core reset.
        return m_masterCore->master().window();
    }

    QWidget* panelNamed(const char* className) const
    {
        // Matches the exact class name, not subclasses, and returns the first match or nullptr.
        for (auto* widget : mainWindow()->findChildren<QWidget*>()) {
            if (QLatin1String(widget->metaObject()->className()) == QLatin1String(className)) {
                return widget;
            }
        }
        return nullptr;
    }

    QToolButton* toolButton(const QString& name) const
    {
        // Searches only the tool bar's children, by object name.
        return mainWindow()->toolBar()->findChild<QToolButton*>(name);
    }

    static QString sizesText(const QSplitter* splitter)
    {
        // Used only for failure messages.
        QStringList sizes;
        for (int size : splitter->sizes()) {
            sizes.append(QString::number(size));
        }
        return sizes.join(QLatin1Char(' '));
    }

    // Opens the tool bar's context menu and triggers the action with that text.
    static void chooseFromContextMenu(QWidget* toolBar, const QString& text, bool* wasChecked)
    {
        // The timer is set before the event is sent, so it fires while the menu is open; it reads
        // the action's checked state before triggering it, then closes the menu.
        QTimer::singleShot(50, [text, wasChecked]() {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu != nullptr);
            for (auto* action : menu->actions()) {
                if (action->text() == text) {
                    *wasChecked = action->isChecked();
                    action->trigger();
                }
            }
            menu->close();
        });
        // The context menu event goes at a fixed point inside the tool bar, in both local and
        // global coordinates.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), toolBar->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(toolBar, &event);
    }

    // m_lab is declared before the hosts because members are built in declaration order and host
    // takes it as their location.
    const NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    // A free port on localhost with no server behind it, so nothing answers the master.
    const NetworkObject m_a = host(QStringLiteral("A"), QStringLiteral("127.0.0.1:%1").arg(freePort()), m_lab);
    const NetworkObject m_b = host(QStringLiteral("B"), QStringLiteral("127.0.0.1:%1").arg(freePort()), m_lab);
    // Held by pointer so init can replace it for each test.
    std::unique_ptr<QTemporaryDir> m_userFolder;
    // Reset before the folder whenever both change, so the master never outlives its folder.
    std::unique_ptr<MasterCore> m_masterCore;
};

CORLAN_TEST_MAIN(MainWindowTest)

#include "test_mainwindow.moc"
