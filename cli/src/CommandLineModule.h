#pragma once

#include <QMap>

#include "CommandLinePluginInterface.h"
#include "PluginInterface.h"

// What the built-in modules of the command-line program share: the plug-in identity of the maker
// and a fixed table of command words and their help texts. A module's commands are its invokable
// methods "handle_<command>(QStringList)".
class CommandLineModule : public QObject, public CommandLinePluginInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(PluginInterface CommandLinePluginInterface)
public:
    // Command word -> one-line help, ordered by command word.
    using CommandTable = QMap<QString, QString>;

    QString vendor() const override;
    QString copyright() const override;

    QStringList commands() const override
    {
        return m_commands.keys();
    }

    QString commandHelp(const QString& command) const override
    {
        return m_commands.value(command);
    }

protected:
    CommandLineModule(const CommandTable& commands, QObject* parent);

private:
    const CommandTable m_commands;
};
