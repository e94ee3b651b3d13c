#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "../../core/feature/MasterStub.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "DemoFeaturePlugin.h"
#include "DemoWindows.h"
#include "TestEnvironment.h"
#include "standin/Screen.h"
#include "standin/Testing.h"

namespace
{

// A master that counts how often the plug-in asks it to rebuild its menus.
class CountingMaster : public MasterStub
{
public:
    // Each call only bumps the counter; tests read it before and after an action to see whether
    // the plug-in asked for a rebuild.
    void rebuildSubFeatureMenus() override { ++rebuilds; }
    int rebuilds = 0;
};

// The plug-in over a screen list the test decides (a part of the offscreen platform's screens),
// so screens can come and go.
class ScreensPlugin : public DemoFeaturePlugin
{
public:
    // readScreens and updateSubFeatures run here, after m_screens is filled, because a virtual
    // call made from the base constructor would not reach the currentScreens override below.
    explicit ScreensPlugin(const QList<QScreen*>& screens) :
        m_screens(screens)
    {
        readScreens();
        updateSubFeatures();
    }

    // Only swaps the list and notifies nobody; tests follow it with handleScreenAdded or
    // handleScreenRemoved so the plug-in rereads it.
    void setScreens(const QList<QScreen*>& screens) { m_screens = screens; }

protected:
    QList<QScreen*> currentScreens() const override { return m_screens; }

private:
    QList<QScreen*> m_screens;
};

// Runs the action on the next modal window that shows up.
void whenModal(const std::function<void(QWidget*)>& action)
{
    // Polls every 20 ms instead of waiting for a signal. The calls under test block inside the
    // dialog's own event loop, and that loop still runs this timer, so the action must be
    // registered before the blocking call.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        // activeModalWidget is null until the dialog is shown. On the first hit the timer stops
        // and deletes itself, so one whenModal handles exactly one modal.
        if (auto* modal = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            action(modal);
        }
    });
    timer->start();
}

// Builds a scripted window from the id, title and process id only, leaving every other field at
// its default. Callers then set visibility, frame or style flags on the copy before passing it to
// setWindows.
standin::desktop::Window window(standin::desktop::WindowId id, const QString& title, standin::ProcessId pid = 4242)
{
    standin::desktop::Window w;
    w.id = id;
    w.title = title;
    w.processId = pid;
    return w;
}

// Collects the user-visible labels, in list order, for comparison with expected menu text.
QStringList displayNames(const FeatureList& features)
{
    QStringList names;
    for (const auto& feature : features) {
        names.append(feature.displayName());
    }
    return names;
}

// What follows the eight main features in the feature list.
FeatureList subFeatures(const DemoFeaturePlugin& plugin)
{
    // mid returns an empty list when there are eight or fewer features, so size checks on the
    // result stay well defined.
    return plugin.featureList().mid(8);
}

// Scans the whole feature list, main features included, and returns internal names rather than
// display names of every feature flagged Checked.
QStringList checkedNames(const DemoFeaturePlugin& plugin)
{
    QStringList names;
    for (const auto& feature : plugin.featureList()) {
        if (feature.flags().testFlag(Feature::Flag::Checked)) {
            names.append(feature.name());
        }
    }
    return names;
}

}

class DemoSelectionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The master is parented to the core, so resetting m_core in cleanupTestCase deletes it too.
    // The screen count check guards the three-screen layout that main sets up, which every test
    // below indexes into.
    void initTestCase()
    {
        m_folder.reset(new CoreTestSupport::PluginFolder());
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master,
                                    QStringLiteral("DemoSelectionTest")));
        m_master = new CountingMaster;
        m_master->setParent(m_core.data());
        QCOMPARE(QGuiApplication::screens().size(), 3);
    }

    // The core goes first, taking the master with it, before the plug-in folder it was created
    // over.
    void cleanupTestCase()
    {
        m_core.reset();
        m_folder.reset();
    }

    void init()
    {
        // Without this reset, windows and recorded desktop calls from one test would leak into the
        // next.
        standin::testing::reset();
    }

    // With a single screen the plug-in offers no per-screen entries, only the entire-screen option
    // and the window entry. The entire-screen option starts checked, and building the plug-in must
    // already have requested a rebuild.
    void oneScreen()
    {
        const auto before = m_master->rebuilds;
        ScreensPlugin plugin({screen(0)});
        QVERIFY(m_master->rebuilds > before);

        QCOMPARE(subFeatures(plugin).size(), 2);
        QCOMPARE(displayNames(subFeatures(plugin)),
                 (QStringList{QStringLiteral("Entire screen"), QStringLiteral("Share a window...")}));
        const auto all = subFeatures(plugin).at(0);
        QCOMPARE(all.name(), QStringLiteral("DemoAllScreens"));
        QCOMPARE(all.uid(), QUuid(QStringLiteral("2aca1e9f-25f9-4d0f-9729-01b03c80ab28")));
        QCOMPARE(all.parentUid(), QUuid(QStringLiteral("6f4cd922-b63e-40bf-9451-536065c7cdf9")));
        QCOMPARE(all.flags(), Feature::Flag::Option | Feature::Flag::Master | Feature::Flag::Checked);
        QVERIFY(all.description().isEmpty() && all.displayNameActive().isEmpty() && all.iconUrl().isEmpty());
        QVERIFY(all.shortcut().isEmpty());
        const auto window = subFeatures(plugin).at(1);
        QCOMPARE(window.name(), QStringLiteral("DemoWindow"));
        QCOMPARE(window.uid(), QUuid(QStringLiteral("6f3c8e2a-9b1d-4c7e-a5f2-0d8e1b3c7a94")));
        QCOMPARE(window.parentUid(), DemoFeaturePlugin::DemoUid);
        QCOMPARE(window.flags(), Feature::Flag::Option | Feature::Flag::Master);
    }

    // With two screens the list becomes "All screens", one entry per screen numbered from 1, then
    // the window entry. screenSubFeatures holds three entries: the all-screens one plus the two
    // screens, and not the window entry.
    void twoScreens()
    {
        ScreensPlugin plugin({screen(0), screen(1)});
        QCOMPARE(displayNames(subFeatures(plugin)),
                 (QStringList{QStringLiteral("All screens"), CorlanCore::screenName(*screen(0), 1),
                              CorlanCore::screenName(*screen(1), 2), QStringLiteral("Share a window...")}));
        QVERIFY(subFeatures(plugin).at(1).displayName().startsWith(QStringLiteral("Screen 1")));
        QCOMPARE(subFeatures(plugin).at(1).name(), QStringLiteral("DemoScreen1"));
        QCOMPARE(subFeatures(plugin).at(2).name(), QStringLiteral("DemoScreen2"));
        // Computed elsewhere: the name-based (SHA-1) uid of "DemoScreen2" in the "Demo" namespace.
        QCOMPARE(subFeatures(plugin).at(2).uid(), QUuid(QStringLiteral("4211664a-2680-51bb-b692-59e50d860cb1")));
        // Like the entry above, the first screen's uid is a fixed name-based value, so it stays
        // the same across runs.
        QCOMPARE(subFeatures(plugin).at(1).uid(), QUuid(QStringLiteral("2ea92809-3ab3-590c-a5a5-8099d1d035f4")));
        QCOMPARE(subFeatures(plugin).at(2).parentUid(), DemoFeaturePlugin::DemoUid);
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoAllScreens")});
        QCOMPARE(plugin.screenSubFeatures().size(), 3);
    }

    void screenThenWindowThenAllScreens()
    {
        // A 50-character title (ten digits repeated five times), long enough to show the display
        // name cut to its first 40 characters.
        const QString title = QStringLiteral("0123456789").repeated(5);
        standin::testing::setWindows({window(0x5001, title)});
        ScreensPlugin plugin({screen(0), screen(1)});

        QVERIFY(plugin.selectScreenSubFeature(DemoFeaturePlugin::screenSubFeatureUid(2)));
        auto rebuilds = m_master->rebuilds;
        plugin.updateSubFeatures();
        // Exactly one rebuild per updateSubFeatures, even right after a selection change.
        QCOMPARE(m_master->rebuilds, rebuilds + 1);
        QCOMPARE(plugin.screenSelection(), 2);
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoScreen2")});

        whenModal([](QWidget* modal) {
            auto* dialog = qobject_cast<QDialog*>(modal);
            QVERIFY(dialog);
            dialog->accept();
        });
        // The dialog is accepted without touching the list, which takes the current row: the only
        // scripted window, 0x5001. Picking a window sets screenSelection to 0 while the checked
        // entry becomes the window entry, not all screens.
        QVERIFY(plugin.selectWindow(*m_master));
        plugin.updateSubFeatures();
        QCOMPARE(plugin.screenSelection(), 0);
        QCOMPARE(plugin.selectedWindow(), DemoWindowHandle(0x5001));
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoWindow")});
        QCOMPARE(plugin.windowSubFeature().displayName(), QStringLiteral("Window: ") + title.left(40));
        QCOMPARE(subFeatures(plugin).constLast().displayName(), QStringLiteral("Window: 0123456789012345678901234567890123456789"));

        // Choosing all screens afterwards clears the window handle and title, and the window entry
        // goes back to its "Share a window..." label.
        QVERIFY(plugin.selectScreenSubFeature(DemoFeaturePlugin::DemoAllScreensUid));
        plugin.updateSubFeatures();
        QCOMPARE(plugin.selectedWindow(), DemoWindowHandle(0));
        QVERIFY(plugin.selectedWindowTitle().isEmpty());
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoAllScreens")});
        QCOMPARE(plugin.windowSubFeature().displayName(), QStringLiteral("Share a window..."));

        // Neither the window entry nor a stranger is a screen.
        QVERIFY(!plugin.selectScreenSubFeature(DemoFeaturePlugin::DemoWindowUid));
        // selectScreenSubFeature returns false for uids that are not screen entries, here the
        // window entry and the plug-in's own uid.
        QVERIFY(!plugin.selectScreenSubFeature(DemoFeaturePlugin::DemoUid));
    }

    // The picker lists windows in the scripted order, stores each handle under Qt::UserRole, and
    // preselects the first row. Cancel returns false and leaves the earlier screen-1 selection and
    // the empty window handle as they were.
    void pickerListsWindowsAndCancelChangesNothing()
    {
        standin::testing::setWindows({window(0x6001, QStringLiteral("Spreadsheet")), window(0x6002, QStringLiteral("Browser"))});
        ScreensPlugin plugin({screen(0), screen(1)});
        plugin.selectScreenSubFeature(DemoFeaturePlugin::screenSubFeatureUid(1));

        QString dialogTitle;
        QSize dialogSize;
        QStringList items;
        QList<quint64> handles;
        int currentRow = -1;
        whenModal([&](QWidget* modal) {
            dialogTitle = modal->windowTitle();
            dialogSize = modal->size();
            auto* list = modal->findChild<QListWidget*>();
            for (int i = 0; list && i < list->count(); ++i) {
                items.append(list->item(i)->text());
                handles.append(list->item(i)->data(Qt::UserRole).value<quint64>());
            }
            // The null checks keep a missing list from crashing inside the timer, so the QCOMPAREs
            // below report the failure instead.
            currentRow = list ? list->currentRow() : -1;
            modal->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        });
        QVERIFY(!plugin.selectWindow(*m_master));
        QCOMPARE(dialogTitle, QStringLiteral("Share a window"));
        QCOMPARE(dialogSize, QSize(520, 420));
        QCOMPARE(items, (QStringList{QStringLiteral("Spreadsheet"), QStringLiteral("Browser")}));
        QCOMPARE(handles, (QList<quint64>{0x6001, 0x6002}));
        QCOMPARE(currentRow, 0);
        QCOMPARE(plugin.screenSelection(), 1);
        QCOMPARE(plugin.selectedWindow(), DemoWindowHandle(0));

        // A double click takes the clicked window.
        whenModal([](QWidget* modal) {
            auto* list = modal->findChild<QListWidget*>();
            list->setCurrentRow(1);
            // Emits the signal directly, without a real mouse event. The dialog must treat a
            // double click as accepting that item, because no button is pressed here.
            Q_EMIT list->itemDoubleClicked(list->item(1));
        });
        QVERIFY(plugin.selectWindow(*m_master));
        QCOMPARE(plugin.selectedWindow(), DemoWindowHandle(0x6002));
        QCOMPARE(plugin.selectedWindowTitle(), QStringLiteral("Browser"));
    }

    // With nothing to share, selectWindow shows an OK-only message box instead of the picker,
    // returns false, and selects no window.
    void pickerWithoutWindowsInforms()
    {
        standin::testing::setWindows({});
        ScreensPlugin plugin({screen(0)});
        QString title;
        QString text;
        whenModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            QCOMPARE(box->standardButtons(), QMessageBox::Ok);
            box->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!plugin.selectWindow(*m_master));
        QCOMPARE(title, QStringLiteral("Share a window"));
        QCOMPARE(text, QStringLiteral("No windows available to share."));
        QCOMPARE(plugin.selectedWindow(), DemoWindowHandle(0));
    }

    // Scripts one window for each exclusion rule between two ordinary windows. The hidden,
    // minimised, tool, cloaked, own-process and untitled windows must all be dropped.
    void shareableWindows()
    {
        const auto own = standin::ProcessId(QCoreApplication::applicationPid());
        auto hidden = window(2, QStringLiteral("Hidden"));
        hidden.visible = false;
        auto minimised = window(3, QStringLiteral("Minimised"));
        minimised.minimised = true;
        auto tool = window(4, QStringLiteral("Palette"));
        tool.extendedStyle = standin::desktop::ToolWindow;
        auto cloaked = window(5, QStringLiteral("Other desktop"));
        cloaked.cloaked = true;
        const auto mine = window(6, QStringLiteral("Master"), own);
        const auto untitled = window(7, QString());
        const auto longTitle = window(8, QString(600, QLatin1Char('x')));
        standin::testing::setWindows({window(1, QStringLiteral("Top")), hidden, minimised, tool, cloaked, mine,
                                      untitled, longTitle, window(9, QStringLiteral("Bottom"))});

        // Of the nine scripted windows only ids 1, 8 and 9 remain, in their original order. The
        // 600-character title comes back cut to 511 characters.
        const auto windows = enumerateWindows();
        QCOMPARE(windows.size(), 3);
        QCOMPARE(windows[0].handle, DemoWindowHandle(1));
        QCOMPARE(windows[0].title, QStringLiteral("Top"));
        QCOMPARE(windows[1].handle, DemoWindowHandle(8));
        QCOMPARE(windows[1].title.size(), 511);
        QCOMPARE(windows[2].handle, DemoWindowHandle(9));
    }

    void screensComeAndGo()
    {
        ScreensPlugin plugin({screen(0), screen(1)});
        plugin.selectScreenSubFeature(DemoFeaturePlugin::screenSubFeatureUid(2));
        plugin.updateSubFeatures();

        // Plugged in before the selected one: the selection follows its screen.
        plugin.setScreens({screen(2), screen(0), screen(1)});
        // Trace: the selected screen 2 was the second screen of the old list; with the new screen
        // prepended, that same screen sits at position 3 of the new list.
        const auto rebuilds = m_master->rebuilds;
        plugin.handleScreenAdded(screen(2));
        QCOMPARE(m_master->rebuilds, rebuilds + 1);
        QCOMPARE(plugin.screenSelection(), 3);
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoScreen3")});
        QCOMPARE(plugin.screenSubFeatures().size(), 4);

        // Another screen before it goes: the number stays, limited to the screens left.
        plugin.setScreens({screen(2), screen(1)});
        // Trace: the list is now {screen 2, screen 1}, and the selected screen sits at position 2,
        // which is also the highest number left.
        plugin.handleScreenRemoved(screen(0));
        QCOMPARE(plugin.screenSelection(), 2);
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoScreen2")});

        // The selected one goes: all screens.
        plugin.setScreens({screen(2)});
        // Once the selected screen itself is gone, the selection falls back to 0. With one screen
        // left, the only screen entry is the "Entire screen" option.
        plugin.handleScreenRemoved(screen(1));
        QCOMPARE(plugin.screenSelection(), 0);
        QCOMPARE(checkedNames(plugin), QStringList{QStringLiteral("DemoAllScreens")});
        QCOMPARE(displayNames(plugin.screenSubFeatures()), QStringList{QStringLiteral("Entire screen")});
    }

    // Screen 1 of the list still exists after the second screen goes, so the selection keeps the
    // value 1. With one screen there are no per-screen entries, so none is checked.
    void lastScreenLeftWithSelectionOne()
    {
        ScreensPlugin plugin({screen(0), screen(1)});
        plugin.selectScreenSubFeature(DemoFeaturePlugin::screenSubFeatureUid(1));
        plugin.setScreens({screen(0)});
        plugin.handleScreenRemoved(screen(1));
        QCOMPARE(plugin.screenSelection(), 1);
        // No entry for screen 1 exists: none is checked.
        QVERIFY(checkedNames(plugin).isEmpty());
    }

    // Capture rectangles keep the logical x but scale the size by the device pixel ratio: the
    // middle screen is 1280×720 at 1.5, which gives 1920×1080 at x 1920. Indices outside 0..2 give
    // an empty rectangle.
    void screenRectangles_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("first") << 0 << QRect(0, 0, 1920, 1080);
        QTest::newRow("ratio 1.5") << 1 << QRect(1920, 0, 1920, 1080);
        QTest::newRow("third") << 2 << QRect(3200, 0, 800, 600);
        QTest::newRow("below 0") << -1 << QRect();
        QTest::newRow("past the end") << 3 << QRect();
    }

    void screenRectangles()
    {
        QFETCH(int, index);
        QFETCH(QRect, expected);
        // Checks the layout from main first, so a changed screen setup fails here rather than in
        // the rectangle rows.
        QCOMPARE(screen(1)->devicePixelRatio(), 1.5);
        QCOMPARE(screen(1)->geometry(), QRect(1920, 0, 1280, 720));
        QCOMPARE(screenCaptureRect(index), expected);
    }

    // windowCaptureRect returns the scripted frame only for a visible window that has one. A
    // minimised window, a window without a frame, and an unknown handle all give an empty
    // rectangle.
    void windowRectangles()
    {
        auto framed = window(0x7001, QStringLiteral("Framed"));
        framed.frame = QRect(100, 50, 300, 200);
        auto minimised = window(0x7002, QStringLiteral("Minimised"));
        minimised.frame = QRect(10, 10, 100, 100);
        minimised.minimised = true;
        standin::testing::setWindows({framed, minimised, window(0x7003, QStringLiteral("No bounds"))});
        QCOMPARE(windowCaptureRect(0x7001), QRect(100, 50, 300, 200));
        QCOMPARE(windowCaptureRect(0x7002), QRect());
        QCOMPARE(windowCaptureRect(0x7003), QRect());
        QCOMPARE(windowCaptureRect(0x7999), QRect());
    }

    void bringToFront()
    {
        auto minimised = window(0x8002, QStringLiteral("Minimised"));
        minimised.minimised = true;
        standin::testing::setWindows({window(0x8001, QStringLiteral("Top")), minimised});
        QVERIFY(bringWindowToFront(0x8002));
        const auto windows = standin::desktop::windows();
        QCOMPARE(windows.first().id, standin::desktop::WindowId(0x8002));
        QVERIFY(!windows.first().minimised);
        QCOMPARE(standin::screen::foregroundWindow(), standin::screen::WindowHandle(0x8002));
        // An unknown handle returns false and records no desktop call: the log below holds only
        // the three calls from the successful attempt.
        QVERIFY(!bringWindowToFront(0x8999));

        QStringList operations;
        for (const auto& call : standin::testing::calls(standin::testing::Facility::Desktop)) {
            operations.append(call.operation);
        }
        // The order counts: the window is restored before it is made foreground and raised.
        QCOMPARE(operations, (QStringList{QStringLiteral("restoreWindow"), QStringLiteral("setForegroundWindow"),
                                          QStringLiteral("bringWindowToTop")}));
    }

private:
    // at asserts when the index is out of range, so a test asking for a fourth screen aborts
    // instead of getting null.
    static QScreen* screen(int index) { return QGuiApplication::screens().at(index); }

    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
    // Owned by m_core through the Qt parent set in initTestCase, not deleted here.
    CountingMaster* m_master = nullptr;
};

int main(int argc, char** argv)
{
    // Isolating the environment and configuring the offscreen screens happen before the
    // QApplication is built, so the platform starts with exactly the three screens described. The
    // middle screen's 1.5 ratio is what screenRectangles depends on.
    TestEnvironment::isolate();
    // Windows come from the test's script only.
    qunsetenv("DISPLAY");
    TestEnvironment::useOffscreenScreens(R"({"screens": [
        {"name": "Left", "x": 0, "y": 0, "width": 1920, "height": 1080},
        {"name": "Middle", "x": 1920, "y": 0, "width": 1280, "height": 720, "dpr": 1.5},
        {"name": "Right", "x": 3200, "y": 0, "width": 800, "height": 600}]})");
    QApplication app(argc, argv);
    DemoSelectionTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demoselection.moc"
