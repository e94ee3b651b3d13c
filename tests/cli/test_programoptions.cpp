/*
 * Runs each program of the suite as a separate process and checks how it answers its command line:
 * help and version output, refused options and arguments, and the error a windowed program prints
 * when no display can be used. The data functions build one row per program and argument list,
 * holding the expected outcome, the expected start of standard output and the expected start of
 * standard error. The test functions start the program through TestProgram::run and compare. The
 * display cases begin from TestProgram's environment, remove every display variable, then put back
 * only what the row names.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// Every program as a user starts it: --help and --version answered without starting anything, an
// unknown option refused with the usage, and the windowed programs without a display told so.
class ProgramOptionsTest : public QObject
{
    Q_OBJECT
private:
    // The seven programs every row group in answers_data covers; of these, only corlan-cli and
    // corlan-wcli contain "cli", which selects their different usage and error format.
    static QStringList programs()
    {
        return {QStringLiteral("corlan-master"),  QStringLiteral("corlan-server"), QStringLiteral("corlan-configurator"),
                QStringLiteral("corlan-service"), QStringLiteral("corlan-worker"), QStringLiteral("corlan-cli"),
                QStringLiteral("corlan-wcli")};
    }

private Q_SLOTS:
    void answers_data()
    {
        // An empty output means "Usage" must not appear on standard output. An empty errors value
        // means standard error is not compared, except that succeeding rows still require it to be
        // empty.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");

        // The version rows expect exactly the version string and a newline; the third alternative
        // of the output check accepts this as the whole output.
        const QString version = CorlanCore::versionString() + QLatin1Char('\n');
        for (const auto& program : programs()) {
            // addRow takes a C string, so the UTF-8 copy is kept in a variable that outlives the
            // call.
            const auto name = program.toUtf8();
            QTest::addRow("%s --help", name.constData()) << program << QStringList{QStringLiteral("--help")} << true
                                            << QStringLiteral("Usage: %1 ").arg(program) << QString();
            QTest::addRow("%s -h", name.constData()) << program << QStringList{QStringLiteral("-h")} << true
                                        << QStringLiteral("Usage: %1 ").arg(program) << QString();
            QTest::addRow("%s --version", name.constData()) << program << QStringList{QStringLiteral("--version")} << true
                                               << version << QString();
            QTest::addRow("%s -v", name.constData()) << program << QStringList{QStringLiteral("-v")} << true << version
                                        << QString();
            // The cli programs print the usage on standard output and an "[ERROR]" line on
            // standard error. The others put everything on standard error, for example
            // "corlan-server: unknown option '--no-such-option'", a blank line, then "Usage:
            // corlan-server ".
            const auto cli = program.contains(QLatin1String("cli"));
            QTest::addRow("%s unknown option", name.constData())
                << program << QStringList{QStringLiteral("--no-such-option")} << false
                << (cli ? QStringLiteral("Usage: %1 ").arg(program) : QString())
                << (cli ? QStringLiteral("[ERROR] Unknown option --no-such-option")
                        : QStringLiteral("%1: unknown option '--no-such-option'\n\nUsage: %1 ").arg(program));
        }
        QTest::newRow("corlan-master, an argument it does not take")
            << QStringLiteral("corlan-master") << QStringList{QStringLiteral("x")} << false << QString()
            << QStringLiteral("corlan-master: unexpected argument 'x'\n\nUsage: corlan-master ");
        QTest::newRow("corlan-worker, a second argument")
            << QStringLiteral("corlan-worker") << QStringList{QStringLiteral("{a}"), QStringLiteral("{b}")} << false
            << QString() << QStringLiteral("corlan-worker: unexpected argument '{b}'\n\nUsage: corlan-worker ");
        QTest::newRow("corlan-server, a Qt option without its value")
            << QStringLiteral("corlan-server") << QStringList{QStringLiteral("-platform")} << false << QString()
            << QStringLiteral("corlan-server: option '-platform' needs a value\n\nUsage: corlan-server ");
        // An option of the configurator's own, given before --help, must not stop the help from
        // being answered with success.
        QTest::newRow("corlan-configurator, help after its own option")
            << QStringLiteral("corlan-configurator") << QStringList{QStringLiteral("-elevated"), QStringLiteral("--help")}
            << true << QStringLiteral("Usage: corlan-configurator ") << QString();
    }

    void answers()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(bool, succeeds);
        QFETCH(QString, output);
        QFETCH(QString, errors);

        // The time is only logged, never asserted.
        QElapsedTimer elapsed;
        elapsed.start();
        const auto result = TestProgram::run(program, arguments, TestProgram::environment());
        // finished is false when the program did not end; its standard error is shown as the
        // failure text.
        QVERIFY2(result.finished, qPrintable(result.errors));
        qInfo() << program << arguments << "answered after" << elapsed.elapsed() << "ms";
        if (succeeds) {
            QCOMPARE(result.exitCode, 0);
            QVERIFY2(result.errors.isEmpty(), qPrintable(result.errors));
        } else {
            QVERIFY(result.exitCode != 0);
        }
        // For rows without expected output, the usage must have gone to standard error; the cli
        // programs are exempt.
        if (output.isEmpty()) {
            QVERIFY2(!result.output.contains(QLatin1String("Usage")) || program.contains(QLatin1String("cli")),
                     qPrintable(result.output));
        } else {
            // The expected text may start the output, start any later line, or, for text ending in
            // a newline (the version rows), be the entire output.
            QVERIFY2(result.output.startsWith(output) || result.output.contains(QLatin1Char('\n') + output) ||
                         (output.endsWith(QLatin1Char('\n')) && result.output == output),
                     qPrintable(result.output));
        }
        if (!errors.isEmpty()) {
            // Only a prefix is compared, so the usage text after the message may vary.
            QVERIFY2(result.errors.startsWith(errors), qPrintable(result.errors));
        }
        // The help lists the options it takes.
        if (arguments == QStringList{QStringLiteral("--help")} && !program.contains(QLatin1String("cli"))) {
            // Only the exact "--help" row is checked here; the -h rows and the configurator's
            // combined row need only the usage line.
            QVERIFY(result.output.contains(QLatin1String("-h, --help")));
            QVERIFY(result.output.contains(QLatin1String("-v, --version")));
        }
    }

    // Instead of Qt's abort ("Reinstalling the application may fix this problem").
    void windowedProgramsNeedADisplay_data()
    {
        // An empty display or platform means the variable stays unset for that row.
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("reason");

        // The xcb row sets only the platform, and expects the same reason as having no display at
        // all.
        for (const auto& program : {QStringLiteral("corlan-master"), QStringLiteral("corlan-configurator")}) {
            const auto name = program.toUtf8();
            QTest::addRow("%s, no display", name.constData()) << program << QString() << QString()
                                                 << QStringLiteral("no X display is set (DISPLAY)");
            // A DISPLAY value naming a display that cannot be opened; the program must report it
            // by that name.
            QTest::addRow("%s, a display that is not there", name.constData())
                << program << QStringLiteral(":4711") << QString()
                << QStringLiteral("the X display :4711 cannot be opened");
            QTest::addRow("%s, xcb asked for", name.constData()) << program << QString() << QStringLiteral("xcb")
                                                    << QStringLiteral("no X display is set (DISPLAY)");
        }
    }

    void windowedProgramsNeedADisplay()
    {
        QFETCH(QString, program);
        QFETCH(QString, display);
        QFETCH(QString, platform);
        QFETCH(QString, reason);

        auto environment = TestProgram::environment();
        // All three are removed so neither the host's session nor the inherited environment can
        // supply a display; only the row's values reach the program.
        for (const auto& variable : {QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
                                     QStringLiteral("QT_QPA_PLATFORM")}) {
            environment.remove(variable);
        }
        if (!display.isEmpty()) {
            environment.insert(QStringLiteral("DISPLAY"), display);
        }
        if (!platform.isEmpty()) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        }
        // No arguments, so the program goes on past option handling to the point where it needs a
        // display.
        const auto result = TestProgram::run(program, {}, environment);
        QVERIFY(result.finished);
        // Exactly 1, so an abort or crash with another code fails the case.
        QCOMPARE(result.exitCode, 1);
        // For example: "corlan-master needs a display, but no X display is set (DISPLAY)."
        QVERIFY2(result.errors.startsWith(QStringLiteral("%1 needs a display, but %2.").arg(program, reason)),
                 qPrintable(result.errors));
        QVERIFY(!result.errors.contains(QLatin1String("Reinstalling")));
    }
};

CORLAN_TEST_GUILESS_MAIN(ProgramOptionsTest)

#include "test_programoptions.moc"
