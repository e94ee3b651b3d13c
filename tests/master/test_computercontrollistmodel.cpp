/*
 * Exercises the master's computer list model against a real corlan-server, which is started once
 * per test case and polled until its port accepts connections. Before each test, init builds a
 * directory core holding two locations and four hosts, loads only the digit test plug-in, and
 * points the user configuration at a fresh temporary folder. Each test creates a CorlanMaster,
 * selects directory items through check(), and waits for connection states. It then compares the
 * model's roles, icons, tool tips and change signals. The last test reads the recording provider's
 * calls through starts() to see which designated modes the master started.
 */
#include <QAbstractItemModelTester>
#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "LbxPairing.h"
#include "MasterTestSupport.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "masterfeatures/MasterTestFeatures.h"
#include "FreePort.h"

using namespace MasterTestSupport;
using namespace MasterTestFeatures;
using State = VncConnection::State;

namespace
{

// Bounds server start-up, every wait for a connection state or framebuffer, and the server's
// shutdown.
constexpr int Timeout = 30000;

using FreePort::freePort;

// The status icon as the model draws it: scaled into the thumbnail size and centred.
QImage icon(const QString& name, QSize size)
{
    // Keeps the icon's aspect ratio, so it fills only one dimension of the thumbnail. For example,
    // if the source is 84x84 in a 150x84 thumbnail, it is drawn at (33, 0).
    const auto source = QImage(QStringLiteral(":/master/%1.png").arg(name)).scaled(size, Qt::KeepAspectRatio,
                                                                                     Qt::SmoothTransformation);
    // The transparent ARGB32 fill leaves the margins around the icon transparent.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.drawImage((size.width() - source.width()) / 2, (size.height() - source.height()) / 2, source);
    return image;
}

}

// The computer list over a real corlan-server with the offscreen VNC server (reached as
// 127.0.0.1), a closed port and a name that does not resolve.
class ComputerControlListModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        m_serverPort = freePort();
        m_closedPort = freePort();
        // Built here rather than at its declaration because the closed port is only known after
        // freePort(). Nothing in the test listens on that port.
        m_closed = NetworkObject(NetworkObject::Type::Host, QStringLiteral("closed"),
                                 QStringLiteral("127.0.0.1:%1").arg(m_closedPort), {}, {}, {}, m_lab.uid());
        {
            CoreTestSupport::PluginFolder plugins;
            // The configuration is stored while the PluginFolder object lives; the inner scope
            // destroys that object before the server starts.
            CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort(),
                                                             [](CorlanConfiguration& configuration) {
                                                                 // The same setting is applied to the master's own
                                                                 // configuration in init.
                                                                 configuration.setHideLocalComputer(false);
                                                             });
        }

        auto environment = QProcessEnvironment::systemEnvironment();
        // Points the server at the plug-ins folder beside the test binary's folder.
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        m_server.setProcessEnvironment(environment);
        // The server's stderr goes to the test's output. Its stdout is captured but never read.
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());

        QTcpSocket probe;
        // Retries a 100 ms connect until the server accepts or Timeout runs out. The abort before
        // each attempt resets the socket left over from a failed one.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100);
            },
            Timeout));
        // Closes the probe so the server does not keep it as a client.
        probe.abort();
    }

    void cleanupTestCase()
    {
        // Also covers a server that never started or has already exited.
        if (m_server.state() == QProcess::NotRunning) {
            return;
        }
        m_server.terminate();
        // Forces the server down if it ignores the terminate request within Timeout.
        if (!m_server.waitForFinished(Timeout)) {
            m_server.kill();
            m_server.waitForFinished();
        }
    }

    void init()
    {
        // Reset on every init because updateKeepsSurvivingInterfaces reorders m_objects. This
        // order puts up, closed and nowhere in rows 0, 1 and 2 once Lab is checked.
        m_objects = {m_lab, m_up, m_closed, m_nowhere, m_other, m_up2};
        // Only the digit plug-in is named, so starts() sees calls from DigitFeatures alone.
        m_directoryCore.reset(new DirectoryCore(QStringLiteral("ListModelTest"), m_objects,
                                                {QStringLiteral("test-master-features-digit")}));
        // The script must exist, since updateKeepsSurvivingInterfaces replaces its objects.
        QVERIFY(m_directoryCore->script());
        QVERIFY(LbxPairing::loadTeacherKey());
        // A fresh folder per test keeps settings written by one test out of the next; cleanup
        // removes it.
        m_userFolder.reset(new QTemporaryDir);
        m_directoryCore->core().configuration()->setUserConfigurationDirectory(m_userFolder->path());
        m_directoryCore->core().configuration()->setHideLocalComputer(false);
    }

    void cleanup()
    {
        m_userFolder.reset();
        m_directoryCore.reset();
    }

    // The height is the width scaled by the ratio, with the fraction dropped. For example, 150 * 9
    // / 16 = 84.375 gives 84, 150 * 3 / 4 = 112.5 gives 112, and 150 * 10 / 16 = 93.75 gives 93.
    // Auto with no computers gives the 16:9 size.
    void thumbnailSize_data()
    {
        QTest::addColumn<ComputerListModel::AspectRatio>("aspectRatio");
        QTest::addColumn<QSize>("size");

        QTest::newRow("auto without computers") << ComputerListModel::AspectRatio::Auto << QSize(150, 84);
        QTest::newRow("16:9") << ComputerListModel::AspectRatio::AR16_9 << QSize(150, 84);
        QTest::newRow("4:3") << ComputerListModel::AspectRatio::AR4_3 << QSize(150, 112);
        QTest::newRow("16:10") << ComputerListModel::AspectRatio::AR16_10 << QSize(150, 93);
        QTest::newRow("3:2") << ComputerListModel::AspectRatio::AR3_2 << QSize(150, 100);
    }

    void thumbnailSize()
    {
        QFETCH(ComputerListModel::AspectRatio, aspectRatio);
        QFETCH(QSize, size);

        m_directoryCore->core().configuration()->setComputerMonitoringAspectRatio(aspectRatio);
        CorlanMaster master;
        // Nothing is checked yet, so Auto has no computer screen to go by.
        QCOMPARE(master.computerControlListModel()->rowCount(), 0);
        QCOMPARE(master.computerControlListModel()->computerScreenSize(), size);
    }

    void statesIconsAndTexts()
    {
        CorlanMaster master;
        auto* model = master.computerControlListModel();
        // Fatal mode fails the test at the first inconsistency the tester sees in any model
        // signal.
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        QVERIFY(check(master, {QStringLiteral("Lab")}));
        QCOMPARE(model->rowCount(), 3);

        const auto up = model->index(0);
        const auto closed = model->index(1);
        const auto nowhere = model->index(2);
        QTRY_COMPARE_WITH_TIMEOUT(up.data(ComputerControlListModel::StateRole).value<State>(), State::Connected, Timeout);
        // Nothing listens on the closed port, so its host ends offline.
        QTRY_COMPARE_WITH_TIMEOUT(closed.data(ComputerControlListModel::StateRole).value<State>(), State::HostOffline, Timeout);
        // This machine's connection code may report an unresolvable name as offline.
        QTRY_VERIFY_WITH_TIMEOUT(nowhere.data(ComputerControlListModel::StateRole).value<State>() == State::HostOffline ||
                                     nowhere.data(ComputerControlListModel::StateRole).value<State>() ==
                                         State::HostNameResolutionFailed,
                                 Timeout);
        // Auto aspect ratio: the connected computer's screen now counts in.
        const auto size = model->computerScreenSize();
        // Reads the size after a computer has connected, since Auto now depends on its screen.
        // Offline computers use the same size, which is the size the icons below are drawn at.
        QCOMPARE(model->computerControlInterface(closed)->scaledFramebufferSize(), size);
        // Selects which icon and tool-tip headline the two expectations below use for the
        // unresolvable name.
        const auto unresolved =
            nowhere.data(ComputerControlListModel::StateRole).value<State>() == State::HostNameResolutionFailed;

        QCOMPARE(closed.data(Qt::DecorationRole).value<QImage>(), icon(QStringLiteral("host-offline"), size));
        QCOMPARE(nowhere.data(Qt::DecorationRole).value<QImage>(),
                 icon(unresolved ? QStringLiteral("host-dns-error") : QStringLiteral("host-offline"), size));
        // An offline computer's tool tip gives the directory host and port as Hostname. The
        // connected one below shows an IP address instead.
        QCOMPARE(closed.data(Qt::ToolTipRole).toString(),
                 QStringLiteral("<b>Computer offline or switched off</b><br>Name: closed<br>Location: Lab<br>"
                                "Hostname: 127.0.0.1:%1")
                     .arg(m_closedPort));
        QCOMPARE(nowhere.data(Qt::ToolTipRole).toString(),
                 QStringLiteral("<b>%1</b><br>Name: nowhere<br>Location: Lab<br>Hostname: nowhere.invalid")
                     .arg(unresolved ? QStringLiteral("Hostname could not be resolved")
                                     : QStringLiteral("Computer offline or switched off")));
        QCOMPARE(closed.data(Qt::DisplayRole).toString(), QStringLiteral("closed"));

        // The thumbnail is the interface's scaled framebuffer.
        const auto controlInterface = model->computerControlInterface(up);
        // The framebuffer arrives some time after the Connected state, so this waits again.
        QTRY_VERIFY_WITH_TIMEOUT(controlInterface->hasValidFramebuffer() && !controlInterface->scaledFramebuffer().isNull(),
                                 Timeout);
        QCOMPARE(up.data(Qt::DecorationRole).value<QImage>(), controlInterface->scaledFramebuffer());
        QCOMPARE(up.data(ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>(),
                 controlInterface);
        QCOMPARE(up.data(ComputerControlListModel::UidRole).toUuid(), m_up.uid());

        // Names come from the directory and the computer: shown literally in the rich text.
        QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
        // With no full name, the display shows the login's part after the backslash in front of
        // the bold directory name. The markup in the name is kept as it is.
        controlInterface->setUserInformation(QStringLiteral("LAB\\alice"), QString());
        QCOMPARE(up.data(Qt::DisplayRole).toString(), QStringLiteral("alice - <b>up</b>"));
        QVERIFY(!changes.isEmpty());
        // The third signal argument lists the changed roles: display, tool tip and size hint.
        QCOMPARE(changes.last().at(2).value<QList<int>>(),
                 (QList<int>{Qt::DisplayRole, Qt::ToolTipRole, Qt::SizeHintRole}));
        QCOMPARE(up.data(ComputerControlListModel::UserLoginNameRole).toString(), QStringLiteral("LAB\\alice"));

        // A full name replaces the login in the display text, and its markup is not escaped there.
        controlInterface->setUserInformation(QStringLiteral("LAB\\alice"), QStringLiteral("Alice <i>Doe</i>"));
        QCOMPARE(up.data(Qt::DisplayRole).toString(), QStringLiteral("Alice <i>Doe</i> - <b>up</b>"));
        // The tool tip, by contrast, escapes both names. Its fifth part depends on which features
        // the server reports active, so only its form is checked.
        const auto toolTip = up.data(Qt::ToolTipRole).toString().split(QStringLiteral("<br>"));
        QCOMPARE(toolTip.size(), 6);
        QCOMPARE(toolTip.mid(0, 4), (QStringList{QStringLiteral("<b>Online and connected</b>"),
                                                 QStringLiteral("Name: &lt;b&gt;up&lt;/b&gt;"),
                                                 QStringLiteral("Location: Lab"), QStringLiteral("IP address: 127.0.0.1")}));
        QVERIFY2(toolTip[4] == QLatin1String("No features active") || toolTip[4].startsWith(QLatin1String("Active features: ")),
                 qPrintable(toolTip[4]));
        QCOMPARE(toolTip[5], QStringLiteral("Logged on user: Alice &lt;i&gt;Doe&lt;/i&gt; (LAB\\alice)"));

        // An access-control refusal shows its details, escaped, and the access-denied icon.
        controlInterface->setAccessControlFailed(QStringLiteral("Denied for <script>"));
        QCOMPARE(up.data(ComputerControlListModel::StateRole).value<State>(), State::AccessControlFailed);
        QVERIFY(up.data(Qt::ToolTipRole).toString().startsWith(QLatin1String("<b>Denied for &lt;script&gt;</b><br>")));
        QCOMPARE(up.data(Qt::DecorationRole).value<QImage>(),
                 icon(QStringLiteral("host-access-denied"), controlInterface->scaledFramebufferSize()));

        // Row 7 lies beyond the three rows, so its index is invalid and yields a null interface
        // and no data.
        QVERIFY(!model->computerControlInterface(model->index(7)));
        QVERIFY(!model->data(model->index(7), Qt::DisplayRole).isValid());
    }

    void userNameContent()
    {
        // Shows only user names, with a placeholder for computers that report no user.
        m_directoryCore->core().configuration()->setComputerDisplayRoleContent(ComputerListModel::DisplayRoleContent::UserName);
        CorlanMaster master;
        auto* model = master.computerControlListModel();
        QVERIFY(check(master, {QStringLiteral("Lab")}));

        const auto up = model->index(0);
        // Row 2 is the unresolvable host, which never reports a user.
        QCOMPARE(model->index(2).data().toString(), QStringLiteral("[no user]"));
        QTRY_COMPARE_WITH_TIMEOUT(up.data(ComputerControlListModel::StateRole).value<State>(), State::Connected, Timeout);
        const auto controlInterface = model->computerControlInterface(up);
        controlInterface->setUserInformation(QStringLiteral("LAB\\bob"), QString());
        QCOMPARE(up.data().toString(), QStringLiteral("bob"));
        controlInterface->setUserInformation(QStringLiteral("LAB\\bob"), QStringLiteral("Bob Builder"));
        QCOMPARE(up.data().toString(), QStringLiteral("Bob Builder"));
    }

    // Checking and unchecking keeps the interfaces (and connections) of computers that stay.
    void updateKeepsSurvivingInterfaces()
    {
        CorlanMaster master;
        auto* model = master.computerControlListModel();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Every change below must arrive as row inserts or removals, never as a reset.
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);

        QVERIFY(check(master, {QStringLiteral("Lab")}));
        QCOMPARE(names(model), QStringLiteral("<b>up</b>,closed,nowhere"));
        const auto up = model->computerControlInterface(model->index(0));
        QTRY_COMPARE_WITH_TIMEOUT(up->state(), State::Connected, Timeout);
        // Kept so the end of the test can show that the same connection object survived.
        const auto* connection = up->connection();
        const auto nowhere = model->computerControlInterface(model->index(2));

        // Lab stays checked, so up2 is appended after Lab's three computers.
        QVERIFY(check(master, {QStringLiteral("Other")}));
        QCOMPARE(names(model), QStringLiteral("<b>up</b>,closed,nowhere,up2"));
        QCOMPARE(model->computerControlInterface(model->index(0)), up);

        // Unchecking only Lab's closed entry removes that one row and keeps up and nowhere as the
        // same interfaces.
        QVERIFY(check(master, {QStringLiteral("Lab"), QStringLiteral("closed")}, Qt::Unchecked));
        QCOMPARE(names(model), QStringLiteral("<b>up</b>,nowhere,up2"));
        QCOMPARE(model->computerControlInterface(model->index(0)), up);
        QCOMPARE(model->computerControlInterface(model->index(1)), nowhere);

        // The directory lists the computers in another order now.
        m_objects = {m_other, m_up2, m_lab, m_nowhere, m_closed, m_up};
        m_directoryCore->script()->setObjects(m_objects);
        CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()->update();
        // The tree keeps the places of objects that stay; the next change of the selection
        // rebuilds the list around the computers already there.
        QVERIFY(check(master, {QStringLiteral("Lab"), QStringLiteral("closed")}));
        // Retried because the rebuilt list may arrive after setData returns. Closed returns to its
        // old place despite the directory's new order.
        QTRY_COMPARE_WITH_TIMEOUT(names(model), QStringLiteral("<b>up</b>,closed,nowhere,up2"),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(model->computerControlInterface(model->index(0)), up);
        QCOMPARE(model->computerControlInterface(model->index(2)), nowhere);

        QCOMPARE(resets.count(), 0);
        QCOMPARE(up->connection(), connection);
        QCOMPARE(up->state(), State::Connected);
    }

    // A connected computer whose designated mode is not running gets it started; once the
    // computer reports it active, nothing more is started.
    void enforcementStartsTheDesignatedMode()
    {
        // Turns on enforcement, without which enforceDesignatedMode is expected to start nothing.
        CorlanCore::instance()->configuration()->setEnforceSelectedModeForClients(true);
        CorlanMaster master;
        auto* model = master.computerControlListModel();
        QVERIFY(check(master, {QStringLiteral("Lab")}));
        const auto index = model->index(0);
        const auto up = model->computerControlInterface(index);
        QTRY_COMPARE_WITH_TIMEOUT(up->state(), State::Connected, Timeout);

        up->setDesignatedModeFeature(DigitModeUid);
        // Drops earlier recorded calls so only this enforcement's start counts.
        RecordingFeatureProvider::clearCalls();
        master.enforceDesignatedMode(index);
        // Exactly one start, for up's address, since up is the only computer passed in.
        QCOMPARE(starts(), QStringList{up->computer().hostAddress()});

        RecordingFeatureProvider::clearCalls();
        // Once the designated mode is reported active, a second enforcement must start nothing.
        up->setActiveFeatures({DigitModeUid});
        master.enforceDesignatedMode(index);
        QVERIFY(starts().isEmpty());
    }

private:
    // The hosts of every start of the digit plug-in's mode the recording provider saw.
    static QStringList starts()
    {
        QStringList hosts;
        // Hosts from matching calls are concatenated, so two starts on one host list it twice.
        for (const auto& call : RecordingFeatureProvider::callsOf(QStringLiteral("controlFeature"))) {
            if (call.provider == QStringLiteral("DigitFeatures") && call.featureUid == DigitModeUid &&
                call.command == int(FeatureProviderInterface::Operation::Start)) {
                hosts += call.arguments.value(QStringLiteral("hosts")).toStringList();
            }
        }
        return hosts;
    }

    // Returns setData's result, so an item that cannot be found or set fails the caller's QVERIFY.
    static bool check(CorlanMaster& master, const QStringList& path, Qt::CheckState state = Qt::Checked)
    {
        auto* tree = master.computerManager().computerTreeModel();
        render(tree);
        return tree->setData(find(tree, path), state, Qt::CheckStateRole);
    }

    // Gives the model's computers in row order, joined by commas, using the directory names with
    // any markup kept.
    static QString names(const ComputerControlListModel* model)
    {
        QStringList result;
        for (const auto& controlInterface : model->computerControlInterfaces()) {
            result.append(controlInterface->computer().displayName());
        }
        return result.join(QLatin1Char(','));
    }

    quint16 m_serverPort{0};
    quint16 m_closedPort{0};
    QProcess m_server;

    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    // m_lab is declared first so that its uid exists when this member is initialised; the same
    // holds for m_other and m_up2.
    NetworkObject m_up{NetworkObject::Type::Host, QStringLiteral("<b>up</b>"), QStringLiteral("127.0.0.1"), {}, {}, {}, m_lab.uid()};
    // Set once the closed port is known.
    NetworkObject m_closed;
    NetworkObject m_nowhere{NetworkObject::Type::Host, QStringLiteral("nowhere"), QStringLiteral("nowhere.invalid"), {}, {}, {},
                            m_lab.uid()};
    NetworkObject m_other{NetworkObject::Type::Location, QStringLiteral("Other")};
    NetworkObject m_up2{NetworkObject::Type::Host, QStringLiteral("up2"), QStringLiteral("127.0.0.1"), {}, {}, {}, m_other.uid()};
    NetworkObjectList m_objects;

    // Both pointers are recreated in init and released in cleanup for every test.
    std::unique_ptr<DirectoryCore> m_directoryCore;
    std::unique_ptr<QTemporaryDir> m_userFolder;
};

CORLAN_TEST_MAIN(ComputerControlListModelTest)

#include "test_computercontrollistmodel.moc"
