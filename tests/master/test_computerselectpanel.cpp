/*
 * Tests the computer select panel, its location dialog and its address checks, running each test
 * against a directory core and user configuration that are built fresh. init builds the directory
 * core from the fixture's objects plus one host whose name and address hold markup characters,
 * points the user configuration at a new temporary folder and saves an empty internal directory
 * list; cleanup tears these down again. Each test builds its own ComputerManager and
 * ComputerSelectPanel on that user configuration. It then drives the panel through its tree view,
 * search field, keys, context menu, modal forms and message boxes. It checks the rendered tree
 * text, the saved network objects, the manager's location list and the computersChanged signal.
 */
#include <QtTest>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

#include "ComputerManager.h"
#include "ComputerSelectPanel.h"
#include "ConfigurationJsonStore.h"
#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DialogTestSupport.h"
#include "InternalDirectoryStore.h"
#include "LbxConnectDialog.h"
#include "LbxStatusProxyModel.h"
#include "LbxUserConfig.h"
#include "LocationDialog.h"
#include "MasterTestSupport.h"
#include "SavedDirectory.h"
#include "TestEnvironment.h"
#include "UserConfig.h"

using namespace MasterTestSupport;
using DialogTestSupport::MessageBoxCatcher;
using SavedDirectory::savedNetworkObjects;
using SavedDirectory::toJson;

namespace
{

// section and key name the configuration entry that holds the internal directory's network
// objects; several tests write it directly before building a panel.
const auto section = QStringLiteral("InternalDirectory");
const auto key = QStringLiteral("NetworkObjects");
// contextMenu sets this uid as the directory plugin to select the internal directory, and a fresh
// random uid to select any other.
const QUuid internalDirectoryUid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}"));

// The texts of the menu that opens while the function runs; the menu is closed again.
QStringList menuTexts(const std::function<void()>& open)
{
    // The timer's timeouts are only delivered while open() runs an event loop, such as a menu's
    // exec, so a call that shows no menu and returns at once leaves seen false.
    QStringList texts;
    bool seen = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&]() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (auto* action : menu->actions()) {
                // Separators are recorded as "-" so that data rows can list them next to the
                // action texts.
                texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
            }
            seen = true;
            // Closing the popup lets a blocking open() return; until then the timer keeps polling
            // every 20 ms.
            menu->close();
        }
    });
    timer.start(20);
    open();
    // The "(no menu)" marker is what the "empty space" row expects when nothing popped up.
    return seen ? texts : QStringList{QStringLiteral("(no menu)")};
}

}

// init and cleanup run around every test function, so no test sees another's saved directory, user
// folder or manager state.
class ComputerSelectPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The odd-named host is appended last, and it shows up as the top-level row "a<b&c" in
        // rendered trees.
        auto objects = m_fixture.objects();
        objects.append(m_oddName);
        m_directoryCore.reset(new DirectoryCore(QStringLiteral("PanelTest"), objects));
        QVERIFY(m_directoryCore->script());
        m_userFolder.reset(new QTemporaryDir);
        // The user folder is set on the configuration before UserConfig is constructed from it.
        configuration()->setUserConfigurationDirectory(m_userFolder->path());
        m_config.reset(new UserConfig(QStringLiteral("CorlanMaster")));
        // Every test starts with an empty internal directory, saved.
        configuration()->setValue(key, QJsonArray(), section);
        // Saving here means savedNetworkObjects() starts from an empty array in every test that
        // does not write its own list.
        ConfigurationManager saver;
        QVERIFY(saver.saveConfiguration());
    }

    void cleanup()
    {
        // Reset in reverse order of creation, so the user config is gone before its temporary
        // folder is deleted and the core goes last.
        m_config.reset();
        m_userFolder.reset();
        m_directoryCore.reset();
    }

    // Expansion state from before a search must come back when the search is cleared, even though
    // the search opens other branches meanwhile.
    void searchRestoresExpansion()
    {
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        auto* view = panel.treeView();
        auto* model = view->model();
        render(model);
        // Top-level R1 and the R1 nested under H are opened, while H itself stays closed.
        view->setExpanded(find(model, {QStringLiteral("R1")}), true);
        view->setExpanded(find(model, {QStringLiteral("H"), QStringLiteral("R1")}), true);

        auto* search = panel.findChild<QLineEdit*>(QStringLiteral("filterLineEdit"));
        search->setText(QStringLiteral("pc3"));
        // Only the path to the match remains, and its branches are opened so pc3 is visible.
        QCOMPARE(render(model), QStringLiteral("H(R1(pc3))"));
        QVERIFY(view->isExpanded(find(model, {QStringLiteral("H")})));
        QVERIFY(view->isExpanded(find(model, {QStringLiteral("H"), QStringLiteral("R1")})));
        // Another text while searching keeps what was remembered.
        search->setText(QStringLiteral("PC*"));
        // During the "PC*" search, top-level R1 is open because it holds matches; this state is
        // not what gets restored.
        QVERIFY(view->isExpanded(find(model, {QStringLiteral("R1")})));
        QVERIFY(view->isExpanded(find(model, {QStringLiteral("H")})));

        search->clear();
        // After clearing, the full tree is back; R1 is open as set before the search, and H is
        // closed again although the search had opened it.
        QCOMPARE(render(model), QStringLiteral("H(R1(pc3),pc4),R1(pc1,pc2),R2,a<b&c,note"));
        QVERIFY(view->isExpanded(find(model, {QStringLiteral("R1")})));
        QVERIFY(!view->isExpanded(find(model, {QStringLiteral("H")})));
        QVERIFY(!view->isExpanded(find(model, {QStringLiteral("R2")})));
    }

    // The panel's filter consumes Delete whatever is current, but only a location row leads to a
    // removal through the manager.
    void deleteKey()
    {
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        auto* view = panel.treeView();
        auto* model = view->model();
        render(model);
        // R2 is added to the manager's location list so there is a location the Delete key can
        // remove.
        manager.addLocation(QStringLiteral("R2"));
        QVERIFY(manager.locationFilterList().contains(QStringLiteral("R2")));

        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        // A computer: consumed, nothing removed.
        view->setCurrentIndex(find(model, {QStringLiteral("R1"), QStringLiteral("pc1")}));
        QVERIFY(panel.eventFilter(view, &press));
        QVERIFY(manager.locationFilterList().contains(QStringLiteral("R2")));
        // Nothing current: consumed as well.
        view->selectionModel()->clearCurrentIndex();
        QVERIFY(panel.eventFilter(view, &press));
        // A location goes to the manager.
        view->setCurrentIndex(find(model, {QStringLiteral("R2")}));
        // Sent as a real key press to the view rather than a direct eventFilter call, so the
        // filter's installation is exercised too.
        QTest::keyClick(view, Qt::Key_Delete);
        QVERIFY(!manager.locationFilterList().contains(QStringLiteral("R2")));
        // Other keys are the view's.
        QKeyEvent other(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        // Returning false hands non-Delete keys on to the view.
        QVERIFY(!panel.eventFilter(view, &other));
    }

    // In these rows the add-location button is shown only when both settings are on.
    void buttons_data()
    {
        QTest::addColumn<bool>("currentLocationOnly");
        QTest::addColumn<bool>("allowHidden");
        QTest::addColumn<bool>("addLocationShown");
        QTest::newRow("neither") << false << false << false;
        QTest::newRow("current location only") << true << false << false;
        QTest::newRow("both") << true << true << true;
    }

    void buttons()
    {
        QFETCH(bool, currentLocationOnly);
        QFETCH(bool, allowHidden);
        QFETCH(bool, addLocationShown);
        configuration()->setShowCurrentLocationOnly(currentLocationOnly);
        configuration()->setAllowAddingHiddenLocations(allowHidden);
        // This computer is in no location of the directory: the manager says so in a box.
        MessageBoxCatcher catcher;
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        // isHidden is used instead of isVisible because the panel is never shown, and isVisible is
        // false for every child of an unshown widget.
        QCOMPARE(!panel.findChild<QPushButton*>(QStringLiteral("addLocationButton"))->isHidden(), addLocationShown);
        auto* addComputers = panel.findChild<QToolButton*>(QStringLiteral("addComputersButton"));
        QCOMPARE(addComputers->text(), QStringLiteral("Add computers"));
        const auto actions = addComputers->menu()->actions();
        QCOMPARE(actions.size(), 2);
        // The doubled ampersand is Qt's escape for a literal "&" in action text, not a mnemonic
        // marker.
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Scan network && invite..."));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Add computer manually..."));
        QVERIFY(actions.at(1)->isEnabled());
    }

    // A computer in the internal directory gets four entries; in any other directory it loses the
    // separator and "Remove from location". Locations and labels only offer scanning, and empty
    // space opens no menu.
    void contextMenu_data()
    {
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<bool>("internalDirectory");
        QTest::addColumn<QStringList>("texts");

        const QStringList computer{QStringLiteral("Computer information"), QStringLiteral("Invite this computer..."),
                                   QStringLiteral("-"), QStringLiteral("Remove from location")};
        QTest::newRow("computer") << QStringList{QStringLiteral("R1"), QStringLiteral("pc1")} << true << computer;
        QTest::newRow("computer, other directory")
            << QStringList{QStringLiteral("R1"), QStringLiteral("pc1")} << false << computer.mid(0, 2);
        QTest::newRow("location") << QStringList{QStringLiteral("R1")} << true
                                  << QStringList{QStringLiteral("Scan network && invite...")};
        QTest::newRow("label") << QStringList{QStringLiteral("note")} << false
                               << QStringList{QStringLiteral("Scan network && invite...")};
        QTest::newRow("empty space") << QStringList() << true << QStringList{QStringLiteral("(no menu)")};
    }

    void contextMenu()
    {
        QFETCH(QStringList, path);
        QFETCH(bool, internalDirectory);
        QFETCH(QStringList, texts);

        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        // The panel is shown at a fixed size so visualRect yields real on-screen positions for the
        // clicked rows.
        panel.resize(600, 800);
        panel.show();
        auto* view = panel.treeView();
        render(view->model());
        // Everything is expanded so pc1 under R1 has a visible rectangle to click.
        view->expandAll();
        // The plugin is changed after the panel is built, so the menu contents must depend on the
        // setting at the moment the menu is shown.
        configuration()->setNetworkObjectDirectoryPlugin(internalDirectory ? internalDirectoryUid : QUuid::createUuid());

        // For an empty path the point lies 5 pixels above the bottom of an 800-pixel-high panel,
        // below the few rows, where no item sits.
        const auto position = path.isEmpty() ? QPoint(5, view->viewport()->height() - 5)
                                             : view->visualRect(find(view->model(), path)).center();
        QCOMPARE(menuTexts([&]() { panel.showContextMenu(position); }), texts);
    }

    // The modal location dialog is answered by typing "2" into its filter and pressing Return,
    // which picks R2.
    void addLocationThroughDialog()
    {
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        DialogTestSupport::onNextModal([](QWidget* window) {
            auto* search = window->findChild<QLineEdit*>(QStringLiteral("filterLineEdit"));
            search->setText(QStringLiteral("2"));
            QTest::keyClick(search, Qt::Key_Return);
        });
        panel.addLocation();
        // The list holds R2 alone, so the manager's location list started empty and the dialog's
        // choice was added.
        QCOMPARE(manager.locationFilterList(), QStringList{QStringLiteral("R2")});
    }

    void expandLocations()
    {
        // Set before the manager and panel are built, so the panel sees it at construction.
        configuration()->setExpandLocations(true);
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        auto* view = panel.treeView();
        // QTRY_VERIFY lets the event loop run until the nested R1 under H is open, allowing the
        // expansion to happen after construction.
        QTRY_VERIFY(view->isExpanded(find(view->model(), {QStringLiteral("H"), QStringLiteral("R1")})));
        QVERIFY(view->isExpanded(find(view->model(), {QStringLiteral("R1")})));
    }

    void removeFromLocation_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<bool>("stored");
        QTest::newRow("yes") << QMessageBox::Yes << true;
        QTest::newRow("no") << QMessageBox::No << true;
        // This row stores a plain string where a list of network objects is expected.
        QTest::newRow("stored value is no list") << QMessageBox::Yes << false;
    }

    void removeFromLocation()
    {
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(bool, stored);

        const auto& f = m_fixture;
        // pc1 appears twice, so a confirmed removal must drop both entries: {r1, pc1, pc2, pc1}
        // becomes {r1, pc2}.
        const auto list = stored ? QVariant(toJson({f.r1, f.pc1, f.pc2, f.pc1})) : QVariant(QStringLiteral("hand-made"));
        configuration()->setValue(key, list, section);
        ConfigurationManager saver;
        QVERIFY(saver.saveConfiguration());

        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        QSignalSpy changed(&panel, &ComputerSelectPanel::computersChanged);
        auto* model = panel.treeView()->model();
        render(model);

        // The catcher answers every message box with the given button and records its texts and
        // formats.
        MessageBoxCatcher catcher(answer);
        panel.removeFromLocation(find(model, {QStringLiteral("R1"), QStringLiteral("pc1")}));
        QVERIFY(catcher.texts().size() >= 1);
        QCOMPARE(catcher.texts().first(),
                 QStringLiteral("Remove pc1 from this location? The computer keeps trusting your key until an "
                                "administrator revokes it on that computer."));
        // The name comes from the directory: shown as written, never as markup.
        QCOMPARE(catcher.formats().first(), Qt::PlainText);

        // Only a confirmed removal from a stored list writes the list and emits computersChanged
        // once.
        if (answer == QMessageBox::Yes && stored) {
            QCOMPARE(changed.count(), 1);
            QCOMPARE(savedNetworkObjects().toJsonArray(), toJson({f.r1, f.pc2}));
        } else {
            QCOMPARE(changed.count(), 0);
            // A declined removal shows only the confirmation; a stored string shows the
            // confirmation and then a second box.
            QCOMPARE(catcher.texts().size(), stored ? 1 : 2);
            if (stored) {
                QCOMPARE(savedNetworkObjects().toJsonArray(), list.toJsonArray());
            } else {
                // The string value is compared as a variant because it has no JSON array form.
                QCOMPARE(savedNetworkObjects(), list);
            }
        }
    }

    // A configuration that cannot be saved is reported, and nothing is announced.
    void failedSavesAreShown()
    {
        const auto& f = m_fixture;
        configuration()->setValue(key, toJson({f.r1, f.pc1}), section);
        ConfigurationManager saver;
        QVERIFY(saver.saveConfiguration());

        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        QSignalSpy changed(&panel, &ComputerSelectPanel::computersChanged);
        auto* model = panel.treeView()->model();
        render(model);

        // Not even root can write a file where a folder is.
        const auto file = LbxUserConfig::userConfigFile();
        // The user config file is replaced by a directory at the same path, so writing it fails.
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkpath(file));
        // The guard removes that directory when the test leaves, even after a failed check.
        const auto restore = qScopeGuard([&]() { QDir(file).removeRecursively(); });

        {
            MessageBoxCatcher catcher(QMessageBox::Yes);
            panel.removeFromLocation(find(model, {QStringLiteral("R1"), QStringLiteral("pc1")}));
            // The confirmation comes first, then the save failure as the second box.
            QCOMPARE(catcher.texts().size(), 2);
            QVERIFY2(catcher.texts().at(1).startsWith(QLatin1String("The computer list could not be saved")),
                     qPrintable(catcher.texts().at(1)));
        }
        {
            // The add-computer form is filled with a location and address and accepted; saving
            // then fails in the same way.
            DialogTestSupport::onNextModal([](QWidget* form) {
                form->findChild<QComboBox*>(QStringLiteral("location"))->setEditText(QStringLiteral("Lab"));
                form->findChild<QLineEdit*>(QStringLiteral("address"))->setText(QStringLiteral("10.0.0.3"));
                form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            });
            MessageBoxCatcher catcher;
            panel.addComputerManually();
            // No confirmation is asked here, so the failure is the only box.
            QCOMPARE(catcher.texts().size(), 1);
            QVERIFY2(catcher.texts().at(0).startsWith(QLatin1String("The computer list could not be saved")),
                     qPrintable(catcher.texts().at(0)));
        }
        // Neither failed save announces a change.
        QCOMPARE(changed.count(), 0);
    }

    // typed and corrected hold location, name, address and MAC in that order; an empty corrected
    // list means the first OK is accepted without a warning; filed is the expected
    // "Lab/name/address/mac" text of the one saved host, or empty when none is saved.
    void addComputerManually_data()
    {
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QStringList>("corrected");
        QTest::addColumn<QString>("filed");

        // Blanks are trimmed and an empty name takes the address, giving name and address both
        // 10.0.0.7.
        QTest::newRow("empty name files under the address")
            << QStringList{QStringLiteral(" Lab "), QString(), QStringLiteral(" 10.0.0.7 "), QString()} << QStringList()
            << QStringLiteral("Lab/10.0.0.7/10.0.0.7/");
        QTest::newRow("host name and MAC address")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc7"), QStringLiteral("pc7.lab.example"),
                           QStringLiteral("00:1A:2b:3c:4d:5e")}
            << QStringList() << QStringLiteral("Lab/pc7/pc7.lab.example/00:1A:2b:3c:4d:5e");
        // Five pairs are no MAC address, so a warning appears and the form stays open until six
        // dash-separated pairs are entered.
        QTest::newRow("bad MAC address keeps the form")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc8"), QStringLiteral("10.0.0.8"), QStringLiteral("00:11:22:33:44")}
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc8"), QStringLiteral("10.0.0.8"), QStringLiteral("00-11-22-33-44-55")}
            << QStringLiteral("Lab/pc8/10.0.0.8/00-11-22-33-44-55");
        QTest::newRow("bad address keeps the form")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc9"), QStringLiteral("pc 9; rm"), QString()}
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc9"), QStringLiteral("10.0.0.9"), QString()}
            << QStringLiteral("Lab/pc9/10.0.0.9/");
        QTest::newRow("address with the server's port")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc5"), QStringLiteral("127.0.0.1:21101"), QString()}
            << QStringList() << QStringLiteral("Lab/pc5/127.0.0.1:21101/");
        QTest::newRow("bracketed IPv6 address with port")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc6"), QStringLiteral("[::1]:21101"), QString()}
            << QStringList() << QStringLiteral("Lab/pc6/[::1]:21101/");
        // 70000 is above the highest port, 65535, so the form is corrected to port 21102.
        QTest::newRow("port out of range keeps the form")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc4"), QStringLiteral("pc4.lab:70000"), QString()}
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc4"), QStringLiteral("pc4.lab:21102"), QString()}
            << QStringLiteral("Lab/pc4/pc4.lab:21102/");
        // Without an address nothing is saved, no warning is shown and no signal is sent.
        QTest::newRow("empty address files nothing")
            << QStringList{QStringLiteral("Lab"), QStringLiteral("pc"), QString(), QString()} << QStringList() << QString();
    }

    void addComputerManually()
    {
        QFETCH(QStringList, typed);
        QFETCH(QStringList, corrected);
        QFETCH(QString, filed);

        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        QSignalSpy changed(&panel, &ComputerSelectPanel::computersChanged);

        const auto fill = [](QWidget* form, const QStringList& values) {
            form->findChild<QComboBox*>(QStringLiteral("location"))->setEditText(values.at(0));
            form->findChild<QLineEdit*>(QStringLiteral("name"))->setText(values.at(1));
            form->findChild<QLineEdit*>(QStringLiteral("address"))->setText(values.at(2));
            form->findChild<QLineEdit*>(QStringLiteral("mac"))->setText(values.at(3));
        };
        QStringList warnings;
        bool keptTyped = true;
        // The handler runs on the modal add-computer form that addComputerManually opens.
        DialogTestSupport::onNextModal([&](QWidget* form) {
            QCOMPARE(form->windowTitle(), QStringLiteral("Add computer"));
            fill(form, typed);
            auto* ok = form->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            if (corrected.isEmpty()) {
                ok->click();
                return;
            }
            {
                MessageBoxCatcher catcher;
                // The click is deferred to the event loop that QTRY_COMPARE runs, and the wait
                // lasts until exactly one warning has been caught.
                QTimer::singleShot(0, ok, &QPushButton::click);
                QTRY_COMPARE(catcher.texts().size(), 1);
                warnings = catcher.texts();
            }
            // A rejected entry keeps the form open with the typed address and MAC left in place
            // for correcting.
            QVERIFY(form->isVisible());
            keptTyped = form->findChild<QLineEdit*>(QStringLiteral("address"))->text() == typed.at(2) &&
                        form->findChild<QLineEdit*>(QStringLiteral("mac"))->text() == typed.at(3);
            fill(form, corrected);
            ok->click();
        });
        panel.addComputerManually();

        QVERIFY(keptTyped);
        QCOMPARE(warnings.size(), corrected.isEmpty() ? 0 : 1);
        QStringList saved;
        // Only hosts are collected; the "Lab/" prefix is fixed text here, so the location is not
        // compared.
        for (const auto& value : InternalDirectoryStore::networkObjects()) {
            const NetworkObject object(value.toObject());
            if (object.type() == NetworkObject::Type::Host) {
                saved.append(QStringLiteral("Lab/%1/%2/%3").arg(object.name(), object.hostAddress(), object.macAddress()));
            }
        }
        QCOMPARE(saved, filed.isEmpty() ? QStringList() : QStringList{filed});
        QCOMPARE(changed.count(), filed.isEmpty() ? 0 : 1);
    }

    // Ports must lie in 1..65535; brackets are accepted only around an IPv6 address followed by a
    // port; blanks, line breaks, markup, a leading dash and non-ASCII letters are rejected. A
    // dash-separated MAC also passes as an address, while the colon form does not.
    void addressChecks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("address");
        QTest::addColumn<bool>("mac");
        QTest::newRow("IPv4") << "10.0.0.1" << true << false;
        QTest::newRow("IPv6") << "fe80::1" << true << false;
        QTest::newRow("name") << "pc-1.lab" << true << false;
        QTest::newRow("IPv4 and port") << "127.0.0.1:21101" << true << false;
        QTest::newRow("name and port") << "pc1.lab:21102" << true << false;
        QTest::newRow("bracketed IPv6 and port") << "[::1]:21101" << true << false;
        QTest::newRow("highest port") << "pc1:65535" << true << false;
        QTest::newRow("port zero") << "pc1:0" << false << false;
        QTest::newRow("port too large") << "pc1:65536" << false << false;
        QTest::newRow("port not a number") << "pc1:vnc" << false << false;
        QTest::newRow("empty port") << "pc1:" << false << false;
        QTest::newRow("port alone") << ":21101" << false << false;
        QTest::newRow("two ports") << "pc1:21101:21102" << false << false;
        QTest::newRow("IPv6 and port unbracketed") << "::1:21101" << false << false;
        QTest::newRow("bracketed IPv4") << "[10.0.0.1]:21101" << false << false;
        QTest::newRow("bracketed name") << "[pc1]:21101" << false << false;
        QTest::newRow("bracketed without port") << "[::1]" << false << false;
        QTest::newRow("bad name and port") << "pc 1:21101" << false << false;
        QTest::newRow("trailing line break") << "pc1\n" << false << false;
        QTest::newRow("blank inside") << "pc 1" << false << false;
        QTest::newRow("markup") << "<b>pc</b>" << false << false;
        QTest::newRow("leading dash") << "-pc" << false << false;
        QTest::newRow("colons") << "00:11:22:aa:BB:cc" << false << true;
        QTest::newRow("dashes") << "00-11-22-aa-bb-cc" << true << true;
        QTest::newRow("mixed separators") << "00:11-22:aa:bb:cc" << false << false;
        QTest::newRow("five pairs") << "00:11:22:33:44" << false << false;
        QTest::newRow("MAC with line break") << "00:11:22:33:44:55\n" << false << false;
        QTest::newRow("name with trailing line feed") << "pc-1.lab\n" << false << false;
        QTest::newRow("name with trailing carriage return") << "pc-1.lab\r" << false << false;
        QTest::newRow("name with leading blank") << " pc-1.lab" << false << false;
        QTest::newRow("name with non-ASCII letter") << "pc-\u00e4.lab" << false << false;
    }

    void addressChecks()
    {
        QFETCH(QString, text);
        QFETCH(bool, address);
        QFETCH(bool, mac);
        QCOMPARE(ComputerSelectPanel::isValidMacAddress(text), mac);
        QCOMPARE(ComputerSelectPanel::isValidAddress(text), address);
    }

    // The dialog lists locations and labels but no computers, starts with the first row selected,
    // and filters by regular expression.
    void locationDialog()
    {
        ComputerManager manager(*m_config);
        LocationDialog dialog(manager.networkObjectModel(), nullptr);
        auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
        auto* search = dialog.findChild<QLineEdit*>(QStringLiteral("filterLineEdit"));
        QCOMPARE(render(view->model()), QStringLiteral("H(R1),R1,R2,note"));
        QCOMPARE(dialog.selectedLocation(), QStringLiteral("H"));
        QCOMPARE(view->currentIndex().data().toString(), QStringLiteral("H"));

        // "^r" keeps R1 and R2, and H stays because its child R1 matches, while "note" goes.
        search->setText(QStringLiteral("^r"));
        QCOMPARE(render(view->model()), QStringLiteral("H(R1),R1,R2"));
        // The current selection follows the filter to the only remaining row, R2.
        search->setText(QStringLiteral("2$"));
        QCOMPARE(render(view->model()), QStringLiteral("R2"));
        QCOMPARE(dialog.selectedLocation(), QStringLiteral("R2"));

        // A lone "(" is no valid pattern and matches nothing.
        search->setText(QStringLiteral("("));
        QCOMPARE(view->model()->rowCount(), 0);
        QCOMPARE(dialog.selectedLocation(), QString());
        // Return still accepts the dialog while nothing matches, and the chosen location is empty.
        QTest::keyClick(search, Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selectedLocation(), QString());

        search->setText(QStringLiteral("pc"));
        // Computer names are not listed, so "pc" matches nothing.
        QCOMPARE(view->model()->rowCount(), 0);
    }

    // Before a lookup is set, and for computers the master does not monitor.
    void statusWithoutInterfaces()
    {
        ComputerManager manager(*m_config);
        ComputerSelectPanel panel(manager);
        auto* model = panel.treeView()->model();
        render(model);
        const auto pc1 = find(model, {QStringLiteral("R1"), QStringLiteral("pc1")});
        // Before setComputerLookup is called, computer rows give no tooltip and no icon.
        QVERIFY(!model->data(pc1, Qt::ToolTipRole).isValid());
        QVERIFY(!model->data(pc1, Qt::DecorationRole).isValid());

        QList<QUuid> asked;
        // The lookup records each uid it is asked for and returns a null pointer, which the panel
        // treats as an unmonitored computer.
        panel.setComputerLookup([&](const QUuid& uid) {
            asked.append(uid);
            return ComputerControlInterface::Pointer();
        });
        const auto odd = find(model, {QStringLiteral("a<b&c")});
        // Markup characters from the directory are escaped, for example "<" as "&lt;" and "&" as
        // "&amp;", so the name and address show as written.
        QCOMPARE(model->data(odd, Qt::ToolTipRole).toString(),
                 QStringLiteral("<b>a&lt;b&amp;c</b><br>IP address: 10.0.0.9&amp;x=&lt;i&gt;"
                                "<br>MAC address: 00:11:22:33:44:55<br>Status: Not monitored (tick the location)"));
        const auto icon = model->data(pc1, Qt::DecorationRole).value<QIcon>();
        // An unmonitored computer's icon is grey at its centre.
        QCOMPARE(icon.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(0xbdbdbd));
        // One lookup per data call on a computer row, in order: the odd host's tooltip, then pc1's
        // icon.
        QCOMPARE(asked, (QList<QUuid>{m_oddName.uid(), m_fixture.pc1.uid()}));
        // Locations and other columns are passed through.
        QVERIFY(!model->data(find(model, {QStringLiteral("R1")}), Qt::DecorationRole).isValid());
        QCOMPARE(model->data(pc1.siblingAtColumn(1), Qt::ToolTipRole), QVariant());
        // Neither the location row nor column 1 triggered a lookup, so the count is still two.
        QCOMPARE(asked.size(), 2);
    }

private:
    // Reads through m_directoryCore, so it can only be used between init and cleanup.
    CorlanConfiguration* configuration()
    {
        return m_directoryCore->core().configuration();
    }

    Fixture m_fixture;
    // A host whose name and address contain markup characters, used to check that the panel
    // escapes them in tooltips.
    NetworkObject m_oddName{NetworkObject::Type::Host, QStringLiteral("a<b&c"), QStringLiteral("10.0.0.9&x=<i>"),
                            QStringLiteral("00:11:22:33:44:55")};
    QScopedPointer<DirectoryCore> m_directoryCore;
    QScopedPointer<QTemporaryDir> m_userFolder;
    QScopedPointer<UserConfig> m_config;
};

CORLAN_TEST_MAIN(ComputerSelectPanelTest)

#include "test_computerselectpanel.moc"
