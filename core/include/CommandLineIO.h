#pragma once

#include <QList>
#include <QPair>
#include <QStringList>

#include "CorlanCoreExport.h"

// Console output of the command-line program and its modules, so all modules look alike: plain
// lines, tagged messages, tables with rulers and the USAGE, DESCRIPTION and EXAMPLES help sections.
// Warnings and errors go to standard error, everything else to standard output.
class CORLAN_CORE_EXPORT CommandLineIO
{
public:
    using TableHeader = QStringList;
    using TableRow = QStringList;
    using TableRows = QList<TableRow>;
    using Table = QPair<TableHeader, TableRows>;
    using TableColumnWidths = QList<int>;

    // A value name and the keyword before it; without a keyword only the value name is shown.
    using Argument = QPair<QString, QString>;
    using Arguments = QList<Argument>;

    // A description and the arguments of one example command line.
    using Example = QPair<QString, QStringList>;
    using Examples = QList<Example>;

    CommandLineIO() = delete;

    static void print(const QString& message);
    static void newline();
    static void info(const QString& message);
    static void warning(const QString& message);
    static void error(const QString& message);

    // Whether the program's standard input is a terminal a person can answer on.
    static bool hasTerminal();
    // Asks on the terminal and reads one line (without its end); without echo the typed
    // characters are not shown. Null when there is no terminal or the input ended.
    static QString askOnTerminal(const QString& prompt, bool echo = true);

    static void printTable(const Table& table, char horizontal = '-', char vertical = '|', char corner = '+');
    static void printTableRuler(const TableColumnWidths& columnWidths, char horizontal, char corner);
    static void printTableRow(const TableColumnWidths& columnWidths, char vertical, const TableRow& row);

    static void printUsage(const QString& module, const QString& command, const Arguments& mandatoryArguments,
                           const Arguments& optionalArguments = {});
    static void printDescription(const QString& description);
    static void printExamples(const QString& module, const QString& command, const Examples& examples);
};
