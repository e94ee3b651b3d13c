/*
 * Waits on the request event and a private stop event, and sends the secure attention sequence
 * each time the request event fires, until stop sets the other event.
 */
#include "CorlanCore.h"
#include "SasEventListener.h"
#include "standin/Power.h"

SasEventListener::SasEventListener() :
    m_requestEvent(standin::events::Event::create(QLatin1String(RequestEventName))),
    m_stopEvent(standin::events::Event::create(QString()))
{
    if (m_requestEvent.isNull()) {
        vWarning() << "failed to create SAS event";
    }
    if (m_stopEvent.isNull()) {
        vWarning() << "failed to create stop event";
    }
}

SasEventListener::~SasEventListener()
{
    m_stopEvent.close();
    m_requestEvent.close();
}

void SasEventListener::stop()
{
    if (!m_stopEvent.isNull()) {
        m_stopEvent.set();
    }
}

void SasEventListener::run()
{
    if (m_requestEvent.isNull() || m_stopEvent.isNull()) {
        return;
    }

    while (!isInterruptionRequested()) {
        // The timeout lets the loop check isInterruptionRequested even when neither event fires;
        // index 0 is the request event and 1 the stop event, in list order.
        switch (standin::events::Event::waitAny({m_requestEvent, m_stopEvent}, WaitInterval)) {
        case 0:
            standin::power::sendSecureAttentionSequence(false);
            break;
        case 1:
            requestInterruption();
            break;
        default:
            break;
        }
    }
}
