#include <QThread>
#include <QtTest>

#include "TestEnvironment.h"
#include "standin/Desktop.h"
#include "standin/Testing.h"

using namespace standin;

class DesktopTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
    }

    void windowsAreScriptedAndChanged()
    {
        // Nothing is scripted right after reset, so the window list starts empty.
        QVERIFY(desktop::windows().isEmpty());
        desktop::Window taskbar;
        taskbar.id = 10;
        taskbar.className = QStringLiteral("Shell_TrayWnd");
        desktop::Window start;
        start.id = 11;
        start.className = QStringLiteral("Button");
        start.title = QStringLiteral("Start");
        testing::setWindows({taskbar, start});

        // Class-name lookup ignores case: the lowercase name still finds the window with id 10.
        QCOMPARE(desktop::findWindow(QStringLiteral("shell_traywnd"))->id, 10u);
        QCOMPARE(desktop::findWindow(QStringLiteral("Button"), QStringLiteral("Start"))->id, 11u);
        // A matching class with the wrong title finds nothing and leaves ErrorFileNotFound,
        // checked on the next line.
        QVERIFY(!desktop::findWindow(QStringLiteral("Button"), QStringLiteral("Stop")).has_value());
        QCOMPARE(lastError(), ErrorFileNotFound);

        // Windows are changed by id. windows()[0] is the first scripted window, id 10, so the
        // checks below read its changed flags while id 11 keeps its own visible state.
        QVERIFY(desktop::showWindow(10, desktop::ShowCommand::Hide));
        QVERIFY(desktop::enableWindow(10, false));
        QVERIFY(!desktop::windows()[0].visible);
        QVERIFY(!desktop::windows()[0].enabled);
        QVERIFY(desktop::windows()[1].visible);
        // An id that was never scripted fails with ErrorInvalidWindowHandle.
        QVERIFY(!desktop::showWindow(99, desktop::ShowCommand::Show));
        QCOMPARE(lastError(), ErrorInvalidWindowHandle);

        // Three entries are recorded, and the first is showWindow on window 10.
        const auto calls = testing::calls(testing::Facility::Desktop);
        QCOMPARE(calls.size(), 3);
        QCOMPARE(calls[0].operation, QStringLiteral("showWindow"));
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("10")});
        // The show command is kept as an integer in details, where Hide reads as 0.
        QCOMPARE(calls[0].details.value(QStringLiteral("command")).toInt(), 0);
    }

    void layeredAttributesNeedALayeredWindow()
    {
        desktop::Window plain;
        plain.id = 1;
        plain.extendedStyle = desktop::TopMost;
        desktop::Window layered;
        layered.id = 2;
        layered.extendedStyle = desktop::Layered;
        testing::setWindows({plain, layered});

        // Window 1 has an extended style without Layered, so it never has layered attributes.
        QVERIFY(!desktop::layeredAttributes(1).has_value());
        // A layered window has attributes only once they were set.
        QVERIFY(!desktop::layeredAttributes(2).has_value());
        // Attributes are stored per window and read back as given: colour key 0xFF00FF, alpha 128
        // and the ColorKey flag.
        QVERIFY(desktop::setLayeredAttributes(2, 0xFF00FF, 128, desktop::ColorKey));
        const auto attributes = desktop::layeredAttributes(2);
        QVERIFY(attributes.has_value());
        QCOMPARE(attributes->colorKey, 0xFF00FFu);
        QCOMPARE(attributes->alpha, quint8(128));
        QCOMPARE(attributes->layeredFlags, quint32(desktop::ColorKey));
        // Setting the extended style to 0 drops Layered, and the stored attributes go with it.
        QVERIFY(desktop::setExtendedStyle(2, 0));
        QVERIFY(!desktop::layeredAttributes(2).has_value());
    }

    void screenSaverTimeouts()
    {
        // These are the defaults after reset: code 0x0E reads 600 and 0x4F reads 0.
        QCOMPARE(desktop::querySystemParameter(0x0E), 600u);
        QCOMPARE(desktop::querySystemParameter(0x4F), 0u);
        // Each settable code writes the value that a different code reads: setting 0x0F to 0
        // changes what 0x0E returns, and 0x52 feeds 0x50.
        QVERIFY(desktop::setSystemParameter(0x0F, 0));
        QCOMPARE(desktop::querySystemParameter(0x0E), 0u);
        QVERIFY(desktop::setSystemParameter(0x52, 1200));
        QCOMPARE(desktop::querySystemParameter(0x50), 1200u);
        // The power-saving switch: on until switched off.
        QCOMPARE(desktop::querySystemParameter(0x54), 1u);
        QVERIFY(desktop::setSystemParameter(0x56, 0));
        QCOMPARE(desktop::querySystemParameter(0x54), 0u);
        // Query codes do not set and set codes do not query.
        QVERIFY(!desktop::setSystemParameter(0x0E, 5));
        QCOMPARE(lastError(), ErrorInvalidParameter);
        QVERIFY(!desktop::querySystemParameter(0x0F).has_value());

        // reset puts the parameters back to their defaults, so 0x0E reads 600 again.
        testing::reset();
        QCOMPARE(desktop::querySystemParameter(0x0E), 600u);
    }

    void executionStateBelongsToTheThread()
    {
        // The call returns the previous state, which is 0 for a thread that never set one.
        QCOMPARE(desktop::setThreadExecutionState(desktop::Continuous | desktop::DisplayRequired), 0u);
        QCOMPARE(desktop::threadExecutionState(), quint32(desktop::Continuous | desktop::DisplayRequired));
        quint32 otherThreadState = 1;
        // A thread that never called setThreadExecutionState reads 0, which shows the state is
        // kept per thread. The lambda writes through a reference that stays valid because wait
        // returns before the check.
        auto* thread = QThread::create([&otherThreadState] { otherThreadState = desktop::threadExecutionState(); });
        thread->start();
        QVERIFY(thread->wait());
        delete thread;
        QCOMPARE(otherThreadState, 0u);
        // Without Continuous the requirement is a one-time reset and the state stays.
        desktop::setThreadExecutionState(desktop::SystemRequired);
        QCOMPARE(desktop::threadExecutionState(), quint32(desktop::Continuous | desktop::DisplayRequired));
        // Setting Continuous alone returns the old combined flags and replaces them.
        QCOMPARE(desktop::setThreadExecutionState(desktop::Continuous), quint32(desktop::Continuous | desktop::DisplayRequired));
        QCOMPARE(desktop::threadExecutionState(), quint32(desktop::Continuous));
    }

    void desktopNameAndDisplays()
    {
        // After reset the thread's desktop name is Default.
        QCOMPARE(desktop::threadDesktopName(), QStringLiteral("Default"));
        testing::setDesktopName(QStringLiteral("Winlogon"));
        QCOMPARE(desktop::threadDesktopName(), QStringLiteral("Winlogon"));
        // An empty name scripts no desktop, so the query returns no value.
        testing::setDesktopName({});
        QVERIFY(!desktop::threadDesktopName().has_value());

        QVERIFY(desktop::activeDisplayPaths().isEmpty());
        // The first list gives the active display paths and the second the monitor device strings.
        // DISPLAY1 is only in the first list, so it has no device string.
        testing::setDisplays({{QStringLiteral("\\\\.\\DISPLAY1"), QStringLiteral("DELL P2419H"), desktop::OutputTechnology::Hdmi, 1}},
                             {{QStringLiteral("\\\\.\\DISPLAY2"), QStringLiteral("Generic PnP Monitor")}});
        QCOMPARE(desktop::activeDisplayPaths().size(), 1);
        QCOMPARE(desktop::monitorDeviceString(QStringLiteral("\\\\.\\DISPLAY2")), QStringLiteral("Generic PnP Monitor"));
        QVERIFY(!desktop::monitorDeviceString(QStringLiteral("\\\\.\\DISPLAY1")).has_value());
    }
};

CORLAN_TEST_GUILESS_MAIN(DesktopTest)
#include "test_desktop.moc"
