#include "State.h"
#include "standin/Testing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <unistd.h>

namespace standin
{

namespace
{
// Thread-local, so a failure on one thread never shows in another thread's lastError(); each
// thread starts at NoError.
thread_local Error t_lastError = NoError;
}

Error lastError()
{
    return t_lastError;
}

void setLastError(Error error)
{
    t_lastError = error;
}

namespace detail
{

State& state()
{
    // A function-local static, built on first use; C++11 makes that first construction
    // thread-safe.
    static State instance;
    return instance;
}

void record(testing::Facility facility, const QString& operation, const QStringList& arguments,
            const QVariantMap& details)
{
    auto& s = state();
    // The mutex guards both the recording flag and the call list, which other threads may touch.
    QMutexLocker locker(&s.mutex);
    if (s.recording) {
        s.calls.append({facility, operation, arguments, details});
    }
}

void recordMachineAction(testing::Facility facility, const QString& operation, const QStringList& arguments,
                         const QVariantMap& details)
{
    record(facility, operation, arguments, details);
    const auto path = qEnvironmentVariable(testing::ActionLogVariable);
    // Without the variable, the action is kept only in the in-memory call list.
    if (path.isEmpty()) {
        return;
    }
    const QJsonObject entry{{QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                            {QStringLiteral("pid"), qint64(::getpid())},
                            {QStringLiteral("program"), QCoreApplication::applicationName()},
                            {QStringLiteral("facility"), testing::facilityName(facility)},
                            {QStringLiteral("operation"), operation},
                            {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                            {QStringLiteral("details"), QJsonObject::fromVariantMap(details)}};
    // One write() on an O_APPEND descriptor, so lines of several processes never interleave.
    const QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n';
    // Mode 0600 applies only when the file is created; if open fails, the action is left out of
    // the log and no error is set.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const auto written = ::write(fd, line.constData(), size_t(line.size()));
    Q_UNUSED(written)
    ::close(fd);
}

}

}
