#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "CorlanCoreExport.h"

// The options every program answers before it starts anything: --help and --version, Qt's own
// options, the program's own ones, and a refusal of everything else. Runs before the application
// object exists, so that asking for help opens no display, port or service.
namespace ProgramOptions
{

struct Program
{
    // The program's file name, as a user types it.
    QString name;
    // What follows the name on the usage line, for example "[options] FEATURE-UID".
    QString synopsis;
    // One or two sentences on what the program is for.
    QString description;
    // Options of the program's own (without a value), with their descriptions.
    QList<QPair<QString, QString>> options{};
    // How many arguments that are no option it takes.
    int positionalArguments{0};
};

// The usage text of the program, each line ended.
CORLAN_CORE_EXPORT QString usage(const Program& program);

// -1 when the program goes on; otherwise it has answered --help or --version (0) or refused an
// unknown option or argument (2), and exits with that code.
CORLAN_CORE_EXPORT int handle(const Program& program, int argc, const char* const* argv);

// For a program that needs a screen, before its application object exists: whether the Qt platform
// it will use (-platform or QT_QPA_PLATFORM, else a Wayland or X display) can be opened. When it
// cannot, the reason is written to standard error and false returned: Qt would abort the program.
CORLAN_CORE_EXPORT bool checkDisplay(const QString& programName, int argc, const char* const* argv);

}
