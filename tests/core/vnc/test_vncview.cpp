/*
 * Tests VncView through TestView, which replaces the drawing surface with a settable size and
 * records repaint rectangles, geometry updates and the cursor. Most tests pair it with a
 * RecordingVncConnection that stores each key and pointer event. They feed synthetic Qt events
 * through handleEvent and compare the recorded keysyms, button masks and framebuffer coordinates.
 * init builds a fresh connection and view for each test with a 1920x1080 framebuffer; a fresh view
 * starts view-only, so tests that expect input call setViewOnly(false) first. The last test drives
 * a real VncConnection against a VncTestServer.
 */
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "RecordingVncConnection.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "VncTestServer.h"
#include "VncView.h"

using Key = RecordingVncConnection::Key;
using Keys = QList<Key>;
using Pointer = RecordingVncConnection::Pointer;
using Pointers = QList<Pointer>;
using Shortcut = KeyboardShortcutTrapper::Shortcut;

namespace
{
constexpr int ConnectTimeout = 15000;

// Keysyms are taken from VncView, so the expectations follow its values.
constexpr unsigned int ShiftL = VncView::KeysymShiftL;
constexpr unsigned int ControlL = VncView::KeysymControlL;
constexpr unsigned int AltL = VncView::KeysymAltL;
constexpr unsigned int SuperL = VncView::KeysymSuperL;
constexpr unsigned int Delete = VncView::KeysymDelete;

// Expected record for a single key: press, then release.
Keys pressAndRelease(unsigned int key)
{
    return {{key, true}, {key, false}};
}

// Expected order for Ctrl+Alt+Del: modifiers pressed, Delete pressed and released, then modifiers
// released in reverse.
const Keys ctrlAltDel{{ControlL, true}, {AltL, true}, {Delete, true}, {Delete, false}, {AltL, false}, {ControlL, false}};
}

// A view whose drawing surface is a size and a record of what it was asked to do.
class TestView : public VncView
{
public:
    explicit TestView(VncConnection* connection) :
        VncView(connection)
    {
    }

    // Lets a test check how the view treats a ComputerControlInterface, including what it restores
    // when destroyed.
    explicit TestView(const ComputerControlInterface::Pointer& computerControlInterface) :
        VncView(computerControlInterface)
    {
    }

    // Builds a Qt key event and requires the view to consume it. A failing QVERIFY here returns
    // only from this helper; the calling test continues but is marked failed.
    void handleKey(QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                   const QString& text = {})
    {
        QKeyEvent event(type, key, modifiers, text);
        QVERIFY(handleEvent(&event));
    }

    // Window and local positions are the same point. button is the one that changed, and buttons
    // are those held after the event.
    void click(QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, pos, pos, button, buttons, Qt::NoModifier);
        QVERIFY(handleEvent(&event));
    }

    // Only the vertical part of the angle delta is set; the pixel delta is empty and the event is
    // not inverted.
    void wheel(QPointF pos, int verticalDelta)
    {
        QWheelEvent event(pos, pos, {}, QPoint(0, verticalDelta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QVERIFY(handleEvent(&event));
    }

    // Returned by viewSize. Tests change it to set the scale factor; for example, 960x600 against
    // the 1920x1080 framebuffer gives 0.5.
    QSize size{1920, 1080};
    // Every updateView request, in call order and in view coordinates.
    QList<QRect> updatedRects;
    // Counts updateGeometry calls, so a test can see that an unchanged viewport requests none.
    int geometryUpdates{0};
    // The last cursor the view set.
    QCursor cursor;

protected:
    void updateView(int x, int y, int w, int h) override
    {
        updatedRects.append(QRect(x, y, w, h));
    }

    QSize viewSize() const override
    {
        return size;
    }

    void setViewCursor(const QCursor& viewCursor) override
    {
        cursor = viewCursor;
    }

    void updateGeometry() override
    {
        ++geometryUpdates;
    }
};

class VncViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("VncViewTest"));
        // Non-owning pointer into the plugin folder, which outlives every test.
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        // Clears platform records before the view is created. viewOnlySwitchesTrapperAndCursor
        // relies on the trapper's creation being the first recorded operation.
        m_platform->reset();
        m_connection = std::make_unique<RecordingVncConnection>();
        m_view = std::make_unique<TestView>(m_connection.get());
        // A 1920x1080 framebuffer in a 1920x1080 view gives factor 1 unless a test changes size.
        m_view->updateFramebufferSize(1920, 1080);
    }

    void cleanup()
    {
        // The view goes first: its destructor sends modifier releases to the connection, which
        // must still exist.
        m_view.reset();
        m_connection.reset();
    }

    void sizesAndMapping_data()
    {
        QTest::addColumn<QRect>("viewport");
        QTest::addColumn<QSize>("viewSize");
        QTest::addColumn<QSize>("scaledSize");
        QTest::addColumn<bool>("scaled");
        QTest::addColumn<double>("factor");
        QTest::addColumn<QPoint>("viewPosition");
        QTest::addColumn<QPoint>("framebufferPosition");

        // Worked: 960/1920 = 0.5 and 600/1080 ≈ 0.556. The smaller, 0.5, scales 1920x1080 to
        // 960x540, and view point 100,100 maps back to 200,200.
        QTest::newRow("whole framebuffer halved") << QRect() << QSize(960, 600) << QSize(960, 540) << true << 0.5
                                                  << QPoint(100, 100) << QPoint(200, 200);
        // The 1280x800 viewport at 320,280 is scaled on its own: 960/1280 = 600/800 = 0.75. Then
        // 100 / 0.75 ≈ 133, and adding the offsets gives 453,413.
        QTest::newRow("viewport scaled") << QRect(320, 280, 1280, 800) << QSize(960, 600) << QSize(960, 600) << true
                                         << 0.75 << QPoint(100, 100) << QPoint(453, 413);
        // A viewport that already fits the view is shown at factor 1 and reports its own size.
        QTest::newRow("small viewport unscaled") << QRect(0, 0, 800, 400) << QSize(960, 600) << QSize(800, 400)
                                                 << false << 1.0 << QPoint(100, 100) << QPoint(100, 100);
        QTest::newRow("view as large") << QRect() << QSize(1920, 1080) << QSize(1920, 1080) << false << 1.0
                                       << QPoint(7, 9) << QPoint(7, 9);
        // The factor never exceeds 1, however large the view.
        QTest::newRow("view larger, never enlarged") << QRect() << QSize(4000, 3000) << QSize(1920, 1080) << false
                                                     << 1.0 << QPoint(7, 9) << QPoint(7, 9);
        // A viewport with zero width is treated as no viewport at all.
        QTest::newRow("viewport without width is the whole framebuffer")
            << QRect(10, 10, 0, 50) << QSize(960, 600) << QSize(960, 540) << true << 0.5 << QPoint(1, 1)
            << QPoint(2, 2);
        // A view without area gives factor 0, and every point maps to the origin.
        QTest::newRow("view without area") << QRect() << QSize(0, 0) << QSize(0, 0) << true << 0.0 << QPoint(5, 5)
                                           << QPoint(0, 0);
    }

    void sizesAndMapping()
    {
        QFETCH(QRect, viewport);
        QFETCH(QSize, viewSize);
        QFETCH(QSize, scaledSize);
        QFETCH(bool, scaled);
        QFETCH(double, factor);
        QFETCH(QPoint, viewPosition);
        QFETCH(QPoint, framebufferPosition);

        m_view->setViewport(viewport);
        m_view->size = viewSize;

        QCOMPARE(m_view->scaledSize(), scaledSize);
        QCOMPARE(m_view->isScaledView(), scaled);
        QCOMPARE(m_view->scaleFactor(), factor);
        QCOMPARE(m_view->mapToFramebuffer(viewPosition), framebufferPosition);
    }

    void mapFromFramebuffer()
    {
        m_view->size = QSize(960, 600);
        // At factor 0.5, 101x51 halves to 50.5x25.5 and the expected size is 50x25; the origin
        // 200,200 goes to 100,100.
        QCOMPARE(m_view->mapFromFramebuffer(QRect(200, 200, 101, 51)), QRect(100, 100, 50, 25));

        m_view->setViewport(QRect(320, 280, 1280, 800));
        // With the viewport set, its own rectangle maps onto the whole view.
        QCOMPARE(m_view->mapFromFramebuffer(QRect(320, 280, 1280, 800)), QRect(0, 0, 960, 600));
    }

    void emptyFramebufferMapsToOrigin()
    {
        // With no framebuffer there is nothing to map to: points go to the origin and rectangles
        // come back null.
        m_view->updateFramebufferSize(0, 0);
        QCOMPARE(m_view->mapToFramebuffer(QPoint(50, 60)), QPoint(0, 0));
        QVERIFY(m_view->mapFromFramebuffer(QRect(1, 2, 3, 4)).isNull());
    }

    void viewportChangeUpdatesGeometry()
    {
        const auto before = m_view->geometryUpdates;
        // The second, identical call must not request another geometry update.
        // effectiveFramebufferSize then reports the viewport's size.
        m_view->setViewport(QRect(0, 0, 800, 600));
        m_view->setViewport(QRect(0, 0, 800, 600));
        QCOMPARE(m_view->geometryUpdates, before + 1);
        QCOMPARE(m_view->effectiveFramebufferSize(), QSize(800, 600));
    }

    void updateImageRepaintsWithMargin()
    {
        m_view->size = QSize(960, 600);
        // At factor 0.5 the rectangle 10,10,4,4 maps to 5,5,2,2, and the expected 4,4,4,4 adds one
        // pixel on every side. For 0,0,3,3 the expected rectangle starts at the origin rather than
        // going negative.
        m_view->updateImage(10, 10, 4, 4);
        m_view->updateImage(0, 0, 3, 3);
        QCOMPARE(m_view->updatedRects, QList<QRect>({QRect(4, 4, 4, 4), QRect(0, 0, 4, 4)}));
    }

    void keysymTable_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<unsigned int>("keysym");

        // Keys with a keysym of their own expect that keysym even when text is given, as Return
        // with \r shows.
        QTest::newRow("Escape") << int(Qt::Key_Escape) << QString() << 0xff1bu;
        QTest::newRow("Backtab") << int(Qt::Key_Backtab) << QString() << 0xff09u;
        QTest::newRow("Return") << int(Qt::Key_Return) << QStringLiteral("\r") << 0xff0du;
        QTest::newRow("Delete") << int(Qt::Key_Delete) << QString() << 0xffffu;
        QTest::newRow("Down") << int(Qt::Key_Down) << QString() << 0xff54u;
        QTest::newRow("PageDown") << int(Qt::Key_PageDown) << QString() << 0xff56u;
        // Meta is sent as Super_L.
        QTest::newRow("Meta is Super_L") << int(Qt::Key_Meta) << QString() << 0xffebu;
        QTest::newRow("Super_R") << int(Qt::Key_Super_R) << QString() << 0xffecu;
        QTest::newRow("Scroll Lock") << int(Qt::Key_ScrollLock) << QString() << 0xff14u;
        QTest::newRow("Help") << int(Qt::Key_Help) << QString() << 0xff6au;
        QTest::newRow("Hyper_R") << int(Qt::Key_Hyper_R) << QString() << 0xffeeu;
        QTest::newRow("F1") << int(Qt::Key_F1) << QString() << 0xffbeu;
        QTest::newRow("F35") << int(Qt::Key_F35) << QString() << 0xffe0u;
        QTest::newRow("Multi_key") << int(Qt::Key_Multi_key) << QString() << 0xff20u;
        // Key codes given as numbers are used as they stand, with their expected keysyms beside
        // them.
        QTest::newRow("last input key") << 0x0100113f << QString() << 0xff3fu;
        QTest::newRow("Mode_switch") << int(Qt::Key_Mode_switch) << QString() << 0xff7eu;
        QTest::newRow("Dead_Grave") << int(Qt::Key_Dead_Grave) << QString() << 0xfe50u;
        QTest::newRow("last dead key") << 0x01001260 << QString() << 0xfe60u;
        // Printable text is sent as its character: a and ä by their code points 0x61 and 0xe4.
        QTest::newRow("letter") << int(Qt::Key_A) << QStringLiteral("a") << 0x61u;
        QTest::newRow("Latin-1 umlaut") << int(Qt::Key_Adiaeresis) << QStringLiteral("ä") << 0xe4u;
        // Characters beyond Latin-1 expect 0x01000000 plus the code point. € is U+20AC, giving
        // 0x010020ac; 😀 is U+1F600, giving 0x0101f600.
        QTest::newRow("euro sign") << int(Qt::Key_unknown) << QStringLiteral("€") << 0x010020acu;
        QTest::newRow("beyond the basic plane") << int(Qt::Key_unknown) << QStringLiteral("😀") << 0x0101f600u;
        // Keypad Enter has no keysym of its own here, so its text \r is sent as 0x0d, unlike
        // Return above.
        QTest::newRow("keypad Enter by text") << int(Qt::Key_Enter) << QStringLiteral("\r") << 0x0du;
        QTest::newRow("0x01001137 by text") << 0x01001137 << QStringLiteral("x") << 0x78u;
    }

    void keysymTable()
    {
        QFETCH(int, key);
        QFETCH(QString, text);
        QFETCH(unsigned int, keysym);

        // The release is resolved the same way as the press, so both record the same keysym.
        m_view->handleKey(QEvent::KeyPress, key, Qt::NoModifier, text);
        m_view->handleKey(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QCOMPARE(m_connection->keys, pressAndRelease(keysym));
    }

    void keyWithoutKeysymIsNotSent()
    {
        // A key with neither a keysym nor text, and a key whose text is a NUL character, are both
        // consumed but send nothing.
        m_view->handleKey(QEvent::KeyPress, Qt::Key_unknown);
        m_view->handleKey(QEvent::KeyPress, 0x01001137, Qt::NoModifier, QString(QChar(0)));
        QVERIFY(m_connection->keys.isEmpty());
    }

    void ctrlCSendsLetter()
    {
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
        // Control turns the event text into the control character 0x03, yet the letter c (0x63) is
        // expected instead.
        m_view->handleKey(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
        m_view->handleKey(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
        m_view->handleKey(QEvent::KeyRelease, Qt::Key_Control);

        QCOMPARE(m_connection->keys, Keys({{ControlL, true}, {0x63, true}, {0x63, false}, {ControlL, false}}));
    }

    void altGrReleasesCtrlAlt_data()
    {
        QTest::addColumn<bool>("holdCtrlAlt");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<Keys>("keys");

        // Typing @ with Ctrl and Alt held, as AltGr is reported, first releases Alt and then Ctrl,
        // and only then sends the character.
        QTest::newRow("held Ctrl+Alt reported") << true << int(Qt::ControlModifier | Qt::AltModifier)
                                                << Keys({{ControlL, true}, {AltL, true}, {AltL, false},
                                                         {ControlL, false}, {0x40, true}});
        QTest::newRow("held Ctrl+Alt only") << true << int(Qt::NoModifier)
                                            << Keys({{ControlL, true}, {AltL, true}, {AltL, false},
                                                     {ControlL, false}, {0x40, true}});
        // The group switch modifier alone also triggers both releases, even though neither key was
        // pressed before.
        QTest::newRow("group switch") << false << int(Qt::GroupSwitchModifier)
                                      << Keys({{AltL, false}, {ControlL, false}, {0x40, true}});
        // Without AltGr the character goes out alone.
        QTest::newRow("no AltGr") << false << int(Qt::NoModifier) << Keys({{0x40, true}});
    }

    void altGrReleasesCtrlAlt()
    {
        QFETCH(bool, holdCtrlAlt);
        QFETCH(int, modifiers);
        QFETCH(Keys, keys);

        if (holdCtrlAlt) {
            m_view->handleKey(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
            m_view->handleKey(QEvent::KeyPress, Qt::Key_Alt, Qt::ControlModifier | Qt::AltModifier);
        }
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Q, Qt::KeyboardModifiers(modifiers), QStringLiteral("@"));
        QCOMPARE(m_connection->keys, keys);

        // the released modifiers are no longer held
        m_connection->clear();
        // Had the released modifiers still been tracked as held, unpressAllModifiers would send
        // them again.
        m_view->unpressAllModifiers();
        QVERIFY(m_connection->keys.isEmpty());
    }

    void winDelSendsCtrlAltDel()
    {
        // Super is held before Delete. Its press record is cleared so that only what Delete
        // triggers is compared.
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Super_L);
        m_connection->clear();

        m_view->handleKey(QEvent::KeyPress, Qt::Key_Delete);
        m_view->handleKey(QEvent::KeyRelease, Qt::Key_Delete);
        // Delete with Super held releases Super and sends the whole Ctrl+Alt+Del sequence. The
        // Delete release adds nothing further.
        QCOMPARE(m_connection->keys, Keys({{SuperL, false}}) + ctrlAltDel);

        // an ordinary Delete afterwards is sent again
        m_connection->clear();
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Delete);
        m_view->handleKey(QEvent::KeyRelease, Qt::Key_Delete);
        // The Super state has been cleared, so Delete maps to its plain keysym again.
        QCOMPARE(m_connection->keys, pressAndRelease(Delete));
    }

    void locksAreNeverSent()
    {
        // Lock keys are consumed but never forwarded, whether pressed or released.
        for (const auto key : {Qt::Key_NumLock, Qt::Key_CapsLock}) {
            m_view->handleKey(QEvent::KeyPress, key);
            m_view->handleKey(QEvent::KeyRelease, key);
        }
        QVERIFY(m_connection->keys.isEmpty());
    }

    void focusOutReleasesHeldModifiers()
    {
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
        m_view->handleKey(QEvent::KeyPress, Qt::Key_Meta, Qt::ControlModifier | Qt::ShiftModifier);
        m_connection->clear();

        QFocusEvent focusOut(QEvent::FocusOut);
        // Focus out is not consumed (false), but every held modifier is released. The expected
        // order, Shift, Control, Super, differs from the press order.
        QVERIFY(!m_view->handleEvent(&focusOut));
        QCOMPARE(m_connection->keys, Keys({{ShiftL, false}, {ControlL, false}, {SuperL, false}}));

        m_connection->clear();
        // With nothing held, a second focus out sends nothing.
        QVERIFY(!m_view->handleEvent(&focusOut));
        QVERIFY(m_connection->keys.isEmpty());
    }

    void destructionReleasesHeldModifiers()
    {
        // Presses go out in the given order, and destruction releases them in reverse. The view
        // must therefore be destroyed while m_connection still exists.
        m_view->pressModifiers({AltL, ShiftL});
        m_view.reset();
        QCOMPARE(m_connection->keys, Keys({{AltL, true}, {ShiftL, true}, {ShiftL, false}, {AltL, false}}));
    }

    void mouseButtons()
    {
        // 960x540 against 1920x1080 gives factor 0.5, so positions double.
        m_view->size = QSize(960, 540);

        // In view-only mode the click is still consumed, as the helper's QVERIFY requires, but
        // nothing is sent.
        m_view->click(QEvent::MouseButtonPress, QPointF(10, 10), Qt::LeftButton, Qt::LeftButton);
        QVERIFY2(m_connection->pointers.isEmpty(), "view-only views send nothing");

        m_view->setViewOnly(false);
        // The expected 22,20 matches rounding 10.5,10.4 to 11,10 before doubling; doubling first
        // would give 21 for x.
        m_view->click(QEvent::MouseButtonPress, QPointF(10.5, 10.4), Qt::LeftButton, Qt::LeftButton);
        m_view->click(QEvent::MouseMove, QPointF(20, 30), Qt::NoButton, Qt::LeftButton);
        m_view->click(QEvent::MouseButtonRelease, QPointF(20, 30), Qt::LeftButton, Qt::NoButton);
        m_view->click(QEvent::MouseButtonPress, QPointF(20, 30), Qt::RightButton, Qt::RightButton);
        // Expected masks are left 1, middle 2 and right 4. A double click counts as a press, so
        // right plus middle gives 6.
        m_view->click(QEvent::MouseButtonDblClick, QPointF(20, 30), Qt::MiddleButton, Qt::RightButton | Qt::MiddleButton);
        // The back button has no bit in these masks, so this event repeats mask 6.
        m_view->click(QEvent::MouseButtonPress, QPointF(20, 30), Qt::BackButton, Qt::RightButton | Qt::MiddleButton);

        QCOMPARE(m_connection->pointers,
                 Pointers({{22, 20, 1}, {40, 60, 1}, {40, 60, 0}, {40, 60, 4}, {40, 60, 6}, {40, 60, 6}}));
    }

    void hoverSendsPositionWithButtons()
    {
        QHoverEvent hover(QEvent::HoverMove, QPointF(3, 4), QPointF(3, 4), QPointF(0, 0));
        // A view-only view consumes the hover and sends nothing.
        QVERIFY(m_view->handleEvent(&hover));
        QVERIFY(m_connection->pointers.isEmpty());

        m_view->setViewOnly(false);
        QVERIFY(m_view->handleEvent(&hover));
        // Factor 1 keeps 3,4, and the mask is 0 because no button is held.
        QCOMPARE(m_connection->pointers, Pointers({{3, 4, 0}}));
    }

    void wheel_data()
    {
        QTest::addColumn<int>("delta");
        QTest::addColumn<bool>("leftHeld");
        QTest::addColumn<Pointers>("pointers");

        // Each wheel event sends one press of a wheel button and its release at the same position:
        // 16 for down, 8 for up. A larger delta does not repeat it, and zero counts as up.
        QTest::newRow("down") << -120 << false << Pointers({{5, 6, 16}, {5, 6, 0}});
        QTest::newRow("down by a lot, once") << -960 << false << Pointers({{5, 6, 16}, {5, 6, 0}});
        QTest::newRow("up") << 120 << false << Pointers({{5, 6, 8}, {5, 6, 0}});
        QTest::newRow("no vertical delta counts as up") << 0 << false << Pointers({{5, 6, 8}, {5, 6, 0}});
        // A held left button (1) stays in both masks, giving 17 and then 1.
        QTest::newRow("down with left held") << -120 << true << Pointers({{5, 6, 17}, {5, 6, 1}});
    }

    void wheel()
    {
        QFETCH(int, delta);
        QFETCH(bool, leftHeld);
        QFETCH(Pointers, pointers);

        if (leftHeld) {
            m_view->setViewOnly(false);
            m_view->click(QEvent::MouseButtonPress, QPointF(5, 6), Qt::LeftButton, Qt::LeftButton);
            // Clears the left-button press so only the wheel events are compared.
            m_connection->clear();
        }

        m_view->wheel(QPointF(5, 6), delta);
        QCOMPARE(m_connection->pointers, pointers);
    }

    void sendShortcut_data()
    {
        QTest::addColumn<int>("shortcut");
        QTest::addColumn<Keys>("keys");

        // Builds the expected record for a shortcut: modifiers pressed in order, the key pressed
        // and released, then modifiers released in reverse.
        const auto combination = [](const QList<unsigned int>& modifiers, unsigned int key) {
            Keys keys;
            for (const auto modifier : modifiers) {
                keys.append({modifier, true});
            }
            keys += pressAndRelease(key);
            for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it) {
                keys.append({*it, false});
            }
            return keys;
        };

        QTest::newRow("Ctrl+Alt+Del") << int(VncView::ShortcutCtrlAltDel) << ctrlAltDel;
        QTest::newRow("Ctrl+Esc") << int(VncView::ShortcutCtrlEsc) << combination({ControlL}, 0xff1b);
        QTest::newRow("Alt+Tab") << int(VncView::ShortcutAltTab) << combination({AltL}, 0xff09);
        QTest::newRow("Alt+F4") << int(VncView::ShortcutAltF4) << combination({AltL}, 0xffc1);
        QTest::newRow("Win+Tab") << int(VncView::ShortcutWinTab) << combination({SuperL}, 0xff09);
        QTest::newRow("Win") << int(VncView::ShortcutWin) << pressAndRelease(SuperL);
        QTest::newRow("Menu") << int(VncView::ShortcutMenu) << pressAndRelease(0xff67);
        QTest::newRow("Alt+Ctrl+F1") << int(VncView::ShortcutAltCtrlF1) << combination({ControlL, AltL}, 0xffbe);
    }

    void sendShortcut()
    {
        QFETCH(int, shortcut);
        QFETCH(Keys, keys);

        m_view->sendShortcut(VncView::Shortcut(shortcut));
        QVERIFY2(m_connection->keys.isEmpty(), "view-only views send nothing");

        m_view->setViewOnly(false);
        // A modifier the user holds is released before the shortcut is sent, so the shortcut's own
        // modifiers start from none.
        m_view->pressModifiers({ControlL});
        m_connection->clear();

        m_view->sendShortcut(VncView::Shortcut(shortcut));
        QCOMPARE(m_connection->keys, Keys({{ControlL, false}}) + keys);
    }

    void unknownShortcutReleasesAndWarns()
    {
        m_view->setViewOnly(false);
        m_view->pressModifiers({ControlL});
        m_connection->clear();

        // the core's logger owns the message handler, so the warning is caught here directly
        static QStringList warnings;
        warnings.clear();
        const auto previousHandler =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
                if (type == QtWarningMsg) {
                    warnings.append(message);
                }
            });
        // 9 is not one of VncView's shortcuts.
        m_view->sendShortcut(VncView::Shortcut(9));
        // The previous handler is restored right after the call, so later messages reach the
        // core's logger again.
        qInstallMessageHandler(previousHandler);

        // The held Ctrl is still released, but no keys are sent for the unknown value.
        QCOMPARE(m_connection->keys, Keys({{ControlL, false}}));
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().endsWith(QLatin1String("unknown shortcut 9")), qPrintable(warnings.first()));
    }

    void trappedShortcuts_data()
    {
        QTest::addColumn<Shortcut>("shortcut");
        QTest::addColumn<Keys>("keys");

        QTest::newRow("none") << Shortcut::NoShortcut << Keys();
        // A trapped shortcut forwards only its key; the Alt or Ctrl of the combination is not
        // sent.
        QTest::newRow("Alt+Tab") << Shortcut::AltTab << pressAndRelease(0xff09);
        QTest::newRow("Alt+Esc") << Shortcut::AltEsc << pressAndRelease(0xff1b);
        QTest::newRow("Alt+Space") << Shortcut::AltSpace << pressAndRelease(0x20);
        QTest::newRow("Alt+F4") << Shortcut::AltF4 << pressAndRelease(0xffc1);
        QTest::newRow("Ctrl+Esc") << Shortcut::CtrlEsc << pressAndRelease(0xff1b);
        // Super down and Super up are forwarded as separate events.
        QTest::newRow("Super down") << Shortcut::SuperKeyDown << Keys({{SuperL, true}});
        QTest::newRow("Super up") << Shortcut::SuperKeyUp << Keys({{SuperL, false}});
        // An unknown trapped value sends nothing.
        QTest::newRow("unknown") << Shortcut(42) << Keys();
    }

    void trappedShortcuts()
    {
        QFETCH(Shortcut, shortcut);
        QFETCH(Keys, keys);

        // The trapper is disabled while view-only, so this trap reaches nothing.
        m_platform->trapShortcut(shortcut);
        QVERIFY2(m_connection->keys.isEmpty(), "the trapper is off while view-only");

        m_view->setViewOnly(false);
        m_platform->trapShortcut(shortcut);
        QCOMPARE(m_connection->keys, keys);
    }

    void viewOnlySwitchesTrapperAndCursor()
    {
        m_view->size = QSize(960, 540);
        QImage shape(32, 16, QImage::Format_ARGB32);
        shape.fill(Qt::red);
        // A 32x16 shape with hot spot 10,6 is stored while view-only, where the view shows the
        // arrow.
        m_view->updateCursorShape(shape, 10, 6);
        QCOMPARE(m_view->cursor.shape(), Qt::ArrowCursor);

        m_view->setViewOnly(false);
        // The repeated call must not enable the trapper twice, as the operations list below shows.
        m_view->setViewOnly(false);
        QCOMPARE(m_view->cursor.shape(), Qt::BitmapCursor);
        // At factor 0.5 the cursor is scaled too: 32x16 becomes 16x8, and hot spot 10,6 becomes
        // 5,3.
        QCOMPARE(m_view->cursor.pixmap().size(), QSize(16, 8));
        QCOMPARE(m_view->cursor.hotSpot(), QPoint(5, 3));

        m_view->setViewOnly(true);
        QCOMPARE(m_view->cursor.shape(), Qt::ArrowCursor);

        // The trapper is created once, then enabled once and disabled once.
        QCOMPARE(m_platform->operations(), QStringList({"createKeyboardShortcutTrapper", "setEnabled", "setEnabled"}));
        QCOMPARE(m_platform->callsOf(QStringLiteral("setEnabled")).at(0).arguments, QVariantList({true}));
        QCOMPARE(m_platform->callsOf(QStringLiteral("setEnabled")).at(1).arguments, QVariantList({false}));
    }

    void viewRestoresUpdateMode()
    {
        auto computerControlInterface = ComputerControlInterface::Pointer::create();
        computerControlInterface->setUpdateMode(ComputerControlInterface::UpdateMode::Monitoring);
        {
            // While this view exists the interface is switched to Live, and the view starts
            // view-only.
            TestView view(computerControlInterface);
            QCOMPARE(computerControlInterface->updateMode(), ComputerControlInterface::UpdateMode::Live);
            QVERIFY(view.isViewOnly());
        }
        // Leaving the scope destroys the view, which restores the update mode it found.
        QCOMPARE(computerControlInterface->updateMode(), ComputerControlInterface::UpdateMode::Monitoring);
    }

    void inputReachesServer()
    {
        VncTestServer server(QSize(64, 48));
        VncConnection connection;
        connection.setHost(QStringLiteral("127.0.0.1"));
        connection.setPort(server.port());
        connection.start();
        QTRY_COMPARE_WITH_TIMEOUT(connection.state(), VncConnection::State::Connected, ConnectTimeout);

        // Declared after the connection, so it is destroyed first, while the connection can still
        // take its releases.
        TestView view(&connection);
        // A 32x24 view on a 64x48 framebuffer gives factor 0.5.
        view.size = QSize(32, 24);
        view.updateFramebufferSize(64, 48);
        view.setViewOnly(false);
        view.sendShortcut(VncView::ShortcutCtrlAltDel);
        view.wheel(QPointF(10, 5), -120);

        // Six key events, the full Ctrl+Alt+Del sequence, must arrive in order through the real
        // connection.
        QTRY_COMPARE_WITH_TIMEOUT(server.keyEvents().size(), 6, ConnectTimeout);
        Keys received;
        for (const auto& event : server.keyEvents()) {
            received.append({event.key, event.down});
        }
        QCOMPARE(received, ctrlAltDel);

        QTRY_COMPARE_WITH_TIMEOUT(server.pointerEvents().size(), 2, ConnectTimeout);
        Pointers pointers;
        for (const auto& event : server.pointerEvents()) {
            pointers.append({event.x, event.y, event.buttonMask});
        }
        // The wheel at 10,5 is doubled to 20,10: a press with mask 16, then the release.
        QCOMPARE(pointers, Pointers({{20, 10, 16}, {20, 10, 0}}));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestPlatform* m_platform{nullptr};
    // Declared before m_view, so implicit member destruction also removes the view first, matching
    // cleanup.
    std::unique_ptr<RecordingVncConnection> m_connection;
    std::unique_ptr<TestView> m_view;
};

CORLAN_TEST_MAIN(VncViewTest)
#include "test_vncview.moc"
