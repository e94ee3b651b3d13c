#pragma once

#include <QString>

#include "standin/EventLog.h"

// Writes messages of this program to the system's application event log, as an event source
// named after the program, with the identity of the user the calling thread acts as.
class EventLogWriter
{
public:
    using EventType = standin::eventlog::EventType;

    // Registers the source (again at every start) and opens it. An empty name, or a source that
    // cannot be registered (no right to create its registry key), gives an inactive writer.
    // Without a message file the program file itself describes the events.
    explicit EventLogWriter(const QString& sourceName, const QString& messageFile = {});

    bool isActive() const { return m_source.isActive(); }

    // False without writing when the writer is inactive or there is no message.
    bool write(EventType type, const QString& message);

    // The registry key of an event source: cut so that the path below the root key holds at most
    // 519 characters.
    static QString sourceKeyPath(const QString& sourceName);

private:
    static bool registerSource(const QString& sourceName, const QString& messageFile);
    static QString currentUserSid();

    standin::eventlog::EventSource m_source;
};
