/*
 * Runs the command-line program's remote desk module as a child process and checks its exit code,
 * standard output and standard error against a table of argument lists. On a private X display it
 * then checks two things: a disabled remote control opens no window, and a view window connected
 * to a locally started server shows the framebuffer, takes focus and closes cleanly. initTestCase
 * writes the key pair and stores a configuration with a chosen server port before any case runs.
 * storeConfiguration rewrites that stored configuration, so the disabled-feature case has to
 * restore it itself.
 */
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "ProgramsOnDisplays.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "X11Windows.h"
#include "XvfbServer.h"

namespace
{

// Same uid as the remote control feature in the plug-in's feature list, in the braced lower-case
// form that the disabled-feature list is matched against.
const QString RemoteControlUid = QStringLiteral("{ca00ad68-1709-4abe-85e2-48dff6ccf8a2}");
// The offscreen VNC server's default background.
const QRgb OffscreenBackground = qRgb(0x19, 0x8c, 0xb3);

// Uses the folder named by CORLAN_BUILD_DIR, or the temporary folder when it is unset. The
// screenshots subfolder is created on each call, and each run overwrites the same file.
QString screenshotPath()
{
    const auto folder = qEnvironmentVariable("CORLAN_BUILD_DIR", QDir::tempPath());
    QDir(folder).mkpath(QStringLiteral("screenshots"));
    return QDir(folder).filePath(QStringLiteral("screenshots/remotedesk-view.png"));
}

}

// The module "remotedesk" of the real command-line program: its help and results, and a remote
// view window on a private X display, connected to a real corlan-server.
class RemoteDeskCommandLineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The server port is picked once here and reused by every case. Storing with no change writes
    // the base configuration that the ports in storeConfiguration belong to.
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        m_serverPort = ProgramsOnDisplays::freePort();
        storeConfiguration({});
    }

    // Error rows exit with 255. The errors column is matched only as a prefix of standard error.
    // An empty output column accepts either no output or the command list.
    void results_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errors");

        const auto notEnough =
            QStringLiteral("[ERROR] Not enough arguments given - use \"remotedesk help\" for more information\n");
        const auto commandList = QStringLiteral("Available commands:\n    control - Remote control\n"
                                                "    help - Show help about command\n    view - Remote view\n");
        QTest::newRow("help view") << QStringList{QStringLiteral("help"), QStringLiteral("view")} << 0
                                   << QStringLiteral("\nremotedesk view <host>\n\n") << QString();
        QTest::newRow("help control, more ignored")
            << QStringList{QStringLiteral("help"), QStringLiteral("control"), QStringLiteral("x")} << 0
            << QStringLiteral("\nremotedesk control <host>\n\n") << QString();
        // Help without a word, or for a word that is no command, is an invalid command.
        const auto invalid = QStringLiteral("[ERROR] Invalid command given\n");
        QTest::newRow("help without word") << QStringList{QStringLiteral("help")} << 255 << commandList << invalid;
        QTest::newRow("help help") << QStringList{QStringLiteral("help"), QStringLiteral("help")} << 255 << commandList
                                   << invalid;
        // Command names are case-sensitive, so VIEW is treated as an unknown word.
        QTest::newRow("help in capitals") << QStringList{QStringLiteral("help"), QStringLiteral("VIEW")} << 255
                                          << commandList << invalid;
        QTest::newRow("view without host") << QStringList{QStringLiteral("view")} << 255 << QString() << notEnough;
        QTest::newRow("control without host") << QStringList{QStringLiteral("control")} << 255 << QString() << notEnough;
    }

    void results()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errors);

        const auto run = TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("remotedesk")} + arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        // Only as many leading characters as the expected text has are compared, so text after the
        // message is allowed. For example, with no expected error, left(0) is empty and any
        // standard error passes.
        QCOMPARE(run.errors.left(errors.size()), errors);
        if (!output.isEmpty()) {
            QCOMPARE(run.output, output);
        } else {
            // The command list follows the error.
            QVERIFY(run.output.isEmpty() || run.output.startsWith(QLatin1String("Available commands:")));
        }
    }

    // Windows are listed while the command may still be running, so a window it opened briefly
    // would be counted. The configuration is restored before the first QVERIFY, because a failing
    // QVERIFY returns at once and would leave remote control disabled for the cases after it.
    void disabledControlOpensNothing()
    {
        XvfbServer display;
        CORLAN_REQUIRE_XVFB(display);
        storeConfiguration([](CorlanConfiguration& configuration) { configuration.setDisabledFeatures({RemoteControlUid}); });

        QProcess command;
        ProgramsOnDisplays::start(command, QStringLiteral("corlan-cli"),
                                  {QStringLiteral("remotedesk"), QStringLiteral("control"), QStringLiteral("127.0.0.1")},
                                  ProgramsOnDisplays::environment(&display));
        const auto finished = command.waitForFinished(ProgramsOnDisplays::Timeout);
        X11Windows windows(display.display(), display.authorityFile());
        const auto opened = windows.titledWindows();
        ProgramsOnDisplays::stop(command);
        storeConfiguration([](CorlanConfiguration& configuration) { configuration.setDisabledFeatures({}); });

        QVERIFY(finished);
        QCOMPARE(command.exitCode(), 255);
        QVERIFY(command.readAllStandardError().startsWith("[ERROR] Invalid command given"));
        QVERIFY(opened.isEmpty());
    }

    // The server runs without a display and must be listening on the configured port before the
    // view command starts on the private display. Every QVERIFY comes after both processes are
    // stopped, so a failure never leaves a child process running.
    void viewShowsComputerUntilClosed()
    {
        XvfbServer display;
        CORLAN_REQUIRE_XVFB(display);

        QProcess server;
        ProgramsOnDisplays::start(server, QStringLiteral("corlan-server"), {}, ProgramsOnDisplays::environment(nullptr));
        QVERIFY(ProgramsOnDisplays::waitUntilListening(server, m_serverPort));

        QProcess command;
        ProgramsOnDisplays::start(command, QStringLiteral("corlan-cli"),
                                  {QStringLiteral("remotedesk"), QStringLiteral("view"), QStringLiteral("127.0.0.1")},
                                  ProgramsOnDisplays::environment(&display));

        X11Windows windows(display.display(), display.authorityFile());
        QVERIFY(windows.isOpen());
        // Id 0 and an empty title until the poll below finds the window.
        X11Windows::Window window{0, {}};
        QImage screenshot;
        // The poll passes only when exactly one titled window exists, its grab has the server
        // background at the horizontal centre three quarters down (for a 640x480 grab that is
        // pixel 320,360), and its title has the expected suffix.
        const auto shown = QTest::qWaitFor(
            [&]() {
                const auto opened = windows.titledWindows();
                if (opened.size() != 1) {
                    return false;
                }
                window = opened.first();
                screenshot = windows.grab(window.id);
                return !screenshot.isNull() &&
                       screenshot.pixel(screenshot.width() / 2, screenshot.height() * 3 / 4) == OffscreenBackground &&
                       window.title.endsWith(QLatin1String(" - Labrix Remote Access"));
            },
            ProgramsOnDisplays::Timeout);
        // The last grab is saved even when the poll timed out, so a failed run leaves a picture to
        // inspect.
        if (!screenshot.isNull()) {
            screenshot.save(screenshotPath());
            qInfo("screenshot: %s, title: %s", qPrintable(screenshotPath()), qPrintable(window.title));
        }
        // Read right after the window appeared, to show that the command was still running while
        // it was shown.
        const auto running = command.state() == QProcess::Running;
        // Raised and given the keyboard.
        const auto focused = QTest::qWaitFor([&]() { return windows.focusedWindow() == window.id; }, 5000);

        // After this request the command is expected to exit with code 0, print [OK] and leave no
        // titled window behind.
        const auto closeSent = windows.requestClose(window.id);
        const auto finished = command.waitForFinished(ProgramsOnDisplays::Timeout);
        ProgramsOnDisplays::stop(command);
        ProgramsOnDisplays::stop(server);

        QVERIFY2(shown, qPrintable(command.readAllStandardError()));
        QVERIFY(running);
        QVERIFY(focused);
        QVERIFY(QRegularExpression(QStringLiteral("^(.+ - )?127\\.0\\.0\\.1 - Labrix Remote Access$"))
                    .match(window.title)
                    .hasMatch());
        QVERIFY(closeSent);
        QVERIFY(finished);
        QCOMPARE(command.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(command.readAllStandardOutput()), QStringLiteral("[OK]\n"));
        QVERIFY(windows.titledWindows().isEmpty());
    }

private:
    // The static locals pick the VNC and worker-manager ports on the first call only. Every later
    // rewrite therefore keeps the same ports and differs only in what the callback changes.
    void storeConfiguration(const std::function<void(CorlanConfiguration&)>& change)
    {
        static const auto vncServerPort = ProgramsOnDisplays::freePort();
        static const auto workerManagerPort = ProgramsOnDisplays::freePort();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, vncServerPort, workerManagerPort, change);
    }

    // Zero until initTestCase picks a free port.
    quint16 m_serverPort{0};
};

CORLAN_TEST_GUILESS_MAIN(RemoteDeskCommandLineTest)

#include "test_commandline.moc"
