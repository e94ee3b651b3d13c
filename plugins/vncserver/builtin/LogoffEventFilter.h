#pragma once

#include <QAbstractNativeEventFilter>

#include "standin/Events.h"

// Turns the end of the user's session into the server's stop request: sets
// "Global\SessionEventCorlan", creating the event when nobody has yet.
class LogoffEventFilter : public QAbstractNativeEventFilter
{
public:
    // The message number of the end-of-session message.
    static constexpr quint32 EndSessionMessage = 22;

    // The head of a native window message as the platform's event dispatcher hands it over.
    struct NativeMessage
    {
        void* window;
        quint32 message;
    };

    LogoffEventFilter();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    bool hasEvent() const { return !m_event.isNull(); }

private:
    standin::events::Event m_event;
};
