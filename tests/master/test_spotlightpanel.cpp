/*
 * Drives SpotlightPanel next to a ComputerMonitoringWidget through a MasterCore whose directory
 * holds a location and three hosts. A and B share the address of one corlan-server, and C points
 * at a free port where no server is started. init stores realtime as on and builds a fresh main
 * view and panel for each test. The test functions select computers in the main view or in the
 * panel's own view, click the form's buttons or middle-click items, and then check the
 * SpotlightModel's rows and interfaces, each computer's update mode and which page of the stacked
 * widget is showing. followsReload also counts the server's TCP connections across reloads of the
 * ComputerControlListModel.
 */
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerMonitoringWidget.h"
#include "MasterServerSupport.h"
#include "MessageBoxAnswerer.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "SpotlightModel.h"
#include "SpotlightPanel.h"
#include "TestEnvironment.h"
#include "UserConfig.h"

using namespace MasterServerSupport;
using State = VncConnection::State;
using UpdateMode = ComputerControlInterface::UpdateMode;

// The spotlight over two computers A and B on one corlan-server and a third, C, that is offline.
class SpotlightPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = startTeacherServer();
        QVERIFY(m_server);
        // A and B get the same server address, so two interfaces connect to one process; C's port
        // has nothing behind it, so C stays offline.
        m_objects = {m_lab, host(QStringLiteral("A"), m_server->hostAddress(), m_lab),
                     host(QStringLiteral("B"), m_server->hostAddress(), m_lab),
                     host(QStringLiteral("C"), QStringLiteral("127.0.0.1:%1").arg(freePort()), m_lab)};
        m_userFolder.reset(new QTemporaryDir);
        m_masterCore.reset(new MasterCore(QStringLiteral("SpotlightTest"), m_objects, m_userFolder->path()));
        QVERIFY(m_masterCore->check({QStringLiteral("Lab")}));
    }

    void cleanupTestCase()
    {
        m_masterCore.reset();
        m_server.reset();
    }

    void init()
    {
        // Realtime is stored as on before each panel is built, so a test that turned it off does
        // not change how the next one starts.
        m_masterCore->master().userConfig().setSpotlightRealtime(true);
        // The main view has to exist and be shown first, because the panel is built over it and
        // takes computers from its selection.
        m_mainView.reset(new ComputerMonitoringWidget);
        m_mainView->resize(640, 480);
        m_mainView->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_mainView.get()));
        m_panel.reset(new SpotlightPanel(m_masterCore->master().userConfig(), m_mainView.get()));
        // The panel's size decides the width of its monitoring view, and through that the icon
        // size checked in addAndRemove.
        m_panel->resize(400, 300);
        m_panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_panel.get()));
    }

    void cleanup()
    {
        // The panel is built over the main view, so it is dropped first.
        m_panel.reset();
        m_mainView.reset();
    }

    void addAndRemove()
    {
        const auto& form = m_panel->form();
        auto* model = m_panel->model();
        // An empty spotlight shows the help page instead of the view page.
        QCOMPARE(form.stackedWidget->currentWidget(), form.helpPage);
        QCOMPARE(form.helpLabel->text(),
                 QStringLiteral("Add computers by clicking with the middle mouse button or clicking the first button below."));

        // Nothing selected: the box, nothing changes.
        {
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            form.addButton->click();
            // With nothing selected in the main view, adding shows this one box and leaves the
            // model unchanged.
            QCOMPARE(answerer.boxes(), QStringList{QStringLiteral("Spotlight: Please select at least one computer to add.")});
        }
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(model->computerControlInterfaces().isEmpty());
        QCOMPARE(form.stackedWidget->currentWidget(), form.helpPage);

        // Twice the same computer: one row; realtime (the default) makes it live.
        const auto a = m_masterCore->computer(QStringLiteral("A"));
        const auto b = m_masterCore->computer(QStringLiteral("B"));
        select(m_mainView.get(), QStringLiteral("A"));
        form.addButton->click();
        // Adding A twice keeps two entries in the interface list but shows only one row; the
        // removal further down takes out both.
        form.addButton->click();
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->computerControlInterfaces().size(), 2);
        QCOMPARE(form.stackedWidget->currentWidget(), form.viewPage);
        // Only the added computer switches to live updates, while B keeps monitoring.
        QCOMPARE(a->updateMode(), UpdateMode::Live);
        QCOMPARE(b->updateMode(), UpdateMode::Monitoring);
        // The icons fit the view.
        auto* view = form.monitoringWidget;
        // The icon width is the view's width minus twice its spacing minus 10; for example, a
        // 380-pixel view with spacing 5 gives a 360-pixel icon.
        QCOMPARE(view->iconSize().width(), view->width() - 2 * view->spacing() - 10);
        QCOMPARE(model->imageSize(), view->iconSize());
        // The image is only read once A has a framebuffer, because before that it would be empty.
        QTRY_VERIFY_WITH_TIMEOUT(a->hasValidFramebuffer(), Timeout);
        const auto image = model->index(0, 0).data(Qt::DecorationRole).value<QImage>();
        QVERIFY(!image.isNull());
        QVERIFY(image.width() <= model->imageSize().width() && image.height() <= model->imageSize().height());

        select(m_mainView.get(), QStringLiteral("B"));
        form.addButton->click();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(b->updateMode(), UpdateMode::Live);

        // Realtime off: every listed computer back to monitoring, and stored.
        form.realtimeViewButton->click();
        QVERIFY(!form.realtimeViewButton->isChecked());
        QVERIFY(!m_masterCore->master().userConfig().spotlightRealtime());
        QCOMPARE(a->updateMode(), UpdateMode::Monitoring);
        QCOMPARE(b->updateMode(), UpdateMode::Monitoring);
        form.realtimeViewButton->click();
        QCOMPARE(a->updateMode(), UpdateMode::Live);
        QVERIFY(m_masterCore->master().userConfig().spotlightRealtime());

        // Nothing selected in the spotlight: the box.
        {
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            // Clears the selection in the spotlight's own view, so removing has nothing to act on
            // and shows its box.
            view->selectionModel()->clear();
            form.removeButton->click();
            QCOMPARE(answerer.boxes(),
                     QStringList{QStringLiteral("Spotlight: Please select at least one computer to remove.")});
        }
        QCOMPARE(model->rowCount(), 2);

        // One removal takes out every occurrence and returns it to monitoring, realtime or not.
        select(view, QStringLiteral("A"));
        form.removeButton->click();
        QCOMPARE(model->rowCount(), 1);
        // Both copies of A are gone, and only B remains.
        QCOMPARE(model->computerControlInterfaces(), ComputerControlInterfaceList({b}));
        QCOMPARE(a->updateMode(), UpdateMode::Monitoring);
        QCOMPARE(form.stackedWidget->currentWidget(), form.viewPage);

        select(view, QStringLiteral("B"));
        form.removeButton->click();
        QCOMPARE(model->rowCount(), 0);
        QCOMPARE(b->updateMode(), UpdateMode::Monitoring);
        // Removing the last computer switches back to the help page.
        QCOMPARE(form.stackedWidget->currentWidget(), form.helpPage);
    }

    void middleButton()
    {
        const auto& form = m_panel->form();
        auto* model = m_panel->model();
        const auto c = m_masterCore->computer(QStringLiteral("C"));

        // The left button does nothing to the spotlight.
        QTest::mouseClick(m_mainView->viewport(), Qt::LeftButton, {}, centerOf(m_mainView.get(), QStringLiteral("C")));
        QCOMPARE(model->rowCount(), 0);

        // A middle click adds the computer even though it is offline.
        QTest::mouseClick(m_mainView->viewport(), Qt::MiddleButton, {}, centerOf(m_mainView.get(), QStringLiteral("C")));
        QCOMPARE(model->computerControlInterfaces(), ComputerControlInterfaceList({c}));
        QCOMPARE(form.stackedWidget->currentWidget(), form.viewPage);
        // Offline: drawn with its state image, scaled to the same size.
        const auto image = model->index(0, 0).data(Qt::DecorationRole).value<QImage>();
        QVERIFY(!image.isNull());
        // The offline state image is scaled until one of its sides matches the model's image size.
        QVERIFY(image.width() == model->imageSize().width() || image.height() == model->imageSize().height());

        auto* view = form.monitoringWidget;
        // A middle click on the same computer in the spotlight's view takes it out again.
        QTest::mouseClick(view->viewport(), Qt::MiddleButton, {}, centerOf(view, QStringLiteral("C")));
        QCOMPARE(model->rowCount(), 0);
        QCOMPARE(form.stackedWidget->currentWidget(), form.helpPage);
    }

    // A reload of the computer list (F5, or a computer added, paired or removed) replaces every
    // interface: the spotlight follows its computers to their new interfaces and lets the old ones
    // go, so the server never sees more than one connection per computer; a computer gone from the
    // directory leaves the spotlight, and an empty spotlight shows its help page.
    void followsReload()
    {
        const auto& form = m_panel->form();
        auto* model = m_panel->model();
        auto* listModel = m_masterCore->master().computerControlListModel();
        // The interfaces are looked up again on each call, because a reload replaces them.
        const auto baseline = [&]() {
            const auto a = m_masterCore->computer(QStringLiteral("A"));
            const auto b = m_masterCore->computer(QStringLiteral("B"));
            return a && b && a->state() == State::Connected && b->state() == State::Connected;
        };
        QTRY_VERIFY_WITH_TIMEOUT(baseline(), Timeout);
        // The number of server-side connections before any reload; A and B account for at least
        // two.
        const auto connections = TcpConnections::serverSide(m_server->port());
        QVERIFY(connections >= 2);

        // Each round adds A once more before reloading. The list holds round + 1 entries, all the
        // new interface: after round 2 it holds three copies and still one row.
        for (int round = 0; round < 3; ++round) {
            select(m_mainView.get(), QStringLiteral("A"));
            form.addButton->click();
            QCOMPARE(form.stackedWidget->currentWidget(), form.viewPage);

            listModel->reload();

            const auto a = m_masterCore->computer(QStringLiteral("A"));
            QVERIFY(a);
            QCOMPARE(model->computerControlInterfaces(), ComputerControlInterfaceList(round + 1, a));
            QCOMPARE(model->rowCount(), 1);
            QCOMPARE(a->updateMode(), UpdateMode::Live);
            QCOMPARE(form.stackedWidget->currentWidget(), form.viewPage);
            QTRY_VERIFY_WITH_TIMEOUT(baseline(), Timeout);
            // The count must settle back to the starting value, which shows that the replaced
            // interfaces closed their connections.
            QTRY_COMPARE_WITH_TIMEOUT(TcpConnections::serverSide(m_server->port()), connections, Timeout);
        }

        // A gone from the directory: the reload drops it from the spotlight, which is empty now, and
        // its last interface is stopped.
        const QWeakPointer<ComputerControlInterface> lastA = m_masterCore->computer(QStringLiteral("A"));
        auto* script = MasterTestSupport::testDirectory();
        QVERIFY(script);
        // Index 1 of m_objects is A; the other three entries are the location, B and C.
        script->setObjects({m_objects[0], m_objects[2], m_objects[3]});
        // The directory is updated before the reload, so the reload no longer finds A.
        CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()->update();
        listModel->reload();
        QVERIFY(!m_masterCore->computer(QStringLiteral("A")));
        QVERIFY(model->computerControlInterfaces().isEmpty());
        QCOMPARE(model->rowCount(), 0);
        QCOMPARE(form.stackedWidget->currentWidget(), form.helpPage);
        // If something still holds the old interface, it must be disconnected.
        if (const auto released = lastA.toStrongRef()) {
            QCOMPARE(released->state(), State::Disconnected);
        }

        // The full directory is put back so that later test functions find A again.
        script->setObjects(m_objects);
        CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()->update();
        listModel->reload();
        QVERIFY(m_masterCore->computer(QStringLiteral("A")));
    }

    // The realtime choice is kept for the next start; toggling it with nothing listed only stores it.
    void realtimeStored()
    {
        // With nothing listed, the toggle only changes the stored value.
        m_panel->form().realtimeViewButton->click();
        QVERIFY(!m_masterCore->master().userConfig().spotlightRealtime());
        // A new panel reads the stored choice, so its button and its model both start with
        // realtime off.
        SpotlightPanel next(m_masterCore->master().userConfig(), m_mainView.get());
        QVERIFY(!next.form().realtimeViewButton->isChecked());
        QVERIFY(!next.model()->realtime());
    }

private:
    // Walks the rows of column 0 and returns the first index whose interface has the given display
    // name, or an invalid index if none matches.
    static QModelIndex indexOf(const QAbstractItemView* view, const QString& name)
    {
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            const auto index = view->model()->index(row, 0);
            const auto computer =
                index.data(ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>();
            if (computer && computer->computer().displayName() == name) {
                return index;
            }
        }
        return {};
    }

    static void select(QAbstractItemView* view, const QString& name)
    {
        // ClearAndSelect replaces the whole selection with this single row.
        view->selectionModel()->select(indexOf(view, name), QItemSelectionModel::ClearAndSelect);
    }

    static QPoint centerOf(QAbstractItemView* view, const QString& name)
    {
        // visualRect is in viewport coordinates, which is what the clicks on viewport() expect.
        return view->visualRect(indexOf(view, name)).center();
    }

    // Declared first, so it is destroyed after the master that connects to it.
    std::unique_ptr<ServerProcess> m_server;
    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    // Kept so that followsReload can remove A from the directory and then restore the full list.
    NetworkObjectList m_objects;
    std::unique_ptr<QTemporaryDir> m_userFolder;
    std::unique_ptr<MasterCore> m_masterCore;
    std::unique_ptr<ComputerMonitoringWidget> m_mainView;
    // Declared last, so it is destroyed before the main view it was built over.
    std::unique_ptr<SpotlightPanel> m_panel;
};

CORLAN_TEST_MAIN(SpotlightPanelTest)

#include "test_spotlightpanel.moc"
