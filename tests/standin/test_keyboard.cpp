#include <QtTest>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "XvfbServer.h"
#include "standin/InputDesktop.h"
#include "standin/Keyboard.h"
#include "standin/KeysymTable.h"
#include "standin/Testing.h"

using namespace standin;
using namespace standin::keyboard;

// The keyboard facility on the recording desktop (no display: a US layout, key states kept here)
// and on the desktop of a real X server (its keyboard mapping and key states, keys through XTest).
class KeyboardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("DISPLAY");
    }

    void init()
    {
        testing::reset();
    }

    void keysymTableHasItsRows()
    {
        int count = 0;
        const auto* rows = keysymKeys(&count);
        // The loop checks that each keysym is above the previous one, so the 98 rows are strictly
        // ascending with no duplicates.
        QCOMPARE(count, 98);
        for (int i = 1; i < count; ++i) {
            QVERIFY2(rows[i - 1].keysym < rows[i].keysym, qPrintable(QString::number(rows[i].keysym, 16)));
        }
        QCOMPARE(findKeysymKey(0xFFFF)->virtualKey, quint8(VkDelete));
        QVERIFY(findKeysymKey(0xFFFF)->extended);
        // Neighbouring keysyms differ in the extended flag: 0xFFAF and 0xFFE4 are extended, while
        // 0xFFAE and 0xFFE3 are not.
        QVERIFY(findKeysymKey(0xFFAF)->extended);
        QVERIFY(!findKeysymKey(0xFFAE)->extended);
        QVERIFY(findKeysymKey(0xFFE4)->extended);
        QVERIFY(!findKeysymKey(0xFFE3)->extended);
        QCOMPARE(findKeysymKey(0xFFD5)->virtualKey, quint8(VkF24));
        // Keysyms without a row, such as 0xFFE5 and the plain character 0x61, give no value.
        QVERIFY(!findKeysymKey(0xFFE5).has_value());
        QVERIFY(!findKeysymKey(0x61).has_value());
    }

    void usLayout_data()
    {
        QTest::addColumn<int>("character");
        QTest::addColumn<int>("scan");
        QTest::newRow("a") << int('a') << 0x41;
        // The low byte is the virtual key and 0x100 marks Shift: 'A' is 0x141, the key of 'a'
        // (0x41) with Shift, and '!' is '1' with Shift.
        QTest::newRow("A") << int('A') << 0x141;
        QTest::newRow("1") << int('1') << 0x31;
        QTest::newRow("!") << int('!') << 0x131;
        QTest::newRow("space") << int(' ') << 0x20;
        QTest::newRow("~") << int('~') << 0x1C0;
        QTest::newRow("backslash") << int('\\') << 0xDC;
        // -1 means no key; e acute and Cyrillic а have none on the US layout.
        QTest::newRow("e acute: no key") << 0xE9 << -1;
        QTest::newRow("outside Latin-1: no key") << 0x430 << -1;
    }

    void usLayout()
    {
        QFETCH(int, character);
        QFETCH(int, scan);
        QCOMPARE(int(vkKeyScan(char16_t(character))), scan);
        if (character < 0x100) {
            // The char variant must agree for code points below 0x100.
            QCOMPARE(int(vkKeyScanA(char(character))), scan);
        }
    }

    void mapVirtualKey_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("result");
        // VkToVsc gives scan codes and VscToVk goes back. VscToVkEx resolves 0x2A to the left
        // Shift where VscToVk gives the generic Shift, and an unknown key or map type gives 0.
        QTest::newRow("A to scan") << int('A') << int(VkToVsc) << 0x1E;
        QTest::newRow("Shift to scan") << int(VkShift) << int(VkToVsc) << 0x2A;
        QTest::newRow("right Shift to scan") << int(VkRShift) << int(VkToVsc) << 0x36;
        QTest::newRow("Delete to scan") << int(VkDelete) << int(VkToVsc) << 0x53;
        QTest::newRow("keypad 0 to scan") << int(VkNumpad0) << int(VkToVsc) << 0x52;
        QTest::newRow("unknown to scan") << 0xFF << int(VkToVsc) << 0;
        QTest::newRow("scan to A") << 0x1E << int(VscToVk) << int('A');
        QTest::newRow("scan to Shift") << 0x2A << int(VscToVk) << int(VkShift);
        QTest::newRow("scan to left Shift") << 0x2A << int(VscToVkEx) << int(VkLShift);
        QTest::newRow("A to character") << int('A') << int(VkToChar) << int('A');
        QTest::newRow("keypad 5 to character") << int(VkNumpad0 + 5) << int(VkToChar) << int('5');
        QTest::newRow("unknown map type") << int('A') << 7 << 0;
    }

    void mapVirtualKey()
    {
        QFETCH(int, code);
        QFETCH(int, type);
        QFETCH(int, result);
        QCOMPARE(int(keyboard::mapVirtualKey(quint32(code), quint32(type))), result);
    }

    // Key states follow the events on the recording desktop: modifiers by side, the locks toggle
    // on each press.
    void recordingDesktopKeepsKeyStates()
    {
        // Shift down with scan 0x2A sets the generic and left Shift bits, not the right one.
        QVERIFY(keybdEvent(VkShift, 0x2A, 0, 0));
        QVERIFY(asyncKeyState(VkShift) & 0x8000);
        QVERIFY(asyncKeyState(VkLShift) & 0x8000);
        QVERIFY(!(asyncKeyState(VkRShift) & 0x8000));
        // ExtendedKey marks the Control press as the right Control.
        QVERIFY(keybdEvent(VkControl, 0x1D, ExtendedKey, 0));
        QVERIFY(asyncKeyState(VkRControl) & 0x8000);
        QVERIFY(!(asyncKeyState(VkLControl) & 0x8000));
        QVERIFY(keybdEvent(VkShift, 0x2A, KeyUp, 0));
        QVERIFY(keybdEvent(VkControl, 0x1D, ExtendedKey | KeyUp, 0));
        QCOMPARE(asyncKeyState(VkShift), qint16(0));
        QCOMPARE(asyncKeyState(VkControl), qint16(0));

        // Bit 0 of keyState is the toggle, flipped on each press and kept on release: keyState is
        // exactly 1 after one press and release, and 0 after the second.
        QCOMPARE(keyState(VkCapital) & 1, 0);
        keybdEvent(VkCapital, 0x3A, 0, 0);
        QCOMPARE(keyState(VkCapital) & 1, 1);
        keybdEvent(VkCapital, 0x3A, KeyUp, 0);
        QCOMPARE(keyState(VkCapital), qint16(1));
        keybdEvent(VkCapital, 0x3A, 0, 0);
        keybdEvent(VkCapital, 0x3A, KeyUp, 0);
        QCOMPARE(keyState(VkCapital), qint16(0));

        const auto events = testing::keyEvents();
        // One entry per keybdEvent call in order, undelivered on the recording desktop.
        QCOMPARE(events.size(), 8);
        QCOMPARE(events[0], (testing::KeyEvent{VkShift, 0x2A, 0, 0, false}));
        QCOMPARE(events[1], (testing::KeyEvent{VkControl, 0x1D, ExtendedKey, 0, false}));

        // reset clears both the event log and the lock state.
        testing::reset();
        QVERIFY(testing::keyEvents().isEmpty());
        QCOMPARE(keyState(VkCapital), qint16(0));
    }

    void recordingInputDesktop()
    {
        // With DISPLAY unset, the input desktop is the recording one.
        const auto opened = desktops::openInputDesktop();
        QVERIFY(opened);
        const auto desktop = *opened;
        QCOMPARE(desktops::desktopKind(desktop), QStringLiteral("recording"));
        // The handle is set on another thread, and the key sent there lands in the same log.
        std::thread([desktop] {
            QVERIFY(desktops::setThreadDesktop(desktop));
            QVERIFY(keybdEvent('A', 0x1E, 0, 0));
        }).join();
        // After close the handle is invalid: setThreadDesktop fails with ErrorInvalidHandle and a
        // second close fails.
        QVERIFY(desktops::closeDesktop(desktop));
        QVERIFY(!desktops::setThreadDesktop(desktop));
        QCOMPARE(lastError(), ErrorInvalidHandle);
        QVERIFY(!desktops::closeDesktop(desktop));
        QCOMPARE(testing::keyEvents().size(), 1);
    }

    void windowMessagesAreRecorded()
    {
        // Window 10 is foreground with children 11 and 12. Child gives the first child, and Next
        // walks the siblings and gives 0 after the last.
        testing::setForegroundWindow(10);
        testing::setChildWindows(10, {11, 12});
        testing::setImeOpenStatus(10, 1);
        QCOMPARE(foregroundWindow(), desktop::WindowId(10));
        QCOMPARE(relatedWindow(10, WindowRelation::Child), desktop::WindowId(11));
        QCOMPARE(relatedWindow(11, WindowRelation::Next), desktop::WindowId(12));
        QCOMPARE(relatedWindow(12, WindowRelation::Next), desktop::WindowId(0));
        QVERIFY(isWindow(12));
        QVERIFY(!isWindow(0));
        QVERIFY(!isWindow(99));
        // The default IME window is a different id, and for window 0 it is 0.
        QVERIFY(defaultImeWindow(10) != 10);
        QCOMPARE(defaultImeWindow(0), desktop::WindowId(0));
        // Only window 10 was scripted with open status 1, so its IME window answers 1 and 11's
        // answers 0. Both sends are recorded, the first to the IME window of 10.
        QCOMPARE(sendMessage(defaultImeWindow(10), WmImeControl, ImcGetOpenStatus, 0), qintptr(1));
        QCOMPARE(sendMessage(defaultImeWindow(11), WmImeControl, ImcGetOpenStatus, 0), qintptr(0));
        QCOMPARE(testing::windowMessages().size(), 2);
        QCOMPARE(testing::windowMessages()[0].window, defaultImeWindow(10));
    }

    // On an X server the layout is its keyboard mapping and the keys reach it.
    void x11Desktop()
    {
        XvfbServer server;
        CORLAN_REQUIRE_XVFB(server);
        // exportToEnvironment points DISPLAY at this server, so openInputDesktop picks the x11
        // kind named after the display.
        server.exportToEnvironment();

        const auto opened = desktops::openInputDesktop();
        QVERIFY(opened);
        const auto desktop = *opened;
        QCOMPARE(desktops::desktopKind(desktop), QStringLiteral("x11:") + server.display());
        // Run on a thread of its own, as the key-injection worker does; checked back here.
        QList<qint64> results;
        // Booleans are stored as 1 or 0 and key-state masks as 0x8000 or 0.
        std::thread([desktop, &results] {
            results << desktops::setThreadDesktop(desktop) << vkKeyScan(u'a') << vkKeyScan(u'?')
                    << keyboard::mapVirtualKey('A', VkToVsc);
            results << keybdEvent(VkShift, 0x36, 0, 0) << (asyncKeyState(VkShift) & 0x8000)
                    << (asyncKeyState(VkRShift) & 0x8000) << (asyncKeyState(VkLShift) & 0x8000);
            results << keybdEvent(VkShift, 0x36, KeyUp, 0) << asyncKeyState(VkShift);
            results << keybdEvent(VkCapital, 0x3A, 0, 0) << keybdEvent(VkCapital, 0x3A, KeyUp, 0) << keyState(VkCapital);
            results << keybdEvent(VkCapital, 0x3A, 0, 0) << keybdEvent(VkCapital, 0x3A, KeyUp, 0) << keyState(VkCapital);
            // The display's mapping has no key for F24.
            results << keybdEvent(VkF24, 0x76, 0, 0) << qint64(lastError());
        }).join();
        // In order: setThreadDesktop succeeds, 'a' is 0x41, '?' is 0x1BF with Shift, and 'A' maps
        // to scan 0x1E. Right Shift down sets the generic and right bits but not the left, and the
        // release clears them. Caps Lock reads 1 and then 0, and F24 fails with
        // ErrorInvalidParameter.
        QCOMPARE(results, (QList<qint64>{true, 0x41, 0x1BF, 0x1E, true, 0x8000, 0x8000, 0, true, 0, true, true, 1, true,
                                         true, 0, false, qint64(ErrorInvalidParameter)}));
        QVERIFY(desktops::closeDesktop(desktop));
        const auto events = testing::keyEvents();
        // Seven events are logged: two for Shift, four for Caps Lock and the F24 attempt; all but
        // that last one reached the server.
        QCOMPARE(events.size(), 7);
        QVERIFY(std::all_of(events.begin(), events.end() - 1, [](const testing::KeyEvent& event) { return event.delivered; }));
        QVERIFY(!events.last().delivered);
    }

    // A display that goes away stops being the input desktop; one that stays keeps being it
    // however often it is asked.
    void displayThatGoesAway()
    {
        XvfbServer server;
        CORLAN_REQUIRE_XVFB(server);
        server.exportToEnvironment();

        // Every one of 50 open-and-close rounds on one live server must succeed.
        for (int i = 0; i < 50; ++i) {
            const auto opened = desktops::openInputDesktop();
            QVERIFY2(opened, qPrintable(QString::number(i)));
            QVERIFY(desktops::closeDesktop(*opened));
        }

        // Stopping gives the environment back; the process still names the display gone.
        const auto display = server.display().toLocal8Bit();
        // stop restores the environment, so DISPLAY is set again to the stopped server's name, and
        // the guard unsets it at the end.
        server.stop();
        qputenv("DISPLAY", display);
        const auto unset = qScopeGuard([] { qunsetenv("DISPLAY"); });
        // Retried for up to 10 seconds until the open fails, after which lastError holds
        // ErrorAccessDenied.
        QTRY_VERIFY_WITH_TIMEOUT(!desktops::openInputDesktop(), 10000);
        QCOMPARE(lastError(), ErrorAccessDenied);
    }

    // A display that cannot be reached is no input desktop, and keys for it are not delivered.
    void unreachableDisplay()
    {
        // The number of a stopped X server is free for the next one another test starts, so the
        // display here is a TCP port this test holds bound without listening: nobody can take it,
        // and a connection to it is refused at once.
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(holder >= 0);
        const auto closeHolder = qScopeGuard([holder] { ::close(holder); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // address is zeroed, so its port is 0 and bind picks a free port that getsockname reads
        // back.
        QVERIFY(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        QVERIFY(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        constexpr int X11TcpBasePort = 6000;
        const int port = ntohs(address.sin_port);
        QVERIFY(port > X11TcpBasePort);
        qputenv("DISPLAY", "127.0.0.1:" + QByteArray::number(port - X11TcpBasePort));
        const auto unset = qScopeGuard([] { qunsetenv("DISPLAY"); });

        QVERIFY(!desktops::openInputDesktop());
        QCOMPARE(lastError(), ErrorAccessDenied);
        // keybdEvent fails, but the attempt is still logged as undelivered.
        QVERIFY(!keybdEvent('A', 0x1E, 0, 0));
        QCOMPARE(testing::keyEvents().size(), 1);
        QVERIFY(!testing::keyEvents()[0].delivered);
    }
};

CORLAN_TEST_GUILESS_MAIN(KeyboardTest)

#include "test_keyboard.moc"
