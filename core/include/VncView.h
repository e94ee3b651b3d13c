#pragma once

#include <QImage>
#include <QList>
#include <QMap>
#include <QPoint>
#include <QRect>
#include <QSize>

#include "ComputerControlInterface.h"
#include "CorlanCoreExport.h"
#include "KeyboardShortcutTrapper.h"

class QCursor;
class QEvent;
class QHoverEvent;
class QKeyEvent;
class QMouseEvent;
class QWheelEvent;

class VncConnection;

// Everything a view of one remote screen does apart from drawing: sizes and coordinate mapping
// between view and framebuffer, local input turned into RFB key and pointer events, the modifiers
// held on the remote side, trapped and predefined shortcuts, and the cursor shape the server sends.
// Subclasses supply the drawing surface.
class CORLAN_CORE_EXPORT VncView
{
public:
    // The key combinations sendShortcut() sends.
    enum Shortcut {
        ShortcutCtrlAltDel,
        ShortcutCtrlEsc,
        ShortcutAltTab,
        ShortcutAltF4,
        ShortcutWinTab,
        ShortcutWin,
        ShortcutMenu,
        ShortcutAltCtrlF1
    };

    // The X11 keysyms the view sends on its own account.
    enum Keysym : unsigned int {
        KeysymSpace = 0x0020,
        KeysymTab = 0xff09,
        KeysymEscape = 0xff1b,
        KeysymDelete = 0xffff,
        KeysymMenu = 0xff67,
        KeysymNumLock = 0xff7f,
        KeysymF1 = 0xffbe,
        KeysymF4 = 0xffc1,
        KeysymShiftL = 0xffe1,
        KeysymControlL = 0xffe3,
        KeysymCapsLock = 0xffe5,
        KeysymAltL = 0xffe9,
        KeysymSuperL = 0xffeb,
        KeysymSuperR = 0xffec
    };

    // Characters beyond Latin-1 travel as this offset plus their code point.
    static constexpr unsigned int UnicodeKeysymOffset = 0x01000000;

    // Starts the interface when it is not connected yet and switches it to live updates until
    // the view goes.
    explicit VncView(const ComputerControlInterface::Pointer& computerControlInterface);
    // Releases the modifiers still held on the remote side and restores the interface's mode.
    virtual ~VncView();

    VncView(const VncView&) = delete;
    VncView& operator=(const VncView&) = delete;

    VncConnection* connection() const
    {
        return m_connection;
    }

    bool isViewOnly() const
    {
        return m_viewOnly;
    }

    QRect viewport() const
    {
        return m_viewport;
    }

    QSize effectiveFramebufferSize() const;
    QSize scaledSize() const;
    bool isScaledView() const;
    double scaleFactor() const;
    // A rectangle without width or height shows the whole framebuffer.
    void setViewport(QRect viewport);

    QPoint mapToFramebuffer(QPoint pos) const;
    QRect mapFromFramebuffer(QRect rect) const;

    // For the connection's framebufferSizeChanged, imageUpdated and cursorShapeUpdated.
    void updateFramebufferSize(int w, int h);
    void updateImage(int x, int y, int w, int h);
    void updateCursorShape(const QImage& cursorShape, int xh, int yh);
    void updateLocalCursor();

    // Dispatches input events to the handlers below; true when the event was consumed.
    bool handleEvent(QEvent* event);

    void pressKey(unsigned int key);
    void unpressKey(unsigned int key);
    void pressModifiers(const QList<unsigned int>& keys);
    void unpressModifiers(const QList<unsigned int>& keys);
    void unpressAllModifiers();

    void handleShortcut(KeyboardShortcutTrapper::Shortcut shortcut);
    void sendShortcut(Shortcut shortcut);

    virtual void setViewOnly(bool viewOnly);

protected:
    // A view of a connection that no control interface owns (embedded connections, tests).
    explicit VncView(VncConnection* connection);

    virtual void updateView(int x, int y, int w, int h) = 0;
    virtual QSize viewSize() const = 0;
    virtual void setViewCursor(const QCursor& cursor) = 0;
    // The size the view wants has changed.
    virtual void updateGeometry() = 0;

    virtual void hoverEventHandler(QHoverEvent* event);
    virtual void keyEventHandler(QKeyEvent* event);
    virtual void mouseEventHandler(QMouseEvent* event);
    virtual void wheelEventHandler(QWheelEvent* event);

private:
    VncView(const ComputerControlInterface::Pointer& computerControlInterface, VncConnection* connection);

    static VncConnection* startedConnection(const ComputerControlInterface::Pointer& computerControlInterface);

    // Only a viewport with width and height stands for a part of the framebuffer.
    bool hasViewport() const;
    QPoint viewportOrigin() const;
    void sendPointerEvent(QPoint viewPosition, int buttonMask);
    void sendKeyCombination(const QList<unsigned int>& modifiers, unsigned int key);
    unsigned int keysymFromText(const QKeyEvent* event) const;

    ComputerControlInterface::Pointer m_computerControlInterface;
    ComputerControlInterface::UpdateMode m_previousUpdateMode{};
    VncConnection* m_connection;
    QImage m_cursorShape;
    QPoint m_cursorHotSpot;
    QSize m_framebufferSize;
    bool m_viewOnly{true};
    QRect m_viewport;
    int m_buttonMask{0};
    QMap<unsigned int, bool> m_heldModifiers;
    bool m_deleteStandsForCtrlAltDel{false};
    KeyboardShortcutTrapper* m_keyboardShortcutTrapper;
};
