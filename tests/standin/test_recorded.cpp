#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "standin/EventLog.h"
#include "standin/Firewall.h"
#include "standin/Power.h"
#include "standin/Services.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"

using namespace standin;
using testing::Facility;

// Actions that would change this machine are recorded and never carried out.
class RecordedTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Starts every case with no recorded calls and no scripted states, so exact counts such as
        // size() == 1 below hold per case.
        testing::reset();
    }

    void firewallRulesAreKeptNotApplied()
    {
        firewall::Rule tcp;
        tcp.name = QStringLiteral("Corlan Server");
        tcp.applicationPath = QStringLiteral("/usr/bin/corlan-server");
        tcp.description = tcp.name;
        tcp.grouping = tcp.name;
        auto udp = tcp;
        udp.name = tcp.name + QStringLiteral(" (UDP)");
        udp.protocol = firewall::Protocol::Udp;

        // Removing rules that do not exist yet still succeeds, and the call is recorded like any
        // other.
        QVERIFY(firewall::removeRules(tcp.name));
        QVERIFY(firewall::addRule(tcp));
        QVERIFY(firewall::addRule(udp));
        // Rules come back in the order they were added.
        QCOMPARE(firewall::rules(), (QList<firewall::Rule>{tcp, udp}));

        // Removal matches the exact name: 'Corlan Server (UDP)' starts with the removed name yet
        // survives.
        QVERIFY(firewall::removeRules(tcp.name));
        QCOMPARE(firewall::rules(), QList<firewall::Rule>{udp});

        const auto calls = testing::calls(Facility::Firewall);
        QStringList operations;
        for (const auto& call : calls) {
            // Flattens each record to 'operation arg1,arg2'; for these firewall calls the only
            // argument is the rule name, giving e.g. 'addRule Corlan Server (UDP)'.
            operations.append(call.operation + QLatin1Char(' ') + call.arguments.join(QLatin1Char(',')));
        }
        QCOMPARE(operations, (QStringList{QStringLiteral("removeRules Corlan Server"), QStringLiteral("addRule Corlan Server"),
                                          QStringLiteral("addRule Corlan Server (UDP)"), QStringLiteral("removeRules Corlan Server")}));
        // calls[2] is the UDP addRule; its details hold the protocol as a plain number, not as the
        // enum name.
        QCOMPARE(calls[2].details.value(QStringLiteral("protocol")).toInt(), 17);
    }

    void firewallServiceStopped()
    {
        // With the firewall service scripted as stopped, addRule must fail, keep no rule and set
        // ErrorFirewallServiceNotRunning.
        testing::setServiceState(QStringLiteral("MpsSvc"), services::State::Stopped);
        firewall::Rule rule;
        rule.name = QStringLiteral("x");
        QVERIFY(!firewall::addRule(rule));
        QCOMPARE(lastError(), ErrorFirewallServiceNotRunning);
        QVERIFY(firewall::rules().isEmpty());
        // The failed attempt is still recorded, as exactly one call.
        QCOMPARE(testing::calls(Facility::Firewall).size(), 1);
    }

    void shutdownIsRecorded_data()
    {
        QTest::addColumn<quint32>("flags");
        // Each row is a different combination of shutdown flags; the case checks that the combined
        // value reaches the record unchanged.
        QTest::newRow("reboot") << quint32(power::Restart | power::ForceSelf | power::ForceOthers);
        QTest::newRow("power off with updates")
            << quint32(power::PowerOff | power::ForceSelf | power::ForceOthers | power::InstallUpdates);
    }

    void shutdownIsRecorded()
    {
        QFETCH(quint32, flags);
        // shutdown reports success although nothing happens; the reason value is passed through as
        // given.
        QVERIFY(power::shutdown(flags, 0x80000000));
        const auto calls = testing::calls(Facility::Power);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].operation, QStringLiteral("shutdown"));
        QCOMPARE(calls[0].details.value(QStringLiteral("flags")).toUInt(), flags);
        QCOMPARE(calls[0].details.value(QStringLiteral("reason")).toUInt(), 0x80000000u);
    }

    void systemCommandsAreNotRun()
    {
        const QString marker = QDir::temp().filePath(QStringLiteral("ran"));
        const auto result = power::runSystemCommand(QStringLiteral("/usr/bin/touch"), {marker});
        // A command with no script answers exit code 0 and empty output.
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.output.isEmpty());
        // The marker file would exist had touch really run.
        QVERIFY(!QFile::exists(marker));
        // The recorded arguments are the program followed by its own arguments.
        QCOMPARE(testing::calls(Facility::Power).constFirst().arguments, (QStringList{QStringLiteral("/usr/bin/touch"), marker}));
    }

    void systemCommandsAnswerAsScripted()
    {
        // An empty argument list scripts the fallback answer for powercfg: any call not matched
        // exactly, such as '/setactive x' below, gets exit code 1.
        testing::setCommandResult(QStringLiteral("powercfg"), {}, {1, {}});
        // An exact argument match takes precedence over the fallback.
        testing::setCommandResult(QStringLiteral("powercfg"), {QStringLiteral("/getactivescheme")},
                                  {0, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)"});
        QCOMPARE(power::runSystemCommand(QStringLiteral("powercfg"), {QStringLiteral("/getactivescheme")}).output.left(17),
                 QByteArray("Power Scheme GUID"));
        QCOMPARE(power::runSystemCommand(QStringLiteral("powercfg"), {QStringLiteral("/setactive"), QStringLiteral("x")}).exitCode, 1);
        // A program with no script at all still answers 0.
        QCOMPARE(power::runSystemCommand(QStringLiteral("sc"), {QStringLiteral("stop")}).exitCode, 0);
        // Scripted and unscripted calls are all recorded: three in total.
        QCOMPARE(testing::calls(Facility::Power).size(), 3);
    }

    void logoffIsRecorded()
    {
        QVERIFY(sessions::logoff(1));
        // Session 42 is unknown, so logoff fails and, unlike the firewall case, leaves no record.
        QVERIFY(!sessions::logoff(42));
        const auto calls = testing::calls(Facility::Sessions);
        QCOMPARE(calls.size(), 1);
        // The session id is recorded as the string '1'.
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("1")});
    }

    void services()
    {
        const auto name = QStringLiteral("CorlanService");
        // An unregistered name yields an empty optional and sets ErrorServiceDoesNotExist.
        QVERIFY(!services::state(name).has_value());
        QCOMPARE(lastError(), ErrorServiceDoesNotExist);
        QVERIFY(services::registerService(name, QStringLiteral("/usr/bin/corlan-service")));
        // A second registration under the same name fails with ErrorServiceExists.
        QVERIFY(!services::registerService(name, QStringLiteral("/usr/bin/corlan-service")));
        QCOMPARE(lastError(), ErrorServiceExists);
        QCOMPARE(services::state(name), services::State::Stopped);
        // Stopping a service that is already stopped fails with ErrorServiceNotActive.
        QVERIFY(!services::stop(name));
        QCOMPARE(lastError(), ErrorServiceNotActive);
        QVERIFY(services::start(name));
        // The lookup ignores case: 'corlanservice' finds 'CorlanService'.
        QCOMPARE(services::state(QStringLiteral("corlanservice")), services::State::Running);
        QVERIFY(services::stop(name));
        QVERIFY(services::unregisterService(name));
        QVERIFY(!services::state(name).has_value());

        QStringList operations;
        for (const auto& call : testing::calls(Facility::Services)) {
            operations.append(call.operation);
        }
        // Failed register and stop attempts appear in the record; the state queries never do.
        QCOMPARE(operations, (QStringList{QStringLiteral("register"), QStringLiteral("register"), QStringLiteral("stop"),
                                          QStringLiteral("start"), QStringLiteral("stop"), QStringLiteral("unregister")}));
    }

    void eventLogWritesToSyslog()
    {
        const QString path = QDir::temp().filePath(QStringLiteral("log.sock"));
        const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrcpy(address.sun_path, QFile::encodeName(path).constData());
        QCOMPARE(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        qputenv("CORLAN_STANDIN_SYSLOG_SOCKET", QFile::encodeName(path));

        const auto source = eventlog::EventSource::open(QStringLiteral("corlan server"));
        QVERIFY(source.report(eventlog::EventType::Warning, 0, 0x20000001, QStringLiteral("S-1-5-18"),
                              {QStringLiteral("disk\nfull")}));
        char buffer[1024] = {};
        // Reads one datagram and leaves one byte spare, so the buffer stays zero-terminated for
        // the failure messages below.
        const auto size = recv(server, buffer, sizeof(buffer) - 1, 0);
        ::close(server);
        // A failed recv returns -1; clamping that to 0 gives an empty message, so the checks fail
        // instead of building a negative-length array.
        const auto message = QByteArray(buffer, int(qMax<ssize_t>(size, 0)));
        // The message must start with the priority field the test expects for a Warning event.
        QVERIFY2(message.startsWith("<12>"), message.constData());
        // The tag is the source name with its space turned into '_', followed by the pid, and the
        // newline in the text becomes a space. So 'corlan server' with 'disk\nfull' gives '
        // corlan_server[<pid>]: disk full'.
        const QByteArray expected = " corlan_server[" + QByteArray::number(getpid()) + "]: disk full";
        QVERIFY2(message.endsWith(expected), message.constData());

        const auto calls = testing::calls(Facility::EventLog);
        QCOMPARE(calls.size(), 1);
        // The record keeps the original strings, newline included, and the event id in its
        // details.
        QCOMPARE(calls[0].arguments, QStringList{QStringLiteral("disk\nfull")});
        QCOMPARE(calls[0].details.value(QStringLiteral("eventId")).toUInt(), 0x20000001u);

        // Without a listener the event is lost and the report says so.
        QFile::remove(path);
        // Removing the socket file also frees the path, so the next run's bind on the same name
        // can succeed.
        QVERIFY(!source.report(eventlog::EventType::Error, 0, 1, {}, {QStringLiteral("x")}));
        // A source opened with an empty name cannot report and sets ErrorInvalidHandle.
        QVERIFY(!eventlog::EventSource::open(QString()).report(eventlog::EventType::Error, 0, 1, {}, {QStringLiteral("x")}));
        QCOMPARE(lastError(), ErrorInvalidHandle);
        // Unsetting the variable keeps later cases from sending to the removed socket.
        qunsetenv("CORLAN_STANDIN_SYSLOG_SOCKET");
    }

    // Machine actions also reach the action log, one line each, so a test can read what another
    // process did; other calls (a ping, a process start) do not.
    void machineActionsReachTheActionLog()
    {
        QTemporaryDir dir;
        const auto path = dir.filePath(QStringLiteral("actions.log"));
        // Lines are appended only while this variable names a file.
        qputenv(testing::ActionLogVariable, QFile::encodeName(path));
        power::shutdown(power::PowerOff | power::ForceOthers, 7);
        // The logoff is logged only when a current session exists; the expected count below allows
        // for both cases.
        sessions::logoff(sessions::currentSession());
        power::runSystemCommand(QStringLiteral("powercfg"), {QStringLiteral("/h"), QStringLiteral("off")});
        services::registerService(QStringLiteral("CorlanService"), QStringLiteral("/opt/x b/corlan-service"));
        qunsetenv(testing::ActionLogVariable);
        // This shutdown is logged nowhere, because the variable was unset first.
        power::shutdown(power::Restart, 0);

        const auto log = testing::actionLog(path);
        // Shutdown, command and registration always give 3 lines, plus 1 for the logoff when there
        // is a current session.
        QCOMPARE(log.size(), 3 + (sessions::currentSession() != InvalidSession ? 1 : 0));
        QCOMPARE(log.first().value(QStringLiteral("facility")).toString(), QStringLiteral("Power"));
        QCOMPARE(log.first().value(QStringLiteral("operation")).toString(), QStringLiteral("shutdown"));
        QCOMPARE(log.first().value(QStringLiteral("details")).toMap().value(QStringLiteral("flags")).toUInt(),
                 quint32(power::PowerOff | power::ForceOthers));
        // Each line carries the pid of the writing process, so entries from several processes can
        // be told apart.
        QCOMPARE(log.first().value(QStringLiteral("pid")).toLongLong(), qint64(QCoreApplication::applicationPid()));
        // The path containing a space stays one argument.
        QCOMPARE(log.last().value(QStringLiteral("arguments")).toStringList(),
                 (QStringList{QStringLiteral("CorlanService"), QStringLiteral("/opt/x b/corlan-service")}));
        // The second-to-last line is the command, whichever way the logoff went.
        QCOMPARE(log.at(log.size() - 2).value(QStringLiteral("arguments")).toStringList(),
                 (QStringList{QStringLiteral("powercfg"), QStringLiteral("/h"), QStringLiteral("off")}));
    }

    void resetClearsScriptsAndRecords()
    {
        // Scripts a service state and records one shutdown, so reset has both kinds of state to
        // clear.
        testing::setServiceState(QStringLiteral("hidserv"), services::State::Running);
        power::shutdown(power::Restart, 0);
        testing::reset();
        QVERIFY(testing::calls().isEmpty());
        // The scripted hidserv entry is gone, not merely reset to a default.
        QVERIFY(!services::state(QStringLiteral("hidserv")).has_value());
        // Recording stays switched on after reset.
        QVERIFY(testing::isRecording());
    }
};

CORLAN_TEST_GUILESS_MAIN(RecordedTest)
#include "test_recorded.moc"
