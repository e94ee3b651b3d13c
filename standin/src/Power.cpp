/*
 * Power actions here only record the request under the Power facility and report success.
 * runSystemCommand records the command and answers from scripted results held in the shared state
 * rather than running anything.
 */
#include "State.h"
#include "standin/Power.h"

namespace standin::power
{

using detail::state;

bool shutdown(quint32 flags, quint32 reason)
{
    detail::recordMachineAction(testing::Facility::Power, QStringLiteral("shutdown"), {},
                   {{QStringLiteral("flags"), flags}, {QStringLiteral("reason"), reason}});
    return true;
}

void sendSecureAttentionSequence(bool asUser)
{
    detail::recordMachineAction(testing::Facility::Power, QStringLiteral("sendSAS"), {},
                                {{QStringLiteral("asUser"), asUser}});
}

CommandResult runSystemCommand(const QString& program, const QStringList& arguments)
{
    detail::recordMachineAction(testing::Facility::Power, QStringLiteral("run"), QStringList{program} + arguments);
    auto& s = state();
    QMutexLocker locker(&s.mutex);
    const detail::CommandScript* best = nullptr;
    // The chosen script has the program name matched case-insensitively and leading arguments that
    // prefix the call; the longest prefix wins, and a later script wins a tie. For example, with
    // scripts for tool with no arguments and tool with "a", a call to tool a b gets the second. No
    // match gives a default CommandResult.
    for (const auto& script : s.commandScripts) {
        const bool matches = script.program.compare(program, Qt::CaseInsensitive) == 0 &&
                             arguments.mid(0, script.leadingArguments.size()) == script.leadingArguments;
        if (matches && (!best || script.leadingArguments.size() >= best->leadingArguments.size())) {
            best = &script;
        }
    }
    return best ? best->result : CommandResult{};
}

}
