/*
 * Loads the built logoncontrol plugin into a master-side core once, then drives its log-on and
 * log-off features through a test master. The log-off rows switch the unsafe-action confirmation
 * and record which question a message box answerer was shown. The log-in rows let a timer answer
 * the modal login dialog while startFeature waits. The refused test calls controlFeature directly
 * with argument maps to see which ones the provider accepts. Every test shares the core and the
 * provider pointer set up in initTestCase, and the plugin is copied into its folder before the
 * core is created.
 */
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureTestMaster.h"
#include "TestEnvironment.h"

namespace
{

// The uids the plugin's two features must carry; initTestCase checks that the log-off uid is the
// second entry of the provider's feature list.
const Feature::Uid UserLoginUid(QStringLiteral("7310707d-3918-460d-a949-65bd152cb958"));
const Feature::Uid UserLogoffUid(QStringLiteral("7311d43d-ab53-439e-a03a-8cb25f7ed526"));

ComputerControlInterfaceList computers(int count)
{
    ComputerControlInterfaceList list;
    for (int i = 0; i < count; ++i) {
        list.append(ComputerControlInterface::Pointer(
            new ComputerControlInterface(Computer({}, QStringLiteral("pc%1").arg(i), QStringLiteral("10.0.0.%1").arg(i + 1)))));
    }
    return list;
}

// Only the uid tells these features apart; the name, the Action flag and the empty remaining
// fields are the same on every call.
Feature feature(Feature::Uid uid)
{
    return Feature(QStringLiteral("Feature"), Feature::Flag::Action, uid, {}, {}, {}, {}, {});
}

}

// The master's side of log-on and log-off: the dialog, the confirmation and what is refused.
class LogonControlMasterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Held as a member declared before m_core, so the folder is still there for as long as the
        // core exists.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(FeatureTestSupport::copyBuiltPlugin(m_plugins->path(), QStringLiteral("logoncontrol")));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("LogonControlMasterTest"));
        // Looked up by the login uid; the two checks below make sure the same provider also offers
        // log-off.
        m_plugin = FeatureTestSupport::provider(*m_core, UserLoginUid);
        QVERIFY(m_plugin);
        QCOMPARE(m_plugin->featureList().size(), 2);
        QCOMPARE(m_plugin->featureList().at(1).uid(), UserLogoffUid);
    }

    void cleanupTestCase()
    {
        // The core is released here at the end of the run, while the plugin folder lives on until
        // the test object goes.
        m_core.reset();
    }

    // started is how many computers the log-off is started for while three are shown. Starting it
    // for at least as many as are shown (3 or 4 of 3) should ask about ALL users, and fewer (2 of
    // 3) about the selected ones. Without confirmation no box may appear, so question is empty.
    void logoffConfirmation_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<int>("started");
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<QString>("question");

        const auto all = QStringLiteral("Do you really want to log off <b>ALL</b> users?");
        const auto selected = QStringLiteral("Do you really want to log off the selected users?");
        QTest::newRow("no confirmation") << false << 2 << QMessageBox::No << QString();
        QTest::newRow("all shown, yes") << true << 3 << QMessageBox::Yes << all;
        QTest::newRow("more than shown, no") << true << 4 << QMessageBox::No << all;
        QTest::newRow("some shown, no") << true << 2 << QMessageBox::No << selected;
    }

    void logoffConfirmation()
    {
        QFETCH(bool, confirm);
        QFETCH(int, started);
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(QString, question);

        // This is set on the core's shared configuration and stays set after the row, so every row
        // sets it anew.
        m_core->configuration()->setConfirmUnsafeActions(confirm);
        FeatureTestMaster master;
        master.setShownComputers(computers(3));
        // Answers any message box opened during the call with the row's button and records each
        // box's text and title.
        MessageBoxAnswerer answerer(answer);

        // Declining is no failure.
        QVERIFY(m_plugin->startFeature(master, feature(UserLogoffUid), computers(started)));

        // An empty question means no box at all; otherwise exactly one box with that text.
        QCOMPARE(answerer.texts, question.isEmpty() ? QStringList{} : QStringList{question});
        if (!question.isEmpty()) {
            QCOMPARE(answerer.titles, QStringList{QStringLiteral("Confirm user logoff")});
        }
    }

    void loginDialog_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancelled") << false;
        QTest::newRow("accepted") << true;
    }

    void loginDialog()
    {
        QFETCH(bool, accept);

        FeatureTestMaster master;
        // The dialog is modal and blocks startFeature, so a timer firing every 50 ms answers it;
        // ticks that find no UserLoginDialog on top do nothing.
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [accept]() {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || dialog->objectName() != QLatin1String("UserLoginDialog")) {
                return;
            }
            if (accept) {
                // Only a user name is typed and the password stays empty, which the dialog's own
                // test shows is enough to enable OK.
                QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("username")), QStringLiteral("alice"));
                dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            } else {
                dialog->reject();
            }
        });
        timer.start(50);

        // The result follows the answer: true when accepted, false when cancelled.
        QCOMPARE(m_plugin->startFeature(master, feature(UserLoginUid), computers(2)), accept);
    }

    // A login Start needs a non-empty username, and a password alone is not enough. Stop is
    // refused for both features, and an unknown uid is refused too. A username with spaces around
    // it is still accepted, as is a log-off Start with no arguments.
    void refused()
    {
        using Operation = FeatureProviderInterface::Operation;
        const auto two = computers(2);
        QVERIFY(!m_plugin->controlFeature(UserLoginUid, Operation::Start, {{QStringLiteral("password"), QByteArray("x")}}, two));
        QVERIFY(!m_plugin->controlFeature(UserLoginUid, Operation::Start, {{QStringLiteral("username"), QString()}}, two));
        QVERIFY(!m_plugin->controlFeature(UserLoginUid, Operation::Stop, {{QStringLiteral("username"), QStringLiteral("alice")}}, two));
        QVERIFY(!m_plugin->controlFeature(UserLogoffUid, Operation::Stop, {}, two));
        QVERIFY(!m_plugin->controlFeature(Feature::Uid::createUuid(), Operation::Start, {}, two));
        QVERIFY(m_plugin->controlFeature(UserLoginUid, Operation::Start, {{QStringLiteral("username"), QStringLiteral(" alice ")}}, two));
        QVERIFY(m_plugin->controlFeature(UserLogoffUid, Operation::Start, {}, two));

        FeatureTestMaster master;
        // startFeature refuses an unknown feature in the same way.
        QVERIFY(!m_plugin->startFeature(master, feature(Feature::Uid::createUuid()), two));
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    FeatureProviderInterface* m_plugin{nullptr};
};

CORLAN_TEST_MAIN(LogonControlMasterTest)

#include "test_logoncontrolmaster.moc"
