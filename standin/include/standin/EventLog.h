#pragma once

#include <QString>
#include <QStringList>

#include "Standin.h"

// The event log, written to syslog. Each event becomes one syslog message whose tag is the
// event source; the datagram socket is /dev/log unless CORLAN_STANDIN_SYSLOG_SOCKET names
// another one.
namespace standin::eventlog
{

enum class EventType {
    Error = 1,
    Warning = 2,
    Information = 4,
    AuditSuccess = 8,
    AuditFailure = 16
};

struct Event
{
    QString source;
    EventType type = EventType::Information;
    quint16 category = 0;
    quint32 eventId = 0;
    QString userSid;  // empty: no user
    QStringList strings;
};

// An open event source; copies are cheap. A default-constructed source is inactive.
class STANDIN_EXPORT EventSource
{
public:
    EventSource() = default;
    // Opens the source by name; an empty name gives an inactive source.
    static EventSource open(const QString& name);

    bool isActive() const { return !m_name.isEmpty(); }
    QString name() const { return m_name; }

    // Sends the event; false (ErrorInvalidHandle) for an inactive source, false with the socket
    // error when syslog cannot be reached.
    bool report(EventType type, quint16 category, quint32 eventId, const QString& userSid,
                const QStringList& strings) const;

private:
    QString m_name;
};

}
