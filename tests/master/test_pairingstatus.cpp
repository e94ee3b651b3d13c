/*
 * Starts two corlan-server processes on free local ports: one uses the shared system
 * configuration, and the other's configuration points its public-key folder at an empty directory.
 * A third port gets no server at all. dotsAndToolTips builds a directory of one location with five
 * hosts and opens a ComputerSelectPanel over it. It gives the panel a uid lookup that covers four
 * of the hosts, waits for each interface to reach its expected connection state, and then compares
 * the model's decoration and tool-tip roles with fixed colours and lines. initTestCase must run
 * first, since it creates the hosts' addresses and both processes, and cleanupTestCase stops them.
 */
#include <QtTest>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTreeView>

#include "ComputerControlInterface.h"
#include "ComputerManager.h"
#include "ComputerSelectPanel.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxPairing.h"
#include "MasterTestSupport.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "UserConfig.h"
#include "FreePort.h"

using namespace MasterTestSupport;
using State = VncConnection::State;

namespace
{

// Upper bound in milliseconds for the waits on connection states, for the server's port to open in
// startServer, and for a terminated server to finish.
constexpr int Timeout = 60000;

using FreePort::freePort;

// Renders the icon at 16 by 16 pixels and reads the pixel at its centre, so the comparisons see
// only the dot's fill and not its edge or the icon's scaling.
QColor dotColor(const QVariant& decoration)
{
    return decoration.value<QIcon>().pixmap(16, 16).toImage().pixelColor(8, 8);
}

}

// The status dots and tool tips of the select panel over real corlan-servers: one that trusts the
// teacher's key, one that does not know it, and a closed port.
class PairingStatusTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The key pair has to exist before the servers start, because the trusting server is
        // expected to know the teacher's key and dotsAndToolTips loads it later.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        const auto trustingPort = freePort();
        const auto refusingPort = freePort();
        // This port never gets a server, which is the case the panel must show as offline.
        const auto closedPort = freePort();
        const auto host = [](quint16 port) { return QStringLiteral("127.0.0.1:%1").arg(port); };
        // Only this host carries a MAC address, so only its tool tip has a MAC line; it, the odd
        // name and the unticked host all point at the trusting server.
        m_up = NetworkObject(NetworkObject::Type::Host, QStringLiteral("up"), host(trustingPort),
                             QStringLiteral("00:11:22:33:44:55"), {}, {}, m_lab.uid());
        // The name holds '<' and '&' so that the tool tip's HTML escaping can be checked.
        m_odd = NetworkObject(NetworkObject::Type::Host, QStringLiteral("a<b&c"), host(trustingPort), {}, {}, {}, m_lab.uid());
        m_closed = NetworkObject(NetworkObject::Type::Host, QStringLiteral("closed"), host(closedPort), {}, {}, {}, m_lab.uid());
        m_refusing = NetworkObject(NetworkObject::Type::Host, QStringLiteral("refusing"), host(refusingPort), {}, {}, {},
                                   m_lab.uid());
        // This host gets no ComputerControlInterface in dotsAndToolTips, so the panel has nothing
        // to monitor for it.
        m_unticked = NetworkObject(NetworkObject::Type::Host, QStringLiteral("unticked"), host(trustingPort), {}, {}, {},
                                   m_lab.uid());

        // The refusing server has its own settings: a public-key folder without the teacher's key.
        const auto systemConfigDir = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
        // Both temporary folders must exist before the refusing server's configuration refers to
        // them.
        QVERIFY(m_refusingConfigDir.isValid() && m_emptyKeyDir.isValid());
        {
            // The plugin folder object lives only for this block, while both configurations are
            // stored.
            CoreTestSupport::PluginFolder plugins;
            // This store goes to whatever folder CORLAN_SYSTEM_CONFIG_DIR names at this moment,
            // which is the folder the test process itself uses.
            CoreTestSupport::storeServerProgramConfiguration(trustingPort, freePort(), freePort());
            // The variable is switched so that the next store writes into the refusing server's
            // own folder.
            qputenv("CORLAN_SYSTEM_CONFIG_DIR", m_refusingConfigDir.path().toUtf8());
            CoreTestSupport::storeServerProgramConfiguration(refusingPort, freePort(), freePort(),
                                                             [this](CorlanConfiguration& configuration) {
                                                                 configuration.setPublicKeyBaseDir(m_emptyKeyDir.path());
                                                             });
            // The variable is restored before anything else reads it; otherwise the master side of
            // dotsAndToolTips would read the refusing configuration.
            qputenv("CORLAN_SYSTEM_CONFIG_DIR", systemConfigDir.toUtf8());
        }

        // Each server gets its configuration folder through its own process environment,
        // independent of the variable in this process.
        startServer(m_trustingServer, systemConfigDir, trustingPort);
        startServer(m_refusingServer, m_refusingConfigDir.path(), refusingPort);
    }

    // Both servers are stopped in order: one that is not running is skipped, and one that ignores
    // terminate within Timeout is killed.
    void cleanupTestCase()
    {
        for (auto* server : {&m_trustingServer, &m_refusingServer}) {
            if (server->state() == QProcess::NotRunning) {
                continue;
            }
            server->terminate();
            if (!server->waitForFinished(Timeout)) {
                server->kill();
                server->waitForFinished();
            }
        }
    }

    void dotsAndToolTips()
    {
        // The hosts are listed under m_lab's uid, so the tree has Lab as the parent of all five
        // host rows.
        DirectoryCore directoryCore(QStringLiteral("StatusTest"), {m_lab, m_up, m_odd, m_closed, m_refusing, m_unticked});
        QVERIFY(directoryCore.script());
        // The teacher key written in initTestCase is loaded before any interface starts; the
        // Connected states awaited below rely on it.
        QVERIFY(LbxPairing::loadTeacherKey());
        QTemporaryDir userFolder;
        // Pointing the user configuration at a temporary folder means the UserConfig made next is
        // stored in a place removed after the test.
        directoryCore.core().configuration()->setUserConfigurationDirectory(userFolder.path());
        UserConfig config(QStringLiteral("CorlanMaster"));
        ComputerManager manager(config);
        ComputerSelectPanel panel(manager);

        QHash<QUuid, ComputerControlInterface::Pointer> interfaces;
        // The loop leaves m_unticked out on purpose.
        for (const auto& object : {m_up, m_odd, m_closed, m_refusing}) {
            ComputerControlInterface::Pointer controlInterface(
                new ComputerControlInterface(Computer(object.uid(), object.name(), object.hostAddress())));
            controlInterface->start({}, ComputerControlInterface::UpdateMode::Monitoring);
            interfaces.insert(object.uid(), controlInterface);
        }
        // The hash has no entry for m_unticked, so QHash::value returns a default-constructed null
        // Pointer for it; this is the case the panel shows as not monitored.
        panel.setComputerLookup([&](const QUuid& uid) { return interfaces.value(uid); });

        auto* model = panel.treeView()->model();
        render(model);
        const auto up = find(model, {QStringLiteral("Lab"), QStringLiteral("up")});
        const auto odd = find(model, {QStringLiteral("Lab"), QStringLiteral("a<b&c")});
        const auto closed = find(model, {QStringLiteral("Lab"), QStringLiteral("closed")});
        const auto refusing = find(model, {QStringLiteral("Lab"), QStringLiteral("refusing")});
        const auto unticked = find(model, {QStringLiteral("Lab"), QStringLiteral("unticked")});
        // Keeps only the tool-tip lines that contain "Status: ". For example, the closed host's
        // tip gives a one-element list, however many other lines it has.
        const auto status = [&](const QModelIndex& index) {
            return model->data(index, Qt::ToolTipRole).toString().split(QStringLiteral("<br>")).filter(QStringLiteral("Status: "));
        };

        // The panel reads each interface's state when the model is queried, so every state is
        // awaited before any colour or text is compared.
        QTRY_COMPARE_WITH_TIMEOUT(interfaces[m_up.uid()]->state(), State::Connected, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(interfaces[m_odd.uid()]->state(), State::Connected, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(interfaces[m_closed.uid()]->state(), State::HostOffline, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(interfaces[m_refusing.uid()]->state(), State::AuthenticationFailed, Timeout);

        interfaces[m_up.uid()]->setUserInformation(QStringLiteral("LAB\\alice"), QStringLiteral("Alice"));
        // An empty full name and a login name with markup check which user line appears and that
        // it is escaped.
        interfaces[m_odd.uid()]->setUserInformation(QStringLiteral("bob<i>"), QString());

        QCOMPARE(dotColor(model->data(up, Qt::DecorationRole)), QColor(0x43a047));
        // The expected line order is the bold name, then the IP address, the MAC address, the
        // status and the logged-on user.
        QCOMPARE(model->data(up, Qt::ToolTipRole).toString().split(QStringLiteral("<br>")),
                 (QStringList{QStringLiteral("<b>up</b>"), QStringLiteral("IP address: %1").arg(m_up.hostAddress()),
                              QStringLiteral("MAC address: 00:11:22:33:44:55"), QStringLiteral("Status: Connected"),
                              QStringLiteral("Logged on user: LAB\\alice")}));
        // There is no MAC line because this host has none, and both the name and the login name
        // arrive escaped as entities.
        QCOMPARE(model->data(odd, Qt::ToolTipRole).toString().split(QStringLiteral("<br>")),
                 (QStringList{QStringLiteral("<b>a&lt;b&amp;c</b>"), QStringLiteral("IP address: %1").arg(m_odd.hostAddress()),
                              QStringLiteral("Status: Connected"), QStringLiteral("Logged on user: bob&lt;i&gt;")}));

        QCOMPARE(dotColor(model->data(closed, Qt::DecorationRole)), QColor(0x757575));
        QCOMPARE(status(closed), QStringList{QStringLiteral("Status: Offline or Labrix not running")});

        QCOMPARE(dotColor(model->data(refusing, Qt::DecorationRole)), QColor(0xe53935));
        // The '>' inside the status text is escaped as &gt;, just like the host names.
        QCOMPARE(status(refusing), QStringList{QStringLiteral("Status: Not paired with you - right-click &gt; Invite")});

        QCOMPARE(dotColor(model->data(unticked, Qt::DecorationRole)), QColor(0xbdbdbd));
        QCOMPARE(status(unticked), QStringList{QStringLiteral("Status: Not monitored (tick the location)")});
        // An unmonitored host shows no user line, even though it shares the server of the hosts
        // that do.
        QVERIFY(!model->data(unticked, Qt::ToolTipRole).toString().contains(QStringLiteral("Logged on user")));

        // No model signal tells of state changes: the panel repaints its tree every 2000 ms.
        const auto timers = panel.findChildren<QTimer*>();
        // At least one of the panel's child timers must be running with a 2000 ms interval.
        QVERIFY(std::any_of(timers.begin(), timers.end(),
                            [](const QTimer* timer) { return timer->isActive() && timer->interval() == 2000; }));

        // Each connection is stopped before the hash, the panel and the directory go out of scope.
        for (const auto& controlInterface : std::as_const(interfaces)) {
            controlInterface->stop();
        }
    }

private:
    // Starts corlan-server with a copy of this process's environment, extended by the plugin
    // folder beside the test binary and the given configuration folder. It then keeps trying a TCP
    // connection to the port every 100 ms until the port accepts one or Timeout runs out. A
    // process that has started is not yet listening, so the probe keeps the first connection
    // attempt from failing.
    void startServer(QProcess& server, const QString& configDir, quint16 port)
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        environment.insert(QStringLiteral("CORLAN_SYSTEM_CONFIG_DIR"), configDir);
        server.setProcessEnvironment(environment);
        // The server's error output goes straight to this process's stderr, so its messages appear
        // in the test log.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(server.waitForStarted());

        QTcpSocket probe;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                // The socket is aborted before each attempt so that a failed or still-pending
                // connection does not block the next connectToHost.
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, port);
                return probe.waitForConnected(100);
            },
            Timeout));
        // The probe connection is closed so it does not stay open on the server.
        probe.abort();
    }

    // Every host's parent uid is this location's uid, which ties the hosts to the "Lab" row.
    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    NetworkObject m_up;
    NetworkObject m_odd;
    NetworkObject m_closed;
    NetworkObject m_refusing;
    NetworkObject m_unticked;
    // Holds the refusing server's whole configuration folder, kept apart from the shared system
    // configuration.
    QTemporaryDir m_refusingConfigDir;
    // Stays empty, and serves as the refusing server's public-key folder.
    QTemporaryDir m_emptyKeyDir;
    // Both processes are members so that cleanupTestCase can stop them after all test functions
    // have run.
    QProcess m_trustingServer;
    QProcess m_refusingServer;
};

CORLAN_TEST_MAIN(PairingStatusTest)

#include "test_pairingstatus.moc"
