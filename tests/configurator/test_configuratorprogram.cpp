/*
 * Runs corlan-configurator as a separate process on a private Xvfb display and checks its
 * behaviour only from outside: through X11 windows found by title, its exit code and its standard
 * error log. A fake pkexec script, placed first on PATH, logs each call and exits with a status
 * chosen by the test, so elevation can be tested without running anything privileged. Before each
 * test the log is removed and a configuration that logs to standard error is stored. One QProcess
 * is reused by all tests, and cleanup kills any leftover run and clears the child modifier so that
 * one test's settings do not carry into the next.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxUpdate.h"
#include "ReadOnlyFolder.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "X11Windows.h"
#include "XvfbServer.h"

#include <sys/prctl.h>

namespace
{

// A start under load may take long; the program is never waited for without a bound.
constexpr int Timeout = 90000;

const auto MainWindowTitle = QStringLiteral("Labrix Configurator 4.11.4");

// Stands in for the desktop's elevation program: notes each call and ends with the status the
// test chose, without running anything.
const char* const FakeElevator = "#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> \"$FAKE_ELEVATOR_LOG\"\n"
                                 "exit \"${FAKE_ELEVATOR_STATUS:-0}\"\n";

}

// corlan-configurator as a process on a private X server, its windows seen from outside.
class ConfiguratorProgramTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Every later step needs the display and the window access created here.
        CORLAN_REQUIRE_XVFB(m_xvfb);
        m_windows.reset(new X11Windows(m_xvfb.display(), m_xvfb.authorityFile()));
        QVERIFY(m_windows->isOpen());
        QVERIFY(m_elevatorFolder.isValid());
        QFile elevator(m_elevatorFolder.filePath(QStringLiteral("pkexec")));
        QVERIFY(elevator.open(QIODevice::WriteOnly));
        elevator.write(FakeElevator);
        elevator.close();
        // The script is only found and run through PATH if it has the owner execute bit.
        QVERIFY(elevator.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void init()
    {
        // The script appends to this file, so removing it leaves each test with only its own
        // calls.
        QFile::remove(elevatorLog());
        // Warning is the default level; tests that need the page list in the log store Debug
        // again.
        storeConfiguration(Logger::LogLevel::Warning);
    }

    void cleanup()
    {
        if (m_program.state() != QProcess::NotRunning) {
            m_program.kill();
            m_program.waitForFinished();
        }
        // The capability drop set in storeNotWritable must not apply to later starts of the same
        // QProcess.
        m_program.setChildProcessModifier({});
    }

    // The window opens on the General page with the built-in rows first and the plug-in pages after
    // them; closing it ends the program normally.
    void windowShowsPages()
    {
        // The expected "pages:" line appears in standard error only at Debug level, so this test
        // raises it.
        storeConfiguration(Logger::LogLevel::Debug);
        start({}, {});
        const auto window = waitForWindow(MainWindowTitle);
        // A result of 0 means no window appeared in time or the program ended; its standard error
        // explains why.
        if (window == 0) {
            QFAIL(m_program.readAllStandardError().constData());
        }
        // Gives the window time to draw before the grab; more than four distinct colours shows the
        // image is not blank.
        QTest::qWait(500);
        const auto screenshot = m_windows->grab(window);
        QVERIFY(!screenshot.isNull());
        QVERIFY(Screenshots::distinctColors(screenshot) > 4);
        Screenshots::save(screenshot, QStringLiteral("configurator-window.png"));

        QVERIFY(m_windows->requestClose(window));
        QVERIFY(m_program.waitForFinished(Timeout));
        QCOMPARE(m_program.exitCode(), 0);
        const auto errors = QString::fromUtf8(m_program.readAllStandardError());
        const auto prefix = QStringLiteral("pages: General, Service, Master, Access control, ");
        QVERIFY2(errors.contains(prefix), qPrintable(errors));
        // The plug-in pages follow the built-in ones.
        const auto rows = errors.mid(errors.indexOf(prefix)).section(QLatin1Char('\n'), 0, 0).split(QStringLiteral(", "));
        QVERIFY2(rows.size() > 4, qPrintable(rows.join(QLatin1Char('|'))));
    }

    void elevation_data()
    {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("childStatus");
        QTest::addColumn<bool>("restart");
        QTest::newRow("elevated child succeeds") << QStringLiteral("1") << QStringList() << 0 << true;
        // The fake pkexec exits with 1 here, so the program stays in charge, reports insufficient
        // privileges and then opens its own window.
        QTest::newRow("elevated child fails") << QStringLiteral("1") << QStringList() << 1 << true;
        QTest::newRow("started elevated already") << QStringLiteral("1") << QStringList{QStringLiteral("-elevated")} << 0
                                                  << false;
        QTest::newRow("variable 0") << QStringLiteral("0") << QStringList() << 0 << false;
        // Only the value "1" triggers a restart; "0", text that is not a number and an unset
        // variable all open the window directly.
        QTest::newRow("variable not a number") << QStringLiteral("yes") << QStringList() << 0 << false;
        QTest::newRow("variable unset") << QString() << QStringList() << 0 << false;
    }

    void elevation()
    {
        QFETCH(QString, variable);
        QFETCH(QStringList, arguments);
        QFETCH(int, childStatus);
        QFETCH(bool, restart);
        auto environment = programEnvironment();
        // Set to 0 here and to 1 in storeNotWritable, whose comment calls that run an
        // administrator's.
        environment.insert(QStringLiteral("CORLAN_STANDIN_ADMINISTRATOR"), QStringLiteral("0"));
        if (!variable.isNull()) {
            environment.insert(QStringLiteral("CORLAN_CONFIGURATOR_ELEVATE"), variable);
        }
        environment.insert(QStringLiteral("FAKE_ELEVATOR_STATUS"), QString::number(childStatus));
        start(arguments, environment);

        // A successful elevated child replaces this run, which ends with 0 and never shows its
        // window.
        if (restart && childStatus == 0) {
            QVERIFY(m_program.waitForFinished(Timeout));
            QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(m_program.exitCode(), 0);
            QVERIFY(!hasWindow(MainWindowTitle));
        } else {
            if (restart) {
                const auto box = waitForWindow(QStringLiteral("Insufficient privileges"));
                if (box == 0) {
                    QFAIL(m_program.readAllStandardError().constData());
                }
                QVERIFY(!hasWindow(MainWindowTitle));
                QVERIFY(m_windows->requestClose(box));
            }
            const auto window = waitForWindow(MainWindowTitle);
            if (window == 0) {
                QFAIL(m_program.readAllStandardError().constData());
            }
            QVERIFY(!hasWindow(QStringLiteral("Insufficient privileges")));
            QVERIFY(m_windows->requestClose(window));
            QVERIFY(m_program.waitForFinished(Timeout));
            QCOMPARE(m_program.exitCode(), 0);
        }

        const auto calls = elevatorCalls();
        if (restart) {
            QCOMPARE(calls.size(), 1);
            // The script logs "$*", so the one line holds the program path followed by the
            // -elevated argument.
            QCOMPARE(calls.first(), TestProgram::path(QStringLiteral("corlan-configurator")) + QStringLiteral(" -elevated"));
        } else {
            QCOMPARE(calls, QStringList());
        }
    }

    // An administrator's run against a store it cannot write ends with -1 after saying so, unless
    // the log level is Debug.
    void storeNotWritable_data()
    {
        QTest::addColumn<bool>("debug");
        QTest::newRow("warning level") << false;
        QTest::newRow("debug level") << true;
    }

    void storeNotWritable()
    {
        QFETCH(bool, debug);
        storeConfiguration(debug ? Logger::LogLevel::Debug : Logger::LogLevel::Warning);
        const auto storeFile = systemStoreFile();
        QVERIFY(QFile::exists(storeFile));
        // The permission change is undone by the guard below so the store can be written again
        // after this test.
        const ReadOnlyFolder folder(QFileInfo(storeFile).absolutePath());
        QVERIFY(QFile::setPermissions(storeFile, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        const auto restore = qScopeGuard([&storeFile] {
            QFile::setPermissions(storeFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        });
        // As root the program could write anyway: it runs without the right to override file
        // permissions, as an administrator account without that right would.
        m_program.setChildProcessModifier([] {
            ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        });
        auto environment = programEnvironment();
        environment.insert(QStringLiteral("CORLAN_STANDIN_ADMINISTRATOR"), QStringLiteral("1"));
        start({}, environment);

        if (debug) {
            const auto window = waitForWindow(MainWindowTitle);
            if (window == 0) {
                QFAIL(m_program.readAllStandardError().constData());
            }
            QVERIFY(!hasWindow(QStringLiteral("Configuration not writable")));
            QVERIFY(m_windows->requestClose(window));
            QVERIFY(m_program.waitForFinished(Timeout));
            QCOMPARE(m_program.exitCode(), 0);
        } else {
            const auto box = waitForWindow(QStringLiteral("Configuration not writable"));
            if (box == 0) {
                QFAIL(m_program.readAllStandardError().constData());
            }
            QVERIFY(!hasWindow(MainWindowTitle));
            QVERIFY(m_windows->requestClose(box));
            QVERIFY(m_program.waitForFinished(Timeout));
            QCOMPARE(m_program.exitStatus(), QProcess::NormalExit);
            // An exit code of -1 shows up as 255, because a process exit status keeps only its low
            // 8 bits.
            QCOMPARE(m_program.exitCode(), 255);
            QVERIFY(!hasWindow(MainWindowTitle));
        }
    }

private:
    static void storeConfiguration(Logger::LogLevel level)
    {
        CoreTestSupport::storeConfiguration([level](CorlanConfiguration& configuration) {
            configuration.setLogLevel(level);
            configuration.setLogToStdErr(true);
            // The terms were accepted before: no notice covers the window.
            configuration.setUiTermsNoticeVersion(LbxUpdate::termsVersion());
        });
    }

    static QString systemStoreFile()
    {
        // The file under the system configuration folder named by CORLAN_SYSTEM_CONFIG_DIR.
        return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/Labrix.ini");
    }

    QString elevatorLog() const
    {
        return m_elevatorFolder.filePath(QStringLiteral("calls.txt"));
    }

    QStringList elevatorCalls() const
    {
        QFile file(elevatorLog());
        // The script creates the file only on its first call, so a missing file means no call at
        // all.
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Points the program at the private display, puts the fake pkexec ahead of the rest of PATH
    // and removes any inherited elevate variable, so only rows that set it trigger elevation.
    QProcessEnvironment programEnvironment() const
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        environment.insert(QStringLiteral("XAUTHORITY"), m_xvfb.authorityFile());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("PATH"),
                           m_elevatorFolder.path() + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
        environment.insert(QStringLiteral("FAKE_ELEVATOR_LOG"), elevatorLog());
        environment.remove(QStringLiteral("CORLAN_CONFIGURATOR_ELEVATE"));
        return environment;
    }

    void start(const QStringList& arguments, QProcessEnvironment environment)
    {
        // A QProcessEnvironment with no variables counts as empty, so passing {} selects the
        // default environment.
        if (environment.isEmpty()) {
            environment = programEnvironment();
        }
        m_program.setProcessEnvironment(environment);
        // Standard output is thrown away; only standard error is kept for the log checks.
        m_program.setStandardOutputFile(QProcess::nullDevice());
        m_program.start(TestProgram::path(QStringLiteral("corlan-configurator")), arguments);
        QVERIFY(m_program.waitForStarted());
    }

    bool hasWindow(const QString& title) const
    {
        return m_windows->findWindow(title) != 0;
    }

    unsigned long waitForWindow(const QString& title)
    {
        // Returns 0 on timeout; the predicate stops the wait early once the program has ended, so
        // no window can still appear.
        return m_windows->waitForWindow(title, Timeout, [this] { return m_program.state() == QProcess::NotRunning; });
    }



    XvfbServer m_xvfb;
    std::unique_ptr<X11Windows> m_windows;
    QTemporaryDir m_elevatorFolder;
    QProcess m_program;
};

CORLAN_TEST_GUILESS_MAIN(ConfiguratorProgramTest)

#include "test_configuratorprogram.moc"
