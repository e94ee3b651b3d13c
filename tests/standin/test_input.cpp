#include <QtTest>

#include "InputRecorderWindow.h"
#include "standin/Input.h"
#include "standin/Keyboard.h"
#include "standin/Testing.h"

#include <X11/keysym.h>

using namespace standin;
using namespace standin::input;
using Recorder = InputRecorderWindow;

namespace
{

// Size of the X screen; the expected absolute pointer positions below are computed from it.
constexpr int Width = 1024;
constexpr int Height = 768;

Input keyboardInput(quint16 character, bool down)
{
    Input input;
    input.type = InputType::Keyboard;
    input.keyboard.scanCode = character;
    // The character goes in scanCode with KeyUnicode set, and KeyUp is added for the release.
    input.keyboard.flags = KeyUnicode | (down ? 0u : quint32(keyboard::KeyUp));
    return input;
}

Input mouseInput(quint32 flags, qint32 dx, qint32 dy, qint32 data = 0)
{
    Input input;
    input.type = InputType::Mouse;
    // The fields are dx, dy, mouse data, flags and then two zeros. Data is stored unsigned, so a
    // negative wheel amount passes through as its bit pattern.
    input.mouse = {dx, dy, quint32(data), flags, 0, 0};
    return input;
}

}

// Input batches, the pointer and the Alt+keypad entry on a private X server, read back by a
// window that covers it and has the focus.
class InputTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const bool started = m_display.start(Width, Height);
        CORLAN_REQUIRE_XVFB(*m_display.xvfb);
        QVERIFY(started);
        m_window = m_display.window.get();
    }

    void init()
    {
        QVERIFY(m_display.running());
        testing::reset();
        m_window->take();
    }

    void cleanupTestCase()
    {
        m_display.stop();
    }

    // Alt held with keypad digits types the character of the code when Alt goes up, as on
    // Windows: with a leading 0 from the ANSI code page, without from the OEM one.
    void altKeypadEntry_data()
    {
        QTest::addColumn<QByteArray>("digits");
        QTest::addColumn<QString>("typed");

        QTest::newRow("ANSI e acute") << QByteArray("0233") << QStringLiteral("é");
        QTest::newRow("ANSI euro") << QByteArray("0128") << QStringLiteral("€");
        QTest::newRow("ANSI capital A") << QByteArray("065") << QStringLiteral("A");
        QTest::newRow("OEM e acute") << QByteArray("130") << QStringLiteral("é");
        QTest::newRow("OEM box drawing") << QByteArray("196") << QStringLiteral("─");
        // 489 modulo 256 is 233, so this types the same ANSI e acute as 0233.
        QTest::newRow("modulo 256") << QByteArray("0489") << QStringLiteral("é");
        // 0129 has no character in the ANSI code page and 07 is a control code, so both type
        // nothing.
        QTest::newRow("ANSI gap") << QByteArray("0129") << QString();
        QTest::newRow("control code") << QByteArray("07") << QString();
        QTest::newRow("Alt alone") << QByteArray() << QString();
    }

    void altKeypadEntry()
    {
        QFETCH(QByteArray, digits);
        QFETCH(QString, typed);

        // Alt goes down first, each digit is pressed and released on its numpad key, and Alt's
        // release types the character.
        QVERIFY(keyboard::keybdEvent(keyboard::VkMenu, 0x38, 0, 0));
        for (const char digit : digits) {
            // A digit maps to VkNumpad0 plus its value, so '3' gives VkNumpad0 + 3.
            const auto key = quint8(keyboard::VkNumpad0 + (digit - '0'));
            QVERIFY(keyboard::keybdEvent(key, 0x52, 0, 0));
            QVERIFY(keyboard::keybdEvent(key, 0x52, keyboard::KeyUp, 0));
        }
        QVERIFY(keyboard::keybdEvent(keyboard::VkMenu, 0x38, keyboard::KeyUp, 0));

        const auto events = m_window->take();
        QCOMPARE(Recorder::typed(events), typed);
        for (const auto& event : events) {
            // No keypad key reaches the window.
            QVERIFY2(event.baseKeysym < XK_KP_Space || event.baseKeysym > XK_KP_9, qPrintable(QString::number(event.baseKeysym, 16)));
        }
        // Alt itself still reaches the window, so the first event is the left Alt keysym.
        QCOMPARE(events.first().baseKeysym, static_cast<unsigned long>(XK_Alt_L));
        // Every keybdEvent call is logged: Alt down and up plus a press and a release per digit,
        // e.g. 2 + 2 * 4 = 10 for 0233.
        QCOMPARE(testing::keyEvents().size(), 2 + 2 * digits.size());
    }

    // The keypad digits are plain keys again once Alt is up.
    void keypadWithoutAlt()
    {
        // Without Alt held, the keypad key arrives as two events, press and release, with its
        // keypad keysym.
        QVERIFY(keyboard::keybdEvent(0x62, 0x50, 0, 0));
        QVERIFY(keyboard::keybdEvent(0x62, 0x50, keyboard::KeyUp, 0));
        const auto events = m_window->take();
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].baseKeysym, static_cast<unsigned long>(XK_KP_Down));
    }

    // Characters without a key arrive through key codes lent to them.
    void unicodeCharacters()
    {
        const QString text = QStringLiteral("абвгдеαβ€ü");
        QList<Input> inputs;
        for (const auto character : text) {
            inputs << keyboardInput(character.unicode(), true) << keyboardInput(character.unicode(), false);
        }
        // sendInput returns how many records it took; here all 20, a press and a release for each
        // of the ten characters.
        QCOMPARE(sendInput(quint32(inputs.size()), inputs.constData(), int(sizeof(Input))), quint32(inputs.size()));
        QCOMPARE(Recorder::typed(m_window->take()), text);
        const auto sent = testing::sentInputs();
        QCOMPARE(sent.size(), inputs.size());
        QVERIFY(std::all_of(sent.begin(), sent.end(), [](const testing::SentInput& s) { return s.delivered; }));
    }

    void pointerMovesAndButtons()
    {
        // Absolute without the virtual desk: the primary monitor, here the whole screen.
        mouseEvent(MouseAbsolute | MouseMove, 65535, 0, 0, 0);
        // 65535 on x maps to the last column, Width - 1 = 1023.
        QCOMPARE(m_window->pointer(), QPoint(Width - 1, 0));
        // 32768 of 65535 is half of each axis: 512 of 1024 and 384 of 768.
        mouseEvent(MouseAbsolute | MouseMove | MouseVirtualDesk, 32768, 32768, 0, 0);
        QCOMPARE(m_window->pointer(), QPoint(512, 384));
        m_window->take();

        // The relative move -12, 6 from (512, 384) lands at (500, 390). Button flags in one record
        // come out left then middle, a wheel of -2 WheelDelta gives two button 5 clicks, and
        // +WheelDelta gives one button 4 click.
        const Input batch[] = {
            mouseInput(MouseMove, -12, 6),
            mouseInput(MouseLeftDown | MouseLeftUp | MouseMiddleDown, 0, 0),
            mouseInput(MouseMiddleUp | MouseWheel, 0, 0, -2 * WheelDelta),
            mouseInput(MouseWheel, 0, 0, WheelDelta),
        };
        QCOMPARE(sendInput(4, batch, int(sizeof(Input))), 4u);
        QCOMPARE(m_window->pointer(), QPoint(500, 390));
        QCOMPARE(Recorder::buttons(m_window->take()), QStringLiteral("D1 U1 D2 U2 D5 U5 D5 U5 D4 U4"));
        // 6 entries: the two earlier mouseEvent calls plus the four batch records, with
        // mouseEvent's first.
        QCOMPARE(testing::sentInputs().size(), 6);
        QCOMPARE(testing::sentInputs().first().source, testing::SentInput::MouseEvent);
    }

    void metrics()
    {
        // The virtual screen is the whole X screen at origin 0, 0.
        QCOMPARE(systemMetric(MetricCxVirtualScreen), Width);
        QCOMPARE(systemMetric(MetricCyVirtualScreen), Height);
        QCOMPARE(systemMetric(MetricXVirtualScreen), 0);
        QCOMPARE(systemMetric(MetricYVirtualScreen), 0);
        QCOMPARE(systemMetric(MetricSwapButton), 0);
        // swapButtons on the recorder changes what MetricSwapButton reports, so it is switched
        // back for later tests. An unknown metric such as 1234 reads 0.
        m_window->swapButtons(true);
        QCOMPARE(systemMetric(MetricSwapButton), 1);
        m_window->swapButtons(false);
        QCOMPARE(systemMetric(1234), 0);
    }

    void wrongRecordSize()
    {
        const auto input = mouseInput(MouseMove, 1, 1);
        // The error is cleared first, so the check below sees only this call's error.
        setLastError(NoError);
        // A record size one byte short rejects the whole batch: 0 is returned,
        // ErrorInvalidParameter is set and nothing is logged.
        QCOMPARE(sendInput(1, &input, int(sizeof(Input)) - 1), 0u);
        QCOMPARE(lastError(), ErrorInvalidParameter);
        QVERIFY(testing::sentInputs().isEmpty());
    }

private:
    RecordedDisplay m_display;
    Recorder* m_window = nullptr;
};

QTEST_GUILESS_MAIN(InputTest)
#include "test_input.moc"
