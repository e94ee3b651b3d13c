/*
 * Checks the exact bytes CommandLineIO writes to standard output and standard error: plain lines,
 * tagged messages, tables with their rulers and rows, and the usage, description and examples
 * sections of command help. StreamCapture points a C stream's file descriptor at a temporary file
 * and restores it in finish, so whatever is written to that descriptor can be read back byte for
 * byte. capture redirects both streams for the tagged messages, whose target stream depends on
 * their kind, and captureStandardOutput redirects stdout alone for the rest. Expectations are
 * written as UTF-8 bytes, so they also pin the encoding of non-ASCII text.
 */
#include <cstdio>
#include <functional>
#include <unistd.h>

#include <QTemporaryFile>
#include <QtTest>

#include "CommandLineIO.h"
#include "TestEnvironment.h"

namespace
{

// Bytes captured from each stream during one call of capture.
struct Output
{
    QByteArray standardOutput;
    QByteArray standardError;
};

// Sends the process's standard output or error into a temporary file for as long as it lives, so
// the bytes the C library writes can be compared exactly.
class StreamCapture
{
public:
    explicit StreamCapture(FILE* stream) :
        m_stream(stream),
        m_descriptor(fileno(stream))
    {
        // Flushes first so that bytes buffered before the capture go to the real stream rather
        // than into the file.
        fflush(m_stream);
        QVERIFY(m_file.open());
        // Keeps a duplicate of the original descriptor so finish can restore it, then dup2 makes
        // the stream's descriptor refer to the temporary file.
        m_saved = dup(m_descriptor);
        dup2(m_file.handle(), m_descriptor);
    }

    // Call once, after the writes. It flushes the stream's buffer into the file, restores the
    // saved descriptor and closes the duplicate, then rereads the file from its start. Later
    // writes go to the real stream again.
    QByteArray finish()
    {
        fflush(m_stream);
        dup2(m_saved, m_descriptor);
        close(m_saved);
        m_file.seek(0);
        return m_file.readAll();
    }

private:
    FILE* m_stream;
    int m_descriptor;
    // Stays -1 until the constructor duplicates the descriptor.
    int m_saved{-1};
    // Opened in the constructor and removed when the capture is destroyed, since QTemporaryFile
    // removes its file by default.
    QTemporaryFile m_file;
};

// Redirects both streams around write, then restores stderr before stdout, the reverse of the
// order in which they were redirected.
Output capture(const std::function<void()>& write)
{
    StreamCapture standardOutput(stdout);
    StreamCapture standardError(stderr);
    write();
    Output output;
    output.standardError = standardError.finish();
    output.standardOutput = standardOutput.finish();
    return output;
}

// Only stdout is redirected, so anything written to stderr still reaches the terminal.
QByteArray captureStandardOutput(const std::function<void()>& write)
{
    StreamCapture standardOutput(stdout);
    write();
    return standardOutput.finish();
}

}

class CommandLineIOTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void plainLines()
    {
        // The expected literal is split before the e because otherwise \x9f would take e as one
        // more hex digit.
        QCOMPARE(captureStandardOutput([] { CommandLineIO::print(QStringLiteral("Grüße")); }), QByteArray("Gr\xc3\xbc\xc3\x9f" "e\n"));
        // An empty string still produces a newline.
        QCOMPARE(captureStandardOutput([] { CommandLineIO::print({}); }), QByteArray("\n"));
        QCOMPARE(captureStandardOutput([] { CommandLineIO::newline(); }), QByteArray("\n"));
    }

    void taggedMessages_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("standardOutput");
        QTest::addColumn<QByteArray>("standardError");

        // Info goes to stdout and warnings and errors go to stderr, each with a bracketed tag and
        // a trailing newline, leaving the other stream empty.
        QTest::newRow("info") << 0 << QByteArray("[INFO] 5 computers found\n") << QByteArray();
        QTest::newRow("warning") << 1 << QByteArray() << QByteArray("[WARNING] 5 computers found\n");
        QTest::newRow("error") << 2 << QByteArray() << QByteArray("[ERROR] 5 computers found\n");
    }

    void taggedMessages()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, standardOutput);
        QFETCH(QByteArray, standardError);

        // Indexed by the row's kind, so the order here must match the kinds 0, 1 and 2 used in the
        // rows.
        static const std::function<void(const QString&)> writers[] = {CommandLineIO::info, CommandLineIO::warning,
                                                                      CommandLineIO::error};
        const auto output = capture([kind] { writers[kind](QStringLiteral("5 computers found")); });
        QCOMPARE(output.standardOutput, standardOutput);
        QCOMPARE(output.standardError, standardError);
    }

    void printTable_data()
    {
        QTest::addColumn<QStringList>("header");
        QTest::addColumn<QList<QStringList>>("rows");
        QTest::addColumn<QByteArray>("expected");

        // Each column is as wide as its longest cell plus one space on each side, so Name at 4
        // gives 6 dashes. Rulers sit above and below the header and after the last row.
        QTest::newRow("two columns") << QStringList{QStringLiteral("Name"), QStringLiteral("Uid")}
                                     << QList<QStringList>{{QStringLiteral("a"), QStringLiteral("b")}}
                                     << QByteArray("+------+-----+\n"
                                                   "| Name | Uid |\n"
                                                   "+------+-----+\n"
                                                   "| a    | b   |\n"
                                                   "+------+-----+\n");
        // With no columns each line is only its opening character, and the empty body still gets
        // its closing ruler, giving four lines.
        QTest::newRow("empty") << QStringList() << QList<QStringList>() << QByteArray("+\n|\n+\n+\n");
        // Width counts the one character of the header, not its two UTF-8 bytes, so the ruler has
        // three dashes.
        QTest::newRow("header only") << QStringList{QStringLiteral("Ü")} << QList<QStringList>()
                                     << QByteArray("+---+\n| \xc3\x9c |\n+---+\n+---+\n");
        // A row with more cells than the header adds a column, and the header shows an empty cell
        // there.
        QTest::newRow("row wider than header")
            << QStringList{QStringLiteral("A")} << QList<QStringList>{{QStringLiteral("x"), QStringLiteral("yy")}}
            << QByteArray("+---+----+\n"
                          "| A |    |\n"
                          "+---+----+\n"
                          "| x | yy |\n"
                          "+---+----+\n");
        // Missing cells print as blanks. Width comes from the longest cell in any row, here
        // "longer key" at 10 characters, which gives 12 dashes.
        QTest::newRow("row with fewer cells")
            << QStringList{QStringLiteral("Key"), QStringLiteral("Value")}
            << QList<QStringList>{{QStringLiteral("k")}, {QStringLiteral("longer key"), QStringLiteral("v")}}
            << QByteArray("+------------+-------+\n"
                          "| Key        | Value |\n"
                          "+------------+-------+\n"
                          "| k          |       |\n"
                          "| longer key | v     |\n"
                          "+------------+-------+\n");
        // Empty cells still get a space on each side, so a width of 0 gives two dashes.
        QTest::newRow("empty cells") << QStringList{QString(), QString()} << QList<QStringList>{{QString(), QString()}}
                                     << QByteArray("+--+--+\n|  |  |\n+--+--+\n|  |  |\n+--+--+\n");
    }

    void printTable()
    {
        QFETCH(QStringList, header);
        QFETCH(QList<QStringList>, rows);
        QFETCH(QByteArray, expected);

        QCOMPARE(captureStandardOutput([&] { CommandLineIO::printTable({header, rows}); }), expected);
    }

    void printTableWithOtherCharacters()
    {
        const CommandLineIO::Table table{{QStringLiteral("Name")}, {{QStringLiteral("a")}}};
        // The three characters after the table are the horizontal fill, the column separator and
        // the joint, in that order.
        QCOMPARE(captureStandardOutput([&] { CommandLineIO::printTable(table, '=', '!', '#'); }),
                 QByteArray("#======#\n! Name !\n#======#\n! a    !\n#======#\n"));
    }

    void printTableParts()
    {
        // Widths passed here are full column widths between separators, padding included, so 3 and
        // 1 draw 3 and 1 dashes; printTable passes each longest cell plus two.
        QCOMPARE(captureStandardOutput([] { CommandLineIO::printTableRuler({3, 1}, '-', '+'); }), QByteArray("+---+-+\n"));
        // A cell longer than its column is printed whole, right up to the separator.
        QCOMPARE(captureStandardOutput([] {
                     CommandLineIO::printTableRow({4, 2}, '|', {QStringLiteral("abcdef")});
                 }),
                 QByteArray("| abcdef|  |\n"));
    }

    void printUsage_data()
    {
        QTest::addColumn<CommandLineIO::Arguments>("mandatory");
        QTest::addColumn<CommandLineIO::Arguments>("optional");
        QTest::addColumn<QByteArray>("argumentText");

        // Builds an argument from a value name and a keyword; an empty keyword means the value
        // stands alone.
        const auto argument = [](const char* valueName, const char* keyword) {
            return CommandLineIO::Argument{QLatin1String(valueName), QLatin1String(keyword)};
        };

        QTest::newRow("none") << CommandLineIO::Arguments() << CommandLineIO::Arguments() << QByteArray("");
        QTest::newRow("mandatory without keywords")
            << CommandLineIO::Arguments{argument("KEY", ""), argument("VALUE", "")} << CommandLineIO::Arguments()
            << QByteArray("<KEY> <VALUE>");
        // Mandatory arguments come first as <VALUE>, preceded by their keyword when it is
        // non-empty. Optional ones follow, each wrapped in brackets.
        QTest::newRow("all kinds") << CommandLineIO::Arguments{argument("FILE", "--file"), argument("KEY", "")}
                                   << CommandLineIO::Arguments{argument("TYPE", "type"), argument("LEVEL", "")}
                                   << QByteArray("--file <FILE> <KEY> [type <TYPE>] [<LEVEL>]");
        QTest::newRow("optional only") << CommandLineIO::Arguments() << CommandLineIO::Arguments{argument("NAME", "")}
                                       << QByteArray("[<NAME>]");
    }

    void printUsage()
    {
        QFETCH(CommandLineIO::Arguments, mandatory);
        QFETCH(CommandLineIO::Arguments, optional);
        QFETCH(QByteArray, argumentText);

        // The usage block begins and ends with a blank line and indents the module and command by
        // four spaces.
        QCOMPARE(captureStandardOutput([&] {
                     CommandLineIO::printUsage(QStringLiteral("config"), QStringLiteral("set"), mandatory, optional);
                 }),
                 "\nUSAGE\n\n    config set " + argumentText + "\n\n");
    }

    void printDescription()
    {
        // The %1 is printed literally, so the text is not run through argument substitution.
        QCOMPARE(captureStandardOutput([] { CommandLineIO::printDescription(QStringLiteral("Sets a value to 100%1.")); }),
                 QByteArray("DESCRIPTION\n\n    Sets a value to 100%1.\n\n"));
    }

    void printExamples()
    {
        // Each example prints its caption, then module, command and arguments joined by spaces; %2
        // and %1 again pass through untouched.
        const CommandLineIO::Examples examples{
            {QStringLiteral("Set a port"), {QStringLiteral("Network/Port"), QStringLiteral("11100")}},
            {QStringLiteral("Keep %2 as typed"), {QStringLiteral("%1")}},
        };
        QCOMPARE(captureStandardOutput(
                     [&] { CommandLineIO::printExamples(QStringLiteral("config"), QStringLiteral("set"), examples); }),
                 QByteArray("EXAMPLES\n\n"
                            "    * Set a port:\n\n        config set Network/Port 11100\n\n"
                            "    * Keep %2 as typed:\n\n        config set %1\n\n"));
    }

    void commandHelp()
    {
        // The three sections printed one after another form a command's help, separated only by
        // the blank lines each section writes itself.
        QCOMPARE(captureStandardOutput([] {
                     const auto module = QStringLiteral("power");
                     const auto command = QStringLiteral("off");
                     // Called without optional arguments; the empty keyword gives just <HOST>.
                     CommandLineIO::printUsage(module, command, {{QStringLiteral("HOST"), {}}});
                     CommandLineIO::printDescription(QStringLiteral("Powers a computer off."));
                     CommandLineIO::printExamples(module, command, {{QStringLiteral("Power off"), {QStringLiteral("pc1")}}});
                 }),
                 QByteArray("\nUSAGE\n\n    power off <HOST>\n\n"
                            "DESCRIPTION\n\n    Powers a computer off.\n\n"
                            "EXAMPLES\n\n    * Power off:\n\n        power off pc1\n\n"));
    }
};

CORLAN_TEST_GUILESS_MAIN(CommandLineIOTest)
#include "test_commandlineio.moc"
