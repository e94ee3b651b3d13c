#include "State.h"
#include "standin/Services.h"

namespace standin::services
{

using detail::fail;
using detail::state;

namespace
{

// Moves a known service to a new state; ErrorServiceDoesNotExist for an unknown one.
bool change(const QString& operation, const QString& name, State from, State to, Error wrongState)
{
    detail::recordMachineAction(testing::Facility::Services, operation, {name});
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const auto it = s.services.find(name.toLower());
    if (it == s.services.end()) {
        return fail(ErrorServiceDoesNotExist, false);
    }
    if (*it != from) {
        return fail(wrongState, false);
    }
    *it = to;
    return true;
}

}

std::optional<State> state(const QString& name)
{
    auto& s = detail::state();
    QMutexLocker locker(&s.mutex);
    const auto it = s.services.constFind(name.toLower());
    if (it == s.services.constEnd()) {
        return fail(ErrorServiceDoesNotExist, std::nullopt);
    }
    return *it;
}

bool start(const QString& name)
{
    // Starting a running service is refused, as the service control manager does.
    return change(QStringLiteral("start"), name, State::Stopped, State::Running, ErrorServiceExists);
}

bool stop(const QString& name)
{
    return change(QStringLiteral("stop"), name, State::Running, State::Stopped, ErrorServiceNotActive);
}

bool registerService(const QString& name, const QString& programPath)
{
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("register"), {name, programPath});
    auto& s = detail::state();
    QMutexLocker locker(&s.mutex);
    if (s.services.contains(name.toLower())) {
        return fail(ErrorServiceExists, false);
    }
    s.services.insert(name.toLower(), State::Stopped);
    return true;
}

bool unregisterService(const QString& name)
{
    detail::recordMachineAction(testing::Facility::Services, QStringLiteral("unregister"), {name});
    auto& s = detail::state();
    QMutexLocker locker(&s.mutex);
    return s.services.remove(name.toLower()) > 0 ? true : fail(ErrorServiceDoesNotExist, false);
}

}
