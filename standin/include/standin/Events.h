#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

#include "Standin.h"

// Events that threads and processes set and wait for, kept in POSIX semaphores. Named events
// are shared between processes: "Global\" names by the whole machine, other names ("Local\" or
// no prefix) by the processes of one session. CORLAN_STANDIN_EVENT_NAMESPACE, when set, keeps
// the names of one test run apart from every other.
namespace standin::events
{

enum class Reset {
    Auto,   // a successful wait clears the event
    Manual  // the event stays set until reset
};

enum class WaitResult {
    Signaled,
    TimedOut,
    Failed
};

class EventState;

class STANDIN_EXPORT Event
{
public:
    Event() = default;

    // Creates the event, or opens it when it exists (initiallySet then does not apply). The
    // reset mode belongs to the handle: a wait through an auto-reset handle takes the signal,
    // one through a manual-reset handle leaves it set. An empty name gives an unnamed event of
    // this process.
    static Event create(const QString& name, Reset reset = Reset::Auto, bool initiallySet = false);
    // Opens an existing named event; a null event (ErrorFileNotFound) when nobody created it.
    static Event open(const QString& name, Reset reset = Reset::Auto);

    bool isNull() const { return m_state.isNull(); }
    QString name() const;

    // Setting an event that is set already changes nothing: waiters see one signal.
    bool set() const;
    bool reset() const;
    WaitResult wait(int timeoutMs) const;
    void close();

    // Waits until one of the events is set; its index, -1 on time-out, -2 on failure (a null
    // event among them). A timeout of -1 waits without limit.
    static int waitAny(const QList<Event>& events, int timeoutMs);

    // The semaphore name an event name maps to.
    static QByteArray semaphoreName(const QString& name);

private:
    explicit Event(QSharedPointer<EventState> state) : m_state(std::move(state)) {}
    QSharedPointer<EventState> m_state;
};

}
