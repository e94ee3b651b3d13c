#include <QByteArray>
#include <QMutex>

#include "DisplaylessPlatform.h"
#include "OwnEnvironment.h"

// Last: Xlib's macros (Bool, Status, None) clash with Qt's headers.
#include <X11/Xlib.h>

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
    auto* connection = XOpenDisplay(display.toLocal8Bit().constData());
    if (connection == nullptr) {
        return false;
    }
    XCloseDisplay(connection);
    return true;
}
