/*
 * Drives viewer keysyms through InjectKeysym and ReleaseModifierKeys on a private X display that
 * is started once for the whole case. Each test then checks two records: the virtual keys and
 * flags the keyboard layer logged, read through recordedKeys, and the key events the focused
 * InputRecorderWindow received, read through take. init clears the testing log and drains the
 * window, so each test compares only its own input. cleanup lifts held modifiers and turns Caps
 * Lock off, so one test's key state does not carry into the next. Data-driven tests cover typed
 * text, virtual-key table entries, keysym-to-character conversion and dead-key composition; the
 * rest cover Alt-keypad entry, Caps Lock, a held Shift, Ctrl+Alt+Delete, the Hangul/Kana key and
 * releasing modifiers.
 */
#include <QUuid>
#include <QtTest>

#include <memory>

#include "server/vncKeymap.h"
#include "EventNamespace.h"
#include "standin/Events.h"
#include "standin/Input.h"
#include "standin/Keyboard.h"
#include "standin/Testing.h"

#include "InputRecorderWindow.h"

#include <X11/keysym.h>

using namespace standin::keyboard;
using Recorder = InputRecorderWindow;

namespace
{

// Size given to the private X display in initTestCase.
constexpr int Width = 1920;
constexpr int Height = 1080;

// Uses each UCS-4 code point of the text as its keysym, which for ASCII is the X keysym of that
// character, so 'H' gives 0x48 and ',' gives 0x2C.
QList<quint32> keysymsOf(const QString& text)
{
    QList<quint32> keysyms;
    for (const auto character : text.toUcs4()) {
        keysyms.append(character);
    }
    return keysyms;
}

// A press followed by a release of one keysym; typesWhatTheKeysymsSay relies on this pairing when
// it counts KeyDown against KeyUp.
void tap(quint32 keysym)
{
    InjectKeysym(keysym, true);
    InjectKeysym(keysym, false);
}

// Keeps window events of one kind and keysym, in their original order; an empty result means the
// window never saw that key go in that direction.
QList<Recorder::Event> keyEventsOf(const QList<Recorder::Event>& events, Recorder::Kind kind, unsigned long keysym)
{
    QList<Recorder::Event> found;
    for (const auto& event : events) {
        if (event.kind == kind && event.keysym == keysym) {
            found.append(event);
        }
    }
    return found;
}

// Virtual key and flags of one logged keyboard event, without the other fields, so whole sequences
// can be compared.
struct RecordedKey
{
    quint8 virtualKey;
    quint32 flags;
};

// Snapshot of the keyboard log in injection order; init's reset and the resetKeyboard calls inside
// tests keep it to the input under test.
QList<RecordedKey> recordedKeys()
{
    QList<RecordedKey> keys;
    for (const auto& event : standin::testing::keyEvents()) {
        keys.append({event.virtualKey, event.flags});
    }
    return keys;
}

}


// Viewers' keysyms injected on a private X server, read back by a window that has the focus.
class KeyInjectionTest : public QObject
{
    Q_OBJECT

private slots:
    // The event namespace is put in the environment before the display starts, the Xvfb
    // requirement is checked ahead of the start result, and m_window is taken only after both.
    void initTestCase()
    {
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        const bool started = m_display.start(Width, Height);
        CORLAN_REQUIRE_XVFB(*m_display.xvfb);
        QVERIFY(started);
        m_window = m_display.window.get();
    }

    // Clears the testing log and drains what an earlier test left in the window, so every
    // comparison starts from empty.
    void init()
    {
        QVERIFY(m_display.running());
        standin::testing::reset();
        m_window->take();
    }

    // Lifts any modifier a test left down, and if Caps Lock's toggle bit (bit 0 of keyState) is
    // set, presses and releases Caps Lock once to clear it, so capsLockInvertsShift cannot change
    // how later tests type.
    void cleanup()
    {
        ReleaseModifierKeys();
        if (keyState(VkCapital) & 1) {
            keybdEvent(VkCapital, 0x3A, 0, 0);
            keybdEvent(VkCapital, 0x3A, KeyUp, 0);
        }
    }

    void cleanupTestCase()
    {
        m_display.stop();
    }

    // Each row is a keysym sequence and the text the window must end up with: plain ASCII that
    // needs Shift, a dead key before a letter, keysyms with no key on the layout, and keysyms that
    // type nothing.
    void typesWhatTheKeysymsSay_data()
    {
        QTest::addColumn<QList<quint32>>("keysyms");
        QTest::addColumn<QString>("typed");

        QTest::newRow("ASCII with Shift") << keysymsOf(QStringLiteral("Hello, World!")) << QStringLiteral("Hello, World!");
        // Compose gives 0xFD for the grave-and-'y' pair, as the "grave y: acute" row of
        // compositions_data also expects, and the window shows that as ý.
        QTest::newRow("dead acute, e") << QList<quint32>{0xFE51, 'e'} << QStringLiteral("é");
        QTest::newRow("dead grave, y through the chain") << QList<quint32>{0xFE50, 'y'} << QStringLiteral("ý");
        QTest::newRow("dead grave, n") << QList<quint32>{0xFE50, 'n'} << QStringLiteral("ñ");
        QTest::newRow("dead tilde, c") << QList<quint32>{0xFE53, 'c'} << QStringLiteral("ç");
        QTest::newRow("dead tilde, A") << QList<quint32>{0xFE53, 'A'} << QStringLiteral("Ã");
        // Compose returns 'a' unchanged for this pair, so the first 'a' uses up the pending dead
        // key and the second is typed as usual, giving "aa".
        QTest::newRow("dead ring composes nothing") << QList<quint32>{0xFE58, 'a', 'a'} << QStringLiteral("aa");
        QTest::newRow("Latin-1 without a key") << QList<quint32>{0xE9} << QStringLiteral("é");
        QTest::newRow("Cyrillic") << QList<quint32>{0x06C1} << QStringLiteral("а");
        QTest::newRow("Greek") << QList<quint32>{0x07E1, 0x07E2} << QStringLiteral("αβ");
        QTest::newRow("Unicode keysym") << QList<quint32>{0x010020AC} << QStringLiteral("€");
        // KeysymToUnicode gives 0 for 0x0100 (see keysymsToCharacters_data), so only the 'x'
        // reaches the window.
        QTest::newRow("outside every range") << QList<quint32>{0x0100, 'x'} << QStringLiteral("x");
        QTest::newRow("Caps_Lock ignored") << QList<quint32>{0xFFE5, 'a'} << QStringLiteral("a");
    }

    // Taps each keysym and then compares the window's text. PendingDeadKey must be 0 afterwards,
    // so no row may end on a dead key that has no letter after it.
    void typesWhatTheKeysymsSay()
    {
        QFETCH(QList<quint32>, keysyms);
        QFETCH(QString, typed);
        for (const auto keysym : keysyms) {
            tap(keysym);
        }
        // take returns what the window received since the last take, which is why init drains it
        // before each row.
        const auto events = m_window->take();
        QCOMPARE(Recorder::typed(events), typed);
        QCOMPARE(KeysymInjector::PendingDeadKey(), 0u);
        // Every key that went down came up again.
        QCOMPARE(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Recorder::KeyDown; }),
                 std::count_if(events.begin(), events.end(), [](const auto& e) { return e.kind == Recorder::KeyUp; }));
    }

    // A character the layout has no key for is typed as Windows types it: Alt held, keypad 0
    // and the digits of its code; the display gets Alt and then the character, no keypad key.
    void altNumpadEntry()
    {
        // The "Latin-1 without a key" row of typesWhatTheKeysymsSay_data types this same keysym;
        // here the route it takes is checked.
        tap(0xE9);
        // Virtual keys only, in log order: Alt down, then each keypad key logged once for its
        // press and once for its release, then Alt up. Flags are not compared here.
        const QList<quint8> expected{VkMenu, VkNumpad0, VkNumpad0, 0x62, 0x62, 0x63, 0x63, 0x63, 0x63, VkMenu};
        QList<quint8> keys;
        for (const auto& key : recordedKeys()) {
            keys.append(key.virtualKey);
        }
        QCOMPARE(keys, expected);
        const auto events = m_window->take();
        QList<unsigned long> keysyms;
        for (const auto& event : events) {
            keysyms.append(event.keysym);
        }
        // The window's keysyms in order are Alt, Alt, é, é. Index 2 is the first é event, and it
        // must be a press that carries the text.
        QCOMPARE(keysyms, (QList<unsigned long>{XK_Alt_L, XK_Alt_L, XK_eacute, XK_eacute}));
        QCOMPARE(events[2].kind, Recorder::KeyDown);
        QCOMPARE(events[2].text, QStringLiteral("é"));
    }

    // With Caps Lock on locally, Shift is given where the character needs none and taken where
    // it needs one.
    void capsLockInvertsShift()
    {
        // Turns Caps Lock on with the same arguments cleanup uses to turn it off, then drains the
        // window so only the two taps below are examined.
        keybdEvent(VkCapital, 0x3A, 0, 0);
        keybdEvent(VkCapital, 0x3A, KeyUp, 0);
        QVERIFY(keyState(VkCapital) & 1);
        m_window->take();

        tap('a');
        tap('A');
        const auto events = m_window->take();
        // Each case must go down exactly once. With Caps Lock on, lowercase 'a' must carry
        // ShiftMask and capital 'A' must not, and Shift must be up at the end (the 0x8000 bit of
        // asyncKeyState clear).
        const auto small = keyEventsOf(events, Recorder::KeyDown, XK_a);
        const auto capital = keyEventsOf(events, Recorder::KeyDown, XK_A);
        QCOMPARE(small.size(), 1);
        QCOMPARE(capital.size(), 1);
        QVERIFY(small[0].state & ShiftMask);
        QVERIFY(!(capital[0].state & ShiftMask));
        QCOMPARE(Recorder::typed(events), QStringLiteral("aA"));
        QVERIFY(!(asyncKeyState(VkShift) & 0x8000));
    }

    // The viewer's own Shift is lifted for a character that needs none and is down again after.
    void heldShiftLiftedForDigit()
    {
        // Shift is the viewer's own held key, and '1' is only pressed. The events are taken while
        // '1' is still down, so asyncKeyState must still report left Shift down at that point.
        InjectKeysym(XK_Shift_L, true);
        InjectKeysym('1', true);
        const auto events = m_window->take();
        QVERIFY(asyncKeyState(VkLShift) & 0x8000);
        InjectKeysym('1', false);
        InjectKeysym(XK_Shift_L, false);

        QList<unsigned long> keysyms;
        for (const auto& event : events) {
            keysyms.append(event.keysym);
        }
        // Shift down, Shift lifted for the digit, '1' down without ShiftMask, then Shift down
        // again. After both releases, left Shift must read up.
        QCOMPARE(keysyms, (QList<unsigned long>{XK_Shift_L, XK_Shift_L, XK_1, XK_Shift_L}));
        QCOMPARE(events[1].kind, Recorder::KeyUp);
        QCOMPARE(events[2].kind, Recorder::KeyDown);
        QVERIFY(!(events[2].state & ShiftMask));
        QCOMPARE(events[2].text, QStringLiteral("1"));
        QCOMPARE(events[3].kind, Recorder::KeyDown);
        QVERIFY(!(asyncKeyState(VkLShift) & 0x8000));
    }

    void ctrlAltDeleteAsksTheService()
    {
        // Creates the named event the injector signals. With Control and Alt held, the press of
        // Delete must signal it at once (wait(0)) and must not reach the window as a key, while
        // Control still arrives once.
        auto sas = standin::events::Event::create(QStringLiteral("Global\\CorlanServiceSasEvent"));
        QVERIFY(!sas.isNull());
        InjectKeysym(XK_Control_L, true);
        InjectKeysym(XK_Alt_L, true);
        InjectKeysym(XK_Delete, true);
        QCOMPARE(sas.wait(0), standin::events::WaitResult::Signaled);
        auto events = m_window->take();
        QVERIFY(keyEventsOf(events, Recorder::KeyDown, XK_Delete).isEmpty());
        QCOMPARE(keyEventsOf(events, Recorder::KeyDown, XK_Control_L).size(), 1);

        // Empties the log so the Delete release is seen on its own: exactly one event, virtual key
        // 0x2E with ExtendedKey and KeyUp, marked delivered.
        standin::testing::resetKeyboard();
        InjectKeysym(XK_Delete, false);
        // The release is injected; an X server passes no release of a key that is not down on
        // to a window.
        const auto released = recordedKeys();
        QCOMPARE(released.size(), 1);
        QCOMPARE(int(released[0].virtualKey), 0x2E);
        QCOMPARE(released[0].flags, quint32(ExtendedKey | KeyUp));
        QVERIFY(standin::testing::keyEvents()[0].delivered);
        InjectKeysym(XK_Alt_L, false);
        InjectKeysym(XK_Control_L, false);
        // Releasing the modifiers must not signal the event again.
        QCOMPARE(sas.wait(0), standin::events::WaitResult::TimedOut);

        // Delete alone is a key.
        tap(XK_Delete);
        events = m_window->take();
        QCOMPARE(keyEventsOf(events, Recorder::KeyDown, XK_Delete).size(), 1);
        QCOMPARE(sas.wait(0), standin::events::WaitResult::TimedOut);
        sas.close();
    }

    // Keys that share a virtual key differ only in the extended flag: Control_R and Control_L are
    // both 0x11 with the flag on one only, and the same holds for Insert and KP_Insert, Home and
    // KP_Home, and KP_Enter and Return.
    void keyTableKeys_data()
    {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<int>("virtualKey");
        QTest::addColumn<bool>("extended");

        QTest::newRow("Control_R") << quint32(XK_Control_R) << 0x11 << true;
        QTest::newRow("Control_L") << quint32(XK_Control_L) << 0x11 << false;
        QTest::newRow("Insert") << quint32(XK_Insert) << 0x2D << true;
        QTest::newRow("KP_Insert") << quint32(XK_KP_Insert) << 0x2D << false;
        QTest::newRow("Home") << quint32(XK_Home) << 0x24 << true;
        QTest::newRow("KP_Home") << quint32(XK_KP_Home) << 0x24 << false;
        QTest::newRow("KP_Divide") << quint32(XK_KP_Divide) << 0x6F << true;
        QTest::newRow("KP_Enter") << quint32(XK_KP_Enter) << 0x0D << true;
        QTest::newRow("Return") << quint32(XK_Return) << 0x0D << false;
        QTest::newRow("F5") << quint32(XK_F5) << 0x74 << false;
        QTest::newRow("Alt_R") << quint32(XK_Alt_R) << 0xA5 << true;
    }

    // A tap must log exactly two events: the press with only the expected extended flag, and the
    // release with that flag plus KeyUp. The display must then see one press and one release of
    // the keysym itself, so no variant is swapped for its twin.
    void keyTableKeys()
    {
        QFETCH(quint32, keysym);
        QFETCH(int, virtualKey);
        QFETCH(bool, extended);
        tap(keysym);
        const auto keys = recordedKeys();
        QCOMPARE(keys.size(), 2);
        QCOMPARE(int(keys[0].virtualKey), virtualKey);
        const quint32 extendedFlag = extended ? quint32(ExtendedKey) : 0u;
        QCOMPARE(keys[0].flags, extendedFlag);
        QCOMPARE(keys[1].flags, extendedFlag | KeyUp);
        // The display gets the very key the viewer named.
        const auto events = m_window->take();
        QCOMPARE(keyEventsOf(events, Recorder::KeyDown, keysym).size(), 1);
        QCOMPARE(keyEventsOf(events, Recorder::KeyUp, keysym).size(), 1);
    }

    // Expected KeysymToUnicode results, with 0 where a keysym has no character. Rows sit at the
    // edges of the ranges; for example 0x20A0 and 0x20AC map to themselves, while 0x20AD, just
    // past them, gives 0.
    void keysymsToCharacters_data()
    {
        QTest::addColumn<quint32>("keysym");
        QTest::addColumn<quint32>("character");

        QTest::newRow("Cyrillic a") << 0x06C1u << 0x0430u;
        QTest::newRow("Greek alpha") << 0x07E1u << 0x03B1u;
        QTest::newRow("combining tilde") << 0x1E9Fu << 0x0303u;
        QTest::newRow("euro") << 0x20ACu << 0x20ACu;
        QTest::newRow("Latin-2 A ogonek") << 0x01A1u << 0x0104u;
        QTest::newRow("Hebrew alef") << 0x0CE0u << 0x05D0u;
        QTest::newRow("Korean double consonant") << 0x0EA2u << 0x1101u;
        QTest::newRow("Armenian capital ayb") << 0x14B2u << 0x0531u;
        QTest::newRow("Georgian an") << 0x15D0u << 0x10D0u;
        QTest::newRow("Vietnamese A with dot below") << 0x1EA0u << 0x1EA0u;
        QTest::newRow("combining hook") << 0x1EFEu << 0x0309u;
        QTest::newRow("euro-currency sign") << 0x20A0u << 0x20A0u;
        QTest::newRow("box drawing without a character") << 0x08A6u << 0u;
        QTest::newRow("outside the ranges") << 0x0100u << 0u;
        QTest::newRow("function key") << 0xFF50u << 0u;
        QTest::newRow("after the currency block") << 0x20ADu << 0u;
    }

    // Calls the conversion directly; the display is not involved.
    void keysymsToCharacters()
    {
        QFETCH(quint32, keysym);
        QFETCH(quint32, character);
        QCOMPARE(KeysymInjector::KeysymToUnicode(keysym), character);
    }

    // Expected Compose(deadKey, letter) results. Where a pair has no composed form the letter
    // comes back unchanged, as in the last four rows. Several pairs give a letter with a different
    // mark than the dead key's name, as the row names note; for example 0xFE53 with 'e' gives
    // 0xEB.
    void compositions_data()
    {
        QTest::addColumn<quint32>("deadKey");
        QTest::addColumn<quint32>("letter");
        QTest::addColumn<quint32>("composed");

        QTest::newRow("grave a") << 0xFE50u << quint32('a') << 0xE0u;
        QTest::newRow("grave y: acute") << 0xFE50u << quint32('y') << 0xFDu;
        QTest::newRow("grave n: the n step") << 0xFE50u << quint32('n') << 0xF1u;
        QTest::newRow("grave c: cedilla") << 0xFE50u << quint32('c') << 0xE7u;
        QTest::newRow("acute Y") << 0xFE51u << quint32('Y') << 0xDDu;
        QTest::newRow("circumflex y: diaeresis") << 0xFE52u << quint32('y') << 0xFFu;
        QTest::newRow("tilde o") << 0xFE53u << quint32('o') << 0xF5u;
        QTest::newRow("tilde A") << 0xFE53u << quint32('A') << 0xC3u;
        QTest::newRow("tilde N") << 0xFE53u << quint32('N') << 0xD1u;
        QTest::newRow("tilde e: diaeresis") << 0xFE53u << quint32('e') << 0xEBu;
        QTest::newRow("tilde C: cedilla") << 0xFE53u << quint32('C') << 0xC7u;
        QTest::newRow("diaeresis n stays") << 0xFE57u << quint32('n') << quint32('n');
        QTest::newRow("cedilla e stays") << 0xFE5Bu << quint32('e') << quint32('e');
        QTest::newRow("ring a stays") << 0xFE58u << quint32('a') << quint32('a');
        QTest::newRow("grave q stays") << 0xFE50u << quint32('q') << quint32('q');
    }

    void compositions()
    {
        QFETCH(quint32, deadKey);
        QFETCH(quint32, letter);
        QFETCH(quint32, composed);
        QCOMPARE(KeysymInjector::Compose(deadKey, letter), composed);
    }

    // A release between a dead key and the letter leaves the dead key waiting.
    void deadKeyWaitsForAPress()
    {
        // A dead key press and release, then a release of 'u' with no press. PendingDeadKey must
        // still hold 0xFE57; the next full tap of 'u' then uses it up, giving ü and resetting it
        // to 0.
        InjectKeysym(0xFE57, true);
        InjectKeysym(0xFE57, false);
        InjectKeysym('u', false);
        QCOMPARE(KeysymInjector::PendingDeadKey(), 0xFE57u);
        tap('u');
        QCOMPARE(KeysymInjector::PendingDeadKey(), 0u);
        QCOMPARE(Recorder::typed(m_window->take()), QStringLiteral("ü"));
    }

    // The Hangul/Kana key toggles the input method of the foreground window's children instead
    // of going down; its release goes through.
    void kanaTogglesInputMethod()
    {
        // Sets up foreground window 0x500 with one child 0x501 and IME open status 1. The press
        // and release of 0xFF31 must log a single key event, the release of virtual key 0x15 with
        // KeyUp, so the press never reaches the keyboard.
        standin::testing::setForegroundWindow(0x500);
        standin::testing::setChildWindows(0x500, {0x501});
        standin::testing::setImeOpenStatus(0x500, 1);
        InjectKeysym(0xFF31, true);
        InjectKeysym(0xFF31, false);
        const auto keys = recordedKeys();
        QCOMPARE(keys.size(), 1);
        QCOMPARE(int(keys[0].virtualKey), 0x15);
        QCOMPARE(keys[0].flags, quint32(KeyUp));
        // Six window messages are sent. The first is not examined; the other five go to the
        // child's default IME window with lParam 0, and their wParam values must come in the order
        // 2, 1, 3, 4, 6.
        const auto messages = standin::testing::windowMessages();
        QCOMPARE(messages.size(), 6);
        QList<quintptr> controls;
        for (int i = 1; i < messages.size(); ++i) {
            QCOMPARE(messages[i].window, defaultImeWindow(0x501));
            QCOMPARE(messages[i].lParam, qintptr(0));
            controls.append(messages[i].wParam);
        }
        QCOMPARE(controls, (QList<quintptr>{2, 1, 3, 4, 6}));
    }

    // Holds right Shift, right Control and left Alt, then empties both records so only what
    // ReleaseModifierKeys sends is compared. It must release Alt, Shift and Control in that order,
    // and the window must see only KeyUp events whose base keysyms name the same left and right
    // keys.
    void releaseModifierKeysLiftsHeldOnes()
    {
        InjectKeysym(XK_Shift_R, true);
        InjectKeysym(XK_Control_R, true);
        InjectKeysym(XK_Alt_L, true);
        QVERIFY(asyncKeyState(VkRShift) & 0x8000);
        QVERIFY(asyncKeyState(VkRControl) & 0x8000);
        m_window->take();
        standin::testing::resetKeyboard();

        ReleaseModifierKeys();
        QList<quint8> keys;
        for (const auto& key : recordedKeys()) {
            keys.append(key.virtualKey);
        }
        QCOMPARE(keys, (QList<quint8>{VkLMenu, VkRShift, VkRControl}));
        QList<unsigned long> released;
        for (const auto& event : m_window->take()) {
            QCOMPARE(event.kind, Recorder::KeyUp);
            released.append(event.baseKeysym);
        }
        QCOMPARE(released, (QList<unsigned long>{XK_Alt_L, XK_Shift_R, XK_Control_R}));
        for (const auto key : {VkShift, VkControl, VkMenu}) {
            QVERIFY(!(asyncKeyState(key) & 0x8000));
        }
    }

private:
    // m_window is the raw pointer from m_display.window, so it stays valid only while m_display
    // holds that window.
    RecordedDisplay m_display;
    Recorder* m_window = nullptr;
};

QTEST_GUILESS_MAIN(KeyInjectionTest)
#include "test_keyinjection.moc"
