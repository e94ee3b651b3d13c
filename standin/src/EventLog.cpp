/*
 * Sends event reports to syslog. Each report is first recorded, then formatted in the classic
 * syslog layout and sent as one datagram over a Unix socket, /dev/log unless an environment
 * variable names another. Severity follows the event type, the facility is user, and send maps
 * socket failures onto this facility's error codes.
 */
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <cerrno>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "State.h"
#include "standin/EventLog.h"

namespace standin::eventlog
{

using detail::fail;

namespace
{

constexpr int UserFacility = 1;
constexpr int MaximumTagLength = 32;

int syslogSeverity(EventType type)
{
    // Standard syslog severities: 3 error, 4 warning, 5 notice, 6 informational.
    switch (type) {
    case EventType::Error:
        return 3;
    case EventType::Warning:
    case EventType::AuditFailure:
        return 4;
    case EventType::AuditSuccess:
        return 5;
    case EventType::Information:
        break;
    }
    return 6;
}

QString socketPath()
{
    const auto configured = qEnvironmentVariable("CORLAN_STANDIN_SYSLOG_SOCKET");
    return configured.isEmpty() ? QStringLiteral("/dev/log") : configured;
}

// A syslog tag holds no blanks, colons or brackets, which end it.
QString tag(const QString& source)
{
    static const QRegularExpression separators(QStringLiteral("[\\s:\\[\\]]"));
    // For example "a:b [x]" becomes "a_b__x_", then is cut to 32 characters.
    return QString(source).replace(separators, QStringLiteral("_")).left(MaximumTagLength);
}

bool send(const QByteArray& message)
{
    const auto path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminator must fit in sun_path.
    if (size_t(path.size()) >= sizeof(address.sun_path)) {
        return fail(ErrorBadPathName, false);
    }
    qstrcpy(address.sun_path, path.constData());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(ErrorNotEnoughMemory, false);
    }
    const auto sent = sendto(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    // Saved before close, which may change errno.
    const auto error = errno;
    ::close(fd);
    if (sent != message.size()) {
        // A missing socket or one nobody listens on reads as file not found; every other failure
        // as access denied.
        return fail(error == ENOENT || error == ECONNREFUSED ? ErrorFileNotFound : ErrorAccessDenied, false);
    }
    return true;
}

}

EventSource EventSource::open(const QString& name)
{
    EventSource source;
    source.m_name = name;
    return source;
}

bool EventSource::report(EventType type, quint16 category, quint32 eventId, const QString& userSid,
                         const QStringList& strings) const
{
    if (!isActive()) {
        return fail(ErrorInvalidHandle, false);
    }
    detail::record(testing::Facility::EventLog, QStringLiteral("report"), strings,
                   {{QStringLiteral("source"), m_name},
                    {QStringLiteral("type"), int(type)},
                    {QStringLiteral("category"), category},
                    {QStringLiteral("eventId"), eventId},
                    {QStringLiteral("userSid"), userSid}});
    // Classic syslog format: "<priority>timestamp tag[pid]: text".
    const auto now = QDateTime::currentDateTime();
    // The day is padded with a blank, so the fifth of March at 9:07:03 reads "Mar  5 09:07:03".
    const QString timestamp = QLocale::c().toString(now, QStringLiteral("MMM ")) +
                              QString::number(now.date().day()).rightJustified(2, QLatin1Char(' ')) +
                              QLocale::c().toString(now, QStringLiteral(" hh:mm:ss"));
    const auto text = strings.join(QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The priority is facility times 8 plus severity: an error gives 1 × 8 + 3 = 11, written
    // "<11>".
    const auto message = QStringLiteral("<%1>%2 %3[%4]: %5")
                             .arg(UserFacility * 8 + syslogSeverity(type))
                             .arg(timestamp, tag(m_name))
                             .arg(getpid())
                             .arg(text);
    return send(message.toUtf8());
}

}
