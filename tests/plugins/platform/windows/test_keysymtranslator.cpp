/*
 * Tests KeysymTranslator, which turns X keysyms into recorded key events on a US layout. For each
 * table row, translate compares the recorded events, written as words, with the expected text. It
 * also checks each event's scan code against mapVirtualKey, checks that extra info is zero, and
 * checks whether the SAS request event was signalled. init clears the recorder and the event
 * before each test. Other tests cover how long a pending dead key lasts, the compose table, and
 * the IME messages the Hangul key sends.
 */
#include <QUuid>
#include <QtTest>

#include "KeysymTranslator.h"
#include "SasEventListener.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "standin/Events.h"
#include "standin/Keyboard.h"
#include "standin/Testing.h"

using namespace standin;
using namespace standin::keyboard;

namespace
{

using KeyList = QList<QPair<quint32, bool>>;

// "<virtual key in hex><e when extended><+ down, - up>", one word per recorded key event.
QString recorded()
{
    // Worked example: an extended key-down with virtual key 0x2E becomes "2e+", and toUpper turns
    // it into "2EE+", as in the Delete row; arg(…, 2, 16, '0') pads small keys to two digits.
    QStringList words;
    for (const auto& event : testing::keyEvents()) {
        words.append(QStringLiteral("%1%2%3")
                         .arg(event.virtualKey, 2, 16, QLatin1Char('0'))
                         .arg((event.flags & ExtendedKey) ? QStringLiteral("e") : QString())
                         .arg((event.flags & KeyUp) ? QLatin1Char('-') : QLatin1Char('+'))
                         .toUpper());
    }
    // With no recorded events this returns an empty string, which matches the "" expected in the
    // unlisted-keysyms row.
    return words.join(QLatin1Char(' '));
}

// A full key press: down, then up, of the same keysym.
KeyList press(quint32 keysym)
{
    return {{keysym, true}, {keysym, false}};
}

}

// Keysyms turned into key events on the recording desktop, which has a US layout.
class KeysymTranslatorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("DISPLAY");
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        // One SAS request event is created for the whole run; a null handle fails initTestCase.
        m_sasEvent = events::Event::create(QLatin1String(SasEventListener::RequestEventName));
        QVERIFY(!m_sasEvent.isNull());
    }

    void init()
    {
        testing::reset();
        // Clears the event so each row's sasRequested check sees only that row's request.
        m_sasEvent.reset();
    }

    // capsLock turns Caps Lock on before translating; keys lists keysyms with their pressed state;
    // events holds the words expected after the Caps Lock setup; sasRequested says whether the
    // event ends signalled.
    void translate_data()
    {
        QTest::addColumn<bool>("capsLock");
        QTest::addColumn<KeyList>("keys");
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("sasRequested");

        constexpr quint32 DeadTilde = 0xFE53;
        QTest::newRow("a") << false << press('a') << "41+ 41-" << false;
        QTest::newRow("A with Shift") << false << press('A') << "10+ 41+ 10- 41-" << false;
        QTest::newRow("Caps Lock: a with Shift") << true << press('a') << "10+ 41+ 10- 41-" << false;
        QTest::newRow("Caps Lock: A without Shift") << true << press('A') << "41+ 41-" << false;
        QTest::newRow("space") << false << press(' ') << "20+ 20-" << false;
        // ã has no key on a US layout: Alt and its code on the keypad.
        QTest::newRow("dead tilde, then a")
            << false << KeyList{{DeadTilde, true}, {DeadTilde, false}, {'a', true}, {'a', false}}
            << "12+ 60+ 60- 62+ 62- 62+ 62- 67+ 67- 12- 41-" << false;
        // The release of b is sent as its own key-up and leaves the pending dead key in place, so
        // the e press that follows is composed and typed on the keypad.
        QTest::newRow("a release keeps the dead key for e (ë)")
            << false << KeyList{{DeadTilde, true}, {'b', false}, {'e', true}}
            << "42- 12+ 60+ 60- 62+ 62- 63+ 63- 65+ 65- 12-" << false;
        // When the pending dead key has no combination with the letter, a is typed as a plain
        // press and the dead key sends nothing.
        QTest::newRow("dead key then a letter it leaves alone")
            << false << KeyList{{0xFE5B, true}, {'a', true}, {'a', false}} << "41+ 41-" << false;
        QTest::newRow("233 on the keypad") << false << press(233) << "12+ 60+ 60- 62+ 62- 63+ 63- 63+ 63- 12-" << false;
        QTest::newRow("keypad entry lifts a held Shift")
            << false << KeyList{{0xFFE1, true}, {233, true}}
            << "10+ A0- 12+ 60+ 60- 62+ 62- 63+ 63- 63+ 63- 12- A0+" << false;
        QTest::newRow("held Shift lifted for 1")
            << false << KeyList{{0xFFE1, true}, {'1', true}, {'1', false}, {0xFFE1, false}} << "10+ A0- 31+ A0+ 31- 10-"
            << false;
        QTest::newRow("held right Shift lifted for 1")
            << false << KeyList{{0xFFE2, true}, {'1', true}} << "A1+ A1- 31+ A1+" << false;
        QTest::newRow("Delete alone") << false << press(0xFFFF) << "2EE+ 2EE-" << false;
        QTest::newRow("Ctrl+Alt+Delete asks the service")
            << false << KeyList{{0xFFE3, true}, {0xFFE9, true}, {0xFFFF, true}, {0xFFFF, false}, {0xFFE9, false}, {0xFFE3, false}}
            << "11+ 12+ 2EE- 12- 11-" << true;
        QTest::newRow("right Control extended") << false << press(0xFFE4) << "11E+ 11E-" << false;
        QTest::newRow("left Control not extended") << false << press(0xFFE3) << "11+ 11-" << false;
        QTest::newRow("right Alt") << false << press(0xFFEA) << "A5E+ A5E-" << false;
        QTest::newRow("keypad Home is no extended key") << false << press(0xFF95) << "24+ 24-" << false;
        QTest::newRow("Home") << false << press(0xFF50) << "24E+ 24E-" << false;
        QTest::newRow("F24") << false << press(0xFFD5) << "87+ 87-" << false;
        // Each of these presses still returns true from keyEvent but records no event.
        QTest::newRow("unlisted keysyms send nothing")
            << false << (press(0x100) + press(0xFFE5) + press(0x20AC) + press(0x1000430)) << "" << false;
    }

    void translate()
    {
        QFETCH(bool, capsLock);
        QFETCH(KeyList, keys);
        QFETCH(QString, events);
        QFETCH(bool, sasRequested);

        // Caps Lock setup; the final check on the low bit of keyState confirms Caps Lock is
        // toggled on before the translator runs.
        if (capsLock) {
            keybdEvent(VkCapital, 0x3A, 0, 0);
            keybdEvent(VkCapital, 0x3A, KeyUp, 0);
            testing::resetKeyboard();
            keybdEvent(VkCapital, 0x3A, 0, 0);
            keybdEvent(VkCapital, 0x3A, KeyUp, 0);
            QCOMPARE(keyState(VkCapital) & 1, 1);
        }

        KeysymTranslator translator;
        for (const auto& [keysym, pressed] : keys) {
            // Every keyEvent call must return true, including calls for keysyms that send nothing.
            QVERIFY(translator.keyEvent(keysym, pressed));
        }

        const auto all = testing::keyEvents();
        // With Caps Lock the first two recorded events come from the setup, so they are skipped
        // both in the per-event checks and in the word comparison.
        const auto before = capsLock ? 2 : 0;
        for (int i = before; i < all.size(); ++i) {
            QCOMPARE(all[i].scanCode, quint8(mapVirtualKey(all[i].virtualKey, VkToVsc)));
            QCOMPARE(all[i].extraInfo, quintptr(0));
        }
        const auto words = recorded().split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(before);
        QCOMPARE(words.join(QLatin1Char(' ')), events);
        // wait(0) polls without blocking; the result must match sasRequested exactly, so a request
        // in a row that expects none fails.
        QCOMPARE(m_sasEvent.wait(0) == events::WaitResult::Signaled, sasRequested);
    }

    // The dead key survives its own release, a Shift press and release, and a release of e; only a
    // character press consumes it and resets pendingDeadKey to 0.
    void pendingDeadKeyLastsUntilACharacterIsPressed()
    {
        KeysymTranslator translator;
        translator.keyEvent(0xFE51, true);
        translator.keyEvent(0xFE51, false);
        translator.keyEvent(0xFFE1, true);
        translator.keyEvent(0xFFE1, false);
        QCOMPARE(translator.pendingDeadKey(), 0xFE51u);
        translator.keyEvent('e', false);
        QCOMPARE(translator.pendingDeadKey(), 0xFE51u);
        translator.keyEvent('e', true);
        QCOMPARE(translator.pendingDeadKey(), 0u);
    }

    // The rows marked unchanged check that compose returns the letter itself when the dead key has
    // no combination with it.
    void compositions_data()
    {
        QTest::addColumn<quint32>("deadKey");
        QTest::addColumn<quint32>("letter");
        QTest::addColumn<quint32>("result");
        QTest::newRow("grave y") << 0xFE50u << quint32('y') << 0xFDu;
        QTest::newRow("grave n") << 0xFE50u << quint32('n') << 0xF1u;
        QTest::newRow("acute C") << 0xFE51u << quint32('C') << 0xC7u;
        QTest::newRow("circumflex y") << 0xFE52u << quint32('y') << 0xFFu;
        QTest::newRow("circumflex Y unchanged") << 0xFE52u << quint32('Y') << quint32('Y');
        QTest::newRow("tilde A") << 0xFE53u << quint32('A') << 0xC3u;
        QTest::newRow("tilde E") << 0xFE53u << quint32('E') << 0xCBu;
        QTest::newRow("diaeresis n unchanged") << 0xFE57u << quint32('n') << quint32('n');
        QTest::newRow("diaeresis U") << 0xFE57u << quint32('U') << 0xDCu;
        QTest::newRow("cedilla c") << 0xFE5Bu << quint32('c') << 0xE7u;
        QTest::newRow("ring a unchanged") << 0xFE58u << quint32('a') << quint32('a');
    }

    void compositions()
    {
        QFETCH(quint32, deadKey);
        QFETCH(quint32, letter);
        QFETCH(quint32, result);
        QCOMPARE(KeysymTranslator::compose(deadKey, letter), result);
    }

    // The Hangul/Kana key switches the input method of the foreground window's children and
    // sends no key; its release does.
    void hangulSwitchesTheInputMethod_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("lParam");
        QTest::newRow("open") << 1 << 0;
        QTest::newRow("closed") << 0 << 1;
        QTest::newRow("other") << 7 << -1;
    }

    // Window 10 is the foreground window with children 11 and 12; its IME open status decides the
    // lParam sent with each command.
    void hangulSwitchesTheInputMethod()
    {
        QFETCH(int, status);
        QFETCH(int, lParam);
        testing::setForegroundWindow(10);
        testing::setChildWindows(10, {11, 12});
        testing::setImeOpenStatus(10, status);

        KeysymTranslator translator;
        // The press returns true but records nothing; only the release records a key event.
        QVERIFY(translator.keyEvent(0xFF31, true));
        QCOMPARE(recorded(), QString());
        QVERIFY(translator.keyEvent(0xFF31, false));
        QCOMPARE(recorded(), QStringLiteral("15-"));

        const auto messages = testing::windowMessages();
        // First comes the open-status query to window 10's IME window. For status 0 or 1, five
        // commands follow for each child, giving 1 + 2 × 5 = 11 messages; for status 7 only the
        // query is sent.
        QCOMPARE(messages.size(), lParam < 0 ? 1 : 11);
        QCOMPARE(messages[0].window, defaultImeWindow(10));
        QCOMPARE(messages[0].wParam, ImcGetOpenStatus);
        const QList<quintptr> commands{2, 1, 3, 4, 6};
        for (int i = 1; i < messages.size(); ++i) {
            // Messages 1–5 go to child 11 and 6–10 to child 12; (i - 1) % 5 repeats the same five
            // commands for each child.
            QCOMPARE(messages[i].window, defaultImeWindow(i <= 5 ? 11 : 12));
            QCOMPARE(messages[i].message, WmImeControl);
            QCOMPARE(messages[i].wParam, commands[(i - 1) % 5]);
            QCOMPARE(messages[i].lParam, qintptr(lParam));
        }
    }

private:
    // The SAS request event, created once in initTestCase and cleared before each test.
    events::Event m_sasEvent;
};

CORLAN_TEST_GUILESS_MAIN(KeysymTranslatorTest)

#include "test_keysymtranslator.moc"
