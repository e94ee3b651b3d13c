/*
 * Implements the "update" module by forwarding each command to one LbxUpdate call with a message
 * out-parameter. check and apply go through report, which writes the message to error or normal
 * output depending on success. auto always prints its message. status prints the saved state
 * together with live values as indented JSON.
 */
#include <QJsonDocument>

#include "CommandLineIO.h"
#include "LbxUpdate.h"
#include "UpdateCommands.h"

namespace
{

// A failure's message is an error, a success's is plain output.
CommandLinePluginInterface::RunResult report(bool success, const QString& message)
{
    // A failure's message goes to error output and yields Failed; otherwise the message is printed
    // and the result is Successful.
    if (!success) {
        CommandLineIO::error(message);
        return CommandLinePluginInterface::RunResult::Failed;
    }
    CommandLineIO::print(message);
    return CommandLinePluginInterface::RunResult::Successful;
}

}

UpdateCommands::UpdateCommands(QObject* parent) :
    CommandLineModule(
        {{QStringLiteral("check"), tr("Check for a new Labrix version")},
         {QStringLiteral("apply"), tr("Download and install the latest Labrix version now (administrator rights required)")},
         {QStringLiteral("auto"),
          tr("Periodic update run of the Labrix Service (respects update mode, update window and running classes)")},
         {QStringLiteral("status"), tr("Show the update status of this computer")}},
        parent)
{
}

CommandLinePluginInterface::RunResult UpdateCommands::handle_check(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    QString message;
    // check returns a number: zero or above counts as success, and only negative values fail.
    const bool success = LbxUpdate::check(nullptr, &message) >= 0;
    return report(success, message);
}

CommandLinePluginInterface::RunResult UpdateCommands::handle_apply(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    QString message;
    // applyNow reports plain true or false, passed on unchanged to report.
    const bool success = LbxUpdate::applyNow(&message);
    return report(success, message);
}

CommandLinePluginInterface::RunResult UpdateCommands::handle_auto(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    QString message;
    const auto result = LbxUpdate::autoRun(&message);
    // The service host keeps standard output only, so a failure's message goes there too.
    if (!message.isEmpty()) {
        CommandLineIO::print(message);
    }
    // Same sign rule as check: negative fails, zero or above succeeds, whatever the message said.
    return result < 0 ? RunResult::Failed : RunResult::Successful;
}

CommandLinePluginInterface::RunResult UpdateCommands::handle_status(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    auto state = LbxUpdate::loadState();
    state.insert(QStringLiteral("current"), LbxUpdate::currentVersion());
    state.insert(QStringLiteral("manifest"), LbxUpdate::manifestUrl());
    state.insert(QStringLiteral("mode"), LbxUpdate::mode());
    CommandLineIO::print(QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Indented)));
    return RunResult::Successful;
}
