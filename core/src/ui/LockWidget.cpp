/*
 * Covers a screen with a full-screen window that takes the mouse and keyboard, hides the cursor,
 * and turns off the system UI and input devices through the platform plugin. It shows either a
 * snapshot of the desktop or a given image centered on dark grey. The destructor undoes these
 * steps in reverse.
 */
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "CorlanCore.h"
#include "LockWidget.h"
#include "PlatformCoreFunctions.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformPluginInterface.h"

namespace
{
// Fill color around an image that is smaller than the window.
const QColor CenteredImageBackground(64, 64, 64);
}

LockWidget::LockWidget(Mode mode, const QPixmap& background, QWidget* parent) :
    QWidget(parent, Qt::BypassWindowManagerHint),
    m_background(background),
    m_mode(mode)
{
    auto* screen = lockScreen();

    if (m_mode == FrozenDesktop) {
        // The snapshot is taken before the window is shown, so the lock window itself is not in
        // it.
        m_background = screen->grabWindow(0);
    }

    auto* platform = CorlanCore::instance()->platformPlugin();
    platform->coreFunctions().setSystemUiState(false);
    platform->inputDeviceFunctions().disableInputDevices();

    setWindowTitle({});

    move(screen->geometry().topLeft());
    showFullScreen();
    windowHandle()->setScreen(screen);
    // The virtual size spans all screens of the virtual desktop, measured from the chosen screen's
    // top-left corner.
    setFixedSize(screen->virtualSize());

    platform->coreFunctions().raiseWindow(this, true);

    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);
    grabMouse();
    grabKeyboard();

    setCursor(Qt::BlankCursor);
    QGuiApplication::setOverrideCursor(Qt::BlankCursor);

    // The hidden cursor is parked at the window's top-left corner.
    QCursor::setPos(mapToGlobal(QPoint(0, 0)));
}

LockWidget::~LockWidget()
{
    // Undo the lock in reverse order, so the devices come back to a desktop without grabs.
    releaseKeyboard();
    releaseMouse();
    QGuiApplication::restoreOverrideCursor();

    auto* platform = CorlanCore::instance()->platformPlugin();
    platform->inputDeviceFunctions().enableInputDevices();
    platform->coreFunctions().setSystemUiState(true);
}

QScreen* LockWidget::lockScreen()
{
    // The primary screen, unless screens lie left of it: then the leftmost of those, where the
    // virtual desktop begins.
    auto* chosen = QGuiApplication::primaryScreen();
    int left = 0;
    const auto screens = QGuiApplication::screens();
    for (auto* screen : screens) {
        // Primary at x=0 and another screen at x=-1920 picks the second. With screens at -1920 and
        // -3840, the update of left makes -3840 win.
        if (screen->geometry().left() < left) {
            chosen = screen;
            left = screen->geometry().left();
        }
    }
    return chosen;
}

void LockWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)

    QPainter painter(this);

    switch (m_mode) {
    case FrozenDesktop: painter.drawPixmap(0, 0, m_background); break;
    case CenteredImage:
        painter.fillRect(rect(), CenteredImageBackground);
        // The image is centered with integer halves: a 1920-wide window with an 800-wide image
        // puts it at x=560.
        painter.drawPixmap(QPointF((width() - m_background.width()) / 2, (height() - m_background.height()) / 2),
                           m_background);
        break;
    default: break;
    }
}
