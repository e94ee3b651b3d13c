#include "State.h"
#include "standin/Firewall.h"
#include "standin/Services.h"

namespace standin::firewall
{

using detail::fail;
using detail::state;

namespace
{

constexpr auto FirewallService = "MpsSvc";

}

bool Rule::operator==(const Rule& other) const
{
    return name == other.name && applicationPath == other.applicationPath && description == other.description &&
           grouping == other.grouping && protocol == other.protocol && direction == other.direction &&
           allow == other.allow && enabled == other.enabled && profiles == other.profiles;
}

bool addRule(const Rule& rule)
{
    detail::recordMachineAction(testing::Facility::Firewall, QStringLiteral("addRule"), {rule.name},
                   {{QStringLiteral("applicationPath"), rule.applicationPath},
                    {QStringLiteral("protocol"), int(rule.protocol)},
                    {QStringLiteral("direction"), int(rule.direction)},
                    {QStringLiteral("allow"), rule.allow},
                    {QStringLiteral("enabled"), rule.enabled},
                    {QStringLiteral("profiles"), rule.profiles}});
    if (services::state(QLatin1String(FirewallService)).value_or(services::State::Running) != services::State::Running) {
        return fail(ErrorFirewallServiceNotRunning, false);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.firewallRules.append(rule);
    return true;
}

bool removeRules(const QString& name)
{
    detail::recordMachineAction(testing::Facility::Firewall, QStringLiteral("removeRules"), {name});
    if (services::state(QLatin1String(FirewallService)).value_or(services::State::Running) != services::State::Running) {
        return fail(ErrorFirewallServiceNotRunning, false);
    }
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    s.firewallRules.erase(std::remove_if(s.firewallRules.begin(), s.firewallRules.end(),
                                         [&name](const Rule& rule) { return rule.name == name; }),
                          s.firewallRules.end());
    return true;
}

QList<Rule> rules()
{
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    return s.firewallRules;
}

}
