/*
 * Tests the computer manager against a scripted network object directory whose objects each test
 * sets. It checks which locations are taken as the local computer's, which computers end up
 * checked or listed, the user and session columns, saving a CSV list, and the location filter with
 * its warning box. init builds a fresh directory core, user configuration folder and UserConfig
 * before every test and cleanup drops them in reverse order, so checked objects and settings do
 * not carry over from one test to the next. A separate helper process checks that a missing
 * directory plugin ends with a failure code and a message.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QMessageBox>
#include <QHostInfo>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <functional>

#include "ComputerControlInterface.h"
#include "ComputerManager.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "MasterTestSupport.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "TestEnvironment.h"
#include "UserConfig.h"

using namespace MasterTestSupport;

namespace
{

// Any model consistency error found by a tester ends the test at once.
constexpr auto Fatal = QAbstractItemModelTester::FailureReportingMode::Fatal;
// Set as LOCALDOMAIN and appended to the host name where a test expects a fully qualified name.
const auto testDomain = QStringLiteral("corlan.test");

// "name@location name@location ..."
QString names(const ComputerList& computers)
{
    // For example pc3 in R1 and pc4 in H give "pc3@R1 pc4@H", in the order of the list.
    QStringList result;
    for (const auto& computer : computers) {
        result.append(computer.displayName() + QLatin1Char('@') + computer.location());
    }
    return result.join(QLatin1Char(' '));
}

ComputerControlInterface::Pointer controlInterface(const NetworkObject& object)
{
    // Each call makes a new interface, so the manager never shares one with the tests and must
    // find the row from the computer's uid, name and address.
    return ComputerControlInterface::Pointer::create(Computer(object.uid(), object.name(), object.hostAddress()));
}

}

class ComputerManagerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Set once for the whole run, before any test builds a manager.
    void initTestCase()
    {
        // The resolver takes the local domain name from here, so the computer has an FQDN.
        qputenv("LOCALDOMAIN", testDomain.toUtf8());
    }

    void init()
    {
        // Every test starts from the fixture's objects; tests that need others replace them
        // through the script.
        m_directoryCore.reset(new DirectoryCore(QStringLiteral("ManagerTest"), m_fixture.objects()));
        m_core = &m_directoryCore->core();
        m_script = m_directoryCore->script();
        // The script is what the tests change the directory through, so none can go on without it.
        QVERIFY(m_script);
        m_userFolder.reset(new QTemporaryDir);
        // The user folder is set before UserConfig is built, so each test reads an empty saved
        // configuration.
        m_core->configuration()->setUserConfigurationDirectory(m_userFolder->path());
        m_config.reset(new UserConfig(QStringLiteral("CorlanMaster")));
    }

    void cleanup()
    {
        // Reverse order of init: the configuration goes before its folder and the core.
        m_config.reset();
        m_userFolder.reset();
        m_directoryCore.reset();
    }

    void currentLocation_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QUuid>("parent");
        QTest::addColumn<QStringList>("locations");

        // The IP row uses the first address, so the host must resolve to at least one.
        const auto hostName = QHostInfo::localHostName();
        const auto addresses = QHostInfo::fromName(hostName).addresses();
        QVERIFY(!addresses.isEmpty());

        const QStringList r1{QStringLiteral("R1")};
        // Host names match regardless of case.
        QTest::newRow("host name in upper case") << hostName.toUpper() << m_fixture.hR1.uid() << r1;
        QTest::newRow("FQDN") << QString(hostName + QLatin1Char('.') + testDomain) << m_fixture.hR1.uid() << r1;
        QTest::newRow("IP address") << addresses.first().toString() << m_fixture.hR1.uid() << r1;
        // A host directly below the root has no parent location, so none is expected.
        QTest::newRow("directly below the root") << hostName << QUuid() << QStringList{};
        // An address that is not this computer's must not be taken as the local one.
        QTest::newRow("other computer") << QStringLiteral("elsewhere.lab") << m_fixture.h.uid() << QStringList{};
    }

    void currentLocation()
    {
        QFETCH(QString, address);
        QFETCH(QUuid, parent);
        QFETCH(QStringList, locations);

        auto objects = m_fixture.objects();
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me"), address, {}, {}, {}, parent));
        // Found later in tree order: the first match counts.
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me too"), QHostInfo::localHostName(), {}, {},
                                     {}, m_fixture.r2.uid()));
        // The second match under R2 is kept only when a location is expected, where getting R1
        // proves the first match wins; in the other rows it would match itself and give R2, so it
        // is removed.
        if (parent.isNull() || locations.isEmpty()) {
            objects.removeLast();
        }
        m_script->setObjects(objects);

        ComputerManager manager(*m_config);
        QCOMPARE(manager.currentLocations(), locations);
        // The lower-case host name joined with LOCALDOMAIN gives the fully qualified name.
        QVERIFY(manager.localHostNames().contains(QHostInfo::localHostName().toLower() + QLatin1Char('.') + testDomain));
    }

    void firstMatchInTreeOrder()
    {
        auto objects = m_fixture.objects();
        // The match under R2 is appended first, yet H is expected, so tree order (R1, H, R2), not
        // the order of the list, decides.
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me"), QHostInfo::localHostName(), {}, {}, {},
                                     m_fixture.r2.uid()));
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me"), QHostInfo::localHostName(), {}, {}, {},
                                     m_fixture.h.uid()));
        m_script->setObjects(objects);
        ComputerManager manager(*m_config);
        QCOMPARE(manager.currentLocations(), QStringList{QStringLiteral("H")});
    }

    void autoSelectChecksNestedComputers()
    {
        auto objects = m_fixture.objects();
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me"), QHostInfo::localHostName(), {}, {}, {},
                                     m_fixture.h.uid()));
        m_script->setObjects(objects);
        // With the local computer under H and auto selection on, H's computers are checked.
        m_core->configuration()->setAutoSelectCurrentLocation(true);
        m_core->configuration()->setHideLocalComputer(true);
        // pc1 is saved as checked, yet the expected list has only H's computers, pc3 from H's
        // nested R1 and pc4.
        m_config->setCheckedNetworkObjects({m_fixture.pc1.uid().toString(QUuid::WithBraces)});

        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        // The local computer itself is hidden, so it is not listed.
        QCOMPARE(names(manager.computerList()), QStringLiteral("pc3@R1 pc4@H"));
    }

    void checkedComputersSurviveARestart()
    {
        {
            ComputerManager manager(*m_config);
            QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
            auto* model = manager.computerTreeModel();
            QSignalSpy changed(&manager, &ComputerManager::computerSelectionChanged);
            // Checking R1 checks its computers pc1 and pc2; pc3 is then checked alone under H's
            // R1.
            QVERIFY(model->setData(find(model, {QStringLiteral("R1")}), Qt::Checked, Qt::CheckStateRole));
            QVERIFY(model->setData(find(model, {QStringLiteral("H"), QStringLiteral("R1"), QStringLiteral("pc3")}), Qt::Checked,
                                   Qt::CheckStateRole));
            QVERIFY(!changed.isEmpty());
            QCOMPARE(names(manager.computerList()),
                     QStringLiteral("pc1@R1 pc2@R1 pc3@R1"));
        }
        // The store must be written before a new UserConfig reads it back.
        QVERIFY(m_config->store()->flush(m_config.get()));

        m_config.reset(new UserConfig(QStringLiteral("CorlanMaster")));
        // R1, pc1, pc2, pc3 and H's R1, whose only computer is checked.
        QCOMPARE(m_config->checkedNetworkObjects().size(), 5);
        // A new manager on the reloaded configuration must rebuild the same checked list.
        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        QCOMPARE(names(manager.computerList()),
                 QStringLiteral("pc1@R1 pc2@R1 pc3@R1"));
    }

    void overlayChangesAreNoSelectionChanges()
    {
        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        QSignalSpy changed(&manager, &ComputerManager::computerSelectionChanged);
        QSignalSpy reset(&manager, &ComputerManager::computerSelectionReset);

        auto pc1 = controlInterface(m_fixture.pc1);
        pc1->setUserInformation(QStringLiteral("DOMAIN\\jdoe"), {});
        // Column 1 shows the login name without its domain part, and the update must emit neither
        // selection signal.
        manager.updateUser(pc1);
        const auto overlayRow = find(manager.computerTreeModel(), {QStringLiteral("R1"), QStringLiteral("pc1")});
        QCOMPARE(overlayRow.siblingAtColumn(1).data().toString(), QStringLiteral("jdoe"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(reset.count(), 0);

        // Clearing the overlay empties column 1 again, still without a selection change.
        manager.clearOverlayModelData(pc1);
        QVERIFY(!overlayRow.siblingAtColumn(1).data().isValid());
        QCOMPARE(changed.count(), 0);
    }

    void nameFromTheUserAndGuests()
    {
        // With the login name as the computer's name and "guest" as the guest login name, a
        // guest's row is named "guest" and column 1 shows the full name.
        m_core->configuration()->setComputerNameSource(Computer::NameSource::UserLoginName);
        m_core->configuration()->setGuestUserProperty(PlatformUserFunctions::UserProperty::LoginName);
        m_core->configuration()->setGuestUserValue(QStringLiteral("guest"));
        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);

        auto pc4 = controlInterface(m_fixture.pc4);
        pc4->setUserInformation(QStringLiteral("guest"), QStringLiteral("Guest User"));
        manager.updateUser(pc4);
        const auto row = find(manager.computerTreeModel(), {QStringLiteral("H"), QStringLiteral("guest")});
        QVERIFY(row.isValid());
        QCOMPARE(row.siblingAtColumn(1).data().toString(), QStringLiteral("Guest User"));

        // Cleared: the directory's name is back.
        manager.clearOverlayModelData(pc4);
        QVERIFY(find(manager.computerTreeModel(), {QStringLiteral("H"), QStringLiteral("pc4")}).isValid());

        // A computer the directory does not hold is skipped.
        auto stranger = controlInterface(NetworkObject(NetworkObject::Type::Host, QStringLiteral("x"), QStringLiteral("x.lab")));
        stranger->setUserInformation(QStringLiteral("guest"), {});
        manager.updateUser(stranger);
        manager.updateSessionInfo(stranger);
        // The unknown computer leaves the tree's shape as the fixture builds it.
        QCOMPARE(render(manager.computerTreeModel()), QStringLiteral("R1(pc1,pc2),H(R1(pc3),pc4),R2,note"));
    }

    void sessionTime_data()
    {
        QTest::addColumn<int>("uptime");
        QTest::addColumn<QString>("text");
        // 3599 seconds is one second short of an hour; 90061 is 86400 + 3600 + 60 + 1, so one day,
        // 01:01:01; 172800 is two days, in the plural.
        QTest::newRow("below an hour") << 3599 << "00:59:59";
        QTest::newRow("one day") << 86400 << "1 day, 00:00:00";
        QTest::newRow("one day and more") << 90061 << "1 day, 01:01:01";
        QTest::newRow("two days") << 172800 << "2 days, 00:00:00";
    }

    void sessionTime()
    {
        QFETCH(int, uptime);
        QFETCH(QString, text);

        ComputerManager manager(*m_config);
        auto pc3 = controlInterface(m_fixture.pc3);
        PlatformSessionFunctions::SessionInfo session;
        session.uptime = uptime;
        pc3->setSessionInfo(session);
        manager.updateSessionInfo(pc3);

        const auto row = find(manager.computerTreeModel(), {QStringLiteral("H"), QStringLiteral("R1"), QStringLiteral("pc3")});
        // The session time is in column 2, headed "Logged in since".
        QCOMPARE(row.siblingAtColumn(2).data().toString(), text);
        QCOMPARE(row.model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Logged in since"));
    }

    // Every computer looks up its row each second while the directory changes under it: each
    // update lands in the computer's current row, computers gone from the directory are skipped,
    // and new ones are found.
    void directoryChangesWhileComputersUpdate()
    {
        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        auto* directory = m_core->networkObjectDirectoryManager()->configuredDirectory();

        const auto& f = m_fixture;
        const NetworkObject pc3InR2(NetworkObject::Type::Host, QStringLiteral("pc3"), QStringLiteral("pc3.lab"), {}, {},
                                    f.pc3.uid(), f.r2.uid());
        const NetworkObject pc5(NetworkObject::Type::Host, QStringLiteral("pc5"), QStringLiteral("pc5.lab"), {}, {}, {},
                                f.r1.uid());
        // In order: all objects; pc1 gone; pc3 moved to R2 under its own uid; pc5 added under R1;
        // only R2 and the note; all objects again.
        const QList<NetworkObjectList> rounds{
            f.objects(),
            {f.r1, f.pc2, f.h, f.hR1, f.pc3, f.pc4, f.r2, f.label},
            {f.r1, f.pc1, f.pc2, f.h, f.hR1, f.pc4, f.r2, pc3InR2, f.label},
            {f.r1, f.pc1, f.pc2, pc5, f.h, f.hR1, f.pc3, f.pc4, f.r2, f.label},
            {f.r2, f.label},
            f.objects(),
        };
        const QList<NetworkObject> computers{f.pc1, f.pc2, f.pc3, f.pc4, pc5};

        // Uptime grows by one per update across all rounds, so no two updates show the same text;
        // pc1 to pc5 get 1 to 5 in the first round, 6 to 10 in the second.
        int uptime = 0;
        for (const auto& objects : rounds) {
            m_script->setObjects(objects);
            directory->update();
            render(manager.networkObjectModel());

            QHash<QUuid, QString> expected;
            for (const auto& computer : computers) {
                auto controlInterface = ::controlInterface(computer);
                PlatformSessionFunctions::SessionInfo session;
                session.uptime = ++uptime;
                controlInterface->setSessionInfo(session);
                manager.updateSessionInfo(controlInterface);
                // Keyed by uid, so pc3 moved to R2 still expects its own value; a host with no
                // update expects an empty string.
                expected[computer.uid()] = ComputerManager::formatUptime(uptime);
            }

            QStringList shown;
            QStringList wanted;
            const std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
                const auto* model = manager.computerTreeModel();
                for (int row = 0; row < model->rowCount(parent); ++row) {
                    const auto index = model->index(row, 0, parent);
                    // Only host rows are compared; the name before '=' shows which row failed.
                    if (index.data(NetworkObjectModel::TypeRole).value<NetworkObject::Type>() == NetworkObject::Type::Host) {
                        const QString name = index.data().toString() + QLatin1Char('=');
                        shown.append(name + index.siblingAtColumn(2).data().toString());
                        wanted.append(name + expected.value(index.data(NetworkObjectModel::UidRole).toUuid()));
                    }
                    walk(index);
                }
            };
            walk({});
            QCOMPARE(shown, wanted);
            // The tree must list exactly as many hosts as the round holds, so a host gone from the
            // directory and not removed, or a new one not found, fails here.
            QCOMPARE(shown.size(), std::count_if(objects.cbegin(), objects.cend(), [](const NetworkObject& object) {
                         return object.type() == NetworkObject::Type::Host;
                     }));
        }
    }

    void hideOwnSessionOnly()
    {
        const auto hostName = QHostInfo::localHostName();
        const auto port = m_core->configuration()->corlanServerPort();
        auto objects = m_fixture.objects();
        // Three hosts under R2: the bare host name, the host name with the server port, and the
        // loopback address with the server port.
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("plain"), hostName, {}, {}, {}, m_fixture.r2.uid()));
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("session"),
                                     QStringLiteral("%1:%2").arg(hostName).arg(port), {}, {}, {}, m_fixture.r2.uid()));
        objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("loopback session"),
                                     QStringLiteral("127.0.0.1:%1").arg(port), {}, {}, {}, m_fixture.r2.uid()));
        m_script->setObjects(objects);
        m_core->configuration()->setHideLocalComputer(false);
        // Only the plain entry stays, so both entries carrying the server port are taken as this
        // computer's own session, while hiding the local computer is off.
        m_core->configuration()->setHideOwnSession(true);

        ComputerManager manager(*m_config);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        QCOMPARE(render(manager.computerTreeModel()), QStringLiteral("R1(pc1,pc2),H(R1(pc3),pc4),R2(plain),note"));
    }

    void computerAndUserList()
    {
        auto objects = m_fixture.objects();
        // Replaces pc2 with the same uid and parent but a name holding quotes, to check escaping.
        objects[2] = NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc \"2\""), QStringLiteral("pc2.lab"), {}, {},
                                   m_fixture.pc2.uid(), m_fixture.r1.uid());
        m_script->setObjects(objects);
        ComputerManager manager(*m_config);
        auto* model = manager.computerTreeModel();
        QVERIFY(model->setData(find(model, {QStringLiteral("R1")}), Qt::Checked, Qt::CheckStateRole));
        auto pc1 = controlInterface(m_fixture.pc1);
        pc1->setUserInformation(QStringLiteral("jdoe"), QStringLiteral("Doe; Jane"));
        manager.updateUser(pc1);

        QTemporaryDir dir;
        const auto fileName = dir.filePath(QStringLiteral("list.csv"));
        QVERIFY(manager.saveComputerAndUsersList(fileName));
        QFile file(fileName);
        QVERIFY(file.open(QFile::ReadOnly));
        // Fields are separated by ';' and lines end in CRLF; a field holding ';' or '"' is quoted
        // and its quotes doubled; only R1's checked computers pc1 and pc2 are written.
        QCOMPARE(file.readAll(), QByteArray("Computer name;Hostname;User\r\n"
                                            "pc1;pc1.lab;\"Doe; Jane\"\r\n"
                                            "\"pc \"\"2\"\"\";pc2.lab;\r\n"));
        // The saved file must not be readable by group or others.
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

        // A folder cannot be written as a file.
        QVERIFY(!manager.saveComputerAndUsersList(dir.path()));
    }

    void currentLocationOnly_data()
    {
        QTest::addColumn<QUuid>("parent");
        QTest::addColumn<QStringList>("locations");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("boxes");

        // Found: R2 with no warning box; not found: "Unknown location", one box, and only the note
        // shown.
        QTest::newRow("found") << m_fixture.r2.uid() << QStringList{QStringLiteral("R2")} << "R2,note" << 0;
        QTest::newRow("not found") << QUuid() << QStringList{QStringLiteral("Unknown location")} << "note" << 1;
    }

    void currentLocationOnly()
    {
        QFETCH(QUuid, parent);
        QFETCH(QStringList, locations);
        QFETCH(QString, shown);
        QFETCH(int, boxes);

        auto objects = m_fixture.objects();
        if (!parent.isNull()) {
            // Another computer, so the location is not empty once this computer is hidden.
            objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("me"), QHostInfo::localHostName(), {}, {}, {}, parent));
            objects.append(NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc7"), QStringLiteral("pc7.lab"), {}, {}, {}, parent));
            // The local computer is hidden, so R2 shows pc7 only.
            shown.replace(QStringLiteral("R2"), QStringLiteral("R2(pc7)"));
        }
        m_script->setObjects(objects);
        m_core->configuration()->setShowCurrentLocationOnly(true);
        m_core->configuration()->setHideLocalComputer(true);

        // The warning is a modal box; it is answered as soon as it shows.
        QStringList titles;
        QTimer closer;
        // The manager's constructor shows the box modally; this timer, running in that box's event
        // loop, accepts it and records its title.
        connect(&closer, &QTimer::timeout, this, [&titles]() {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles.append(box->windowTitle());
                box->accept();
            }
        });
        closer.start(20);

        ComputerManager manager(*m_config);
        // The timer is only needed while the constructor runs.
        closer.stop();
        QCOMPARE(titles.size(), boxes);
        if (boxes > 0) {
            QCOMPARE(titles.first(), QStringLiteral("Location detection failed"));
        }
        QCOMPARE(manager.currentLocations(), locations);
        QCOMPARE(manager.locationFilterList(), locations);
        QAbstractItemModelTester tester(manager.computerTreeModel(), Fatal);
        QCOMPARE(render(manager.computerTreeModel()), shown);

        // The operator adds a location (a reset of the selection); the current one stays.
        QSignalSpy reset(&manager, &ComputerManager::computerSelectionReset);
        // Adding a location emits one selection reset and shows H with its nested computers.
        manager.addLocation(QStringLiteral("H"));
        QCOMPARE(reset.count(), 1);
        QVERIFY(render(manager.computerTreeModel()).contains(QStringLiteral("H(R1(pc3),pc4)")));
        // Removing the current location has no effect: the list is still the current one plus H.
        manager.removeLocation(locations.first());
        QCOMPARE(manager.locationFilterList(), locations + QStringList{QStringLiteral("H")});
        // Removing H brings the list and the tree back to how they started.
        manager.removeLocation(QStringLiteral("H"));
        QCOMPARE(manager.locationFilterList(), locations);
        QCOMPARE(render(manager.computerTreeModel()), shown);
    }

    void missingDirectoryEndsWithAnErrorCode()
    {
        QProcess helper;
        helper.start(QStringLiteral(MISSING_DIRECTORY_HELPER), {});
        // The helper gets up to 60 seconds to finish on its own.
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), EXIT_FAILURE);
        // The helper's output must carry the missing plugin message as proof that its box was
        // shown.
        QVERIFY2(helper.readAllStandardOutput().contains("Missing network object directory plugin"),
                 "the message box was not shown");
    }

private:
    Fixture m_fixture;
    QScopedPointer<DirectoryCore> m_directoryCore;
    // Borrowed from m_directoryCore, like m_script; both are valid only between init and cleanup.
    CorlanCore* m_core{nullptr};
    QScopedPointer<QTemporaryDir> m_userFolder;
    QScopedPointer<UserConfig> m_config;
    TestDirectory* m_script{nullptr};
};

CORLAN_TEST_MAIN(ComputerManagerTest)

#include "test_computermanager.moc"
