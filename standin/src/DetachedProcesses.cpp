/*
 * Handles detached program starts without ever launching anything: each allowed start is recorded
 * as a machine action and reports success. A refusal flag, shared under a mutex, makes every start
 * fail with access denied until the flag is cleared.
 */
#include <QMutex>

#include "ProcessActivityScripts.h"
#include "State.h"
#include "standin/DetachedProcesses.h"

namespace standin
{

namespace
{

QMutex s_mutex;
bool s_refused = false;

}

namespace processes
{

bool startDetached(const QString& program, const QStringList& arguments, const QString& workingDirectory)
{
    bool refused = false;
    {
        QMutexLocker locker(&s_mutex);
        // The flag is copied out so the lock is released before failing or recording.
        refused = s_refused;
    }
    if (refused) {
        return detail::fail(ErrorAccessDenied, false);
    }
    detail::recordMachineAction(testing::Facility::Processes, QStringLiteral("startDetached"),
                                QStringList{program} + arguments,
                                {{QStringLiteral("workingDirectory"), workingDirectory}});
    return true;
}

}

namespace testing
{

void setDetachedStartRefused(bool refused)
{
    QMutexLocker locker(&s_mutex);
    s_refused = refused;
}

}

namespace detail
{

void resetDetachedStartScripts()
{
    QMutexLocker locker(&s_mutex);
    // Cleared so the next scripted run starts with starts allowed again.
    s_refused = false;
}

}

}
