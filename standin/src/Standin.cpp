#include "State.h"

namespace standin
{

namespace
{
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
    static State instance;
    return instance;
}

void record(testing::Facility facility, const QString& operation, const QStringList& arguments,
            const QVariantMap& details)
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    if (s.recording) {
        s.calls.append({facility, operation, arguments, details});
    }
}

}

}
