/*
 * Exercises the desktop-access question of a server core from both ends. The server-side tests
 * call exec with the recording server's worker manager. They then feed replies through
 * handleFeatureMessageFromWorker, or let the abort time-out run out, and watch the finished
 * signal, the choice and isBusy. The worker-side test sends a request into handleFeatureMessage
 * with a RecordingWorker, answers the real QMessageBox from a zero timer, and reads the one reply
 * the worker recorded. Each test gets a fresh plug-in folder, core and server from init, and
 * cleanup tears them down in the reverse order.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "BuiltinFeatures.h"
#include "BuiltinTestSupport.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DesktopAccessDialog.h"
#include "RecordingWorker.h"
#include "TestEnvironment.h"

using CoreTestSupport::PluginFolder;

namespace
{

// How the test ends the question box once it is shown.
enum class Answer {
    Yes,
    No,
    Always,
    Never,
    // Escape and Enter press keys on the box instead of clicking a button, so they end up on the
    // box's escape and default buttons.
    Escape,
    Enter
};

}

// The desktop-access question in a server core: the server half against the worker manager, the
// worker half with its real message box.
class DesktopAccessDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Order matters here: the plug-in folder exists before the core is built, and the worker
    // manager port is in the configuration before the server is created on top of the core.
    void init()
    {
        m_plugins = std::make_unique<PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("DesktopAccessDialogTest"));
        m_core->configuration()->setFeatureWorkerManagerPort(freeLocalPort());
        m_server = new RecordingServer(m_core.get());
    }

    // The server is deleted by hand before the core it was given, then the core before the plug-in
    // folder, the reverse of init.
    void cleanup()
    {
        delete m_server;
        m_server = nullptr;
        m_core.reset();
        m_plugins.reset();
    }

    // Each row is a raw value sent as the Choice argument. 3, 1 and 4 map to Always, Yes and
    // Never. A number past the enum, a string and a missing argument all give ChoiceNone.
    void workerChoiceIsReported_data()
    {
        QTest::addColumn<QVariant>("choice");
        QTest::addColumn<DesktopAccessDialog::Choice>("expected");

        QTest::newRow("always") << QVariant(3) << DesktopAccessDialog::ChoiceAlways;
        QTest::newRow("yes") << QVariant(1) << DesktopAccessDialog::ChoiceYes;
        QTest::newRow("never") << QVariant(4) << DesktopAccessDialog::ChoiceNever;
        QTest::newRow("out of range") << QVariant(5) << DesktopAccessDialog::ChoiceNone;
        QTest::newRow("not a number") << QVariant(QStringLiteral("yes")) << DesktopAccessDialog::ChoiceNone;
        QTest::newRow("missing") << QVariant() << DesktopAccessDialog::ChoiceNone;
    }

    void workerChoiceIsReported()
    {
        QFETCH(QVariant, choice);
        QFETCH(DesktopAccessDialog::Choice, expected);

        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        // 50 ms keeps the time-out short, so the 200 ms wait below covers four whole time-out
        // periods.
        dialog.setAbortTimeout(50);
        QSignalSpy finished(&dialog, &DesktopAccessDialog::finished);

        dialog.exec(&m_server->featureWorkerManager(), QStringLiteral("teacher"), QStringLiteral("10.0.0.1"));

        const auto uid = dialog.desktopAccessDialogFeature().uid();
        const auto command = static_cast<int>(DesktopAccessDialog::Command::ReportDesktopAccessChoice);
        // Two messages are refused and must not end the question: one with the dialog's uid but
        // command 0, and one with the report command but a fresh uid.
        QVERIFY(!dialog.handleFeatureMessageFromWorker(*m_server, FeatureMessage(uid, 0)));
        QVERIFY(!dialog.handleFeatureMessageFromWorker(*m_server, FeatureMessage(QUuid::createUuid(), command)));

        FeatureMessage answer(uid, command);
        // An invalid QVariant is the "missing" row: the message then goes out with no Choice
        // argument at all.
        if (choice.isValid()) {
            answer.setArgument(DesktopAccessDialog::Argument::Choice, choice);
        }
        // The answer is handled synchronously. Finished has fired exactly once before the call
        // returns, and the dialog no longer counts as busy for this worker manager.
        QVERIFY(dialog.handleFeatureMessageFromWorker(*m_server, answer));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(dialog.choice(), expected);
        QVERIFY(!dialog.isBusy(&m_server->featureWorkerManager()));

        // The answer stopped the time-out.
        QTest::qWait(200);
        // Still one signal and the same choice, so the earlier time-out never fired after the
        // answer.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(dialog.choice(), expected);
    }

    void silenceGivesNone()
    {
        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        dialog.setAbortTimeout(50);
        QSignalSpy finished(&dialog, &DesktopAccessDialog::finished);

        // Asked twice: the time-out is handled once, for the latest question.
        dialog.exec(&m_server->featureWorkerManager(), QStringLiteral("teacher"), QStringLiteral("10.0.0.1"));
        dialog.exec(&m_server->featureWorkerManager(), QStringLiteral("teacher"), QStringLiteral("10.0.0.1"));

        // QTRY_COMPARE polls until the 50 ms time-out has fired, up to QtTest's default limit of
        // five seconds.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(dialog.choice(), DesktopAccessDialog::ChoiceNone);
        QVERIFY(!dialog.isBusy(&m_server->featureWorkerManager()));
        // The wait gives the first question's time-out room to show up as a second signal if it
        // were still armed.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
    }

    // A worker that is gone mid-question does not end the question: it is open until its time-out,
    // so that nobody asks anew and takes over the answer.
    void questionStaysOpenWithoutItsWorker()
    {
        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        // 1000 ms leaves time to check isBusy after stopping the worker, before the time-out ends
        // the question.
        dialog.setAbortTimeout(1000);
        QSignalSpy finished(&dialog, &DesktopAccessDialog::finished);
        auto& workerManager = m_server->featureWorkerManager();

        dialog.exec(&workerManager, QStringLiteral("teacher"), QStringLiteral("10.0.0.1"));
        workerManager.stopWorker(dialog.desktopAccessDialogFeature().uid());
        QVERIFY(!workerManager.isWorkerRunning(dialog.desktopAccessDialogFeature().uid()));
        QVERIFY(dialog.isBusy(&workerManager));

        // The time-out still ends the question with ChoiceNone even though no worker was there to
        // answer.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(dialog.choice(), DesktopAccessDialog::ChoiceNone);
        QVERIFY(!dialog.isBusy(&workerManager));
    }

    void abortEndsTheQuestionOnce()
    {
        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        dialog.setAbortTimeout(50);
        QSignalSpy finished(&dialog, &DesktopAccessDialog::finished);

        dialog.exec(&m_server->featureWorkerManager(), QStringLiteral("teacher"), QStringLiteral("10.0.0.1"));
        // Abort ends the question at once: finished and the choice are checked right after the
        // call, without running the event loop.
        dialog.abort(&m_server->featureWorkerManager());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(dialog.choice(), DesktopAccessDialog::ChoiceNone);

        QTest::qWait(200);
        // The abort also cancelled the 50 ms time-out, so no second signal follows.
        QCOMPARE(finished.size(), 1);
    }

    // Each row says how the box is ended and which Choice the worker must report. Escape counts as
    // No, and Enter lands on the box's default button, which gives Never.
    void workerAsksTheUser_data()
    {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<DesktopAccessDialog::Choice>("expected");

        QTest::newRow("yes") << Answer::Yes << DesktopAccessDialog::ChoiceYes;
        QTest::newRow("no") << Answer::No << DesktopAccessDialog::ChoiceNo;
        QTest::newRow("always") << Answer::Always << DesktopAccessDialog::ChoiceAlways;
        QTest::newRow("never") << Answer::Never << DesktopAccessDialog::ChoiceNever;
        QTest::newRow("escape") << Answer::Escape << DesktopAccessDialog::ChoiceNo;
        QTest::newRow("enter picks the default") << Answer::Enter << DesktopAccessDialog::ChoiceNever;
    }

    void workerAsksTheUser()
    {
        QFETCH(Answer, answer);
        QFETCH(DesktopAccessDialog::Choice, expected);

        auto& dialog = m_core->builtinFeatures()->desktopAccessDialog();
        // The user name carries markup tags and the host cannot resolve, so the text check below
        // sees whether both are put into the box as given.
        const auto user = QStringLiteral("<b>teacher</b>");
        const auto host = QStringLiteral("unresolvable.invalid");

        QString shownText;
        // A zero timer fires only once an event loop runs. Here that is the loop of the modal box
        // opened inside handleFeatureMessage below, so the lambda must be queued before that call;
        // it then finds the box as the active modal widget.
        QTimer::singleShot(0, this, [answer, &shownText]() {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            shownText = box->text();
            // Always and Never are not standard buttons, so they are looked up by their exact
            // text. The lookup returns null when no button matches.
            const auto buttonWithText = [box](const QString& text) {
                for (auto* button : box->buttons()) {
                    if (button->text() == text) {
                        return button;
                    }
                }
                return static_cast<QAbstractButton*>(nullptr);
            };
            switch (answer) {
            case Answer::Yes:
                box->button(QMessageBox::Yes)->click();
                break;
            case Answer::No:
                box->button(QMessageBox::No)->click();
                break;
            case Answer::Always:
                buttonWithText(QStringLiteral("Always for this session"))->click();
                break;
            case Answer::Never:
                buttonWithText(QStringLiteral("Never for this session"))->click();
                break;
            case Answer::Escape:
                QTest::keyClick(box, Qt::Key_Escape);
                break;
            case Answer::Enter:
                QTest::keyClick(box, Qt::Key_Return);
                break;
            }
        });

        RecordingWorker worker;
        const auto uid = dialog.desktopAccessDialogFeature().uid();
        // The request carries the user and host as arguments. The call returns only after the box
        // has been answered, so the reply can be checked right away.
        QVERIFY(dialog.handleFeatureMessage(
            worker, FeatureMessage(uid, static_cast<int>(DesktopAccessDialog::Command::RequestDesktopAccess))
                        .setArgument(DesktopAccessDialog::Argument::User, user)
                        .setArgument(DesktopAccessDialog::Argument::Host, host)));

        // Exactly one reply, with the report command and the chosen value as an int that must
        // equal the expected enum.
        QCOMPARE(worker.replies.size(), 1);
        QCOMPARE(worker.replies.first().command(), static_cast<int>(DesktopAccessDialog::Command::ReportDesktopAccessChoice));
        QCOMPARE(worker.replies.first().argument(DesktopAccessDialog::Argument::Choice).toInt(), static_cast<int>(expected));

        // A host that does not resolve is shown as given; names are shown as plain text.
        QVERIFY(shownText.contains(user));
        QVERIFY(shownText.contains(host));

        // The worker half refuses this message even though it carries the dialog's own uid.
        QVERIFY(!dialog.handleFeatureMessage(worker, FeatureMessage(uid, 1)));
    }

private:
    std::unique_ptr<PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // A raw pointer, deleted by hand in cleanup before the core is reset.
    RecordingServer* m_server{nullptr};
};

// The GUI test main is used because the worker test opens a real QMessageBox, which needs a
// QApplication.
CORLAN_TEST_MAIN(DesktopAccessDialogTest)
#include "test_desktopaccessdialog.moc"
