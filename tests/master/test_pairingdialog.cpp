/*
 * Exercises LbxConnectDialog, which finds student computers and pairs them with this teacher. The
 * tests cover how it turns typed ranges and this computer's networks into target addresses, how
 * its timed scan sends discovery datagrams and broadcasts, how table rows, ticks, filters and the
 * location box behave, and how an invitation over TCP ends in a status and a saved computer.
 * initTestCase builds one CorlanCore with a teacher key pair for the whole run, and init empties
 * the saved network objects before each test. Scan tests stop the scan timer and call scanTick()
 * themselves. Student agents are played by local sockets or, in endToEnd, by a process in a
 * network namespace of its own.
 */
#include <QtTest>

#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>


#include "ConfigurationJsonStore.h"
#include "ConfigurationManager.h"
#include "CoreTestSupport.h"
#include "DialogTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryStore.h"
#include "LbxConnectDialog.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "NetworkNamespace.h"
#include "NetworkObject.h"
#include "SavedDirectory.h"
#include "TestEnvironment.h"

// The whole test runs in a network namespace of its own (a user namespace makes that possible
// without privileges): the dialog probes the networks of the computer it runs on and the pairing
// port is a fixed one, so neither the machine's networks nor other tests are touched. Where the
// kernel refuses namespaces, the tests that send anything skip.
namespace
{

using NetworkNamespace::ip;
using NetworkNamespace::ipProgram;

// The row of an address without creating one; -1 when there is none.
int findRow(QTableWidget* table, const QString& address)
{
    // Linear search of the address column, where every row is expected to have an item; the first
    // match wins.
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, PairingTable::AddressColumn)->text() == address) {
            return row;
        }
    }
    // -1 means the address has no row; statusText and status turn it into an empty text and -1.
    return -1;
}

QString statusText(LbxConnectDialog& dialog, const QString& address)
{
    // An empty text for a missing row lets QTRY loops poll before the row exists.
    const int row = findRow(dialog.table(), address);
    return row < 0 ? QString() : dialog.table()->item(row, PairingTable::StatusColumn)->text();
}

int status(LbxConnectDialog& dialog, const QString& address)
{
    // Returns the dialog's numeric row status so that it can be compared with PairingTable
    // constants.
    const int row = findRow(dialog.table(), address);
    return row < 0 ? -1 : dialog.rowStatus(row);
}

void tick(LbxConnectDialog& dialog, const QString& address, bool on = true)
{
    // Ticks or unticks column 0 of the address's row; callers pass only addresses that already
    // have a row.
    dialog.table()->item(findRow(dialog.table(), address), 0)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

QList<QHostAddress> addresses(const QStringList& texts)
{
    // Keeps the given order, since the expected target lists are compared element by element.
    QList<QHostAddress> list;
    for (const auto& text : texts) {
        list.append(QHostAddress(text));
    }
    return list;
}

QList<QHostAddress> range(const QString& first, const QString& last)
{
    QList<QHostAddress> list;
    for (auto a = QHostAddress(first).toIPv4Address(); a <= QHostAddress(last).toIPv4Address(); ++a) {
        list.append(QHostAddress(a));
    }
    return list;
}

// "location/name/address/mac" of every saved computer.
QStringList savedComputers()
{
    // Two passes: the first maps each saved location's uid to its name, the second formats each
    // computer with its parent's name, so a computer that comes before its location in the array
    // still gets the right name.
    QHash<QUuid, QString> locations;
    const auto objects = SavedDirectory::savedNetworkObjects().toJsonArray();
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        if (object.type() == NetworkObject::Type::Location) {
            locations.insert(object.uid(), object.name());
        }
    }
    QStringList computers;
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        if (object.type() == NetworkObject::Type::Host) {
            // A computer whose parent is not a saved location gets an empty first field, because
            // QHash::value returns a default-constructed QString.
            computers.append(QStringList{locations.value(object.parentUid()), object.name(), object.hostAddress(),
                                         object.macAddress()}
                                 .join(QLatin1Char('/')));
        }
    }
    return computers;
}

LbxPairing::Peer studentPeer(const QString& host, int port, bool paired)
{
    // A reply as a student agent would send it, with fixed user, system, version and MAC; port is
    // where invitations go, and paired is the flag the peer claims. The dialog shows the version
    // as "4.9.0".
    LbxPairing::Peer peer;
    peer.host = host;
    peer.os = QStringLiteral("Linux");
    peer.user = QStringLiteral("alice");
    peer.ver = QStringLiteral("4.9.0 build 7");
    peer.mac = QStringLiteral("02:00:00:00:00:0a");
    peer.port = port;
    peer.paired = paired;
    return peer;
}

}

class PairingDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Plugins load from a folder that holds only the test-platform plugin.
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform")}));
        // One Master core, kept until cleanupTestCase and shared by every test.
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("PairTest")));
        m_core->configuration()->setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
        m_core->configuration()->setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
        // A key pair named teacher is written into the key directories set above and then loaded.
        // Its public key and fingerprint are what the discovery and invitation checks compare
        // against.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")).has_value());
        QVERIFY(LbxPairing::loadTeacherKey());
        // The loopback address stands for a student computer here; the rest of the rule holds.
        m_options.isLocalHost = [](const QString& address) {
            return address != QLatin1String("127.0.0.1") && LbxPairing::isLocalHost(address);
        };
    }

    void cleanupTestCase()
    {
        // The core is destroyed before the plugin folder it loaded from.
        m_core.reset();
        m_folder.reset();
    }

    void init()
    {
        // An empty NetworkObjects array in the InternalDirectory section, saved through
        // ConfigurationManager, means each test starts with no saved computers or locations.
        m_core->configuration()->setValue(QStringLiteral("NetworkObjects"), QJsonArray(),
                                          QStringLiteral("InternalDirectory"));
        ConfigurationManager manager;
        QVERIFY(manager.saveConfiguration());
        // invitation() raises this for its expiry row, and m_options lives across tests, so it is
        // reset here.
        m_options.invitationTimeout = 0;
    }

    void rangeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QList<QHostAddress>>("targets");

        // A /24 yields its 254 host addresses, leaving out the network and broadcast addresses.
        QTest::newRow("/24") << "192.168.1.0/24" << true << range(QStringLiteral("192.168.1.1"), QStringLiteral("192.168.1.254"));
        // Prefixes wider than /20 are refused with no targets.
        QTest::newRow("/16") << "10.0.0.0/16" << false << QList<QHostAddress>();
        QTest::newRow("/19") << "10.0.0.0/19" << false << QList<QHostAddress>();
        QTest::newRow("/20") << "10.0.16.0/20" << true << range(QStringLiteral("10.0.16.1"), QStringLiteral("10.0.31.254"));
        // /31 and /32 keep every address they cover; nothing is dropped as network or broadcast.
        QTest::newRow("/31") << "10.0.0.4/31" << true << addresses({QStringLiteral("10.0.0.4"), QStringLiteral("10.0.0.5")});
        QTest::newRow("/32") << "10.0.0.9/32" << true << addresses({QStringLiteral("10.0.0.9")});
        // A bare number after the dash replaces the last octet, and a full address after it may
        // lie in another block.
        QTest::newRow("last octet") << "10.0.5.10-200" << true << range(QStringLiteral("10.0.5.10"), QStringLiteral("10.0.5.200"));
        QTest::newRow("two blocks") << "10.0.5.10-10.0.6.3" << true << range(QStringLiteral("10.0.5.10"), QStringLiteral("10.0.6.3"));
        // A descending range and a dash with nothing after it are both invalid.
        QTest::newRow("last below first") << "10.0.5.200-10" << false << QList<QHostAddress>();
        QTest::newRow("empty last octet") << "10.0.5.10-" << false << QList<QHostAddress>();
        // Commas, semicolons and blanks all separate single addresses, and their order is kept.
        QTest::newRow("singles") << "192.168.1.5, 192.168.1.7;192.168.1.9" << true
                                 << addresses({QStringLiteral("192.168.1.5"), QStringLiteral("192.168.1.7"),
                                               QStringLiteral("192.168.1.9")});
        // Separators only, a host name, an IPv6 address, or one bad part among good ones each make
        // the whole text invalid with no targets.
        QTest::newRow("separators only") << " ,; ;\t" << false << QList<QHostAddress>();
        QTest::newRow("no address") << "pc1" << false << QList<QHostAddress>();
        QTest::newRow("IPv6") << "::1" << false << QList<QHostAddress>();
        QTest::newRow("bad part after good ones") << "10.0.0.1, 10.0.0.2/8" << false << QList<QHostAddress>();

        // 16 /20 networks give 16 × 4094 addresses, cut at 4096; the single ones after them stay.
        QStringList parts;
        for (int i = 0; i < 16; ++i) {
            parts.append(QStringLiteral("10.%1.0.0/20").arg(i));
        }
        parts.append({QStringLiteral("10.200.0.1"), QStringLiteral("10.200.0.2")});
        auto cut = range(QStringLiteral("10.0.0.1"), QStringLiteral("10.0.15.254"));
        cut.append(QHostAddress(QStringLiteral("10.1.0.1")));
        cut.append(QHostAddress(QStringLiteral("10.1.0.2")));
        cut.append(addresses({QStringLiteral("10.200.0.1"), QStringLiteral("10.200.0.2")}));
        QTest::newRow("more than 4096") << parts.join(QLatin1Char(' ')) << true << cut;
    }

    void rangeText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QList<QHostAddress>, targets);

        // The dialog has no preselected addresses and no parent; the range button must be chosen
        // for the typed text to count.
        LbxConnectDialog dialog({}, nullptr, m_options);
        dialog.findChild<QRadioButton*>(QStringLiteral("rangeButton"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("rangeEdit"))->setText(text);
        // ok starts at the opposite of the expected value, so the check fails if targetAddresses()
        // leaves it untouched.
        bool ok = !valid;
        const auto result = dialog.targetAddresses(&ok);
        QCOMPARE(ok, valid);
        // The sizes are compared first to give a readable failure before comparing lists of
        // thousands of addresses.
        QCOMPARE(result.size(), targets.size());
        QCOMPARE(result, targets);
    }

    void invalidRangeWarnsAndKeepsTable()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        // One preselected address gives the table a row that the failed scan must keep.
        LbxConnectDialog dialog({QStringLiteral("192.0.2.7")}, nullptr, m_options);
        // processEvents lets the dialog start its own first scan; that scan's timer is then
        // stopped, so only the scan started below matters.
        QCoreApplication::processEvents();
        dialog.findChild<QTimer*>(QStringLiteral("scanTimer"))->stop();
        dialog.findChild<QRadioButton*>(QStringLiteral("rangeButton"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("rangeEdit"))->setText(QStringLiteral("10.0.0.0/16"));

        // The catcher collects the text of each message box that is shown during its lifetime.
        DialogTestSupport::MessageBoxCatcher catcher;
        dialog.startScan();
        QCOMPARE(catcher.texts(),
                 QStringList{QStringLiteral("Please enter a valid IP range, e.g. 192.168.1.0/24 or 192.168.1.10-200.")});
        // The invalid text stops the scan before its timer starts, and the existing row keeps its
        // unscanned status.
        QVERIFY(!dialog.findChild<QTimer*>(QStringLiteral("scanTimer"))->isActive());
        QCOMPARE(dialog.table()->rowCount(), 1);
        QCOMPARE(statusText(dialog, QStringLiteral("192.0.2.7")), QStringLiteral("Not scanned yet"));
    }

    // 100 typed addresses: two ticks of sending, then 125 idle ticks, and no broadcast at all.
    void scanOfTypedAddresses()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        QUdpSocket receiver;
        // Binding the discovery port on every IPv4 address lets the test see each datagram the
        // dialog sends to 127.0.0.x.
        QVERIFY(receiver.bind(QHostAddress::AnyIPv4, LbxPairing::DiscoveryPort));
        QStringList received;
        connect(&receiver, &QUdpSocket::readyRead, this, [&]() {
            while (receiver.hasPendingDatagrams()) {
                const auto datagram = receiver.receiveDatagram();
                QString fingerprint;
                // Each datagram must decode as a discovery message carrying the fingerprint of the
                // teacher's public key; the destination records which target it was for.
                QVERIFY(LbxPairing::decodeDiscover(datagram.data(), &fingerprint));
                QCOMPARE(fingerprint, LbxPairing::fingerprint(LbxPairing::teacherPublicKeyPem()));
                received.append(datagram.destinationAddress().toString());
            }
        });

        LbxConnectDialog dialog({}, nullptr, m_options);
        QCoreApplication::processEvents();
        auto* timer = dialog.findChild<QTimer*>(QStringLiteral("scanTimer"));
        auto* scanButton = dialog.findChild<QPushButton*>(QStringLiteral("scanButton"));
        dialog.findChild<QRadioButton*>(QStringLiteral("rangeButton"))->setChecked(true);
        dialog.findChild<QLineEdit*>(QStringLiteral("rangeEdit"))->setText(QStringLiteral("127.0.0.1-100"));

        dialog.startScan();
        QVERIFY(timer->isActive());
        // The scan timer fires every 20 ms.
        QCOMPARE(timer->interval(), 20);
        // The scan button stays disabled until the scan is over; the loop below takes its
        // re-enabling as the end.
        QVERIFY(!scanButton->isEnabled());
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Scanning 100 addresses…"));
        // The test drives the ticks itself, so it can count them.
        timer->stop();

        int ticks = 0;
        // The bound of 1000 ends the loop even if the scan never finishes.
        while (!scanButton->isEnabled() && ticks < 1000) {
            dialog.scanTick();
            ++ticks;
            if (ticks == 1) {
                // After the first tick exactly 64 of the 100 datagrams have gone out, so a tick
                // sends at most 64 addresses.
                QTRY_COMPARE_WITH_TIMEOUT(received.size(), 64, TestEnvironment::ConditionTimeout);
            }
        }
        // Two sending ticks (64, then 36) are followed by 125 idle ticks before the scan ends.
        QCOMPARE(ticks, 2 + 125);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 100, TestEnvironment::ConditionTimeout);
        // A further 300 ms without new datagrams shows that nothing else is sent, in particular no
        // broadcast.
        QTest::qWait(300);
        QCOMPARE(received.size(), 100);
        QCOMPARE(received.first(), QStringLiteral("127.0.0.1"));
        QCOMPARE(received.last(), QStringLiteral("127.0.0.100"));
        // When the scan ends the progress bar is hidden and the status label reports the result.
        QVERIFY(dialog.findChild<QProgressBar*>()->isHidden());
        QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))
                    ->text()
                    .startsWith(QStringLiteral("Found 0 computer(s) with Labrix, 0 connected.")));
    }

    // Interfaces are narrowed to /22; a /31 link gives no address, only its broadcast.
    void currentNetworkPlan()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        const auto link = QStringLiteral("plan0");
        const auto peer = QStringLiteral("plan1");
        // The veth pair exists only inside this test's namespace; the guard deletes plan0, which
        // removes both ends.
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("add"), link, QStringLiteral("type"), QStringLiteral("veth"),
                    QStringLiteral("peer"), QStringLiteral("name"), peer}));
        const auto cleanup = qScopeGuard([&]() { ip({QStringLiteral("link"), QStringLiteral("del"), link}); });
        QVERIFY(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.1.2.3/16"), QStringLiteral("brd"),
                    QStringLiteral("+"), QStringLiteral("dev"), link}));
        // The peer gets a /31, which must add no target addresses.
        QVERIFY(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.9.9.0/31"), QStringLiteral("dev"), peer}));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")}));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), peer, QStringLiteral("up")}));

        LbxConnectDialog dialog({}, nullptr, m_options);
        bool ok = false;
        const auto targets = dialog.targetAddresses(&ok);
        QVERIFY(ok);
        QCOMPARE(targets, range(QStringLiteral("10.1.0.1"), QStringLiteral("10.1.3.254")));
        const auto broadcasts = LbxConnectDialog::broadcastAddresses();
        QCOMPARE(broadcasts.first(), QHostAddress(QStringLiteral("255.255.255.255")));
        QVERIFY(broadcasts.contains(QHostAddress(QStringLiteral("10.1.255.255"))));
    }

    // "Current network": the broadcasts first, then the network's addresses, and the broadcasts
    // again on the 26th and the 76th idle tick.
    void broadcastRepeats()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        const auto link = QStringLiteral("bcast0");
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("add"), link, QStringLiteral("type"), QStringLiteral("veth"),
                    QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("bcast1")}));
        const auto cleanup = qScopeGuard([&]() { ip({QStringLiteral("link"), QStringLiteral("del"), link}); });
        QVERIFY(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.5.5.1/30"), QStringLiteral("brd"),
                    QStringLiteral("+"), QStringLiteral("dev"), link}));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")}));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("bcast1"), QStringLiteral("up")}));

        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::AnyIPv4, LbxPairing::DiscoveryPort));
        // Each datagram is stored with the tick count at the moment it arrived.
        QList<QPair<int, QString>> received;
        int ticks = 0;
        connect(&receiver, &QUdpSocket::readyRead, this, [&]() {
            while (receiver.hasPendingDatagrams()) {
                received.append({ticks, receiver.receiveDatagram().destinationAddress().toString()});
            }
        });

        LbxConnectDialog dialog({}, nullptr, m_options);
        QCoreApplication::processEvents();
        auto* timer = dialog.findChild<QTimer*>(QStringLiteral("scanTimer"));
        auto* scanButton = dialog.findChild<QPushButton*>(QStringLiteral("scanButton"));
        dialog.startScan();
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Scanning 2 addresses…"));
        timer->stop();
        while (!scanButton->isEnabled() && ticks < 1000) {
            // ticks is counted up before scanTick(), so datagrams from the first tick are stored
            // under 1.
            ++ticks;
            dialog.scanTick();
            // Each tick's datagrams arrive before the next tick.
            QTest::qWait(5);
        }
        // Both addresses and the broadcasts go out in the first tick, and 125 idle ticks follow.
        QCOMPARE(ticks, 1 + 125);
        // Gives late datagrams time to arrive before the list is read.
        QTest::qWait(200);

        // What reaches this computer itself: its own address and the network's broadcast address
        // (the limited broadcast has no route here).
        QStringList firstTick;
        QList<int> repeatTicks;
        for (const auto& [tick, destination] : std::as_const(received)) {
            if (tick == 1) {
                firstTick.append(destination);
            } else if (destination == QLatin1String("10.5.5.3")) {
                repeatTicks.append(tick);
            }
        }
        QCOMPARE(firstTick, (QStringList{QStringLiteral("10.5.5.3"), QStringLiteral("10.5.5.1")}));
        // Repeats on idle ticks 26 and 76 are stored as 27 and 77, because the first tick is the
        // sending one.
        QCOMPARE(repeatTicks, (QList<int>{1 + 26, 1 + 76}));
    }

    void preselectedFilterAndTicks()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        const auto local = QStringLiteral("127.0.0.2");
        LbxConnectDialog dialog({local, QStringLiteral("192.0.2.7"), QStringLiteral("192.0.2.8")}, nullptr, m_options);
        auto* table = dialog.table();
        auto* invite = dialog.findChild<QPushButton*>(QStringLiteral("inviteButton"));
        // The pairing code shown has four characters.
        QCOMPARE(dialog.code().size(), 4);

        QCOMPARE(status(dialog, local), int(PairingTable::ThisComputer));
        QCOMPARE(statusText(dialog, local), QStringLiteral("This computer (teacher)"));
        // This computer's row has neither a check box nor a check state.
        QVERIFY(!(table->item(findRow(table, local), 0)->flags() & Qt::ItemIsUserCheckable));
        QVERIFY(!table->item(findRow(table, local), 0)->data(Qt::CheckStateRole).isValid());
        // Preselected targets start ticked, and the invite button counts the two ticked rows.
        QCOMPARE(table->item(findRow(table, QStringLiteral("192.0.2.7")), 0)->checkState(), Qt::Checked);
        QCOMPARE(statusText(dialog, QStringLiteral("192.0.2.7")), QStringLiteral("Not scanned yet"));
        QCOMPARE(invite->text(), QStringLiteral("Send invitation (2)"));

        // A reply names one of them: its row keeps the tick.
        auto peer = studentPeer(QStringLiteral("pc-7"), 21590, false);
        peer.address = QStringLiteral("192.0.2.7");
        dialog.updatePeer(peer);
        QCOMPARE(table->item(findRow(table, peer.address), 0)->text(), QStringLiteral("pc-7"));
        // The version column shows 4.9.0 from the peer's "4.9.0 build 7".
        QCOMPARE(table->item(findRow(table, peer.address), PairingTable::VersionColumn)->text(), QStringLiteral("4.9.0"));
        QCOMPARE(table->item(findRow(table, peer.address), 0)->checkState(), Qt::Checked);
        QCOMPARE(statusText(dialog, peer.address), QStringLiteral("Not paired"));
        // A later reply without a host name keeps what was known.
        LbxPairing::Peer empty;
        empty.address = peer.address;
        // empty carries only the address, so the name and status stay as the earlier reply left
        // them.
        dialog.updatePeer(empty);
        QCOMPARE(table->item(findRow(table, peer.address), 0)->text(), QStringLiteral("pc-7"));
        QCOMPARE(statusText(dialog, peer.address), QStringLiteral("Not paired"));

        // The Show filter hides rows, the count of ticked rows does not change.
        auto* show = dialog.findChild<QComboBox*>(QStringLiteral("showFilter"));
        // Filter entry 4 hides both the not-paired row and this computer's row, while a row with
        // invitations disabled stays visible.
        show->setCurrentIndex(4);
        QVERIFY(table->isRowHidden(findRow(table, peer.address)));
        QVERIFY(table->isRowHidden(findRow(table, local)));
        // Hidden rows keep their ticks, so the invite button still counts 2.
        QCOMPARE(invite->text(), QStringLiteral("Send invitation (2)"));
        dialog.setStatus(findRow(table, QStringLiteral("192.0.2.8")), PairingTable::InvitationsDisabled,
                         QStringLiteral("Invitations disabled"));
        // applyFilter() judges the rows again after setStatus changed a status.
        dialog.applyFilter();
        QVERIFY(!table->isRowHidden(findRow(table, QStringLiteral("192.0.2.8"))));
        show->setCurrentIndex(0);
        QVERIFY(!table->isRowHidden(findRow(table, local)));

        // "Select not paired" with a search: only matching not-paired rows stay ticked.
        dialog.setStatus(findRow(table, QStringLiteral("192.0.2.8")), PairingTable::NotPaired,
                         QStringLiteral("Not paired"));
        // The search text is trimmed and matched without regard to case, so "  PC-7 " finds pc-7
        // and hides 192.0.2.8.
        dialog.findChild<QLineEdit*>(QStringLiteral("searchEdit"))->setText(QStringLiteral("  PC-7 "));
        QVERIFY(table->isRowHidden(findRow(table, QStringLiteral("192.0.2.8"))));
        dialog.selectNotPaired();
        QCOMPARE(table->item(findRow(table, QStringLiteral("192.0.2.7")), 0)->checkState(), Qt::Checked);
        QCOMPARE(table->item(findRow(table, QStringLiteral("192.0.2.8")), 0)->checkState(), Qt::Unchecked);
        QCOMPARE(invite->text(), QStringLiteral("Send invitation (1)"));
        QVERIFY(invite->isEnabled());
        tick(dialog, QStringLiteral("192.0.2.7"), false);
        // With no row ticked the count leaves the label and the button is disabled.
        QCOMPARE(invite->text(), QStringLiteral("Send invitation"));
        QVERIFY(!invite->isEnabled());
    }

    void locationChoice()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        // Two saved computers in two locations, with Room B added first.
        QVERIFY(InternalDirectoryStore::addComputer(QStringLiteral("Room B"), QStringLiteral("x"), QStringLiteral("10.0.0.1"), {}));
        QVERIFY(InternalDirectoryStore::addComputer(QStringLiteral("Room A"), QStringLiteral("y"), QStringLiteral("10.0.0.2"), {}));
        LbxConnectDialog dialog({}, nullptr, m_options);
        auto* box = dialog.findChild<QComboBox*>(QStringLiteral("locationBox"));
        // Room B comes before Room A, so the box is not sorted by name; the last entry is for a
        // new location.
        QCOMPARE(box->count(), 3);
        QCOMPARE(box->itemText(0), QStringLiteral("Room B"));
        QCOMPARE(box->itemText(2), QStringLiteral("New location…"));
        // With no choice made, the first location is the one used.
        QCOMPARE(dialog.locationName(), QStringLiteral("Room B"));

        // A new name, typed with blanks around it, goes just before "New location…".
        box->setCurrentIndex(2);
        // Choosing the last entry opens a modal QInputDialog that blocks; the timer fills it in
        // from inside that modal loop.
        QTimer::singleShot(100, this, []() {
            auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            QVERIFY(input);
            input->setTextValue(QStringLiteral("  Lab 3  "));
            input->accept();
        });
        // The blanks around the typed name are trimmed, and the new name is selected.
        QCOMPARE(dialog.locationName(), QStringLiteral("Lab 3"));
        QCOMPARE(box->itemText(2), QStringLiteral("Lab 3"));
        QCOMPARE(box->currentIndex(), 2);
        QCOMPARE(box->itemText(3), QStringLiteral("New location…"));

        // Cancelled: the first entry.
        box->setCurrentIndex(3);
        // After the input is cancelled, locationName() reports an empty name.
        QTimer::singleShot(100, this, []() {
            auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            QVERIFY(input);
            input->reject();
        });
        QCOMPARE(dialog.locationName(), QString());
        QCOMPARE(box->currentIndex(), 0);
    }

    void otherDirectory()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        auto* configuration = m_core->configuration();
        const auto previous = configuration->networkObjectDirectoryPlugin();
        // A random uid selects a directory plugin other than the internal one; the guard restores
        // the previous plugin because m_core is shared across tests.
        configuration->setNetworkObjectDirectoryPlugin(QUuid::createUuid());
        const auto restore = qScopeGuard([&]() { configuration->setNetworkObjectDirectoryPlugin(previous); });
        LbxConnectDialog dialog({}, nullptr, m_options);
        auto* box = dialog.findChild<QComboBox*>(QStringLiteral("locationBox"));
        // Locations then cannot be chosen: the box holds one disabled entry.
        QCOMPARE(box->count(), 1);
        QCOMPARE(box->itemText(0), QStringLiteral("(managed by the configured directory)"));
        QVERIFY(!box->isEnabled());
    }

    // One invitation against a scripted agent on loopback: "here" by UDP, result lines over TCP.
    void invitation_data()
    {
        QTest::addColumn<bool>("paired");
        QTest::addColumn<QByteArrayList>("writes");
        QTest::addColumn<int>("finalStatus");
        QTest::addColumn<QString>("finalText");
        QTest::addColumn<bool>("filed");

        // Each result is sent as the line encodeResult() produces; "close" and "expire" are
        // instructions to invitation(), not data.
        const auto line = [](LbxPairing::Result result) { return LbxPairing::encodeResult(result); };
        // Pending is an interim answer; Connected ends the invitation and files the computer.
        QTest::newRow("pending then connected")
            << false << QByteArrayList{line(LbxPairing::Pending), line(LbxPairing::Connected)}
            << int(PairingTable::PairedNow) << QStringLiteral("Connected") << true;
        // A connection closed before a final result makes the invitation fail.
        QTest::newRow("close after pending")
            << false << QByteArrayList{line(LbxPairing::Pending), "close"} << int(PairingTable::Failed)
            << QStringLiteral("Failed") << false;
        // Only the first final result counts: WrongCode decides although Connected follows in the
        // same read.
        QTest::newRow("two results in one read")
            << false << QByteArrayList{line(LbxPairing::WrongCode) + line(LbxPairing::Connected)}
            << int(PairingTable::Failed) << QStringLiteral("Wrong pairing code") << false;
        // After Pending, Connected decides, and the Declined that follows changes nothing.
        QTest::newRow("connected, then declined in the same read")
            << false << QByteArrayList{line(LbxPairing::Pending) + line(LbxPairing::Connected) + line(LbxPairing::Declined)}
            << int(PairingTable::PairedNow) << QStringLiteral("Connected") << true;
        // Once the invitation has expired, a late Connected is ignored.
        QTest::newRow("line after the expiry")
            << false << QByteArrayList{line(LbxPairing::Pending), "expire", line(LbxPairing::Connected)}
            << int(PairingTable::Failed) << QStringLiteral("No answer (invitation expired)") << false;
        // A well-formed line with an unknown result code counts as a failure.
        QTest::newRow("unreadable line") << false << QByteArrayList{QByteArray("{\"lbp\":1,\"t\":\"result\",\"r\":99}\n")}
                                         << int(PairingTable::Failed) << QStringLiteral("Failed") << false;
        // A "paired" flag came by UDP from anyone: the computer is still asked over TCP.
        QTest::newRow("paired by reply, confirmed by the agent")
            << true << QByteArrayList{line(LbxPairing::AlreadyPaired)} << int(PairingTable::PairedNow)
            << QStringLiteral("Connected (already paired)") << true;
        // If the agent closes without a result, the paired flag claimed by UDP does not lead to
        // filing.
        QTest::newRow("paired by reply, refused by the agent")
            << true << QByteArrayList{"close"} << int(PairingTable::Failed) << QStringLiteral("Failed") << false;
    }

    void invitation()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        QFETCH(bool, paired);
        QFETCH(QByteArrayList, writes);
        QFETCH(int, finalStatus);
        QFETCH(QString, finalText);
        QFETCH(bool, filed);

        const auto address = QStringLiteral("127.0.0.1");
        // Only the expiry row sets a timeout; init resets it for the next test.
        if (writes.contains("expire")) {
            m_options.invitationTimeout = 3000;
        }

        QTcpServer agent;
        // The agent's TCP server takes any free loopback port, and the UDP reply tells the dialog
        // that port.
        QVERIFY(agent.listen(QHostAddress::LocalHost, 0));
        LbxConnectDialog dialog({}, nullptr, m_options);
        QSignalSpy added(&dialog, &LbxConnectDialog::computersAdded);
        // processEvents lets the dialog finish its start-up before replies are sent to it.
        QCoreApplication::processEvents();

        QUdpSocket replies;
        // The dialog's UDP socket is found as a child object, and replies go straight to its port
        // on loopback.
        const auto dialogPort = dialog.findChild<QUdpSocket*>()->localPort();
        const auto reply = [&](bool pairedFlag) {
            replies.writeDatagram(LbxPairing::encodeHere(studentPeer(QStringLiteral("pc-a"), agent.serverPort(), pairedFlag)),
                                  QHostAddress::LocalHost, dialogPort);
        };
        // The first reply creates the row, and its paired flag chooses between Paired and
        // NotPaired.
        reply(paired);
        QTRY_COMPARE_WITH_TIMEOUT(status(dialog, address),
                                  int(paired ? PairingTable::Paired : PairingTable::NotPaired),
                                  TestEnvironment::ConditionTimeout);
        QCOMPARE(statusText(dialog, address), paired ? QStringLiteral("Connected (paired)") : QStringLiteral("Not paired"));

        tick(dialog, address);
        // The code is read before sending, because the invitation's proof is tied to the code
        // current at that moment.
        const auto code = dialog.code();
        dialog.sendInvitations();
        // Sending unticks the row and sets it to Waiting.
        QCOMPARE(dialog.table()->item(findRow(dialog.table(), address), 0)->checkState(), Qt::Unchecked);
        QCOMPARE(status(dialog, address), int(PairingTable::Waiting));
        // A code drawn after sending does not change the invitation.
        dialog.renewCode();

        QTRY_VERIFY_WITH_TIMEOUT(agent.hasPendingConnections(), 20000);
        QScopedPointer<QTcpSocket> socket(agent.nextPendingConnection());
        QTRY_VERIFY_WITH_TIMEOUT(socket->canReadLine(), 20000);
        LbxPairing::Invite invite;
        // The first line the agent reads must decode as an invite that carries the teacher's key
        // name, the public key, and a proof built from the captured code, the salt and the key.
        QVERIFY(LbxPairing::decodeInvite(socket->readLine(), &invite));
        QCOMPARE(invite.name, LbxPairing::teacherKeyName());
        QCOMPARE(invite.pem, LbxPairing::teacherPublicKeyPem());
        QCOMPARE(invite.proof, LbxPairing::proof(code, invite.salt, invite.pem));
        // Only one line is sent before the agent answers.
        QVERIFY(!socket->canReadLine());

        // A reply while the invitation runs changes nothing about its status.
        reply(true);
        QTest::qWait(200);
        QCOMPARE(status(dialog, address), int(PairingTable::Waiting));

        // Result lines are written one at a time and flushed, so separate entries arrive as
        // separate reads while a joined entry arrives in one.
        for (const auto& write : std::as_const(writes)) {
            if (write == "close") {
                socket->disconnectFromHost();
            } else if (write == "expire") {
                QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, address), QStringLiteral("No answer (invitation expired)"), 20000);
            } else {
                socket->write(write);
                socket->flush();
                // After Pending the status text changes, but the row stays Waiting.
                if (write == LbxPairing::encodeResult(LbxPairing::Pending)) {
                    QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, address), LbxPairing::resultText(LbxPairing::Pending),
                                              TestEnvironment::ConditionTimeout);
                    QCOMPARE(status(dialog, address), int(PairingTable::Waiting));
                }
            }
        }

        // Up to 20 s for the final state, which a slow connection or the expiry row may need.
        QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, address), finalText, 20000);
        QCOMPARE(status(dialog, address), finalStatus);
        // Whatever comes later does not count.
        QTest::qWait(1200);
        QCOMPARE(statusText(dialog, address), finalText);
        QCOMPARE(status(dialog, address), finalStatus);

        // Filed computers go to "My classroom" when no location is saved, with the peer's name,
        // address and MAC.
        if (filed) {
            QCOMPARE(added.count(), 1);
            QCOMPARE(savedComputers(), QStringList{QStringLiteral("My classroom/pc-a/127.0.0.1/02:00:00:00:00:0a")});
            // A done invitation keeps its status when the computer answers again.
            reply(false);
            QTest::qWait(200);
            // The finished invitation keeps PairedNow although this reply claims not paired.
            QCOMPARE(status(dialog, address), int(PairingTable::PairedNow));
        } else {
            QCOMPARE(added.count(), 0);
            QCOMPARE(savedComputers(), QStringList());
        }
    }

    // Sending again while an invitation runs starts nothing new; the row is unticked.
    void sendingAgainWhileWaiting()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        QTcpServer agent;
        QVERIFY(agent.listen(QHostAddress::LocalHost, 0));
        LbxConnectDialog dialog({}, nullptr, m_options);
        auto peer = studentPeer(QStringLiteral("pc-b"), agent.serverPort(), false);
        peer.address = QStringLiteral("127.0.0.1");
        // The peer is added directly through updatePeer instead of through a UDP reply.
        dialog.updatePeer(peer);
        tick(dialog, peer.address);
        dialog.sendInvitations();
        QTRY_VERIFY_WITH_TIMEOUT(agent.hasPendingConnections(), 20000);
        QScopedPointer<QTcpSocket> first(agent.nextPendingConnection());
        // A second tick and send while the first connection is still open.
        tick(dialog, peer.address);
        dialog.sendInvitations();
        QCOMPARE(dialog.table()->item(findRow(dialog.table(), peer.address), 0)->checkState(), Qt::Unchecked);
        QTest::qWait(500);
        // 500 ms without a new connection shows that no second invitation was started.
        QVERIFY(!agent.hasPendingConnections());
        QCOMPARE(status(dialog, peer.address), int(PairingTable::Waiting));
    }

    // Computers filed within 800 ms of each other give one signal; a dialog closed before that
    // gives none. A computer confirmed before is filed again without a connection.
    void computersAddedCoalesced()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        const QStringList computers{QStringLiteral("192.0.2.1"), QStringLiteral("192.0.2.2"), QStringLiteral("192.0.2.3")};
        {
            LbxConnectDialog dialog({}, nullptr, m_options);
            QSignalSpy added(&dialog, &LbxConnectDialog::computersAdded);
            for (const auto& address : computers.mid(0, 2)) {
                // The names pc-1 and pc-2 come from the last octet of each address.
                auto peer = studentPeer(QStringLiteral("pc-") + address.section(QLatin1Char('.'), 3), 21590, false);
                peer.address = address;
                dialog.updatePeer(peer);
                // finishInvitation() ends the invitation directly with Connected, without any
                // connection.
                dialog.finishInvitation(address, LbxPairing::Connected);
            }
            // The signal is not emitted at once but after a delay, so both filings share one
            // signal.
            QCOMPARE(added.count(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, TestEnvironment::ConditionTimeout);
            // A further second shows that no second signal follows.
            QTest::qWait(1000);
            QCOMPARE(added.count(), 1);
            QCOMPARE(savedComputers().size(), 2);

            // Confirmed over TCP already: filed again at once (here into another location).
            dialog.findChild<QComboBox*>(QStringLiteral("locationBox"))->setCurrentIndex(0);
            tick(dialog, computers.at(0));
            const auto peerBefore = savedComputers();
            // A row already confirmed as paired finishes at once with the already-paired text and
            // no new connection, and savedComputers is unchanged, so no duplicate entry is added.
            dialog.sendInvitations();
            QCOMPARE(statusText(dialog, computers.at(0)), QStringLiteral("Connected (already paired)"));
            QCOMPARE(savedComputers(), peerBefore);
        }
        {
            LbxConnectDialog dialog({}, nullptr, m_options);
            QSignalSpy added(&dialog, &LbxConnectDialog::computersAdded);
            auto peer = studentPeer(QStringLiteral("pc-3"), 21590, false);
            peer.address = computers.at(2);
            dialog.updatePeer(peer);
            // AlreadyPaired files the third computer at once, so three are saved, while the signal
            // is still pending when the dialog is destroyed at the end of the block.
            dialog.finishInvitation(peer.address, LbxPairing::AlreadyPaired);
            QCOMPARE(savedComputers().size(), 3);
            QCOMPARE(added.count(), 0);
        }
        // Waiting after the block lets any delayed work left by the destroyed dialog run while
        // this test is still active.
        QTest::qWait(1000);
    }

    void fullScreenCode()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        LbxConnectDialog dialog({}, nullptr, m_options);
        QString shown;
        bool fullScreen = false;
        // The callback runs on the next modal window: it records the code shown and whether the
        // window is full screen, then closes the window so that showCodeFullScreen() returns.
        DialogTestSupport::onNextModal([&](QWidget* window) {
            shown = window->findChild<QLabel*>(QStringLiteral("fullScreenCode"))->text();
            fullScreen = window->isFullScreen();
            window->close();
        });
        dialog.showCodeFullScreen();
        QCOMPARE(shown, dialog.code());
        QVERIFY(fullScreen);
        const auto previous = dialog.code();
        // A new four-character code can equal the old one by chance, so up to five draws are tried
        // before a change is required.
        for (int i = 0; i < 5 && dialog.code() == previous; ++i) {
            dialog.renewCode();
        }
        QVERIFY(dialog.code() != previous);
        // The dialog's code label follows each new code.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("codeLabel"))->text(), dialog.code());
    }

    // A scripted student agent in a namespace of its own, joined to this one by a veth pair: found
    // by the first scan, a wrong code refused, the right one accepted and the computer filed.
    void endToEnd()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        const auto studentAddress = QStringLiteral("10.77.0.2");
        QProcess agent;
        agent.setProcessChannelMode(QProcess::SeparateChannels);
        // unshare -n starts the agent program in a new network namespace, separate from the test's
        // own.
        agent.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("--"), QStringLiteral(PAIRING_AGENT_HELPER)});
        QVERIFY(agent.waitForStarted(20000));
        // Closing the agent's stdin lets it end; if it has not ended after 5 s it is killed.
        const auto stopAgent = qScopeGuard([&]() {
            agent.closeWriteChannel();
            if (!agent.waitForFinished(5000)) {
                agent.kill();
                agent.waitForFinished(5000);
            }
        });
        QStringList agentLines;
        const auto readAgent = [&]() {
            while (agent.canReadLine()) {
                agentLines.append(QString::fromUtf8(agent.readLine()).trimmed());
            }
        };
        connect(&agent, &QProcess::readyReadStandardOutput, this, readAgent);
        // The agent announces itself with a line starting with "ready ".
        QTRY_VERIFY_WITH_TIMEOUT(!agentLines.isEmpty(), 20000);
        QVERIFY2(agentLines.first().startsWith(QLatin1String("ready ")), qPrintable(agentLines.first()));

        const auto pid = QString::number(agent.processId());
        const auto nsenter = QStandardPaths::findExecutable(QStringLiteral("nsenter"));
        // The veth pair is created here, and its stud0 end is moved into the agent's namespace,
        // found by the agent's pid.
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("teach0"), QStringLiteral("type"),
                    QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("stud0"),
                    QStringLiteral("netns"), pid}));
        QVERIFY(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("10.77.0.1/24"), QStringLiteral("brd"),
                    QStringLiteral("+"), QStringLiteral("dev"), QStringLiteral("teach0")}));
        QVERIFY(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("teach0"), QStringLiteral("up")}));
        // nsenter -t pid -n runs ip inside the agent's namespace to give stud0 its address and
        // bring it up.
        const QStringList inStudent{QStringLiteral("-t"), pid, QStringLiteral("-n"), QStringLiteral("--"), ipProgram()};
        QVERIFY(ip(inStudent + QStringList{QStringLiteral("addr"), QStringLiteral("add"), studentAddress + QStringLiteral("/24"),
                                           QStringLiteral("brd"), QStringLiteral("+"), QStringLiteral("dev"), QStringLiteral("stud0")},
                   nsenter));
        QVERIFY(ip(inStudent + QStringList{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("stud0"), QStringLiteral("up")},
                   nsenter));

        // Two earlier computers in Room 1 and Room 2; before is the saved list that the new filing
        // is compared with.
        QVERIFY(InternalDirectoryStore::addComputer(QStringLiteral("Room 1"), QStringLiteral("old"), QStringLiteral("10.0.0.1"), {}));
        QVERIFY(InternalDirectoryStore::addComputer(QStringLiteral("Room 2"), QStringLiteral("old"), QStringLiteral("10.0.0.2"), {}));
        const auto before = savedComputers();

        // Without a tick or a preselection: the scan that starts with the dialog finds the agent.
        LbxConnectDialog dialog({}, nullptr, m_options);
        QSignalSpy added(&dialog, &LbxConnectDialog::computersAdded);
        QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, studentAddress), QStringLiteral("Not paired"), 20000);
        const int row = findRow(dialog.table(), studentAddress);
        QCOMPARE(dialog.table()->item(row, 0)->text(), QStringLiteral("student-pc"));
        QCOMPARE(dialog.table()->item(row, PairingTable::MacAddressColumn)->text(), QStringLiteral("02:00:00:00:00:02"));
        QCOMPARE(dialog.table()->item(row, PairingTable::VersionColumn)->text(), QStringLiteral("4.9.0"));
        auto* box = dialog.findChild<QComboBox*>(QStringLiteral("locationBox"));
        box->setCurrentIndex(box->findText(QStringLiteral("Room 2")));

        // The student types another code.
        const auto wrongCode = QStringLiteral("%1").arg((dialog.code().toInt() + 1) % 10000, 4, 10, QLatin1Char('0'));
        // The agent reads a code command on stdin and confirms it with "code set".
        agent.write(QStringLiteral("code %1\n").arg(wrongCode).toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(agentLines.contains(QStringLiteral("code set")), 20000);
        tick(dialog, studentAddress);
        dialog.sendInvitations();
        QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, studentAddress), QStringLiteral("Wrong pairing code"), 20000);
        QCOMPARE(status(dialog, studentAddress), int(PairingTable::Failed));
        // One more second shows that nothing is filed after a wrong code.
        QTest::qWait(1000);
        QCOMPARE(added.count(), 0);
        QCOMPARE(savedComputers(), before);

        // Now the right one.
        agentLines.clear();
        agent.write(QStringLiteral("code %1\n").arg(dialog.code()).toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(agentLines.contains(QStringLiteral("code set")), 20000);
        tick(dialog, studentAddress);
        dialog.sendInvitations();
        QTRY_COMPARE_WITH_TIMEOUT(statusText(dialog, studentAddress), QStringLiteral("Connected"), 20000);
        QCOMPARE(status(dialog, studentAddress), int(PairingTable::PairedNow));
        // The agent logged exactly one accepted invitation, and that invitation names the
        // teacher's key.
        QVERIFY2(agentLines.filter(QStringLiteral(" accepted")).size() == 1, qPrintable(agentLines.join(QLatin1Char('|'))));
        QVERIFY(agentLines.filter(QStringLiteral(" accepted")).first().startsWith(
            QStringLiteral("invite %1 ").arg(LbxPairing::teacherKeyName())));
        QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, 10000);
        // Waiting past the delay shows that the signal came only once.
        QTest::qWait(1200);
        QCOMPARE(added.count(), 1);
        // The computer is filed in Room 2, the chosen location, after the two earlier ones.
        QCOMPARE(savedComputers(), before + QStringList{QStringLiteral("Room 2/student-pc/10.77.0.2/02:00:00:00:00:02")});
    }

private:
    // Both live for the whole run; the core loads its plugins from this folder.
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
    // Passed to each dialog and shared by all tests, so values a test changes are set again by
    // init or initTestCase.
    LbxConnectDialog::Options m_options;
};

int main(int argc, char** argv)
{
    // The namespace is entered before QApplication or any socket exists, so every interface and
    // socket of the run lives in it.
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    QApplication app(argc, argv);
    PairingDialogTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_pairingdialog.moc"
