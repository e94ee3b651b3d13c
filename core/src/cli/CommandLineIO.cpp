/*
 * Writes command-line output and reads terminal input through C stdio. Plain lines go to stdout,
 * while tagged warnings and errors go to stderr and are flushed at once. askOnTerminal can read a
 * line with echo turned off and wipes the buffer it used. The table helpers first measure every
 * row to get column widths, then draw rulers and padded rows with the chosen border characters.
 * The usage helpers format help text in the fixed USAGE, DESCRIPTION and EXAMPLES sections.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <termios.h>
#include <unistd.h>

#include "CommandLineIO.h"
#include "CorlanCore.h"

namespace
{

void printTagged(FILE* stream, const QString& tag, const QString& message)
{
    // The tag is translated by the caller, so the bracketed label follows the active language.
    fprintf(stream, "[%s] %s\n", tag.toUtf8().constData(), message.toUtf8().constData());
    fflush(stream);
}

void appendArguments(QStringList& formatted, const CommandLineIO::Arguments& arguments, const QString& withKeyword,
                     const QString& withoutKeyword)
{
    for (const auto& [valueName, keyword] : arguments) {
        formatted.append(keyword.isEmpty() ? withoutKeyword.arg(valueName) : withKeyword.arg(keyword, valueName));
    }
}

}

void CommandLineIO::print(const QString& message)
{
    fprintf(stdout, "%s\n", message.toUtf8().constData());
    fflush(stdout);
}

void CommandLineIO::newline()
{
    // Not flushed, unlike print, so it appears with the next flushed output.
    fputc('\n', stdout);
}

void CommandLineIO::info(const QString& message)
{
    printTagged(stdout, CorlanCore::tr("INFO"), message);
}

void CommandLineIO::warning(const QString& message)
{
    printTagged(stderr, CorlanCore::tr("WARNING"), message);
}

void CommandLineIO::error(const QString& message)
{
    printTagged(stderr, CorlanCore::tr("ERROR"), message);
}

bool CommandLineIO::hasTerminal()
{
    return isatty(STDIN_FILENO) == 1;
}

QString CommandLineIO::askOnTerminal(const QString& prompt, bool echo)
{
    if (!hasTerminal()) {
        // Without a terminal nothing is read and a null string is returned, which callers can tell
        // apart from an empty answer.
        return {};
    }

    termios original{};
    // If the terminal settings cannot be read, input is taken with echo left on.
    const auto hidden = !echo && tcgetattr(STDIN_FILENO, &original) == 0;
    if (hidden) {
        auto quiet = original;
        // ECHO is cleared but ECHONL is set, so the user's Enter still moves the cursor to a new
        // line.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also discards input typed before the prompt.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }

    // Only once the echo is off: what is typed after the prompt is never shown. The prompt goes
    // where messages go, so a caller's output stays as it is.
    fprintf(stderr, "%s", prompt.toUtf8().constData());
    fflush(stderr);

    char* line = nullptr;
    size_t capacity = 0;
    const auto length = getline(&line, &capacity, stdin);

    if (hidden) {
        // The saved settings are restored before any return path, so the terminal is not left
        // silent.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &original);
    }

    QString answer;
    if (length >= 0) {
        auto size = length;
        // Both LF and CR are stripped, so an input line ending in CRLF gives the bare text.
        while (size > 0 && (line[size - 1] == '\n' || line[size - 1] == '\r')) {
            --size;
        }
        answer = QString::fromUtf8(line, qsizetype(size));
        // A successful read of an empty line returns an empty but non-null string, unlike the
        // failure cases.
        if (answer.isNull()) {
            answer = QLatin1String("");
        }
    }
    if (line != nullptr) {
        // It may have held a password.
        explicit_bzero(line, capacity);
        free(line);
    }
    return answer;
}

void CommandLineIO::printTable(const Table& table, char horizontal, char vertical, char corner)
{
    const auto& [header, rows] = table;

    TableColumnWidths columnWidths;
    const auto widen = [&columnWidths](const TableRow& row) {
        if (columnWidths.size() < row.size()) {
            columnWidths.resize(row.size(), 0);
        }
        for (int column = 0; column < row.size(); ++column) {
            // Each width is the longest cell plus 2, leaving one space on each side. Example: a
            // header "Name" and a cell "Al" give a width of 6.
            columnWidths[column] = qMax(columnWidths[column], int(row[column].size()) + 2);
        }
    };
    // The header counts as well, and rows may differ in length. The widest row sets the column
    // count.
    widen(header);
    for (const auto& row : rows) {
        widen(row);
    }

    printTableRuler(columnWidths, horizontal, corner);
    printTableRow(columnWidths, vertical, header);
    printTableRuler(columnWidths, horizontal, corner);
    for (const auto& row : rows) {
        printTableRow(columnWidths, vertical, row);
    }
    printTableRuler(columnWidths, horizontal, corner);
}

void CommandLineIO::printTableRuler(const TableColumnWidths& columnWidths, char horizontal, char corner)
{
    fputc(corner, stdout);
    for (const auto width : columnWidths) {
        for (int i = 0; i < width; ++i) {
            fputc(horizontal, stdout);
        }
        fputc(corner, stdout);
    }
    fputc('\n', stdout);
}

void CommandLineIO::printTableRow(const TableColumnWidths& columnWidths, char vertical, const TableRow& row)
{
    fputc(vertical, stdout);
    for (int column = 0; column < columnWidths.size(); ++column) {
        // Width 6 gives a leading space and "Name" padded to 5 characters, which fills the 6
        // places between borders. value() gives a blank cell for columns a row does not have.
        const QString cell = row.value(column).leftJustified(columnWidths[column] - 1);
        fprintf(stdout, " %s%c", cell.toUtf8().constData(), vertical);
        fflush(stdout);
    }
    fputc('\n', stdout);
}

void CommandLineIO::printUsage(const QString& module, const QString& command, const Arguments& mandatoryArguments,
                               const Arguments& optionalArguments)
{
    QStringList arguments;
    // Mandatory arguments come first, then the optional ones in brackets.
    appendArguments(arguments, mandatoryArguments, QStringLiteral("%1 <%2>"), QStringLiteral("<%1>"));
    appendArguments(arguments, optionalArguments, QStringLiteral("[%1 <%2>]"), QStringLiteral("[<%1>]"));

    newline();
    print(CorlanCore::tr("USAGE"));
    newline();
    print(QStringLiteral("    %1 %2 %3\n").arg(module, command, arguments.join(QLatin1Char(' '))));
}

void CommandLineIO::printDescription(const QString& description)
{
    print(CorlanCore::tr("DESCRIPTION"));
    newline();
    print(QStringLiteral("    %2\n").arg(description));
}

void CommandLineIO::printExamples(const QString& module, const QString& command, const Examples& examples)
{
    print(CorlanCore::tr("EXAMPLES"));
    newline();
    for (const auto& [description, arguments] : examples) {
        print(QStringLiteral("    * %1:\n\n        %2 %3 %4\n")
                  .arg(description, module, command, arguments.join(QLatin1Char(' '))));
    }
}
