/*
 * Tests the locations-and-computers page as the configurator gets it from the built plug-in.
 * Before each test, init copies the plug-in into a fresh plug-in folder, starts a configurator
 * core and opens an InternalDirectoryConfiguration proxy over the core's configuration; cleanup
 * takes them down in reverse order. Each test first seeds the network-object array through the
 * proxy, then creates the page, drives its slots and table cells, and checks the stored array
 * through describe() together with the rows, current cells and button states of the tables. The
 * last test saves the configuration and lists it with the command-line program.
 */
#include <QtTest>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "ConfigurationManager.h"
#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryConfiguration.h"
#include "NetworkObject.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

// Puts the number into the last uid group as twelve zero-padded hex digits, so 10 gives
// 00000000-0000-0000-0000-00000000000a and tests can name elements by small numbers.
QUuid uidOf(int number)
{
    return QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(number, 12, 16, QLatin1Char('0')));
}

// A location element with a fixed uid and no parent, as JSON the way the configuration stores it.
QJsonObject location(const QString& name, int uid)
{
    return NetworkObject(NetworkObject::Type::Location, name, {}, {}, {}, uidOf(uid)).toJson();
}

// A computer element under the location whose uid is built from parent; host and MAC stay empty
// unless given.
QJsonObject computer(const QString& name, int uid, int parent, const QString& host = {}, const QString& mac = {})
{
    return NetworkObject(NetworkObject::Type::Host, name, host, mac, {}, uidOf(uid), uidOf(parent)).toJson();
}

// "name" for locations, "name|host|mac|parent name" for computers, in array order.
QStringList describe(const QJsonArray& objects)
{
    QStringList lines;
    // Lines come out in array order, so moves in the array show as reordered lines.
    for (const auto& value : objects) {
        const NetworkObject object(value.toObject());
        if (object.type() == NetworkObject::Type::Location) {
            lines.append(object.name());
            continue;
        }
        // Stays "?" when no element in the array has the computer's parent uid, as for
        // "Orphan|||?" in noLocation.
        QString parentName = QStringLiteral("?");
        for (const auto& other : objects) {
            // The parent is matched by uid and not by name, so a renamed location still shows as
            // the parent of its computers.
            if (NetworkObject(other.toObject()).uid() == object.parentUid()) {
                parentName = NetworkObject(other.toObject()).name();
            }
        }
        lines.append(QStringList{object.name(), object.hostAddress(), object.macAddress(), parentName}.join(QLatin1Char('|')));
    }
    return lines;
}

QStringList columnTexts(const QTableWidget* table, int column)
{
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) {
        // A row without an item gives an empty string, so the list always has one entry per row.
        texts.append(table->item(row, column) ? table->item(row, column)->text() : QString());
    }
    return texts;
}

}

// The page as the configurator gets it from the built plug-in, over the core's configuration;
// the test reads the array through a proxy of its own over the same configuration object.
class ConfigurationPageTest : public QObject
{
    Q_OBJECT
private:
    // Reads the array through the test's own proxy, so it shows what the page has written to the
    // shared configuration object.
    QJsonArray objects() const
    {
        return m_proxy->networkObjects();
    }

    // Must run before createPage, because initWidgets fills the tables from the array that is
    // stored at that moment.
    void setObjects(const QJsonArray& objects)
    {
        m_proxy->setNetworkObjects(objects);
    }

    // Scans the loaded plug-in objects for one that implements the page interface and has the
    // class name InternalDirectoryPlugin. It returns nullptr when none is found, so
    // QVERIFY(createPage()) fails instead of dereferencing a null page.
    ConfigurationPage* createPage()
    {
        ConfigurationPagePluginInterface* pageInterface = nullptr;
        for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
            if (auto* candidate = qobject_cast<ConfigurationPagePluginInterface*>(object);
                candidate && object->metaObject()->className() == QByteArray("InternalDirectoryPlugin")) {
                pageInterface = candidate;
            }
        }
        if (pageInterface == nullptr) {
            return nullptr;
        }
        // Reset deletes any page from an earlier call before the new one takes over.
        m_page.reset(pageInterface->createConfigurationPage());
        // connectWidgets wires the page's widget signals and initWidgets then fills the tables;
        // the tests expect cell edits and slot calls to reach the array.
        m_page->connectWidgets();
        m_page->initWidgets();
        // Looked up by object name. A null result here would crash the later dereferences in the
        // tests.
        m_locations = m_page->findChild<QTableWidget*>(QStringLiteral("locationTableWidget"));
        m_computers = m_page->findChild<QTableWidget*>(QStringLiteral("computerTableWidget"));
        m_addComputer = m_page->findChild<QPushButton*>(QStringLiteral("addComputerButton"));
        return m_page.get();
    }

    // Invokes a page slot by its name. QVERIFY fails when no such invokable method exists, but it
    // returns only from call, not from the test that called it.
    void call(const char* slot)
    {
        QVERIFY(QMetaObject::invokeMethod(m_page.get(), slot));
    }

    // Holds the plug-in folder for the core; it is created in init and destroyed last in cleanup.
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;
    QScopedPointer<InternalDirectoryConfiguration> m_proxy;
    // Owns the page; the three widget pointers below are children of it and are valid only while
    // it lives.
    QScopedPointer<ConfigurationPage> m_page;
    QTableWidget* m_locations{nullptr};
    QTableWidget* m_computers{nullptr};
    QPushButton* m_addComputer{nullptr};

private Q_SLOTS:
    void init()
    {
        // The test platform's per-user file, where a configurator without administrator rights saves.
        QFile::remove(QDir::home().filePath(QStringLiteral(".corlan/Labrix.json")));
        // The folder holds the test platform; the internal-directory plug-in is copied in beside
        // it on the next lines.
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform")}));
        // CORLAN_BUILD_DIR must point at the build tree, whose plugins folder holds the built
        // internaldirectory.so.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("internaldirectory.so")),
                            QDir(m_folder->path()).filePath(QStringLiteral("internaldirectory.so"))));
        // The core is created after the copy, so the plug-in is already in the folder when the
        // core is constructed.
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                    QStringLiteral("DirectoryPageTest")));
        // The proxy works over the same configuration object the page uses, so the values set here
        // are what the page loads.
        m_proxy.reset(new InternalDirectoryConfiguration(CorlanCore::instance()->configuration()));
    }

    void cleanup()
    {
        // The page goes first, then the proxy, and both go before the core whose configuration
        // they work over.
        m_page.reset();
        m_proxy.reset();
        m_core.reset();
        m_folder.reset();
    }

    // Checks the form: object name, title, icon, the three computer columns, and the eight
    // buttons, which show an icon and a tooltip but no text.
    void form()
    {
        QVERIFY(createPage());
        QCOMPARE(m_page->objectName(), QStringLiteral("InternalDirectoryConfigurationPage"));
        QCOMPARE(m_page->windowTitle(), QStringLiteral("Locations & computers"));
        QVERIFY(!m_page->windowIcon().isNull());
        QCOMPARE(m_computers->columnCount(), 3);
        QCOMPARE(m_computers->horizontalHeaderItem(1)->text(), QStringLiteral("Host address/IP"));
        const QList<QPair<QString, QString>> buttons{
            {QStringLiteral("addLocationButton"), QStringLiteral("Add new location")},
            {QStringLiteral("removeLocationButton"), QStringLiteral("Remove selected location")},
            {QStringLiteral("moveLocationUpButton"), QStringLiteral("Move selected location up")},
            {QStringLiteral("moveLocationDownButton"), QStringLiteral("Move selected location down")},
            {QStringLiteral("addComputerButton"), QStringLiteral("Add new computer")},
            {QStringLiteral("removeComputerButton"), QStringLiteral("Remove selected computer")},
            {QStringLiteral("moveComputerUpButton"), QStringLiteral("Move selected computer up")},
            {QStringLiteral("moveComputerDownButton"), QStringLiteral("Move selected computer down")}};
        for (const auto& [name, toolTip] : buttons) {
            const auto* button = m_page->findChild<QPushButton*>(name);
            QVERIFY2(button, qPrintable(name));
            QCOMPARE(button->toolTip(), toolTip);
            QVERIFY(button->text().isEmpty());
            QVERIFY2(!button->icon().isNull(), qPrintable(name));
        }
        // Each picture must load from the resources, otherwise the buttons above could be empty.
        for (const auto* icon : {":/core/list-add.png", ":/core/edit-delete.png", ":/core/go-up.png", ":/core/go-down.png",
                                 ":/internaldirectory/internaldirectory.png"}) {
            QVERIFY2(!QImage(QString::fromLatin1(icon)).isNull(), icon);
        }
        // label_3 is the hint below the tables; only its start and end are compared, so the link
        // target may change.
        const auto* hint = m_page->findChild<QLabel*>(QStringLiteral("label_3"));
        QVERIFY(hint->text().startsWith(QStringLiteral("The import of CSV files is possible through the command line "
                                                       "interface. For more information, see the <a href=")));
        QVERIFY(hint->text().endsWith(QStringLiteral(">online documentation</a>.")));
    }

    // A computer whose parent uid 8 matches no element: with no location row there is no computer
    // row, and adding a computer is disabled.
    void noLocation()
    {
        setObjects({computer(QStringLiteral("Orphan"), 9, 8)});
        QVERIFY(createPage());
        QCOMPARE(m_locations->rowCount(), 0);
        QCOMPARE(m_computers->rowCount(), 0);
        QVERIFY(!m_addComputer->isEnabled());
        // With no current location, these slots must leave the array as it was.
        call("addComputer");
        call("removeLocation");
        call("moveLocationDown");
        QCOMPARE(describe(objects()), QStringList{QStringLiteral("Orphan|||?")});
    }

    void fillingChangesNothing()
    {
        // An update would rebuild these from their rows and drop the directory address.
        QJsonArray stored{location(QStringLiteral("A"), 1), computer(QStringLiteral("PC"), 2, 1, QStringLiteral("h"))};
        // Adds a DirectoryAddress key to the location, a value that no column of the table shows.
        auto withAddress = stored[0].toObject();
        withAddress[QStringLiteral("DirectoryAddress")] = QStringLiteral("dir");
        stored[0] = withAddress;
        setObjects(stored);
        QVERIFY(createPage());
        QCOMPARE(columnTexts(m_computers, 0), QStringList{QStringLiteral("PC")});
        // Adding a location and then making row 0 current must not write A back: the whole first
        // object, with its address, is compared.
        call("addLocation");
        m_locations->setCurrentCell(0, 0);
        QCOMPARE(objects().first(), stored.first());
    }

    // New names are made unique against every element of the array: the first location is "New
    // location", the second "New location 2".
    void uniqueNames()
    {
        QVERIFY(createPage());
        call("addLocation");
        call("addLocation");
        QCOMPARE(columnTexts(m_locations, 0), (QStringList{QStringLiteral("New location"), QStringLiteral("New location 2")}));
        QCOMPARE(m_locations->currentRow(), 1);
        // With a location current, a computer can be added.
        QVERIFY(m_addComputer->isEnabled());

        // Computer names count too.
        call("addComputer");
        // Giving the computer the next free location name makes the third location skip 3 and
        // become "New location 4".
        m_computers->item(0, 0)->setText(QStringLiteral("New location 3"));
        call("addLocation");
        QCOMPARE(m_locations->item(2, 0)->text(), QStringLiteral("New location 4"));

        const auto stored = objects();
        // Three locations and one computer.
        QCOMPARE(stored.size(), 4);
        QSet<QUuid> uids;
        for (const auto& value : stored) {
            uids.insert(NetworkObject(value.toObject()).uid());
            // Random uids, not the name-based ones, so a rename keeps them.
            QVERIFY(NetworkObject(value.toObject()).uid() != NetworkObject(value.toObject()).calculateUid());
        }
        // Four distinct uids, so no two added elements share one.
        QCOMPARE(uids.size(), 4);
    }

    void renameLocationKeepsItsComputers()
    {
        // The location carries a host address and a parent uid, neither of which its row shows.
        auto room = location(QStringLiteral("Room"), 1);
        room[QStringLiteral("HostAddress")] = QStringLiteral("stray");
        room[QStringLiteral("ParentUid")] = uidOf(7).toString();
        setObjects({room, computer(QStringLiteral("PC"), 2, 1)});
        QVERIFY(createPage());
        // The first location is current as soon as the page is filled.
        QCOMPARE(m_locations->currentRow(), 0);
        m_locations->item(0, 0)->setText(QStringLiteral("Lab"));

        const NetworkObject renamed(objects().first().toObject());
        QCOMPARE(renamed.name(), QStringLiteral("Lab"));
        // The uid is kept, which is why PC still resolves its parent in the describe() check
        // below.
        QCOMPARE(renamed.uid(), uidOf(1));
        // Rebuilt from the row: what the row does not show is gone.
        QVERIFY(renamed.hostAddress().isEmpty());
        QVERIFY(renamed.parentUid().isNull());
        QCOMPARE(describe(objects()), (QStringList{QStringLiteral("Lab"), QStringLiteral("PC|||Lab")}));
        // The rename neither moves the current row nor empties the computer table of that
        // location.
        QCOMPARE(m_locations->currentRow(), 0);
        QCOMPARE(columnTexts(m_computers, 0), QStringList{QStringLiteral("PC")});
    }

    // After row 1 has become current, an edit to row 0 is still stored, and the current row stays
    // at 1.
    void editCommittedAfterMovingOn()
    {
        setObjects({location(QStringLiteral("A"), 1), location(QStringLiteral("B"), 2)});
        QVERIFY(createPage());
        m_locations->setCurrentCell(1, 0);
        m_locations->item(0, 0)->setText(QStringLiteral("A2"));
        QCOMPARE(describe(objects()), (QStringList{QStringLiteral("A2"), QStringLiteral("B")}));
        QCOMPARE(m_locations->currentRow(), 1);
    }

    void removeLocationRemovesItsComputers()
    {
        setObjects({location(QStringLiteral("A"), 1), computer(QStringLiteral("PC 1"), 2, 1),
                    location(QStringLiteral("B"), 3), computer(QStringLiteral("PC 2"), 4, 3),
                    computer(QStringLiteral("PC 3"), 5, 1)});
        QVERIFY(createPage());
        // Removing A also removes PC 1 and PC 3, its children, even though PC 3 stands after B in
        // the array.
        m_locations->setCurrentCell(0, 0);
        call("removeLocation");
        QCOMPARE(describe(objects()), (QStringList{QStringLiteral("B"), QStringLiteral("PC 2|||B")}));
        // The same row number stays current when there is no row before it.
        QCOMPARE(m_locations->currentRow(), 0);
        QCOMPARE(columnTexts(m_computers, 0), QStringList{QStringLiteral("PC 2")});

        // Removing the last location leaves an empty array, an empty computer table and a disabled
        // add button.
        call("removeLocation");
        QCOMPARE(objects().size(), 0);
        QCOMPARE(m_computers->rowCount(), 0);
        QVERIFY(!m_addComputer->isEnabled());
    }

    // Removing the last of three rows makes the row before it current: row 2 (C) goes and row 1
    // (B) becomes current.
    void removeLastLocationSelectsThePreviousRow()
    {
        setObjects({location(QStringLiteral("A"), 1), location(QStringLiteral("B"), 2), location(QStringLiteral("C"), 3)});
        QVERIFY(createPage());
        m_locations->setCurrentCell(2, 0);
        call("removeLocation");
        QCOMPARE(m_locations->currentRow(), 1);
        QCOMPARE(m_locations->currentItem()->text(), QStringLiteral("B"));
    }

    void moveLocations()
    {
        setObjects({location(QStringLiteral("A"), 1), computer(QStringLiteral("PC 1"), 2, 1),
                    location(QStringLiteral("B"), 3), computer(QStringLiteral("PC 2"), 4, 3)});
        QVERIFY(createPage());
        // A is current from creation. Only the two location elements exchange their places in the
        // array, so the array reads B, PC 1, A, PC 2 and each computer keeps its parent.
        call("moveLocationDown");
        QCOMPARE(describe(objects()),
                 (QStringList{QStringLiteral("B"), QStringLiteral("PC 1|||A"), QStringLiteral("A"), QStringLiteral("PC 2|||B")}));
        // The current row follows A to row 1, and the computer table shows A's computer.
        QCOMPARE(m_locations->currentRow(), 1);
        QCOMPARE(m_locations->currentItem()->text(), QStringLiteral("A"));
        QCOMPARE(columnTexts(m_computers, 0), QStringList{QStringLiteral("PC 1")});

        // At the end nothing moves.
        call("moveLocationDown");
        QCOMPARE(m_locations->currentRow(), 1);
        call("moveLocationUp");
        QCOMPARE(columnTexts(m_locations, 0), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
        QCOMPARE(m_locations->currentRow(), 0);
        // At the top, moving up changes nothing.
        call("moveLocationUp");
        QCOMPARE(columnTexts(m_locations, 0), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    }

    void moveComputers()
    {
        // Both computers belong to A, while location B stands between them in the array.
        setObjects({location(QStringLiteral("A"), 1), computer(QStringLiteral("PC 1"), 2, 1),
                    location(QStringLiteral("B"), 3), computer(QStringLiteral("PC 2"), 4, 1)});
        QVERIFY(createPage());
        m_computers->setCurrentCell(0, 0);
        // PC 1 and PC 2 exchange their places in the array (it becomes A, PC 2, B, PC 1);
        // locations keep theirs.
        call("moveComputerDown");
        QCOMPARE(columnTexts(m_computers, 0), (QStringList{QStringLiteral("PC 2"), QStringLiteral("PC 1")}));
        QCOMPARE(m_computers->currentRow(), 1);
        QCOMPARE(describe(objects()).first(), QStringLiteral("A"));
        call("moveComputerUp");
        QCOMPARE(columnTexts(m_computers, 0), (QStringList{QStringLiteral("PC 1"), QStringLiteral("PC 2")}));
        QCOMPARE(m_computers->currentRow(), 0);

        // After moving back up, PC 1 is current again; removing it leaves the locations untouched.
        call("removeComputer");
        QCOMPARE(describe(objects()), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("PC 2|||A")}));
    }

    // Each row gives a computer column, the text typed into it and the expected describe() line:
    // the name is stored as typed, while host and MAC are trimmed.
    void computerCells_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");

        QTest::newRow("name kept as typed") << 0 << QStringLiteral("  PC 01 ") << QStringLiteral("  PC 01 |||A");
        QTest::newRow("host trimmed") << 1 << QStringLiteral(" 10.0.0.1\t") << QStringLiteral("PC|10.0.0.1||A");
        QTest::newRow("MAC trimmed") << 2 << QStringLiteral("  00:11:22:33:44:55  ")
                                     << QStringLiteral("PC||00:11:22:33:44:55|A");
    }

    void computerCells()
    {
        QFETCH(int, column);
        QFETCH(QString, typed);
        QFETCH(QString, stored);

        setObjects({location(QStringLiteral("A"), 1), computer(QStringLiteral("PC"), 2, 1)});
        QVERIFY(createPage());
        // The cell is made current before the edit, as it would be when a user types into it.
        m_computers->setCurrentCell(0, column);
        m_computers->item(0, column)->setText(typed);
        QCOMPARE(describe(objects()), (QStringList{QStringLiteral("A"), stored}));
        // The edit rebuilds the computer but keeps its uid.
        QCOMPARE(NetworkObject(objects().last().toObject()).uid(), uidOf(2));
        // Refilling after the edit keeps the same cell current.
        QCOMPARE(m_computers->currentRow(), 0);
        QCOMPARE(m_computers->currentColumn(), column);
    }

    // Builds two rooms through the page, saves with ConfigurationManager, and expects the
    // command-line program to list them from the saved per-user file.
    void savedPageIsListed()
    {
        QVERIFY(createPage());
        call("addLocation");
        m_locations->item(0, 0)->setText(QStringLiteral("Room 1"));
        // The computer goes to the current location, Room 1, and gets the name "New computer".
        call("addComputer");
        m_computers->item(0, 1)->setText(QStringLiteral(" 10.0.0.1 "));
        call("addComputer");
        // The new location becomes current, so the next computer goes to Room 2 and is row 0 of
        // the computer table.
        call("addLocation");
        m_locations->item(1, 0)->setText(QStringLiteral("Room 2"));
        call("addComputer");
        m_computers->item(0, 2)->setText(QStringLiteral("00:11:22:33:44:55"));

        ConfigurationManager manager;
        QVERIFY2(manager.saveConfiguration(), qPrintable(manager.errorString()));
        QVERIFY(QFile::exists(QDir::home().filePath(QStringLiteral(".corlan/Labrix.json"))));

        // The listing shows each location followed by its computers, indented by a tab, with their
        // host and MAC addresses.
        const auto list = TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("networkobjects"), QStringLiteral("list")});
        QCOMPARE(list.exitCode, 0);
        QCOMPARE(list.output, QStringLiteral("Location \"Room 1\"\n"
                                             "\tComputer \"New computer\" (host address: \"10.0.0.1\" MAC address: \"\")\n"
                                             "\tComputer \"New computer 2\" (host address: \"\" MAC address: \"\")\n"
                                             "Location \"Room 2\"\n"
                                             "\tComputer \"New computer 3\" (host address: \"\" MAC address: \"00:11:22:33:44:55\")\n"));
    }
};

CORLAN_TEST_MAIN(ConfigurationPageTest)

#include "test_configurationpage.moc"
