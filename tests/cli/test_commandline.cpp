/*
 * Runs the command-line program as a separate process and checks what it prints and returns for
 * the version and about options, for a missing, unknown or wrongly cased module, for a module
 * given without a valid command, and for the two plugin listings. Each test builds an argument
 * list, passes it to cli, and compares the exit code, the standard output split into non-empty
 * lines, and the error text. The data rows expect 0 when a command succeeds and 255 when a command
 * line is refused.
 */
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// The program's entry: options answered without a core, module lookup, result texts and exit codes.
class CommandLineTest : public QObject
{
    Q_OBJECT
private:
    // Every test goes through here, so the program name is set in one place; the result's
    // finished, exitCode, output and errors fields are what the tests compare.
    static TestProgram::Result cli(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), arguments);
    }

    // SkipEmptyParts drops blank lines and the trailing newline, so "a\n\nb\n" gives {"a", "b"}; a
    // carriage return would stay at the end of its line.
    static QStringList lines(const QString& text)
    {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Held as a member so that it lives as long as the test object, across all the test functions.
    CoreTestSupport::PluginFolder m_plugins;

private Q_SLOTS:
    // Each row pairs an option with one prefix per expected output line. The prefixes stop before
    // the build details, so "Qt: <runtime version> (built against " checks the runtime version but
    // leaves the build version free.
    void versionAndAbout_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("linePrefixes");

        const auto version = CorlanCore::versionString();
        QTest::newRow("-v") << QStringLiteral("-v") << QStringList{version};
        QTest::newRow("--version") << QStringLiteral("--version") << QStringList{version};
        QTest::newRow("about") << QStringLiteral("about")
                               << QStringList{QStringLiteral("Labrix: %1 (").arg(version),
                                              QStringLiteral("Qt: %1 (built against ").arg(QLatin1String(qVersion())),
                                              QStringLiteral("OpenSSL: OpenSSL 3.")};
    }

    void versionAndAbout()
    {
        QFETCH(QString, option);
        QFETCH(QStringList, linePrefixes);

        const auto run = cli({option});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);

        const auto printed = lines(run.output);
        // The line counts are compared first, so the loop indexes both lists within range;
        // QVERIFY2 prints the line that does not match.
        QCOMPARE(printed.size(), linePrefixes.size());
        for (int i = 0; i < printed.size(); ++i) {
            QVERIFY2(printed[i].startsWith(linePrefixes[i]), qPrintable(printed[i]));
        }
    }

    // "-v" counts as the version option only when it is the sole argument. Followed by "plugin",
    // it is taken as the module word, which names no module, so the program exits with 255 and the
    // module error.
    void versionOptionCountsOnlyAlone()
    {
        const auto run = cli({QStringLiteral("-v"), QStringLiteral("plugin")});
        QCOMPARE(run.exitCode, 255);
        QVERIFY(run.errors.contains(QLatin1String("No module specified or module not found")));
    }

    // "help" prints the module list with no error and exit 0. No arguments at all, and "Config"
    // (the module word is "config"), both exit with 255 and an error line, and the list still
    // follows on the output.
    void moduleList_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        QTest::newRow("help") << QStringList{QStringLiteral("help")} << 0 << QString();
        QTest::newRow("no arguments") << QStringList{} << 255
                                      << QStringLiteral("[ERROR] No module specified or module not found - available modules are:");
        QTest::newRow("module word is case-sensitive") << QStringList{QStringLiteral("Config"), QStringLiteral("list")} << 255
                                                       << QStringLiteral("[ERROR] No module specified or module not found - available modules are:");
    }

    void moduleList()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);

        const auto run = cli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.errors.trimmed(), message);

        auto modules = lines(run.output);
        // Only the help row puts the "Available modules:" heading on the output. In the error rows
        // the heading ends the error text, so the output starts directly with the modules.
        if (message.isEmpty()) {
            QCOMPARE(modules.takeFirst(), QStringLiteral("Available modules:"));
        }
        const QStringList expected{
            QStringLiteral("    config - Commands for managing the configuration of Labrix"),
            QStringLiteral("    feature - Commands for controlling features"),
            QStringLiteral("    plugin - Commands for managing plugins"),
            QStringLiteral("    service - Commands for configuring and controlling Labrix Service"),
            QStringLiteral("    shell - Commands for shell functionalities"),
            QStringLiteral("    update - Commands for updating Labrix")};
        // Each expected module must be present, but further modules may appear. Comparing with a
        // sorted copy checks their order without fixing which other modules exist.
        for (const auto& line : expected) {
            QVERIFY2(modules.contains(line), qPrintable(line));
        }
        auto sorted = modules;
        sorted.sort();
        QCOMPARE(modules, sorted);
    }

    void commandHelpOnMissingOrInvalidCommand_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");

        // All three rows print the same command list. The first two are errors with exit 255,
        // while "help" in a module that has no help command exits 0 without an error.
        QTest::newRow("module alone") << QStringList{QStringLiteral("plugin")} << 255
                                      << QStringLiteral("[ERROR] No command given");
        QTest::newRow("unknown command") << QStringList{QStringLiteral("plugin"), QStringLiteral("remove")} << 255
                                         << QStringLiteral("[ERROR] Invalid command given");
        QTest::newRow("help without a help command") << QStringList{QStringLiteral("plugin"), QStringLiteral("help")} << 0
                                                     << QString();
    }

    void commandHelpOnMissingOrInvalidCommand()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);

        const auto run = cli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.errors.trimmed(), message);
        // The whole output is compared, so exactly "list" and "show" must be offered, and in this
        // order.
        QCOMPARE(lines(run.output), (QStringList{QStringLiteral("Available commands:"),
                                                 QStringLiteral("    list - List names of all installed plugins"),
                                                 QStringLiteral("    show - Show table with details of all installed plugins")}));
    }

    void pluginListKeepsManagerOrder()
    {
        // The extra word after "list" must not change the result. The names come out in the plugin
        // manager's order, not sorted.
        const auto run = cli({QStringLiteral("plugin"), QStringLiteral("list"), QStringLiteral("ignored")});
        QCOMPARE(run.exitCode, 0);

        const auto names = lines(run.output);
        // The loaded platform first, the program's own modules last, and no "[OK]".
        QCOMPARE(names.first(), QStringLiteral("TestPlatform"));
        // The tail from "Config" on must be exactly the program's six own modules in this order,
        // so nothing may follow them.
        const auto ownModules = names.mid(names.indexOf(QStringLiteral("Config")));
        QCOMPARE(ownModules, (QStringList{QStringLiteral("Config"), QStringLiteral("FeatureCommands"), QStringLiteral("Plugin"),
                                           QStringLiteral("ServiceControl"), QStringLiteral("Shell"), QStringLiteral("Update")}));
    }

    void pluginShowSortsByName()
    {
        const auto run = cli({QStringLiteral("plugin"), QStringLiteral("show")});
        QCOMPARE(run.exitCode, 0);

        const auto table = lines(run.output);
        QVERIFY(table.size() >= 5);
        QCOMPARE(table[1].simplified(), QStringLiteral("| Name | Description | Version | UID |"));

        QStringList names;
        for (const auto& row : table.mid(3, table.size() - 4)) {
            // The name is the cell between the first and the second '|'.
            names.append(row.section(QLatin1Char('|'), 1, 1).trimmed());
        }
        auto sorted = names;
        sorted.sort();
        QCOMPARE(names, sorted);
        // The pattern is anchored at both ends, so the Config row's cells, their padding and the
        // closing bar must all match.
        QVERIFY(table.indexOf(QRegularExpression(
            QStringLiteral("^\\| Config +\\| Configure Labrix at command line +\\| 1\\.1 +\\| 1bdb0d1c-f8eb-4d21-a093-d555a10f3975 \\|$"))) >= 0);
    }
};

CORLAN_TEST_GUILESS_MAIN(CommandLineTest)

#include "test_commandline.moc"
