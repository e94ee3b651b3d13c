/*
 * Connects the end of the user's session to the server's stop event. The constructor opens the
 * named event and creates it (auto-reset, not set) only when opening fails because it does not
 * exist, then installs itself on the application. The filter sets the event when the
 * end-of-session message arrives.
 */
#include <QCoreApplication>

#include "CorlanCore.h"
#include "LogoffEventFilter.h"
#include "server/TesselSrvAppMain.h"

LogoffEventFilter::LogoffEventFilter()
{
    const auto name = QString::fromLatin1(SessionStopEventName);
    m_event = standin::events::Event::open(name);
    if (m_event.isNull()) {
        if (standin::lastError() == standin::ErrorFileNotFound) {
            vWarning() << "Creating session event";
            m_event = standin::events::Event::create(name, standin::events::Reset::Auto, false);
        } else {
            vWarning() << "Could not open or create session event";
        }
    }

    // Without an application object the filter is not installed and never sees a message.
    if (auto* application = QCoreApplication::instance()) {
        application->installNativeEventFilter(this);
    }
}

bool LogoffEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    Q_UNUSED(result)

    if (message != nullptr && (eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG") &&
        static_cast<const NativeMessage*>(message)->message == EndSessionMessage) {
        vInfo() << "Got WM_ENDSESSION - initiating server shutdown";
        m_event.set();
    }
    // No message is consumed; Qt handles every message as usual.
    return false;
}
