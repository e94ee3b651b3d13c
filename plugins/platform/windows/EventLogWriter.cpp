#include <QCoreApplication>

#include "EventLogWriter.h"
#include "standin/Processes.h"
#include "standin/Registry.h"
#include "standin/Users.h"

namespace
{

constexpr auto RootKey = "HKEY_LOCAL_MACHINE\\";
constexpr auto SourcesKey = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
constexpr int MaximumKeyPathLength = 519;
constexpr int MaximumModulePathLength = 518;
// Error, warning, information, audit success and audit failure.
constexpr quint32 SupportedTypes = 31;
constexpr quint16 Category = 0;
constexpr quint32 EventId = 0x20000001;

}

EventLogWriter::EventLogWriter(const QString& sourceName, const QString& messageFile) :
    m_sourceName(sourceName),
    m_messageFile(messageFile)
{
}

bool EventLogWriter::openSource()
{
    if (m_source.isActive()) {
        return true;
    }
    if (!isActive() || !registerSource(m_sourceName, m_messageFile)) {
        m_registrationFailed = true;
        return false;
    }
    // The source opens with its full name even when its registry key was cut.
    m_source = standin::eventlog::EventSource::open(m_sourceName);
    return m_source.isActive();
}

bool EventLogWriter::write(EventType type, const QString& message)
{
    if (!isActive() || message.isNull() || !openSource()) {
        return false;
    }
    return m_source.report(type, Category, EventId, currentUserSid(), {message});
}

QString EventLogWriter::sourceKeyPath(const QString& sourceName)
{
    const QString path = QLatin1String(SourcesKey) + sourceName;
    return QLatin1String(RootKey) + path.left(MaximumKeyPathLength);
}

bool EventLogWriter::registerSource(const QString& sourceName, const QString& messageFile)
{
    const auto keyPath = sourceKeyPath(sourceName);
    if (!standin::registry::createKey(keyPath)) {
        return false;
    }
    const auto eventMessageFile = messageFile.isEmpty()
                                      ? QCoreApplication::applicationFilePath().left(MaximumModulePathLength)
                                      : messageFile;
    standin::registry::setValue(keyPath, QStringLiteral("EventMessageFile"),
                                standin::registry::Value::fromString(eventMessageFile));
    standin::registry::setValue(keyPath, QStringLiteral("TypesSupported"),
                                standin::registry::Value::fromDWord(SupportedTypes));
    return true;
}

// The user the calling thread acts as: the impersonated one, else the process's; empty when the
// account has no identifier.
QString EventLogWriter::currentUserSid()
{
    const auto token = standin::processes::threadToken().value_or(standin::processes::currentToken());
    return standin::users::userSid(token.userName).value_or(QString());
}
