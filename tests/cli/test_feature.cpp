/*
 * Runs the corlan-cli `feature` command as a child process and checks its standard output, its
 * standard error and its exit code. initTestCase writes a key pair and a configuration that holds
 * three free ports. The command line and every corlan-server this file starts share that
 * configuration. Tests that need a server start one, wait until its port accepts a connection, run
 * the command and then stop the server. Helpers such as useLogonAuthentication change the shared
 * configuration and the environment only until their guard runs, so later tests see the baseline
 * again.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "FreePort.h"

namespace
{

// The echo feature's UID, used to address it without its name and compared against the UID column
// of the `show` table.
const QString echoFeatureUid = QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10");

using FreePort::freePort;

}

// The feature module over the echo test plug-in: lists, the feature table, command help and
// starting and stopping a feature through a real corlan-server.
class FeatureCommandsTest : public QObject
{
    Q_OBJECT
private:
    // Puts "feature" in front of the arguments, so callers pass only the subcommand and its
    // arguments; the result carries exitCode, output, errors and finished.
    static TestProgram::Result feature(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("feature")} + arguments);
    }

    // Empty lines are dropped so that a trailing newline or blank line does not shift the indexes
    // the list and table checks use.
    static QStringList lines(const QString& text)
    {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Folder with the test-platform and echo-feature plug-ins; tests that need the log-on plug-in
    // copy it into this folder's path() and remove it again.
    CoreTestSupport::PluginFolder m_plugins{{QStringLiteral("test-platform"), QStringLiteral("echo-feature")}};

private Q_SLOTS:
    // A key pair the command line authenticates with and the server trusts, and the ports of a
    // server that runs only in the tests that start it.
    void initTestCase()
    {
        // Without the key pair no command can authenticate, so a failure here stops the whole test
        // case.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));

        // Chosen once and reused by every server start; storeConfiguration writes the same three
        // ports for the command line and the server.
        m_serverPort = freePort();
        m_vncServerPort = freePort();
        m_workerManagerPort = freePort();
        // An unchanged baseline holding only the ports; the guard from useLogonAuthentication
        // writes this same baseline back.
        storeConfiguration([](CorlanConfiguration&) {});
    }

    void listIncludesMetaFeatures()
    {
        const auto run = feature({QStringLiteral("list")});
        QCOMPARE(run.exitCode, 0);

        const auto names = lines(run.output);
        const auto echo = names.indexOf(QStringLiteral("TestEcho"));
        QVERIFY(echo >= 0);
        // The meta feature must follow TestEcho directly; value() yields an empty string if
        // TestEcho is the last line, so the check fails instead of reading past the end.
        QCOMPARE(names.value(echo + 1), QStringLiteral("TestEchoMeta"));
    }

    void showSkipsMetaFeaturesAndSortsByName()
    {
        const auto run = feature({QStringLiteral("show")});
        QCOMPARE(run.exitCode, 0);

        const auto table = lines(run.output);
        // simplified() collapses the padding between columns, so the header check does not depend
        // on column widths.
        QCOMPARE(table[1].simplified(), QStringLiteral("| Name | Description | Master | Service | Worker | UID | Plugin |"));

        // The first three lines and the last are treated as frame and header; with 10 lines, for
        // example, indexes 3 to 8 remain, which is six feature rows.
        const auto rows = table.mid(3, table.size() - 4);
        QStringList names;
        for (const auto& row : rows) {
            // The text between the first and the second bar is the Name cell.
            names.append(row.section(QLatin1Char('|'), 1, 1).trimmed());
        }
        auto sorted = names;
        sorted.sort();
        QCOMPARE(names, sorted);
        QVERIFY(!names.contains(QStringLiteral("TestEchoMeta")));

        const auto echoRow = rows.value(names.indexOf(QStringLiteral("TestEcho")));
        // Splitting on the bar leaves an empty piece before the first one, so mid(1, 7) takes the
        // seven cells from Name to Plugin.
        const auto cells = echoRow.split(QLatin1Char('|')).mid(1, 7);
        QStringList trimmed;
        for (const auto& cell : cells) {
            trimmed.append(cell.trimmed());
        }
        // Master and Service are empty and Worker is marked with "x", so the echo feature exists
        // only on the worker side.
        QCOMPARE(trimmed, (QStringList{QStringLiteral("TestEcho"), QStringLiteral("Echo for tests"), QString(), QString(),
                                       QStringLiteral("x"), QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10"),
                                       QStringLiteral("EchoFeature")}));
    }

    // Each row gives the words after "help", how the output must start, the whole error text and
    // the exit code.
    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("outputStart");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("exitCode");

        QTest::newRow("list") << QStringList{QStringLiteral("list")} << QStringLiteral("USAGE") << QString() << 0;
        QTest::newRow("show") << QStringList{QStringLiteral("show")} << QStringLiteral("USAGE") << QString() << 0;
        QTest::newRow("start") << QStringList{QStringLiteral("start")} << QStringLiteral("USAGE") << QString() << 0;
        QTest::newRow("stop") << QStringList{QStringLiteral("stop")} << QStringLiteral("USAGE") << QString() << 0;
        // With no command word, help lists the available commands instead of one usage text.
        QTest::newRow("no word") << QStringList{} << QStringLiteral("Available commands:") << QString() << 0;
        // "List" differs from "list" only in case and is still unknown, so command words are
        // matched with case sensitivity.
        QTest::newRow("unknown word") << QStringList{QStringLiteral("List")} << QString()
                                      << QStringLiteral("[ERROR] The specified command does not exist or no help is available for it.")
                                      << 255;
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, outputStart);
        QFETCH(QString, error);
        QFETCH(int, exitCode);

        // Help for a command that does not exist is a mistake, and exits so.
        const auto run = feature(QStringList{QStringLiteral("help")} + arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.errors.trimmed(), error);
        QVERIFY(run.output.trimmed().startsWith(outputStart));
        // Only help for a single command has a USAGE section, and it must also have a DESCRIPTION.
        if (outputStart == QLatin1String("USAGE")) {
            QVERIFY(run.output.contains(QLatin1String("DESCRIPTION")));
        }
    }

    void startHelpShowsArgumentsAndExamples()
    {
        const auto run = feature({QStringLiteral("help"), QStringLiteral("start")});
        QVERIFY(run.output.contains(QLatin1String("HOST ADDRESS")));
        QVERIFY(run.output.contains(QLatin1String("ARGUMENTS")));
        // The example JSON argument is printed in quotes with its inner quotes escaped, as it
        // would be typed in a shell.
        QVERIFY(run.output.contains(QLatin1String("\"{\\\"text\\\":\\\"Test message\\\"}\"")));
    }

    // Each expected error is a prefix, because the JSON error goes on with the parser's own
    // message.
    void refusedArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        const auto host = QStringLiteral("127.0.0.1");
        QTest::newRow("start without feature") << QStringList{QStringLiteral("start"), host}
                                               << QStringLiteral("[ERROR] Not enough arguments given");
        QTest::newRow("stop without arguments") << QStringList{QStringLiteral("stop")}
                                                << QStringLiteral("[ERROR] Not enough arguments given");
        // Feature names are matched with case sensitivity, so the lower-case name is refused like
        // an unknown one.
        QTest::newRow("name in other case") << QStringList{QStringLiteral("start"), host, QStringLiteral("testecho")}
                                            << QStringLiteral("[ERROR] Invalid feature name or UID specified");
        // A new random UUID, so it matches no loaded feature.
        QTest::newRow("unknown uid") << QStringList{QStringLiteral("stop"), host, QUuid::createUuid().toString()}
                                     << QStringLiteral("[ERROR] Invalid feature name or UID specified");
        // A valid UID but truncated JSON, so only the arguments are at fault.
        QTest::newRow("invalid JSON") << QStringList{QStringLiteral("start"), host, echoFeatureUid, QStringLiteral("{\"a\":")}
                                      << QStringLiteral("[ERROR] Error parsing the JSON-encoded arguments: ");
    }

    void refusedArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);

        const auto run = feature(arguments);
        // A command that hung is reported as not finished rather than compared by an exit code it
        // never gave.
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.errors.startsWith(error), qPrintable(run.errors));
    }

    void startFailsWithoutServer()
    {
        // Nobody listens at the configured server port while no server runs.
        const auto run = feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("TestEcho")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        // The reason goes to standard error and the short verdict "[FAIL]" goes to standard
        // output.
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] Could not establish a connection to host 127.0.0.1"));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[FAIL]"));
    }

    // Covers lookup by name, by a UID in braces with a JSON array as arguments, and stopping by a
    // UID without braces.
    void startAndStopThroughServer_data()
    {
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("start by name") << QStringList{QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                      QStringLiteral("TestEcho")};
        QTest::newRow("start by uid in braces, array arguments")
            << QStringList{QStringLiteral("start"), QStringLiteral("127.0.0.1"), QLatin1Char('{') + echoFeatureUid + QLatin1Char('}'),
                           QStringLiteral("[1]")};
        QTest::newRow("stop by uid") << QStringList{QStringLiteral("stop"), QStringLiteral("127.0.0.1"), echoFeatureUid};
    }

    void startAndStopThroughServer()
    {
        QFETCH(QStringList, arguments);

        QProcess server;
        // Each data row gets a server of its own, so no row depends on what another row started.
        startServer(server);

        QVERIFY(waitForServerPort());

        const auto run = feature(arguments);

        // The server is stopped before any check, because a failing check returns from the
        // function and would skip stopping it.
        stopServer(server);

        QVERIFY(run.finished);
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QCOMPARE(run.exitCode, 0);
    }

    // A provider that refuses the arguments sends nothing; the command says so instead of "[OK]".
    void startFailsWhenNothingIsSent()
    {
        // CORLAN_BUILD_DIR locates the built plug-ins; the log-on plug-in is copied only if the
        // test folder does not have it yet.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        const auto logonControl = QDir(m_plugins.path()).filePath(QStringLiteral("logoncontrol.so"));
        QVERIFY(QFile::exists(logonControl) ||
                QFile::copy(builtPlugins.filePath(QStringLiteral("logoncontrol.so")), logonControl));
        // Removed on every way out of the function, so later tests see only the plug-ins the
        // folder was created with.
        const auto removePlugin = qScopeGuard([&logonControl]() { QFile::remove(logonControl); });

        QProcess server;
        startServer(server);
        QVERIFY(waitForServerPort());
        // An empty user name is the argument the provider refuses here.
        const auto run = feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("UserLogin"),
                                  QStringLiteral("{\"username\":\"\"}")});
        stopServer(server);

        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.errors.trimmed(),
                 QStringLiteral("[ERROR] Failed to send feature control message to host 127.0.0.1"));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[FAIL]"));
    }

    // A server that refuses the master is a final answer: the command does not wait for the rest of
    // its time for a connection.
    void startEndsAtOnceWhenAccessIsDenied()
    {
        // This server alone restricts access to a group nobody is in.
        QTemporaryDir serverConfiguration;
        // The temporary folder replaces the configuration directory only while the restricted
        // configuration is written and the server starts; the server keeps the environment it was
        // started with.
        const auto ownConfiguration = qgetenv("CORLAN_SYSTEM_CONFIG_DIR");
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", serverConfiguration.path().toLocal8Bit());
        storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setAccessRestrictedToUserGroups(true);
            configuration.setAuthorizedUserGroups({QStringLiteral("no-such-group")});
        });
        QProcess server;
        startServer(server);
        // Restored before the command runs, so the command line reads the unrestricted
        // configuration with the normal ports.
        qputenv("CORLAN_SYSTEM_CONFIG_DIR", ownConfiguration);
        QVERIFY(waitForServerPort());

        QElapsedTimer elapsed;
        elapsed.start();
        // The timer spans the whole command, from start to exit.
        const auto run = feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("TestEcho")});
        const auto duration = elapsed.elapsed();
        stopServer(server);

        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] Could not establish a connection to host 127.0.0.1"));
        // Well below the 30 s a computer that is not there yet is waited for.
        QVERIFY2(duration < 20000, qPrintable(QString::number(duration)));
    }

    // A computer whose server is not there yet (still booting, restarting) is waited for.
    void startWaitsForServerThatComesLater()
    {
        // The server is started first: on a loaded machine its start may take longer than the
        // command waits. The command is pointed at a port where nothing listens until, five
        // seconds later, a relay to the running server opens there.
        QProcess server;
        startServer(server);
        const auto stop = qScopeGuard([&server]() { stopServer(server); });
        QVERIFY(waitForServerPort());

        // Nothing listens on this port yet, so the command's first attempts to connect are
        // refused.
        const auto relayPort = freePort();
        QProcess command;
        // Started without waiting for it to end, so this test can open the relay while the command
        // is still running.
        TestProgram::start(command, QStringLiteral("corlan-cli"),
                           {QStringLiteral("feature"), QStringLiteral("start"),
                            QStringLiteral("127.0.0.1:%1").arg(relayPort), QStringLiteral("TestEcho")});
        QVERIFY(command.waitForStarted());

        QTest::qWait(5000);
        // Still running after five seconds shows that the command keeps trying rather than failing
        // at the first refused connection.
        QCOMPARE(command.state(), QProcess::Running);

        QTcpServer relay;
        QVERIFY(relay.listen(QHostAddress::LocalHost, relayPort));
        connect(&relay, &QTcpServer::newConnection, &relay, [this, &relay]() {
            // One signal can stand for several waiting connections, so all of them are taken.
            while (auto* incoming = relay.nextPendingConnection()) {
                // Made a child of the incoming socket, so it is deleted with it; data is copied
                // both ways and a disconnect on one side closes the other.
                auto* outgoing = new QTcpSocket(incoming);
                connect(incoming, &QTcpSocket::readyRead, outgoing,
                        [incoming, outgoing]() { outgoing->write(incoming->readAll()); });
                connect(outgoing, &QTcpSocket::readyRead, incoming,
                        [incoming, outgoing]() { incoming->write(outgoing->readAll()); });
                connect(incoming, &QTcpSocket::disconnected, outgoing, &QTcpSocket::disconnectFromHost);
                connect(outgoing, &QTcpSocket::disconnected, incoming, &QTcpSocket::disconnectFromHost);
                // The relay's far end is the real server's port.
                outgoing->connectToHost(QHostAddress::LocalHost, m_serverPort);
            }
        });
        // The relay needs this thread's event loop while the command runs.
        QVERIFY(QTest::qWaitFor([&command]() { return command.state() == QProcess::NotRunning; }, 60000));

        const auto errors = QString::fromUtf8(command.readAllStandardError());
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
        QCOMPARE(QString::fromUtf8(command.readAllStandardOutput()).trimmed(), QStringLiteral("[OK]"));
        QCOMPARE(command.exitCode(), 0);
    }

    // Logon authentication wants a user name and a password. A command-line program opens no window
    // for them (there may be no one to see it): without a terminal to ask on, it says so and ends.
    void logonWithoutTerminalFailsAtOnce()
    {
        // The UserLogin feature comes from the log-on plug-in, which is removed again when the
        // function ends.
        const auto logonControl = addLogonControl();
        const auto removePlugin = qScopeGuard([&logonControl]() { QFile::remove(logonControl); });
        // Logon authentication stays in force until this guard runs at the end of the function.
        const auto restore = useLogonAuthentication();

        QProcess command;
        TestProgram::start(command, QStringLiteral("corlan-cli"),
                           {QStringLiteral("feature"), QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("UserLogin"), QStringLiteral("{\"username\":\"student\"}")});
        QVERIFY(command.waitForStarted());
        // Standard input is a pipe from QProcess and not a terminal; closing it means a read gets
        // end of input instead of blocking.
        command.closeWriteChannel();
        // After 10 s the command is killed, so it does not outlive the test, and then the check
        // reports the hang.
        const auto finished = command.waitForFinished(10000);
        if (!finished) {
            command.kill();
            command.waitForFinished();
        }
        QVERIFY2(finished, "the command waits although no one can answer it");
        QCOMPARE(command.exitCode(), 255);
        const auto errors = QString::fromUtf8(command.readAllStandardError());
        QVERIFY2(errors.startsWith(QStringLiteral("[ERROR] Logon authentication needs a user name and a password, and "
                                                  "there is no terminal to ask for them.")),
                 qPrintable(errors));
        QCOMPARE(QString::fromUtf8(command.readAllStandardOutput()).trimmed(), QStringLiteral("[FAIL]"));
    }

    // On a terminal it asks, and the password is not shown while it is typed.
    void logonAsksOnTheTerminal()
    {
        // The echo feature is enough here, because only the prompts and their echo are checked.
        const auto restore = useLogonAuthentication();

        // The controlling side of a pseudo-terminal; O_NOCTTY keeps it from becoming this test's
        // controlling terminal.
        const auto terminal = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(terminal >= 0);
        const auto closeTerminal = qScopeGuard([terminal]() { ::close(terminal); });
        // The other side can be opened only after grantpt and unlockpt; ptsname gives its path.
        QVERIFY(grantpt(terminal) == 0 && unlockpt(terminal) == 0);
        const auto* side = ptsname(terminal);
        QVERIFY(side != nullptr);
        // Non-blocking, so read returns -1 when nothing is pending and readTerminal's loop ends
        // instead of stalling the test.
        fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);

        QProcess command;
        // Only standard input is the terminal; standard error stays a pipe, and the prompts are
        // looked for there.
        command.setStandardInputFile(QString::fromLocal8Bit(side));
        TestProgram::start(command, QStringLiteral("corlan-cli"),
                           {QStringLiteral("feature"), QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("TestEcho")});
        QVERIFY(command.waitForStarted());
        // The command may still be connecting when the checks end, so it is killed when the
        // function is left.
        const auto stop = qScopeGuard([&command]() {
            command.kill();
            command.waitForFinished();
        });

        QByteArray shown;
        // Collects everything the terminal shows, its echo of the typed input included, until a
        // read returns 0 or -1.
        const auto readTerminal = [&]() {
            char buffer[256];
            for (auto count = ::read(terminal, buffer, sizeof(buffer)); count > 0;
                 count = ::read(terminal, buffer, sizeof(buffer))) {
                shown.append(buffer, count);
            }
        };
        QByteArray errors;
        // Stops waiting once the prompt has appeared or the command has ended; the second check
        // makes an ended command without the prompt count as a failure.
        const auto waitForPrompt = [&](const QByteArray& prompt) {
            return QTest::qWaitFor(
                [&]() {
                    errors += command.readAllStandardError();
                    readTerminal();
                    return errors.contains(prompt) || command.state() == QProcess::NotRunning;
                },
                60000) &&
                   errors.contains(prompt);
        };

        QVERIFY2(waitForPrompt("User name: "), errors.constData());
        // Eight bytes are the name and its newline; with echo on, the terminal shows the name
        // back.
        QCOMPARE(::write(terminal, "student\n", 8), ssize_t(8));
        QVERIFY2(waitForPrompt("Password: "), errors.constData());
        // Twelve bytes are the password and its newline.
        QCOMPARE(::write(terminal, "hidden-word\n", 12), ssize_t(12));
        // Asked once each; then the command goes on to connect with them.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                readTerminal();
                // The name must have been shown and both input lines must have ended, which is
                // counted by their newlines.
                return shown.contains("student") && shown.count('\n') >= 2;
            },
            30000));
        // The password must never have appeared in what the terminal showed.
        QVERIFY2(!shown.contains("hidden-word"), shown.constData());
        errors += command.readAllStandardError();
        // The command must not have taken the path for running without a terminal.
        QVERIFY2(!errors.contains("no terminal"), errors.constData());
    }

private:
    // Copies the log-on plug-in to the test's plug-ins; its file name for removing it again.
    QString addLogonControl() const
    {
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        const auto logonControl = QDir(m_plugins.path()).filePath(QStringLiteral("logoncontrol.so"));
        // Copied only if it is absent, so a file left there earlier is reused.
        if (!QFile::exists(logonControl)) {
            QFile::copy(builtPlugins.filePath(QStringLiteral("logoncontrol.so")), logonControl);
        }
        return logonControl;
    }

    // Logon authentication without any key to fall back on, until the guard goes.
    QScopeGuard<std::function<void()>> useLogonAuthentication()
    {
        // The guard rewrites the baseline configuration, so it must be kept in a variable; a
        // result that is not stored would undo the change at once.
        storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::LogonAuthentication);
        });
        // qgetenv gives a null array when the variable is unset, which lets the guard tell "unset"
        // from "set to empty".
        const auto keyName = qgetenv("CORLAN_AUTH_KEY_NAME");
        // A key name with no key behind it, so no key pair can stand in for the log-on.
        qputenv("CORLAN_AUTH_KEY_NAME", "no-such-key");
        return QScopeGuard<std::function<void()>>([this, keyName]() {
            if (keyName.isNull()) {
                qunsetenv("CORLAN_AUTH_KEY_NAME");
            } else {
                qputenv("CORLAN_AUTH_KEY_NAME", keyName);
            }
            storeConfiguration([](CorlanConfiguration&) {});
        });
    }

    // The configuration of the command line and, unless a test gives it another, of the server.
    void storeConfiguration(const std::function<void(CorlanConfiguration&)>& change)
    {
        // Every call passes the same three ports, so a change to the configuration never moves the
        // server.
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, m_vncServerPort, m_workerManagerPort, change);
    }

    bool waitForServerPort() const
    {
        QTcpSocket probe;
        // Each attempt drops the previous socket and allows 100 ms to connect; qWaitFor repeats
        // until a connection succeeds or ServerStartTimeout has passed.
        const auto listening = QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100);
            },
            ServerStartTimeout);
        // Closes the successful probe, so the server does not keep it open as a client.
        probe.abort();
        return listening;
    }

    static void startServer(QProcess& server)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        // The server's plug-ins are looked for in "../plugins", relative to the directory of the
        // test program.
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        server.setProcessEnvironment(environment);
        // The server's error output appears in the test's own output; its standard output is kept
        // in a channel nobody reads.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        // A failing check here returns only from this helper; the caller goes on, and
        // waitForServerPort then fails.
        QVERIFY(server.waitForStarted());
    }

    static void stopServer(QProcess& server)
    {
        // A polite end first; kill is used only if the server does not end within
        // ServerStartTimeout.
        server.terminate();
        if (!server.waitForFinished(ServerStartTimeout)) {
            server.kill();
            server.waitForFinished();
        }
    }


    // A loaded two-core machine may take long to start the server.
    static constexpr int ServerStartTimeout = 120000;

    // Zero until initTestCase picks a port.
    quint16 m_serverPort{0};
    quint16 m_vncServerPort{0};
    quint16 m_workerManagerPort{0};
};

CORLAN_TEST_GUILESS_MAIN(FeatureCommandsTest)

#include "test_feature.moc"
