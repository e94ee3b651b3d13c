#pragma once

#include <QString>

#include "standin/EventLog.h"

// Writes messages of this program to the system's application event log, as an event source
// named after the program, with the identity of the user the calling thread acts as.
class EventLogWriter
{
public:
    using EventType = standin::eventlog::EventType;

    // The source is registered (again in every run) and opened with the first event, so that a
    // program that reports nothing leaves nothing behind. An empty name gives an inactive writer,
    // and so does a source that cannot be registered (no right to create its registry key), from
    // that event on. Without a message file the program file itself describes the events.
    explicit EventLogWriter(const QString& sourceName, const QString& messageFile = {});

    bool isActive() const { return !m_sourceName.isEmpty() && !m_registrationFailed; }

    // False without writing when the writer is inactive or there is no message.
    bool write(EventType type, const QString& message);

    // The registry key of an event source: cut so that the path below the root key holds at most
    // 519 characters.
    static QString sourceKeyPath(const QString& sourceName);

private:
    static bool registerSource(const QString& sourceName, const QString& messageFile);
    static QString currentUserSid();

    bool openSource();

    const QString m_sourceName;
    const QString m_messageFile;
    bool m_registrationFailed{false};
    standin::eventlog::EventSource m_source;
};
