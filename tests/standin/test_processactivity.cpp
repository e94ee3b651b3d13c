/*
 * Exercises the process and TCP queries: parsing kernel TCP tables, reading the live tables
 * together with their owning processes, tables scripted through testing::setTcpTable, finding a
 * program by its full name, and processes::startDetached while an action log is set. init resets
 * the testing state before each test. scriptedTables and detachedStartsAreRecordedNotRun also call
 * testing::reset midway, to show that scripted tables and a refused start both end with it.
 */
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include "TestEnvironment.h"
#include "standin/DetachedProcesses.h"
#include "standin/Processes.h"
#include "standin/TcpTable.h"
#include "standin/Testing.h"

using namespace standin;
using network::AddressFamily;
using network::TcpConnection;
using network::TcpState;

// What the updater asks of the machine before and when it updates: which programs run, which TCP
// connections are open and by whom, and the start of the detached update script.
class ProcessActivityTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        testing::reset();
    }

    void parsesKernelTables()
    {
        const QByteArray ipv4 =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 0100007F:5274 0100007F:A2B4 01 00000000:00000000 00:00000000 00000000     0        0 4242 1 0\n"
            "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17 1 0\n"
            "   2: broken line\n"
            "   3: 0A00A8C0:C350 0502A8C0:5398 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n";
        // The broken line is skipped, which leaves 3 of the 4 rows. Port 5274 hex is 21108 and
        // 1F90 is 8080. State 01 is Established, 0A is Listen and 06 is TimeWait.
        const auto rows = network::parseTcpTable(ipv4, AddressFamily::IPv4);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].localAddress, QHostAddress(QStringLiteral("127.0.0.1")));
        QCOMPARE(rows[0].localPort, quint16(21108));
        QCOMPARE(rows[0].remotePort, quint16(41652));
        QCOMPARE(rows[0].state, TcpState::Established);
        // The text alone names no process, so the owner is InvalidProcess.
        QCOMPARE(rows[0].owningProcess, InvalidProcess);
        QCOMPARE(rows[1].state, TcpState::Listen);
        QCOMPARE(rows[1].localPort, quint16(8080));
        QCOMPARE(rows[2].localAddress, QHostAddress(QStringLiteral("192.168.0.10")));
        QCOMPARE(rows[2].remoteAddress, QHostAddress(QStringLiteral("192.168.2.5")));
        QCOMPARE(rows[2].remotePort, quint16(21400));
        QCOMPARE(rows[2].state, TcpState::TimeWait);

        const QByteArray ipv6 =
            "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            "   0: 00000000000000000000000001000000:5274 0000000000000000FFFF00000100007F:A2B4 01 00000000:00000000 00:00000000 00000000     0        0 99 1 0\n";
        // An IPv6 address is four 32-bit words, each in host byte order, which yields ::1 and a
        // mapped IPv4 address here.
        const auto rows6 = network::parseTcpTable(ipv6, AddressFamily::IPv6);
        QCOMPARE(rows6.size(), 1);
        QCOMPARE(rows6[0].localAddress, QHostAddress(QStringLiteral("::1")));
        QCOMPARE(rows6[0].remoteAddress, QHostAddress(QStringLiteral("::ffff:127.0.0.1")));
        QCOMPARE(rows6[0].localPort, quint16(21108));
        QCOMPARE(rows6[0].state, TcpState::Established);
    }

    void realConnectionsWithTheirOwner()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(client.waitForConnected(10000));
        // Both ends must exist before the table is read, so that all three rows are present.
        QVERIFY(server.waitForNewConnection(10000));

        const auto table = network::tcpTable(AddressFamily::IPv4);
        QVERIFY(table.has_value());
        const auto self = ProcessId(::getpid());
        bool listening = false;
        bool accepted = false;
        bool connecting = false;
        // Each flag keeps the outcome of the last matching row. The three rows sought are the
        // listener, the accepted end and the client end, each owned by this process.
        for (const auto& row : *table) {
            if (row.localPort == server.serverPort() && row.state == TcpState::Listen) {
                listening = row.owningProcess == self;
            }
            if (row.localPort == server.serverPort() && row.state == TcpState::Established) {
                accepted = row.owningProcess == self && row.remotePort == client.localPort();
            }
            if (row.localPort == client.localPort() && row.state == TcpState::Established) {
                connecting = row.owningProcess == self && row.remotePort == server.serverPort();
            }
        }
        QVERIFY(listening);
        QVERIFY(accepted);
        QVERIFY(connecting);
        // IPv6 must be readable even though this test opened no IPv6 socket.
        QVERIFY(network::tcpTable(AddressFamily::IPv6).has_value());
    }

    void scriptedTables()
    {
        TcpConnection row;
        row.localPort = 21103;
        row.state = TcpState::Established;
        row.owningProcess = 77;
        testing::setTcpTable(AddressFamily::IPv4, QList<TcpConnection>{row});
        // nullopt scripts a table that cannot be read, which is different from an empty list.
        testing::setTcpTable(AddressFamily::IPv6, std::nullopt);
        const auto ipv4 = network::tcpTable(AddressFamily::IPv4);
        QVERIFY(ipv4.has_value());
        QCOMPARE(ipv4->size(), 1);
        QCOMPARE(ipv4->first().owningProcess, ProcessId(77));
        QVERIFY(!network::tcpTable(AddressFamily::IPv6).has_value());

        // reset drops the scripted tables, so the real IPv6 table is read again.
        testing::reset();
        QVERIFY(network::tcpTable(AddressFamily::IPv6).has_value());
    }

    // The process list names programs by their command line: the kernel's own name of a process
    // keeps only 15 characters. (A name of this test's own: the search covers every process, and
    // tests running beside this one start programs such as corlan-configurator.)
    void longProgramNamesAreWhole()
    {
        QTemporaryDir folder;
        const auto name = QStringLiteral("corlan-activity-probe-%1").arg(QCoreApplication::applicationPid());
        const auto program = folder.filePath(name);
        // A copy of sleep under a name longer than 15 characters; the test's process id keeps the
        // name apart from other runs.
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
        QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
        QProcess process;
        process.start(program, {QStringLiteral("30")});
        QVERIFY(process.waitForStarted(10000));
        // The search is given a Windows-style name ending in .exe and still matches the program
        // without it, while processName reports the bare name.
        const auto id = processes::findByName(name + QStringLiteral(".exe"), InvalidSession);
        QCOMPARE(id, ProcessId(process.processId()));
        QCOMPARE(processes::processName(id), name);
        process.kill();
        process.waitForFinished();
    }

    void detachedStartsAreRecordedNotRun()
    {
        QTemporaryDir folder;
        const auto log = folder.filePath(QStringLiteral("actions.log"));
        // With the action log variable set, detached starts are written to this log instead of
        // being run.
        qputenv(testing::ActionLogVariable, log.toLocal8Bit());
        const auto marker = folder.filePath(QStringLiteral("ran"));

        // A start is recorded twice: in the call records, and as a log entry holding the operation
        // and the arguments. The working directory is not among the recorded arguments.
        QVERIFY(processes::startDetached(QStringLiteral("/bin/touch"), {marker}, QStringLiteral("/")));
        const auto calls = testing::calls(testing::Facility::Processes);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().operation, QStringLiteral("startDetached"));
        QCOMPARE(calls.first().arguments, (QStringList{QStringLiteral("/bin/touch"), marker}));
        const auto entries = testing::actionLog(log);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().value(QStringLiteral("operation")).toString(), QStringLiteral("startDetached"));
        QCOMPARE(entries.first().value(QStringLiteral("arguments")).toStringList(), (QStringList{QStringLiteral("/bin/touch"), marker}));

        // A refused start sets ErrorAccessDenied and adds nothing to the log, which still holds a
        // single entry.
        testing::setDetachedStartRefused(true);
        QVERIFY(!processes::startDetached(QStringLiteral("/bin/touch"), {marker}));
        QCOMPARE(lastError(), ErrorAccessDenied);
        QCOMPARE(testing::actionLog(log).size(), 1);

        // After reset the refusal is gone. This start is still logged, because the variable is
        // unset only afterwards.
        testing::reset();
        QVERIFY(processes::startDetached(QStringLiteral("/bin/true"), {}));
        qunsetenv(testing::ActionLogVariable);
        // Gives a late background run of touch time to show up; the marker must not appear.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(marker));
    }
};

CORLAN_TEST_GUILESS_MAIN(ProcessActivityTest)
#include "test_processactivity.moc"
