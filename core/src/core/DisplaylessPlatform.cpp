#include <QByteArray>
#include <QMutex>

#include "DisplaylessPlatform.h"
#include "OwnEnvironment.h"

#include <xcb/xcb.h>

namespace
{

QMutex s_mutex;
QString s_unreachableDisplay;

}

bool DisplaylessPlatform::chooseWhenNeeded()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return false;
    }
    const auto display = qEnvironmentVariable("DISPLAY");
    if (!display.isEmpty()) {
        if (canOpenDisplay(display)) {
            return false;
        }
        QMutexLocker locker(&s_mutex);
        s_unreachableDisplay = display;
    }
    OwnEnvironment::set("QT_QPA_PLATFORM", "offscreen");
    return true;
}

QString DisplaylessPlatform::unreachableDisplay()
{
    QMutexLocker locker(&s_mutex);
    return s_unreachableDisplay;
}

bool DisplaylessPlatform::canOpenDisplay(const QString& display)
{
    if (display.isEmpty()) {
        return false;
    }
    // Through XCB, which says nothing: Xlib prints the X server's refusal ("Invalid
    // MIT-MAGIC-COOKIE-1 key") on standard error at every try, and a server waiting for its display
    // tries every few seconds.
    auto* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}
