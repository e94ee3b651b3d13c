/*
 * Tests ComputerMonitoringWidget against one running server process and one MasterCore loaded with
 * two recording test plug-ins. initTestCase starts both once, and init restores the view settings
 * and builds a new widget before each case. The cases drive the widget by calls, synthetic mouse,
 * key and wheel events, and grabs of its painting. Then they check screen-size clamping, wheel
 * zoom, the feature icon plate, auto adjust, the press-and-hold zoom window, feature runs and
 * menus, the double-click feature, filters, and computer positions surviving a master restart. The
 * helpers find rows by display name, wait for PC01 to connect and compare images pixel by pixel.
 */
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerItemDelegate.h"
#include "ComputerMonitoringModel.h"
#include "ComputerMonitoringWidget.h"
#include "ComputerZoomWidget.h"
#include "CorlanConfiguration.h"
#include "FeatureManager.h"
#include "MainWindow.h"
#include "MasterServerSupport.h"
#include "TestEnvironment.h"
#include "UserConfig.h"
#include "VncViewWidget.h"
#include "masterfeatures/MasterTestFeatures.h"

using namespace MasterServerSupport;
using namespace MasterTestFeatures;
using State = VncConnection::State;

namespace
{

// "<Start|Stop> <feature name>" for the starts and stops the test plug-ins saw.
QStringList startsAndStops()
{
    // Of the recorded controlFeature calls, keeps only those of the DigitFeatures provider that
    // carry a hosts argument, in the order callsOf returns them. A command equal to Start gives
    // "Start ", any other gives "Stop ", and the name comes from the feature manager by uid.
    QStringList result;
    const auto* manager = CorlanCore::instance()->featureManager();
    for (const auto& call : RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"))) {
        if (call.provider == QStringLiteral("DigitFeatures") && call.arguments.contains(QStringLiteral("hosts"))) {
            result.append((call.command == int(FeatureProviderInterface::Operation::Start) ? QStringLiteral("Start ")
                                                                                          : QStringLiteral("Stop ")) +
                          manager->feature(call.featureUid).name());
        }
    }
    return result;
}

}

// The monitoring widget over a real corlan-server ("PC01") and a closed port ("off"), with the two
// master test plug-ins, three of whose features have icons.
class ComputerMonitoringWidgetTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The server must run before the hosts are built, since PC01 takes its address.
        m_server = startTeacherServer();
        QVERIFY(m_server);
        m_pc01 = host(QStringLiteral("PC01"), m_server->hostAddress(), m_lab);
        // A port that was free when asked is used on loopback, so "off" refers to a host that
        // nothing answers and that stays unconnected.
        m_off = host(QStringLiteral("off"), QStringLiteral("127.0.0.1:%1").arg(freePort()), m_lab);
        // The user folder must exist before startMaster, which passes its path to the master.
        m_userFolder.reset(new QTemporaryDir);
        // One master for all cases: a stopped master's connections take a while to end.
        startMaster();
    }

    void cleanupTestCase()
    {
        // The master goes first, while the server it is connected to still runs.
        m_masterCore.reset();
        m_server.reset();
    }

    // Every case starts from the defaults of the view settings.
    void init()
    {
        auto& master = m_masterCore->master();
        // 150 is the starting size that screenSizeBounds and ctrlWheel compare against.
        master.userConfig().setMonitoringScreenSize(150);
        master.userConfig().setComputerPositions({});
        master.userConfig().setUseCustomComputerPositions(false);
        // Makes the list model take the restored size from the user configuration.
        master.computerControlListModel()->updateComputerScreenSize();
        master.computerMonitoringModel()->setStateFilter(State::None);
        master.computerMonitoringModel()->setFilterRegularExpression(QString());
        RecordingFeatureProvider::clearCalls();
        m_widget.reset(new ComputerMonitoringWidget);
        // Two rows show that both PC01 and "off" pass the cleared filters.
        QCOMPARE(m_widget->model()->rowCount(), 2);
    }

    void cleanup()
    {
        m_widget.reset();
    }

    // The widget clamps sizes to 50..1000 and writes each new size to the user configuration, and
    // the list model signals once for each real change.
    void screenSizeBounds()
    {
        auto& userConfig = m_masterCore->master().userConfig();
        QSignalSpy sizeChanges(m_masterCore->master().computerControlListModel(),
                               &ComputerControlListModel::computerScreenSizeChanged);
        QCOMPARE(m_widget->computerScreenSize(), 150);

        m_widget->setComputerScreenSize(20);
        QCOMPARE(m_widget->computerScreenSize(), 50);
        QCOMPARE(userConfig.monitoringScreenSize(), 50);
        QCOMPARE(m_widget->iconSize().width(), 50);
        m_widget->setComputerScreenSize(5000);
        QCOMPARE(m_widget->computerScreenSize(), 1000);
        QCOMPARE(userConfig.monitoringScreenSize(), 1000);
        QCOMPARE(sizeChanges.count(), 2);

        // The stored value again: nothing written, the list model not asked.
        userConfig.setMonitoringScreenSize(7);
        m_widget->setComputerScreenSize(1000);
        QCOMPARE(userConfig.monitoringScreenSize(), 7);
        QCOMPARE(sizeChanges.count(), 2);
    }

    // One Ctrl wheel notch of 120 raises 150 to 165 and reports it once; with wheel events
    // ignored, neither a Ctrl nor a plain notch changes anything.
    void ctrlWheel()
    {
        QCOMPARE(m_widget->iconSize().width(), 150);
        QSignalSpy adjusted(m_widget.get(), &ComputerMonitoringWidget::computerScreenSizeAdjusted);
        wheel(Qt::ControlModifier);
        QCOMPARE(m_widget->computerScreenSize(), 165);
        QCOMPARE(adjusted.count(), 1);
        QCOMPARE(adjusted.first().first().toInt(), 165);
        QCOMPARE(m_widget->iconSize().width(), 165);

        m_widget->setIgnoreWheelEvent(true);
        wheel(Qt::ControlModifier);
        wheel(Qt::NoModifier);
        QCOMPARE(m_widget->computerScreenSize(), 165);
        QCOMPARE(adjusted.count(), 1);
    }

    // Three active features with icons: a 108-pixel plate 8 pixels into the cell; none for a
    // computer that is not connected.
    void featurePlate()
    {
        const auto pc01 = connectedPc01();
        QVERIFY(pc01);
        const auto off = interfaceOf(QStringLiteral("off"));
        QVERIFY(off && off->state() != State::Connected);

        auto* delegate = qobject_cast<ComputerItemDelegate*>(m_widget->itemDelegate());
        QVERIFY(delegate);
        // Four features are active, but DigitMode has no icon, so three icons of 36 pixels each
        // make the 108-pixel plate, at x offsets 8, 44 and 80.
        const QList<Feature::Uid> active{LetterActionUid, LetterModeUid, DigitActionUid, DigitModeUid};
        // 200 by 60 holds the plate drawn from (10, 5): its right edge lies at 126 and its bottom
        // at 45.
        QImage image(200, 60, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            pc01->setActiveFeatures(active);
            // Both computers are drawn into the same image, so any pixel drawn for "off" would
            // widen the changed area beyond PC01's plate.
            delegate->drawFeatureIcons(&painter, QPoint(10, 5), pc01);
            off->setActiveFeatures(active);
            delegate->drawFeatureIcons(&painter, QPoint(10, 5), off);
        }
        // The plate spans 36 per drawn icon (DigitMode has no icon) from 8 pixels into the cell; its
        // antialiased outline may reach half a pixel further.
        QVERIFY(nearPlate(changedArea(image, blank(image.size())), QPoint(10, 5)));
        for (const auto& [x, icon] :
             QList<QPair<int, QString>>{{8, QStringLiteral(":/core/icon32.png")}, {44, QStringLiteral(":/core/list-add.png")},
                                        {80, QStringLiteral(":/core/go-up.png")}}) {
            // Each icon's top edge sits 8 pixels below the drawing corner, at y 13.
            QVERIFY2(containsIcon(image, QPoint(10 + x, 5 + 8), icon), qPrintable(icon));
        }

        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            delegate->drawFeatureIcons(&painter, QPoint(10, 5), off);
            pc01->setActiveFeatures({DigitModeUid});
            // Only an icon-less feature is active, so PC01 draws no plate either and the image
            // must stay blank.
            delegate->drawFeatureIcons(&painter, QPoint(10, 5), pc01);
        }
        QCOMPARE(image, blank(image.size()));

        // The same in the widget's own painting, at the cell's corner.
        m_widget->resize(800, 600);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
        pc01->setActiveFeatures({});
        off->setActiveFeatures({});
        // Both grabs come from the same view, and only the active features differ between them, so
        // any changed pixel comes from the plate.
        const auto without = m_widget->viewport()->grab().toImage();
        pc01->setActiveFeatures(active);
        off->setActiveFeatures(active);
        const auto with = m_widget->viewport()->grab().toImage();
        const auto cell = m_widget->visualRect(indexOf(QStringLiteral("PC01")));
        QVERIFY(nearPlate(changedArea(with, without, cell), cell.topLeft()));
        // A null rectangle means no pixel changed in the cell of "off".
        QVERIFY(changedArea(with, without, m_widget->visualRect(indexOf(QStringLiteral("off")))).isNull());
    }

    // The plate comes and goes with what the computer reports, also while nothing else of the cell
    // changes (a still picture): what the window shows, not a fresh painting of it.
    void featurePlateFollowsReportedFeatures()
    {
        const auto pc01 = connectedPc01();
        QVERIFY(pc01);
        pc01->setActiveFeatures({});
        m_widget->resize(800, 600);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));

        const auto cell = m_widget->visualRect(indexOf(QStringLiteral("PC01")));
        // The window grab is in widget coordinates while the cell comes in viewport coordinates,
        // hence the mapping; the 8-pixel offset is the plate's first icon slot.
        const auto iconPosition = m_widget->viewport()->mapTo(m_widget.get(), cell.topLeft()) + QPoint(8, 8);
        const auto icon = QStringLiteral(":/core/icon32.png");
        const auto shown = [this]() {
            // Grabbing the screen window reads what is already shown, unlike render, which would
            // paint the cell afresh.
            return m_widget->screen()->grabWindow(m_widget->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
        };
        // Waits until the window can be grabbed at all, so the first absence check is not made on
        // an empty image.
        QTRY_VERIFY_WITH_TIMEOUT(!shown().isNull(), TestEnvironment::ConditionTimeout);
        QVERIFY(!containsIcon(shown(), iconPosition, icon));

        // The cell is repainted for the change itself, within a moment; other changes of the cell
        // (its picture, now and then) must not be what brings the plate.
        constexpr int RepaintBound = 10000;
        // Three rounds of on and off make it unlikely that a picture update, rather than the
        // feature change, brought the plate each time.
        for (int round = 0; round < 3; ++round) {
            pc01->setActiveFeatures({LetterActionUid});
            QTRY_VERIFY_WITH_TIMEOUT(containsIcon(shown(), iconPosition, icon), RepaintBound);
            pc01->setActiveFeatures({});
            QTRY_VERIFY_WITH_TIMEOUT(!containsIcon(shown(), iconPosition, icon), RepaintBound);
        }
    }

    void autoAdjust()
    {
        m_widget->resize(800, 600);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
        QSignalSpy adjusted(m_widget.get(), &ComputerMonitoringWidget::computerScreenSizeAdjusted);
        // With two computers in an 800 by 600 view, one adjustment is expected, to a size above
        // 150 that fits without scroll bars.
        m_widget->setAutoAdjustIconSize(true);
        QCOMPARE(adjusted.count(), 1);
        const auto size = adjusted.first().first().toInt();
        QVERIFY2(size > 150, qPrintable(QString::number(size)));
        QCOMPARE(m_widget->computerScreenSize(), size);
        QVERIFY(!m_widget->verticalScrollBar()->isVisible());
        QVERIFY(!m_widget->horizontalScrollBar()->isVisible());

        // Hidden: skipped and tried again later.
        m_widget->hide();
        // A false return means no adjustment was made while the widget is hidden.
        QVERIFY(!m_widget->performIconSizeAutoAdjust());
    }

    void pressAndHoldZoom()
    {
        m_widget->resize(800, 600);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
        const auto pc01 = connectedPc01();
        QVERIFY(pc01);
        const auto center = m_widget->visualRect(indexOf(QStringLiteral("PC01"))).center();

        // A move before 500 ms opens nothing.
        QTest::mousePress(m_widget->viewport(), Qt::LeftButton, {}, center);
        QTest::mouseMove(m_widget->viewport(), center + QPoint(1, 0));
        QTest::qWait(900);
        QVERIFY(!m_widget->computerZoomWidget());
        QTest::mouseRelease(m_widget->viewport(), Qt::LeftButton, {}, center);

        QTest::mousePress(m_widget->viewport(), Qt::LeftButton, {}, center);
        QTRY_VERIFY_WITH_TIMEOUT(m_widget->computerZoomWidget(), 5000);
        // A QPointer, so that closing the window shows as a null pointer in the checks below.
        QPointer<ComputerZoomWidget> zoom = m_widget->computerZoomWidget();
        // The title follows the user (the server reports its own meanwhile, hence no waiting here).
        pc01->setUserInformation(QStringLiteral("LAB\\jdoe"), QString());
        QCOMPARE(zoom->windowTitle(), QStringLiteral("jdoe - PC01 - Labrix"));
        pc01->setUserInformation(QStringLiteral("LAB\\jdoe"), QStringLiteral("Jane Doe"));
        QCOMPARE(zoom->windowTitle(), QStringLiteral("Jane Doe - PC01 - Labrix"));
        QVERIFY(zoom->windowState().testFlag(Qt::WindowMaximized));
        QVERIFY(zoom->view()->isViewOnly());
        QVERIFY(QGuiApplication::overrideCursor());
        QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::BlankCursor);
        pc01->setUserInformation(QString(), QString());
        QCOMPARE(zoom->windowTitle(), QStringLiteral("PC01 - Labrix"));

        // One screen: Tab goes on to the view.
        pc01->setScreens({{1, QStringLiteral("one"), QRect(0, 0, 640, 480)}});
        // With a single screen, Tab leaves the whole desktop shown, index -1, and moves on to the
        // view.
        QTest::keyClick(zoom->view(), Qt::Key_Tab);
        QCOMPARE(zoom->currentScreen(), -1);

        const ComputerControlInterface::ScreenPropertiesList screens{{1, QStringLiteral("left"), QRect(0, 0, 200, 480)},
                                                                     {2, QStringLiteral("middle"), QRect(200, 0, 240, 480)},
                                                                     {3, QStringLiteral("right"), QRect(440, 0, 200, 480)}};
        pc01->setScreens(screens);
        QSignalSpy keys(zoom.data(), &ComputerZoomWidget::keypressInComputerZoomWidget);
        // With three screens, Tab goes 0, 1, 2 and then back to -1, where the view's viewport is
        // an empty rectangle, meaning the whole desktop.
        for (int expected : {0, 1, 2, -1}) {
            QTest::keyClick(zoom->view(), Qt::Key_Tab);
            QCOMPARE(zoom->currentScreen(), expected);
            QCOMPARE(zoom->view()->viewport(), expected >= 0 ? screens[expected].geometry : QRect());
        }
        // Back-tab from -1 goes to the last screen, 2.
        QTest::keyClick(zoom->view(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(zoom->currentScreen(), 2);
        // Shift is a key press of its own.
        QCOMPARE(keys.count(), 6);

        // After a key three moves are swallowed, the fourth closes the view.
        for (int i = 0; i < 3; ++i) {
            QTest::mouseMove(m_widget->viewport(), center + QPoint(i + 1, 0));
            QVERIFY(zoom);
        }
        // The fourth move after the key presses closes the zoom window and removes the blank
        // cursor.
        QTest::mouseMove(m_widget->viewport(), center + QPoint(5, 0));
        QVERIFY(!zoom);
        QVERIFY(!QGuiApplication::overrideCursor());
        QTest::mouseRelease(m_widget->viewport(), Qt::LeftButton, {}, center);

        // Held again: the release closes it and the pointer is back.
        QTest::mousePress(m_widget->viewport(), Qt::LeftButton, {}, center);
        QTRY_VERIFY_WITH_TIMEOUT(m_widget->computerZoomWidget(), 5000);
        zoom = m_widget->computerZoomWidget();
        QTest::mouseRelease(m_widget->viewport(), Qt::LeftButton, {}, center);
        QVERIFY(!zoom);
        QVERIFY(!QGuiApplication::overrideCursor());

        // A computer that is not connected opens nothing.
        QTest::mousePress(m_widget->viewport(), Qt::LeftButton, {},
                          m_widget->visualRect(indexOf(QStringLiteral("off"))).center());
        QTest::qWait(900);
        QVERIFY(!m_widget->computerZoomWidget());
        QTest::mouseRelease(m_widget->viewport(), Qt::LeftButton, {});
    }

    void runModeFeature()
    {
        const auto pc01 = connectedPc01();
        QVERIFY(pc01);
        // Selects PC01 alone, so mode runs and the menu apply to that computer.
        m_widget->selectionModel()->select(indexOf(QStringLiteral("PC01")), QItemSelectionModel::ClearAndSelect);
        QCOMPARE(m_widget->selectedComputerControlInterfaces(), ComputerControlInterfaceList({pc01}));
        auto* manager = CorlanCore::instance()->featureManager();

        // Inactive: the other modes stop, the mode starts.
        pc01->setActiveFeatures({});
        RecordingFeatureProvider::clearCalls();
        m_widget->runFeature(manager->feature(LetterModeUid));
        auto calls = startsAndStops();
        // The Start comes after the Stops, hence the check on the last entry.
        QCOMPARE(calls.last(), QStringLiteral("Start LetterMode"));
        QVERIFY(calls.contains(QStringLiteral("Stop DigitMode")));
        QVERIFY(calls.contains(QStringLiteral("Stop DigitSubMode")));
        QVERIFY(!calls.contains(QStringLiteral("Stop LetterMode")));

        // Active: every mode stops, nothing starts.
        pc01->setActiveFeatures({LetterModeUid});
        RecordingFeatureProvider::clearCalls();
        m_widget->runFeature(manager->feature(LetterModeUid));
        calls = startsAndStops();
        QVERIFY(calls.contains(QStringLiteral("Stop LetterMode")));
        QVERIFY(calls.contains(QStringLiteral("Stop DigitMode")));
        // Running an active mode again turns it off: every mode is stopped and nothing is started.
        QVERIFY(calls.filter(QStringLiteral("Start")).isEmpty());

        // The menu names an active feature by its active name, without sub-menu; a parent of
        // sub-features gets one.
        pc01->setActiveFeatures({LetterModeUid});
        m_widget->populateFeatureMenu({pc01});
        const auto actions = m_widget->featureMenu()->actions();
        const auto find = [&](const QString& text) -> QAction* {
            for (auto* action : actions) {
                if (action->text() == text) {
                    return action;
                }
            }
            return nullptr;
        };
        QVERIFY(find(QStringLiteral("LetterMode on")));
        QVERIFY(!find(QStringLiteral("LetterMode")));
        QVERIFY(find(QStringLiteral("DigitMode")) && find(QStringLiteral("DigitMode"))->menu());
        QCOMPARE(find(QStringLiteral("DigitMode"))->menu()->actions().first()->text(), QStringLiteral("DigitSubMode"));
        QVERIFY(!find(QStringLiteral("LetterMeta")));
        // Besides the names, checks that LetterMeta has no entry and that the menu does not open
        // with a separator.
        QVERIFY(!actions.isEmpty() && !actions.first()->isSeparator());

        // An action with nothing selected runs on every shown computer.
        m_widget->selectionModel()->clear();
        RecordingFeatureProvider::clearCalls();
        m_widget->runFeature(manager->feature(LetterActionUid));
        // One Start entry means a single call that covers both shown computers, not one call for
        // each.
        QCOMPARE(startsAndStops(), QStringList{QStringLiteral("Start LetterAction")});
    }

    void doubleClickFeature()
    {
        m_widget->resize(800, 600);
        m_widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_widget.get()));
        const auto center = m_widget->visualRect(indexOf(QStringLiteral("off"))).center();

        // The default feature (the remote view) is not loaded: nothing runs.
        RecordingFeatureProvider::clearCalls();
        // The click lands on the cell of "off", which shows that a double click runs its feature
        // whether or not the computer is connected.
        doubleClick(center);
        QVERIFY(startsAndStops().isEmpty());

        CorlanCore::instance()->configuration()->setComputerDoubleClickFeature(LetterActionUid);
        // Apart in time, so that no two clicks make one double click.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        // (790, 590) lies in the empty part of the view, below and right of both cells, so nothing
        // is hit and nothing runs.
        doubleClick(QPoint(790, 590));
        QVERIFY(startsAndStops().isEmpty());
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        QSignalSpy doubleClicks(m_widget.get(), &QAbstractItemView::doubleClicked);
        doubleClick(center);
        QCOMPARE(doubleClicks.count(), 1);
        QCOMPARE(startsAndStops(), QStringList{QStringLiteral("Start LetterAction")});
        CorlanCore::instance()->configuration()->setComputerDoubleClickFeature(
            QUuid(QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8")));
    }

    void positionsSurviveRestart()
    {
        const auto uid = m_pc01.uid();
        const QJsonArray positions{QJsonObject{{QStringLiteral("uid"), uid.toString()}, {QStringLiteral("x"), 2.0},
                                               {QStringLiteral("y"), 1.5}}};
        // The main window's widget: the master saves it with the window on its way out.
        auto* widget = m_masterCore->master().window()->computerMonitoringWidget();
        // PC01 is placed at x 2.0, y 1.5, which the restarted master must return unchanged.
        widget->loadComputerPositions(positions);
        widget->setUseCustomComputerPositions(true);
        widget->setFilterComputersWithLoggedOnUsers(false);

        // The widget goes before the master it reads from, and resetting the master makes it save
        // the main window's widget.
        m_widget.reset();
        m_masterCore.reset();
        startMaster();
        // A new widget over the new master; later cases also run against this master.
        m_widget.reset(new ComputerMonitoringWidget);
        QCOMPARE(m_widget->saveComputerPositions(), positions);
        QVERIFY(m_widget->useCustomComputerPositions());
        QCOMPARE(m_masterCore->master().window()->computerMonitoringWidget()->saveComputerPositions(), positions);
    }

    void filters()
    {
        // "pc0" matches "PC01" regardless of case, but not "off", which leaves one row.
        m_widget->setSearchFilter(QStringLiteral("pc0"));
        QCOMPARE(m_widget->searchFilter(), QStringLiteral("pc0"));
        QCOMPARE(m_widget->model()->rowCount(), 1);
        m_widget->setSearchFilter(QString());
        // Powered-on filtering shows up as a Connected state filter on the model;
        // saveConfiguration writes the flag to the user configuration.
        m_widget->setFilterPoweredOnComputers(true);
        m_widget->saveConfiguration();
        QVERIFY(m_masterCore->master().userConfig().filterPoweredOnComputers());
        QCOMPARE(m_masterCore->master().computerMonitoringModel()->stateFilter(), State::Connected);
    }

private:
    void startMaster()
    {
        // The master knows the lab and both hosts, keeps its user settings in the temporary
        // folder, and loads the two test plug-ins.
        m_masterCore.reset(new MasterCore(QStringLiteral("MonitoringWidgetTest"), {m_lab, m_pc01, m_off},
                                          m_userFolder->path(),
                                          {QStringLiteral("test-master-features-letter"),
                                           QStringLiteral("test-master-features-digit")}));
        QVERIFY(m_masterCore->check({QStringLiteral("Lab")}));
    }

    ComputerControlInterface::Pointer interfaceOf(const QString& name) const
    {
        // A name that is not found gives an invalid index, whose data converts to a null pointer.
        return indexOf(name).data(ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>();
    }

    QModelIndex indexOf(const QString& name) const
    {
        // A linear search by computer display name over the rows the widget currently shows, so a
        // row hidden by a filter is not found; every row must carry an interface, since it is
        // dereferenced.
        auto* model = m_widget->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const auto index = model->index(row, 0);
            if (index.data(ComputerControlListModel::ControlInterfaceRole)
                    .value<ComputerControlInterface::Pointer>()
                    ->computer()
                    .displayName() == name) {
                return index;
            }
        }
        return {};
    }

    // PC01 once it is connected and shows a picture; null when it did not get there in time.
    ComputerControlInterface::Pointer connectedPc01()
    {
        const auto pc01 = interfaceOf(QStringLiteral("PC01"));
        if (!pc01) {
            qWarning() << "PC01 is not in the model";
            return {};
        }
        // Waits for both a Connected state and a valid framebuffer, so that cases which paint or
        // zoom have a picture to show.
        if (!QTest::qWaitFor([&]() { return pc01->state() == State::Connected && pc01->hasValidFramebuffer(); },
                             Timeout)) {
            qWarning() << "PC01 after" << Timeout << "ms: state" << pc01->state() << "valid framebuffer"
                       << pc01->hasValidFramebuffer();
            return {};
        }
        return pc01;
    }

    // A press and release, then the double click, as a user makes it.
    void doubleClick(QPoint position)
    {
        QTest::mouseClick(m_widget->viewport(), Qt::LeftButton, {}, position);
        QTest::mouseDClick(m_widget->viewport(), Qt::LeftButton, {}, position);
    }

    void wheel(Qt::KeyboardModifiers modifiers)
    {
        const QPointF position(10, 10);
        // One notch upward (angle delta 120) at viewport point (10, 10), sent straight to the
        // viewport so it is handled before the call returns.
        QWheelEvent event(position, m_widget->viewport()->mapToGlobal(position), QPoint(), QPoint(0, 120), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(m_widget->viewport(), &event);
    }

    // The bounding rectangle of the pixels that differ, within the area; null when none does.
    static QRect changedArea(const QImage& a, const QImage& b, QRect within = {})
    {
        // A null area means the whole image, and any other area is clipped to the image; b must be
        // at least as large as that area.
        within = within.isNull() ? a.rect() : within.intersected(a.rect());
        QRect area;
        for (int y = within.top(); y <= within.bottom(); ++y) {
            for (int x = within.left(); x <= within.right(); ++x) {
                if (a.pixel(x, y) != b.pixel(x, y)) {
                    // Each differing pixel widens the result by a 1 by 1 rectangle, so a single
                    // stray pixel also shows up in it.
                    area = area.united(QRect(x, y, 1, 1));
                }
            }
        }
        return area;
    }

    // A plate of three icons at the corner: (8, 8) to (8 + 108, 8 + 32), give or take the outline.
    static bool nearPlate(QRect area, QPoint corner)
    {
        // One pixel of slack on each edge allows for the antialiased outline; for corner (10, 5)
        // the expected edges are left 18, top 13, right 126, bottom 45.
        const auto close = [](int value, int expected) { return qAbs(value - expected) <= 1; };
        const auto ok = close(area.left(), corner.x() + 8) && close(area.top(), corner.y() + 8) &&
                        close(area.right(), corner.x() + 8 + 108) && close(area.bottom(), corner.y() + 8 + 32);
        if (!ok) {
            qWarning() << "plate area" << area << "corner" << corner;
        }
        return ok;
    }

    // Pixels the icon leaves partly transparent are skipped, since they blend with the plate
    // behind them; an icon with no opaque pixel never matches, because at least one pixel must be
    // compared.
    static bool containsIcon(const QImage& image, QPoint topLeft, const QString& icon)
    {
        const auto pixmap = QIcon(icon).pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Fully opaque icon pixels show unchanged on the plate.
        int compared = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const auto expected = pixmap.pixelColor(x, y);
                if (expected.alpha() == 255) {
                    // The pixels read run from topLeft to topLeft plus 31 in each direction, which
                    // must lie inside the image.
                    if (image.pixelColor(topLeft.x() + x, topLeft.y() + y) != expected) {
                        return false;
                    }
                    ++compared;
                }
            }
        }
        return compared > 0;
    }

    static QImage blank(QSize size)
    {
        // The same format and fill as the drawing target, so an untouched image compares equal.
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        return image;
    }

    std::unique_ptr<ServerProcess> m_server;
    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    NetworkObject m_pc01;
    NetworkObject m_off;
    std::unique_ptr<QTemporaryDir> m_userFolder;
    std::unique_ptr<MasterCore> m_masterCore;
    // Declared last, so it is destroyed first, before the master and the server it depends on.
    std::unique_ptr<ComputerMonitoringWidget> m_widget;
};

CORLAN_TEST_MAIN(ComputerMonitoringWidgetTest)

#include "test_computermonitoringwidget.moc"
