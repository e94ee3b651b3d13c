#include <QJsonDocument>

#include "CommandLineIO.h"
#include "LbxUpdate.h"
#include "UpdateCommands.h"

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
    if (LbxUpdate::check(nullptr, &message) < 0) {
        CommandLineIO::error(message);
        return RunResult::Failed;
    }
    CommandLineIO::print(message);
    return RunResult::Successful;
}

CommandLinePluginInterface::RunResult UpdateCommands::handle_apply(const QStringList& arguments)
{
    Q_UNUSED(arguments)
    QString message;
    if (!LbxUpdate::applyNow(&message)) {
        CommandLineIO::error(message);
        return RunResult::Failed;
    }
    CommandLineIO::print(message);
    return RunResult::Successful;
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
