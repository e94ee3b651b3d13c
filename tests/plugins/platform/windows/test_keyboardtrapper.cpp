/*
 * Tests WindowsKeyboardShortcutTrapper by passing low-level keyboard hook events through
 * feedKeyboardHookEvent, then checking which events are swallowed and which shortcuts the trapper
 * signals. A static enabled count is shared by all trappers. The one hook is installed when the
 * first trapper is enabled and removed when the last is disabled or destroyed. Every table row
 * clears the shortcut state and key states before it feeds events, so rows stay independent. The
 * last test uses an Xvfb display, where the hook grabs keys, and checks that Alt+Tab goes to the
 * trapper instead of the window.
 */
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "TestEnvironment.h"
#include "WindowsKeyboardShortcutTrapper.h"
#include "XvfbServer.h"
#include "standin/KeyboardHook.h"
#include "standin/Testing.h"
// Last: the X headers define macros (None, Status, ...) that clash with names above.
#include "XInputClient.h"

using Shortcut = KeyboardShortcutTrapper::Shortcut;
using standin::testing::feedKeyboardHookEvent;

namespace
{

// Message codes and flag bits fed to the hook; Alt and Up are separate flag bits, so a system key
// release is fed as Alt | Up.
enum : quint32 {
    KeyDown = 0x100,
    KeyUp = 0x101,
    SystemKeyDown = 0x104,
    SystemKeyUp = 0x105,
    Alt = 0x20,
    Up = 0x80,
    VkTab = 0x09,
    VkEscape = 0x1B,
    VkSpace = 0x20,
    VkF4 = 0x73,
    VkLeftWindows = 0x5B,
    VkRightWindows = 0x5C,
    VkLeftControl = 0xA2,
    VkLeftAlt = 0xA4
};

// One fed event, together with the value feedKeyboardHookEvent must return for it (true means
// swallowed).
struct Fed
{
    quint32 vkCode;
    quint32 flags;
    quint32 message;
    bool swallowed;
};

// A named event sequence and the shortcuts the trapper must signal for it, in order; an empty list
// means no signal at all.
struct Case
{
    const char* name;
    QList<Fed> events;
    QList<Shortcut> signalled;
};

// Alt on its own is never swallowed, so the focused window still receives it.
const Fed AltDown{VkLeftAlt, Alt, SystemKeyDown, false};
const Fed AltUp{VkLeftAlt, Up, KeyUp, false};

// Takes the first argument of each recorded emission, in emission order, so the whole list can be
// compared against Case::signalled.
QList<Shortcut> shortcutsOf(const QSignalSpy& spy)
{
    QList<Shortcut> shortcuts;
    for (const auto& arguments : spy) {
        shortcuts.append(arguments.at(0).value<Shortcut>());
    }
    return shortcuts;
}

}

class KeyboardTrapperTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Fed events only: no grabs on a display of the developer's.
        qunsetenv("DISPLAY");
    }

    // Runs before every test because the shortcut state, key states and enabled count are static;
    // a trapper left enabled by an earlier test makes the count check fail here.
    void init()
    {
        WindowsKeyboardShortcutTrapper::clearShortcuts();
        standin::testing::resetKeyStates();
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 0);
    }

    // Worked example from the repeats row: three Tab downs give two AltTab signals, from the first
    // and third downs, while all three still return swallowed.
    void trappedShortcuts()
    {
        const QList<Case> cases{
            {"Alt+Tab", {AltDown, {VkTab, Alt, SystemKeyDown, true}, {VkTab, Alt | Up, SystemKeyUp, true}, AltUp},
             {Shortcut::AltTab}},
            // Key repeat: the downs alternate between forwarded and silently swallowed.
            {"Alt+Tab with repeats",
             {AltDown, {VkTab, Alt, SystemKeyDown, true}, {VkTab, Alt, SystemKeyDown, true},
              {VkTab, Alt, SystemKeyDown, true}, {VkTab, Alt | Up, SystemKeyUp, true}, AltUp},
             {Shortcut::AltTab, Shortcut::AltTab}},
            // Tab released after Alt passes; the next Alt+Tab is forwarded on its key-up.
            {"Tab released after Alt",
             {AltDown, {VkTab, Alt, SystemKeyDown, true}, AltUp, {VkTab, Up, KeyUp, false}, AltDown,
              {VkTab, Alt, SystemKeyDown, true}, {VkTab, Alt | Up, SystemKeyUp, true}, AltUp},
             {Shortcut::AltTab, Shortcut::AltTab}},
            {"Ctrl+Alt+Esc",
             {{VkLeftControl, 0, KeyDown, false}, AltDown, {VkEscape, Alt, SystemKeyDown, true},
              {VkEscape, Alt | Up, SystemKeyUp, true}, AltUp, {VkLeftControl, Up, KeyUp, false}},
             {Shortcut::CtrlEsc}},
            {"Alt+Esc, Alt+Space, Alt+F4",
             {AltDown, {VkEscape, Alt, SystemKeyDown, true}, {VkEscape, Alt | Up, SystemKeyUp, true},
              {VkSpace, Alt, SystemKeyDown, true}, {VkSpace, Alt | Up, SystemKeyUp, true},
              {VkF4, Alt, SystemKeyDown, true}, {VkF4, Alt | Up, SystemKeyUp, true}, AltUp},
             {Shortcut::AltEsc, Shortcut::AltSpace, Shortcut::AltF4}},
            {"Windows key down and up",
             {{VkLeftWindows, 0, KeyDown, true}, {VkLeftWindows, Up, KeyUp, true}},
             {Shortcut::SuperKeyDown, Shortcut::SuperKeyUp}},
            // A Windows key as a system key message (Alt held) counts as released.
            {"Windows key with Alt held", {AltDown, {VkRightWindows, Alt, SystemKeyDown, true}, AltUp},
             {Shortcut::SuperKeyUp}},
            {"keys without their modifier",
             {{VkTab, 0, KeyDown, false}, {VkTab, Up, KeyUp, false}, {VkEscape, 0, KeyDown, false},
              {VkSpace, 0, KeyDown, false}, {VkF4, 0, KeyDown, false}, {0x41, Alt, SystemKeyDown, false}},
             {}},
        };

        // One trapper serves every row; enabling it must install the hook before any event is fed.
        WindowsKeyboardShortcutTrapper trapper;
        QSignalSpy spy(&trapper, &KeyboardShortcutTrapper::shortcutTrapped);
        trapper.setEnabled(true);
        QVERIFY(WindowsKeyboardShortcutTrapper::isHookInstalled());

        for (const auto& row : cases) {
            // Per-row reset, so state left from the row before cannot change swallowing or
            // signals.
            WindowsKeyboardShortcutTrapper::clearShortcuts();
            standin::testing::resetKeyStates();
            spy.clear();
            int index = 0;
            for (const auto& event : row.events) {
                // The message names the row and the index of the first event whose swallowed
                // result differs.
                QVERIFY2(feedKeyboardHookEvent(event.vkCode, event.flags, event.message) == event.swallowed,
                         qPrintable(QStringLiteral("%1, event %2").arg(QLatin1String(row.name)).arg(index)));
                ++index;
            }
            // Signals can arrive after the feed returns. The test waits up to 5 s for at least the
            // expected number, then 50 ms more so any surplus signal shows up in the exact
            // comparison.
            QTRY_COMPARE_WITH_TIMEOUT(spy.size() >= row.signalled.size(), true, 5000);
            QTest::qWait(50);
            QVERIFY2(shortcutsOf(spy) == row.signalled, row.name);
        }

        // This trapper is the only one enabled, so disabling it drops the count to zero and
        // removes the hook.
        trapper.setEnabled(false);
        QVERIFY(!WindowsKeyboardShortcutTrapper::isHookInstalled());
        // Without the hook nothing is swallowed.
        QVERIFY(!feedKeyboardHookEvent(VkTab, Alt, SystemKeyDown));
    }

    // Checks the reference counting of the shared hook across several trappers.
    void trappersShareOneHook()
    {
        WindowsKeyboardShortcutTrapper first;
        WindowsKeyboardShortcutTrapper second;
        QSignalSpy firstSpy(&first, &KeyboardShortcutTrapper::shortcutTrapped);
        QSignalSpy secondSpy(&second, &KeyboardShortcutTrapper::shortcutTrapped);

        // Enabling the same trapper twice counts once: the count is 2 after both trappers are
        // enabled, and there is still one hook.
        first.setEnabled(true);
        first.setEnabled(true);
        second.setEnabled(true);
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 2);
        QCOMPARE(standin::testing::keyboardHookCount(), 1);

        // The first one goes: the hook stays, and only the enabled trapper forwards.
        first.setEnabled(false);
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 1);
        QVERIFY(WindowsKeyboardShortcutTrapper::isHookInstalled());
        // The Windows key down is swallowed because a trapper is still enabled. The signal must
        // reach only second; the 50 ms wait gives first time to receive a wrong signal.
        QVERIFY(feedKeyboardHookEvent(VkLeftWindows, 0, KeyDown));
        QTRY_COMPARE(secondSpy.size(), 1);
        QTest::qWait(50);
        QCOMPARE(firstSpy.size(), 0);

        second.setEnabled(false);
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 0);
        QVERIFY(!WindowsKeyboardShortcutTrapper::isHookInstalled());
        QCOMPARE(standin::testing::keyboardHookCount(), 0);

        // Destroying an enabled trapper counts as disabling it.
        auto third = std::make_unique<WindowsKeyboardShortcutTrapper>();
        third->setEnabled(true);
        second.setEnabled(true);
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 2);
        // Destroying third while it is enabled must lower the count from 2 to 1 and keep the hook
        // for second.
        third.reset();
        QCOMPARE(WindowsKeyboardShortcutTrapper::enabledCount(), 1);
        QVERIFY(WindowsKeyboardShortcutTrapper::isHookInstalled());
        second.setEnabled(false);
        QVERIFY(!WindowsKeyboardShortcutTrapper::isHookInstalled());
    }

    void altTabTypedOnTheDisplay()
    {
        // DISPLAY was unset in initTestCase, so the display is exported here before XInputClient
        // opens a connection to type keys.
        XvfbServer xvfb;
        CORLAN_REQUIRE_XVFB(xvfb);
        xvfb.exportToEnvironment();
        XInputClient client;
        QVERIFY(client.isOpen());

        WindowsKeyboardShortcutTrapper trapper;
        QSignalSpy spy(&trapper, &KeyboardShortcutTrapper::shortcutTrapped);
        trapper.setEnabled(true);
        // Enabling the trapper is what makes the hook grab the display.
        QVERIFY(standin::testing::keyboardHookGrabsDisplay());

        client.key(XK_Alt_L, true);
        client.tap(XK_Tab);
        client.key(XK_Alt_L, false);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(spy.at(0).at(0).value<Shortcut>(), Shortcut::AltTab);
        // Collects the window's events for 300 ms; rechecking the spy size then catches a late
        // duplicate signal.
        auto events = client.collect(300);
        QCOMPARE(spy.size(), 1);
        // Tab is swallowed in both directions, so the window gets neither its press nor its
        // release.
        QCOMPARE(XInputClient::count(events, KeyPress, client.keycode(XK_Tab)), 0);
        QCOMPARE(XInputClient::count(events, KeyRelease, client.keycode(XK_Tab)), 0);
        // Alt alone is no shortcut: the window has it.
        QCOMPARE(XInputClient::count(events, KeyPress, client.keycode(XK_Alt_L)), 1);

        // Once disabled the grabs are gone and the window gets Alt+Tab.
        trapper.setEnabled(false);
        // The grabs go away with the last enabled trapper, so the window now gets Alt+Tab and the
        // spy stays at its single earlier signal.
        QVERIFY(!standin::testing::keyboardHookGrabsDisplay());
        client.key(XK_Alt_L, true);
        client.tap(XK_Tab);
        client.key(XK_Alt_L, false);
        events = client.collect(300);
        QCOMPARE(XInputClient::count(events, KeyPress, client.keycode(XK_Tab)), 1);
        QCOMPARE(spy.size(), 1);
    }
};

CORLAN_TEST_GUILESS_MAIN(KeyboardTrapperTest)

#include "test_keyboardtrapper.moc"
