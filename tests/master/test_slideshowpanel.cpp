#include <QSignalSpy>
#include <QSlider>
#include <QLabel>
#include <QToolButton>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerMonitoringWidget.h"
#include "MasterServerSupport.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "SlideshowModel.h"
#include "SlideshowPanel.h"
#include "TestEnvironment.h"
#include "UserConfig.h"

using namespace MasterServerSupport;
using State = VncConnection::State;

// The slideshow over three computers A, B and C, each with a corlan-server of its own.
class SlideshowPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        for (const auto& name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            m_servers.emplace_back(new ServerProcess(m_servers.empty()));
            m_objects.append(host(name, m_servers.back()->hostAddress(), m_lab));
        }
        for (auto& server : m_servers) {
            QVERIFY(server->start());
        }
        m_objects.prepend(m_lab);
        m_userFolder.reset(new QTemporaryDir);
        m_masterCore.reset(new MasterCore(QStringLiteral("SlideshowTest"), m_objects, m_userFolder->path()));
        QVERIFY(m_masterCore->check({QStringLiteral("Lab")}));
        m_mainView.reset(new ComputerMonitoringWidget);
        QCOMPARE(m_mainView->model()->rowCount(), 3);
        QVERIFY(QTest::qWaitFor([&]() { return allConnected(); }, Timeout));
    }

    void cleanupTestCase()
    {
        m_mainView.reset();
        m_masterCore.reset();
        m_servers.clear();
    }

    void stepping()
    {
        m_masterCore->master().userConfig().setSlideshowDuration(3000);
        QWidget window;
        auto* panel = new SlideshowPanel(m_masterCore->master().userConfig(), m_mainView.get(), &window);
        window.resize(640, 480);
        panel->resize(640, 480);
        window.show();
        auto* model = panel->model();
        QCOMPARE(panel->form().monitoringWidget->model(), model);
        QVERIFY(model->timer().isActive());
        QCOMPARE(model->timer().interval(), 3000);
        QCOMPARE(panel->form().durationLabel->text(), QStringLiteral("3 s"));

        // The test drives the steps.
        panel->form().startStopButton->setChecked(false);
        QVERIFY(!model->timer().isActive());

        QCOMPARE(shown(model), QString());
        for (const auto& expected : {QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("B")}) {
            model->showNextComputer();
            QCOMPARE(shown(model), expected);
        }
        // The image is the whole framebuffer scaled into the panel's image size.
        const auto image = model->index(0, 0).data(Qt::DecorationRole).value<QImage>();
        QVERIFY(!image.isNull());
        QVERIFY(model->imageSize().isValid());
        QVERIFY(image.width() <= model->imageSize().width() && image.height() <= model->imageSize().height());
        QVERIFY(image.width() == model->imageSize().width() || image.height() == model->imageSize().height());

        // Back from the first row stays there.
        model->showPreviousComputer();
        QCOMPARE(shown(model), QStringLiteral("A"));
        model->showPreviousComputer();
        QCOMPARE(shown(model), QStringLiteral("A"));

        // A resume starts a full interval; so does a step by hand while running.
        panel->form().startStopButton->setChecked(true);
        QVERIFY(model->timer().isActive());
        QVERIFY(model->timer().remainingTime() > 2000);

        // The slider stores the duration and shows it in whole seconds.
        panel->form().durationSlider->setValue(5000);
        QCOMPARE(model->timer().interval(), 5000);
        QCOMPARE(m_masterCore->master().userConfig().slideshowDuration(), 5000);
        QCOMPARE(panel->form().durationLabel->text(), QStringLiteral("5 s"));
        panel->form().startStopButton->setChecked(false);

        // Detached into a maximised window of its own, and back.
        panel->form().viewInSeparateWindowButton->setChecked(true);
        QVERIFY(panel->isWindow());
        QCOMPARE(panel->windowTitle(), QStringLiteral("Labrix Master – Slideshow"));
        QVERIFY(panel->windowState().testFlag(Qt::WindowMaximized));
        panel->form().viewInSeparateWindowButton->setChecked(false);
        QCOMPARE(panel->parentWidget(), &window);

        // A row inserted before the current one steps forward (to the same computer, one row on).
        model->selectRow(2);
        QCOMPARE(shown(model), QStringLiteral("C"));
        const auto early = host(QStringLiteral("0 early"), QStringLiteral("127.0.0.1:%1").arg(freePort()), m_lab);
        setDirectory(m_objects + NetworkObjectList{early});
        QTRY_COMPARE(m_mainView->model()->rowCount(), 4);
        QCOMPARE(model->currentRow(), 3);
        QCOMPARE(shown(model), QStringLiteral("C"));
        // Removing it (before the current row) steps back.
        setDirectory(m_objects);
        QTRY_COMPARE(m_mainView->model()->rowCount(), 3);
        QCOMPARE(model->currentRow(), 2);
        QCOMPARE(shown(model), QStringLiteral("C"));

        // A reload of the list replaces every interface: the slideshow keeps its row with the new
        // one and holds no replaced interface (with its connection) any longer.
        const QWeakPointer<ComputerControlInterface> replaced = model->currentComputer();
        m_masterCore->master().computerControlListModel()->reload();
        QCOMPARE(model->currentRow(), 2);
        QCOMPARE(model->currentComputer(), m_masterCore->computer(QStringLiteral("C")));
        QVERIFY(replaced.isNull());
        // The tests after this one want every computer connected again.
        QTRY_VERIFY_WITH_TIMEOUT(allConnected(), Timeout);
    }

    // Runs last: B's server goes away.
    void stoppedComputerSkipped()
    {
        QWidget window;
        auto* panel = new SlideshowPanel(m_masterCore->master().userConfig(), m_mainView.get(), &window);
        panel->form().startStopButton->setChecked(false);
        auto* model = panel->model();

        m_servers[1]->stop();
        const auto b = m_masterCore->computer(QStringLiteral("B"));
        QTRY_VERIFY_WITH_TIMEOUT(b->state() != State::Connected, Timeout);

        model->selectRow(0);
        QCOMPARE(shown(model), QStringLiteral("A"));
        model->showNextComputer();
        QCOMPARE(shown(model), QStringLiteral("C"));
        model->showPreviousComputer();
        QCOMPARE(shown(model), QStringLiteral("A"));

        // Stepping back from the stopped computer reaches the first row.
        model->selectRow(1);
        QCOMPARE(shown(model), QStringLiteral("B"));
        model->showPreviousComputer();
        QCOMPARE(shown(model), QStringLiteral("A"));
    }

    // A duration stored outside the slider's range is written back clamped.
    void storedDurationClamped()
    {
        m_masterCore->master().userConfig().setSlideshowDuration(60000);
        SlideshowPanel panel(m_masterCore->master().userConfig(), m_mainView.get());
        QCOMPARE(panel.model()->timer().interval(), 10000);
        QCOMPARE(m_masterCore->master().userConfig().slideshowDuration(), 10000);
        QCOMPARE(panel.form().durationLabel->text(), QStringLiteral("10 s"));
    }

private:
    bool allConnected() const
    {
        for (const auto& name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            const auto computer = m_masterCore->computer(name);
            if (!computer || computer->state() != State::Connected || !computer->hasValidFramebuffer()) {
                return false;
            }
        }
        return true;
    }

    // The name of the computer the slideshow lets through; empty for none.
    static QString shown(const SlideshowModel* model)
    {
        if (model->rowCount() == 0) {
            return {};
        }
        const auto computer = model->index(0, 0)
                                  .data(ComputerControlListModel::ControlInterfaceRole)
                                  .value<ComputerControlInterface::Pointer>();
        if (model->rowCount() != 1 || !computer || computer != model->currentComputer()) {
            return QStringLiteral("?");
        }
        return computer->computer().displayName();
    }

    void setDirectory(const NetworkObjectList& objects)
    {
        MasterTestSupport::testDirectory()->setObjects(objects);
        CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()->update();
    }

    std::vector<std::unique_ptr<ServerProcess>> m_servers;
    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    NetworkObjectList m_objects;
    std::unique_ptr<QTemporaryDir> m_userFolder;
    std::unique_ptr<MasterCore> m_masterCore;
    std::unique_ptr<ComputerMonitoringWidget> m_mainView;
};

CORLAN_TEST_MAIN(SlideshowPanelTest)

#include "test_slideshowpanel.moc"
