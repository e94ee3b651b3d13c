/*
 * Turns Qt input on a view into RFB key and pointer events, and maps coordinates between the view
 * and the remote framebuffer. handleEvent dispatches each input event to a handler. Positions pass
 * through scaledSize and the optional viewport before reaching VncConnection, and keys become
 * keysyms from the Qt key or the event's text. m_heldModifiers records the modifiers held down on
 * the remote side, so they can be released on focus loss, before shortcuts and on destruction.
 * Shortcuts caught by the platform's trapper are replayed as key combinations.
 */
#include <QCursor>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPixmap>

#include <cmath>

#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformPluginInterface.h"
#include "VncConnection.h"
#include "VncView.h"

namespace
{

// These are bits of the RFB pointer button mask. The wheel is sent as a press and release of bit 8
// or 16.
constexpr int ButtonLeft = 1;
constexpr int ButtonMiddle = 2;
constexpr int ButtonRight = 4;
constexpr int ButtonWheelUp = 8;
constexpr int ButtonWheelDown = 16;

constexpr int QtKeyMultiKey = 0x01001120;
constexpr int QtKeyInputMethodLast = 0x0100113f;
constexpr int QtKeyNotAnInputKey = 0x01001137;
constexpr unsigned int KeysymMultiKey = 0xff20;
constexpr int QtKeyDeadFirst = 0x01001250;
constexpr int QtKeyDeadLast = 0x01001260;
constexpr unsigned int KeysymDeadFirst = 0xfe50;
// Subtracting this from a Qt function key value gives its keysym, with F2 onwards following F1 in
// order.
constexpr int QtKeyToFunctionKeysym = 0x00ff0072;

// The keysym of a Qt key that has one of its own, 0 for keys that go by their text.
unsigned int keysymFromQtKey(int key)
{
    switch (key) {
    case Qt::Key_Escape: return VncView::KeysymEscape;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VncView::KeysymTab;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Insert: return 0xff63;
    case Qt::Key_Delete: return VncView::KeysymDelete;
    case Qt::Key_Pause: return 0xff13;
    case Qt::Key_Print: return 0xff61;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Shift: return VncView::KeysymShiftL;
    case Qt::Key_Control: return VncView::KeysymControlL;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return VncView::KeysymSuperL;
    case Qt::Key_Super_R: return VncView::KeysymSuperR;
    case Qt::Key_Alt: return VncView::KeysymAltL;
    case Qt::Key_CapsLock: return VncView::KeysymCapsLock;
    case Qt::Key_NumLock: return VncView::KeysymNumLock;
    case Qt::Key_ScrollLock: return 0xff14;
    case Qt::Key_Menu: return VncView::KeysymMenu;
    case Qt::Key_Help: return 0xff6a;
    case Qt::Key_Hyper_L: return 0xffed;
    case Qt::Key_Hyper_R: return 0xffee;
    case Qt::Key_Mode_switch: return 0xff7e;
    default: break;
    }

    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return unsigned(key - QtKeyToFunctionKeysym);
    }
    // Keys in these Qt ranges map onto keysyms at the same offset from KeysymMultiKey or
    // KeysymDeadFirst. QtKeyNotAnInputKey is the one key in the range excluded from this mapping.
    if (key >= QtKeyMultiKey && key <= QtKeyInputMethodLast && key != QtKeyNotAnInputKey) {
        return KeysymMultiKey + unsigned(key - QtKeyMultiKey);
    }
    if (key >= QtKeyDeadFirst && key <= QtKeyDeadLast) {
        return KeysymDeadFirst + unsigned(key - QtKeyDeadFirst);
    }
    return 0;
}

unsigned int keysymFromCodePoint(char32_t codePoint)
{
    // Example: U+00E9 gives 0xE9, while U+20AC gives UnicodeKeysymOffset + 0x20AC.
    return codePoint < 0x100 ? unsigned(codePoint) : VncView::UnicodeKeysymOffset + unsigned(codePoint);
}

// Only these keys are recorded in m_heldModifiers. Any other key is forwarded without tracking.
bool isTrackedModifier(unsigned int key)
{
    switch (key) {
    case VncView::KeysymShiftL:
    case VncView::KeysymControlL:
    case VncView::KeysymAltL:
    case VncView::KeysymSuperL:
    case VncView::KeysymSuperR: return true;
    default: return false;
    }
}

// Any other button gives 0, which leaves the mask unchanged.
int buttonBit(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return ButtonLeft;
    case Qt::MiddleButton: return ButtonMiddle;
    case Qt::RightButton: return ButtonRight;
    default: return 0;
    }
}

}

// The delegated constructor runs first and saves the previous update mode before Live is set. The
// destructor restores that saved mode.
VncView::VncView(const ComputerControlInterface::Pointer& computerControlInterface) :
    VncView(computerControlInterface, startedConnection(computerControlInterface))
{
    m_computerControlInterface->setUpdateMode(ComputerControlInterface::UpdateMode::Live);
}

// Without an interface, no update mode is saved or restored.
VncView::VncView(VncConnection* connection) :
    VncView({}, connection)
{
}

// The size is taken from the current image, so the view has a geometry before the first
// framebufferSizeChanged. The trapper is created here and deleted in the destructor. Using it as
// the connection context ends the lambda together with it.
VncView::VncView(const ComputerControlInterface::Pointer& computerControlInterface, VncConnection* connection) :
    m_computerControlInterface(computerControlInterface),
    m_connection(connection),
    m_framebufferSize(connection ? connection->image().size() : QSize()),
    m_keyboardShortcutTrapper(
        CorlanCore::instance()->platformPlugin()->inputDeviceFunctions().createKeyboardShortcutTrapper(nullptr))
{
    if (m_computerControlInterface) {
        m_previousUpdateMode = m_computerControlInterface->updateMode();
    }

    QObject::connect(m_keyboardShortcutTrapper, &KeyboardShortcutTrapper::shortcutTrapped, m_keyboardShortcutTrapper,
                     [this](KeyboardShortcutTrapper::Shortcut shortcut) { handleShortcut(shortcut); });
}

VncView::~VncView()
{
    // Modifiers are released first, so none stay held on the remote side after the view goes.
    unpressAllModifiers();

    if (m_computerControlInterface) {
        m_computerControlInterface->setUpdateMode(m_previousUpdateMode);
    }

    delete m_keyboardShortcutTrapper;
}

VncConnection* VncView::startedConnection(const ComputerControlInterface::Pointer& computerControlInterface)
{
    if (computerControlInterface->state() == ComputerControlInterface::State::Disconnected ||
        computerControlInterface->connection() == nullptr) {
        // A connection is started when none is running, but the result can still be nullptr.
        computerControlInterface->start(QSize(-1, -1), ComputerControlInterface::UpdateMode::Monitoring, nullptr);
    }

    const auto* corlanConnection = computerControlInterface->connection();
    return corlanConnection ? corlanConnection->vncConnection() : nullptr;
}

QSize VncView::effectiveFramebufferSize() const
{
    if (hasViewport()) {
        return m_viewport.size();
    }
    return m_framebufferSize;
}

// A viewport counts only with positive width and height; otherwise the whole framebuffer is shown.
bool VncView::hasViewport() const
{
    return m_viewport.width() > 0 && m_viewport.height() > 0;
}

QPoint VncView::viewportOrigin() const
{
    return hasViewport() ? m_viewport.topLeft() : QPoint(0, 0);
}

// The framebuffer is only ever shrunk, never enlarged. Example: framebuffer 1920x1080 in a 960x800
// view gives 960x540.
QSize VncView::scaledSize() const
{
    const auto framebufferSize = effectiveFramebufferSize();
    if (isScaledView()) {
        return framebufferSize.scaled(viewSize(), Qt::KeepAspectRatio);
    }
    return framebufferSize;
}

bool VncView::isScaledView() const
{
    const auto framebufferSize = effectiveFramebufferSize();
    const auto size = viewSize();
    return size.width() < framebufferSize.width() || size.height() < framebufferSize.height();
}

double VncView::scaleFactor() const
{
    if (isScaledView()) {
        // Only the width ratio is used, since KeepAspectRatio scales both axes alike. Example:
        // 960/1920 gives 0.5.
        return double(scaledSize().width()) / effectiveFramebufferSize().width();
    }
    return 1.0;
}

void VncView::setViewport(QRect viewport)
{
    if (viewport != m_viewport) {
        m_viewport = viewport;
        updateGeometry();
    }
}

QPoint VncView::mapToFramebuffer(QPoint pos) const
{
    const auto framebufferSize = effectiveFramebufferSize();
    const auto scaled = scaledSize();
    // A view without area (not laid out yet) has no position to map either.
    if (framebufferSize.isEmpty() || scaled.isEmpty()) {
        return {0, 0};
    }

    const auto origin = viewportOrigin();
    // Example: a 1920x1080 framebuffer shown at 960x540 maps view position (100,50) to (200,100),
    // plus the viewport origin. Integer division rounds down.
    return {pos.x() * framebufferSize.width() / scaled.width() + origin.x(),
            pos.y() * framebufferSize.height() / scaled.height() + origin.y()};
}

QRect VncView::mapFromFramebuffer(QRect rect) const
{
    const auto framebufferSize = effectiveFramebufferSize();
    if (framebufferSize.isEmpty()) {
        return {};
    }

    const auto scaled = scaledSize();
    const auto sx = double(scaled.width()) / framebufferSize.width();
    const auto sy = double(scaled.height()) / framebufferSize.height();
    const auto origin = viewportOrigin();

    // This is the inverse of mapToFramebuffer. The int casts round toward zero.
    return {int((rect.x() - origin.x()) * sx), int((rect.y() - origin.y()) * sy), int(rect.width() * sx),
            int(rect.height() * sy)};
}

void VncView::updateFramebufferSize(int w, int h)
{
    m_framebufferSize = QSize(w, h);
    updateGeometry();
}

void VncView::updateImage(int x, int y, int w, int h)
{
    // One pixel of margin on every side covers what smooth scaling blends in from the neighbours.
    const auto s = scaleFactor();
    const auto origin = viewportOrigin();
    // Example: s=0.5, x=101, w=10 and origin 0 give left floor(50.5-1) = 49 and width ceil(5+2) =
    // 7.
    updateView(qMax(0, int(std::floor((x - origin.x()) * s - 1))), qMax(0, int(std::floor((y - origin.y()) * s - 1))),
               int(std::ceil(w * s + 2)), int(std::ceil(h * s + 2)));
}

void VncView::updateCursorShape(const QImage& cursorShape, int xh, int yh)
{
    const auto s = scaleFactor();
    // The hot spot and image are scaled by the factor current at this moment. A later size change
    // keeps this cursor until the next shape arrives.
    m_cursorHotSpot = QPoint(int(xh * s), int(yh * s));
    m_cursorShape = cursorShape.scaled(int(cursorShape.width() * s), int(cursorShape.height() * s),
                                       Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    updateLocalCursor();
}

void VncView::updateLocalCursor()
{
    // In view-only mode the server paints its cursor into the picture, so only an arrow is shown
    // locally.
    if (m_cursorShape.isNull() || m_viewOnly) {
        setViewCursor(Qt::ArrowCursor);
    } else {
        setViewCursor(QCursor(QPixmap::fromImage(m_cursorShape), m_cursorHotSpot.x(), m_cursorHotSpot.y()));
    }
}

bool VncView::handleEvent(QEvent* event)
{
    // Handled input returns true so it goes no further. FocusOut returns false, so normal focus
    // handling still runs.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        mouseEventHandler(static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        keyEventHandler(static_cast<QKeyEvent*>(event));
        return true;
    case QEvent::Wheel:
        wheelEventHandler(static_cast<QWheelEvent*>(event));
        return true;
    case QEvent::HoverMove:
        hoverEventHandler(static_cast<QHoverEvent*>(event));
        return true;
    case QEvent::FocusOut:
        // Keys released while another window has the focus never reach us.
        unpressAllModifiers();
        return false;
    default:
        return false;
    }
}

void VncView::pressKey(unsigned int key)
{
    if (m_connection) {
        m_connection->keyEvent(key, true);
    }
}

void VncView::unpressKey(unsigned int key)
{
    if (m_connection) {
        m_connection->keyEvent(key, false);
    }
}

void VncView::pressModifiers(const QList<unsigned int>& keys)
{
    // A repeated press is sent again, but the map keeps a single entry for the key.
    for (const auto key : keys) {
        m_heldModifiers[key] = true;
        pressKey(key);
    }
}

void VncView::unpressModifiers(const QList<unsigned int>& keys)
{
    for (const auto key : keys) {
        m_heldModifiers.remove(key);
        unpressKey(key);
    }
}

void VncView::unpressAllModifiers()
{
    for (auto it = m_heldModifiers.constBegin(); it != m_heldModifiers.constEnd(); ++it) {
        unpressKey(it.key());
    }
    m_heldModifiers.clear();
}

void VncView::handleShortcut(KeyboardShortcutTrapper::Shortcut shortcut)
{
    // The modifiers of a trapped shortcut have already been forwarded as ordinary key events.
    switch (shortcut) {
    // Only the non-modifier key is sent, because its modifiers are already held remotely. Super
    // down and up are tracked as a held modifier.
    case KeyboardShortcutTrapper::Shortcut::AltTab: sendKeyCombination({}, KeysymTab); break;
    case KeyboardShortcutTrapper::Shortcut::AltEsc:
    case KeyboardShortcutTrapper::Shortcut::CtrlEsc: sendKeyCombination({}, KeysymEscape); break;
    case KeyboardShortcutTrapper::Shortcut::AltSpace: sendKeyCombination({}, KeysymSpace); break;
    case KeyboardShortcutTrapper::Shortcut::AltF4: sendKeyCombination({}, KeysymF4); break;
    case KeyboardShortcutTrapper::Shortcut::SuperKeyDown: pressModifiers({KeysymSuperL}); break;
    case KeyboardShortcutTrapper::Shortcut::SuperKeyUp: unpressModifiers({KeysymSuperL}); break;
    default: break;
    }
}

void VncView::sendShortcut(Shortcut shortcut)
{
    if (m_viewOnly) {
        return;
    }

    // Releasing held modifiers first keeps a leftover modifier from joining the combination.
    unpressAllModifiers();

    switch (shortcut) {
    case ShortcutCtrlAltDel: sendKeyCombination({KeysymControlL, KeysymAltL}, KeysymDelete); break;
    case ShortcutCtrlEsc: sendKeyCombination({KeysymControlL}, KeysymEscape); break;
    case ShortcutAltTab: sendKeyCombination({KeysymAltL}, KeysymTab); break;
    case ShortcutAltF4: sendKeyCombination({KeysymAltL}, KeysymF4); break;
    case ShortcutWinTab: sendKeyCombination({KeysymSuperL}, KeysymTab); break;
    case ShortcutWin: sendKeyCombination({}, KeysymSuperL); break;
    case ShortcutMenu: sendKeyCombination({}, KeysymMenu); break;
    case ShortcutAltCtrlF1: sendKeyCombination({KeysymControlL, KeysymAltL}, KeysymF1); break;
    default: vWarning() << "unknown shortcut" << int(shortcut); break;
    }
}

void VncView::setViewOnly(bool viewOnly)
{
    if (viewOnly == m_viewOnly) {
        return;
    }

    m_viewOnly = viewOnly;

    // While input is forwarded, the server sends its cursor shape for us to show locally;
    // otherwise it paints the cursor into the framebuffer.
    if (m_connection) {
        m_connection->setUseRemoteCursor(!m_viewOnly);
    }

    m_keyboardShortcutTrapper->setEnabled(!m_viewOnly);

    updateLocalCursor();
}

void VncView::hoverEventHandler(QHoverEvent* event)
{
    if (event == nullptr || m_connection == nullptr || m_viewOnly) {
        return;
    }

    sendPointerEvent(event->position().toPoint(), m_buttonMask);
}

void VncView::keyEventHandler(QKeyEvent* event)
{
    if (event == nullptr) {
        return;
    }

    const auto pressed = event->type() == QEvent::KeyPress;
    const auto qtKey = event->key();

    // Keys without a keysym of their own fall back to their text.
    auto key = keysymFromQtKey(qtKey);
    if (key == 0) {
        key = keysymFromText(event);

        const auto modifiers = event->modifiers();
        // AltGr is taken to be active if Qt reports it, if Ctrl+Alt are in the event, or if both
        // are held remotely.
        const auto altGr = modifiers.testFlag(Qt::GroupSwitchModifier) ||
                           (modifiers.testFlag(Qt::ControlModifier) && modifiers.testFlag(Qt::AltModifier)) ||
                           (m_heldModifiers.contains(KeysymAltL) && m_heldModifiers.contains(KeysymControlL));
        if (key != 0 && altGr) {
            // The character already carries what AltGr did; the server must not see Ctrl+Alt with it.
            unpressModifiers({KeysymAltL, KeysymControlL});
        }
    }

    event->accept();

    if (qtKey == Qt::Key_Delete) {
        // Win+Del stands for Ctrl+Alt+Del, which the local system never lets through. The Super
        // key is released on the way, so the Delete key's own release is recognised by the flag.
        if (pressed && (m_heldModifiers.contains(KeysymSuperL) || m_heldModifiers.contains(KeysymSuperR))) {
            unpressAllModifiers();
            sendKeyCombination({KeysymControlL, KeysymAltL}, KeysymDelete);
            m_deleteStandsForCtrlAltDel = true;
            return;
        }
        if (!pressed && m_deleteStandsForCtrlAltDel) {
            m_deleteStandsForCtrlAltDel = false;
            return;
        }
    }

    // Toggling locks on the remote side would leave them out of step with the local keyboard.
    if (key == 0 || key == KeysymNumLock || key == KeysymCapsLock) {
        return;
    }

    // A press records the modifier and a release removes it, so the map mirrors what the server
    // currently sees as held.
    if (isTrackedModifier(key)) {
        if (pressed) {
            m_heldModifiers[key] = true;
        } else {
            m_heldModifiers.remove(key);
        }
    }

    if (m_connection) {
        m_connection->keyEvent(key, pressed);
    }
}

void VncView::mouseEventHandler(QMouseEvent* event)
{
    if (event == nullptr || m_viewOnly) {
        return;
    }

    switch (event->type()) {
    case QEvent::MouseButtonPress:
    // The mask is updated before sending, so a move carries the buttons still down. In view-only
    // mode all mouse events are dropped.
    case QEvent::MouseButtonDblClick: m_buttonMask |= buttonBit(event->button()); break;
    case QEvent::MouseButtonRelease: m_buttonMask &= ~buttonBit(event->button()); break;
    default: break;
    }

    sendPointerEvent(event->position().toPoint(), m_buttonMask);
}

void VncView::wheelEventHandler(QWheelEvent* event)
{
    if (event == nullptr || m_connection == nullptr) {
        return;
    }

    const auto position = event->position().toPoint();
    // The sign of the vertical delta picks the button. A purely horizontal delta (y = 0) counts as
    // up.
    const auto wheelButton = event->angleDelta().y() < 0 ? ButtonWheelDown : ButtonWheelUp;
    // The wheel bit is pressed and released at the same position, with the other buttons kept as
    // they are.
    sendPointerEvent(position, m_buttonMask | wheelButton);
    sendPointerEvent(position, m_buttonMask);
}

void VncView::sendPointerEvent(QPoint viewPosition, int buttonMask)
{
    if (m_connection) {
        const auto position = mapToFramebuffer(viewPosition);
        m_connection->mouseEvent(position.x(), position.y(), buttonMask);
    }
}

void VncView::sendKeyCombination(const QList<unsigned int>& modifiers, unsigned int key)
{
    // Modifiers are pressed in order and released in reverse.
    for (const auto modifier : modifiers) {
        pressKey(modifier);
    }
    pressKey(key);
    unpressKey(key);
    for (auto it = modifiers.crbegin(); it != modifiers.crend(); ++it) {
        unpressKey(*it);
    }
}

unsigned int VncView::keysymFromText(const QKeyEvent* event) const
{
    // With Control alone held, the text is a control character; the key's own character is wanted,
    // in lower case since Shift is not held.
    if (m_heldModifiers.size() == 1 && m_heldModifiers.contains(KeysymControlL)) {
        // Example: Ctrl+C arrives with text "\x03". The key sequence gives "C", which is lowered
        // to 'c'. This applies only when Control is the single held modifier.
        const auto keyText = QKeySequence(event->key()).toString(QKeySequence::PortableText);
        if (keyText.size() == 1) {
            return keysymFromCodePoint(keyText.at(0).toLower().unicode());
        }
    }

    const auto text = event->text();
    if (text.isEmpty() || text.at(0).isNull()) {
        return 0;
    }

    // A character beyond the basic plane arrives as a surrogate pair; its keysym needs the whole code point.
    return keysymFromCodePoint(text.toUcs4().value(0));
}
