/*
 * Reports the maker identity shared by the built-in command-line modules and keeps the command
 * table each one is given.
 */
#include "CommandLineModule.h"

CommandLineModule::CommandLineModule(const CommandTable& commands, QObject* parent) :
    QObject(parent),
    m_commands(commands)
{
}

QString CommandLineModule::vendor() const
{
    return QStringLiteral("Labrix");
}

QString CommandLineModule::copyright() const
{
    return QStringLiteral("Labrix developers");
}
