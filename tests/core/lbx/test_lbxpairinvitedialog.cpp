/*
 * Tests the teacher invitation feature in a server core from both of its halves. The server half
 * is driven through exec, abort and ReportAnswer messages against the test server's worker
 * manager, and a QSignalSpy counts the finished() signals. The worker half opens the real modal
 * dialog through handleFeatureMessage or askUser. A zero-delay single-shot timer, which fires
 * inside the dialog's own event loop, finds the dialog as the active modal widget, types and
 * clicks into it, records what it shows into Seen, and rejects it if it is still open so that no
 * test hangs. init builds a fresh plugin folder, core and TestServer for every test function, and
 * cleanup takes them down in reverse order.
 */
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <functional>
#include <memory>

#include "BuiltinFeatures.h"
#include "ComputerControlInterfaceList.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FreePort.h"
#include "LbxPairInviteDialog.h"
#include "LbxPairing.h"
#include "RecordingWorker.h"
#include "TestEnvironment.h"
#include "TestServer.h"

using CoreTestSupport::PluginFolder;

namespace
{

// Reads the public key fixture from the source tree. If the file cannot be opened this yields an
// empty array instead of failing, and the tests go on with that value.
QByteArray fixturePem()
{
    QFile file(TestEnvironment::sourceDir() + QStringLiteral("/core/lbx/data/teacher-public.pem"));
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

// The code that every invite proof in this file is built from. The dialog rows type it and expect
// it back as the Code argument when the dialog accepts.
const auto RightCode = QStringLiteral("0427");

// What the test saw of the dialog while it was open.
struct Seen
{
    QString title;
    QString text;
    QString fingerprint;
    QString countdown;
    bool stayOnTop{false};
    // One entry per action: "1" or "0" for whether Accept is enabled after that action, or "-"
    // once the dialog has closed.
    QStringList acceptEnabled;
    // Holds the error label text after each action, in step with acceptEnabled, with "-" once the
    // dialog has closed.
    QStringList errors;
};

// Returns null when no modal widget is active or when that widget is not a QDialog. The timer
// lambdas treat null as nothing to drive.
QDialog* openDialog()
{
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

}

// The invitation in a server core: the server half against the worker manager, the worker half
// with its real dialog driven by key clicks (offscreen).
class LbxPairInviteDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // The plugin folder is created before the core and outlives it, because cleanup resets it
        // last.
        m_plugins = std::make_unique<PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("LbxPairInviteDialogTest"));
        // The worker manager gets a free port, so it does not depend on a fixed port being
        // available. This port is set before the TestServer is built on the core.
        m_core->configuration()->setFeatureWorkerManagerPort(FreePort::freePort());
        m_server = new TestServer(m_core.get());
    }

    void cleanup()
    {
        // m_server is a raw pointer that the test owns, so it is deleted and nulled first, while
        // the core it was built on still exists.
        delete m_server;
        m_server = nullptr;
        m_core.reset();
        m_plugins.reset();
    }

    void feature()
    {
        // The provider exposes exactly one feature, and its name, uid, flags and display name must
        // stay fixed.
        auto& dialog = m_core->builtinFeatures()->pairInviteDialog();
        QCOMPARE(dialog.featureList().size(), 1);
        const auto& feature = dialog.featureList().first();
        QCOMPARE(feature.name(), QStringLiteral("LbxPairInviteDialog"));
        QCOMPARE(feature.uid(), QUuid(QStringLiteral("9c4e2a71-3b5d-4f86-a0e2-7d1c5b9f3e48")));
        QCOMPARE(int(feature.flags()), 5632);
        QCOMPARE(feature.displayName(), QStringLiteral("Teacher invitation"));
        // Starting the feature through controlFeature is refused (it returns false), so the
        // invitation can only be reached through exec and feature messages.
        QVERIFY(!dialog.controlFeature(feature.uid(), FeatureProviderInterface::Operation::Start, {}, {}));
    }

    // Exactly one finished() per exec(), whatever comes after.
    void serverSide_data()
    {
        // Each step is a word separated by spaces: "exec", "abort" or "answer[:result[:code]]".
        // results and codes hold the arguments of each finished() signal, in order.
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QList<int>>("results");
        QTest::addColumn<QStringList>("codes");

        // The first answer ends the pending invitation with result 1 and the code. The second
        // answer arrives with nothing pending and adds no signal.
        QTest::newRow("answer") << QStringLiteral("exec answer:1:0427 answer:2:") << QList<int>{1}
                                << QStringList{RightCode};
        QTest::newRow("answer without code") << QStringLiteral("exec answer:2") << QList<int>{2} << QStringList{QString()};
        // An answer that has no Result argument finishes with 0.
        QTest::newRow("answer without anything") << QStringLiteral("exec answer") << QList<int>{0} << QStringList{QString()};
        // Abort emits 3 once. The second abort finds nothing pending and emits nothing.
        QTest::newRow("abort while pending") << QStringLiteral("exec abort abort") << QList<int>{3} << QStringList{QString()};
        QTest::newRow("answer after abort") << QStringLiteral("exec abort answer:1:0427") << QList<int>{3}
                                            << QStringList{QString()};
        // An abort with no invitation pending emits nothing at all.
        QTest::newRow("abort while idle") << QStringLiteral("abort") << QList<int>{} << QStringList{};
        // A second exec after a finished invitation gets its own single finished().
        QTest::newRow("two invitations") << QStringLiteral("exec answer:4 exec abort") << QList<int>{4, 3}
                                         << QStringList{QString(), QString()};
    }

    void serverSide()
    {
        QFETCH(QString, steps);
        QFETCH(QList<int>, results);
        QFETCH(QStringList, codes);

        auto& dialog = m_core->builtinFeatures()->pairInviteDialog();
        auto& workerManager = m_server->featureWorkerManager();
        const auto uid = dialog.pairInviteDialogFeature().uid();
        const auto reportAnswer = static_cast<int>(LbxPairInviteDialog::Command::ReportAnswer);
        QSignalSpy finished(&dialog, &LbxPairInviteDialog::finished);

        // The invite proof is computed from the right code, a fresh salt and the fixture key,
        // which is the input the server half passes on to the worker.
        LbxPairing::Invite invite;
        invite.teacher = QStringLiteral("Ms Smith");
        invite.pem = fixturePem();
        invite.salt = LbxPairing::newSalt();
        invite.proof = LbxPairing::proof(RightCode, invite.salt, invite.pem);

        for (const auto& step : steps.split(QLatin1Char(' '))) {
            const auto parts = step.split(QLatin1Char(':'));
            // After exec the invitation counts as pending, and the worker is asked to show it.
            if (parts[0] == QLatin1String("exec")) {
                dialog.exec(&workerManager, invite, QStringLiteral("10.0.0.1"));
                QVERIFY(dialog.isPending());
            } else if (parts[0] == QLatin1String("abort")) {
                dialog.abort(&workerManager);
                // After abort nothing is pending and the invitation worker is no longer running.
                QVERIFY(!dialog.isPending());
                QVERIFY(!workerManager.isWorkerRunning(uid));
            } else {
                FeatureMessage answer(uid, reportAnswer);
                // Arguments are set only when the step names them, so missing parts test how the
                // defaults are handled.
                if (parts.size() > 1) {
                    answer.setArgument(LbxPairInviteDialog::Argument::Result, parts[1].toInt());
                }
                if (parts.size() > 2) {
                    answer.setArgument(LbxPairInviteDialog::Argument::Code, parts[2]);
                }
                // The message counts as handled even when nothing is pending, as in the "answer
                // after abort" row. Either way the invitation ends up not pending and its worker
                // stopped.
                QVERIFY(dialog.handleFeatureMessageFromWorker(*m_server, answer));
                QVERIFY(!dialog.isPending());
                QVERIFY(!workerManager.isWorkerRunning(uid));
            }
        }

        QCOMPARE(finished.size(), results.size());
        for (int i = 0; i < finished.size(); ++i) {
            // Argument 0 of finished() is the result number and argument 1 is the code string.
            QCOMPARE(finished.at(i).at(0).toInt(), results.at(i));
            QCOMPARE(finished.at(i).at(1).toString(), codes.at(i));
        }

        // Other features' messages and other commands are not taken.
        QVERIFY(!dialog.handleFeatureMessageFromWorker(*m_server, FeatureMessage(QUuid::createUuid(), reportAnswer)));
        // This message has the feature's own uid but command 0.
        QVERIFY(!dialog.handleFeatureMessageFromWorker(*m_server, FeatureMessage(uid, 0)));
        // Neither of the refused messages emitted finished().
        QCOMPARE(finished.size(), results.size());
    }

    // The student's side: what the dialog shows and what it answers, one row per way of using it.
    void dialog_data()
    {
        // Each row lists its actions, the reply's result and code, and then the state noted after
        // every action.
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("acceptEnabled");
        QTest::addColumn<QStringList>("errors");

        // Each action types or clicks, then the test notes whether Accept is enabled and the error text.
        QTest::newRow("right code with Enter") << QStringList{QStringLiteral("type:0427"), QStringLiteral("enter")} << 1
                                               << RightCode << QStringList{QStringLiteral("1"), QStringLiteral("-")}
                                               << QStringList{QString(), QStringLiteral("-")};
        // "042" leaves Accept disabled, and Enter with three digits shows no error. "7" makes four
        // digits and enables it, and Backspace disables it again. "x" changes nothing, and "7"
        // enables it once more. "5" keeps it enabled, and the code sent is still 0427, so the edit
        // holds no more than four digits.
        QTest::newRow("Accept follows the length")
            << QStringList{QStringLiteral("type:042"), QStringLiteral("enter"), QStringLiteral("type:7"),
                           QStringLiteral("backspace"), QStringLiteral("type:x"), QStringLiteral("type:7"),
                           QStringLiteral("type:5"), QStringLiteral("click")}
            << 1 << RightCode
            << QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("0"),
                           QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("-")}
            << QStringList{QString(), QString(), QString(), QString(), QString(), QString(), QString(), QStringLiteral("-")};
        // After a wrong code the error tells how many attempts are left, and typing again clears
        // it. Backspace on the selected text empties the edit, which disables Accept.
        QTest::newRow("right code on the third try")
            << QStringList{QStringLiteral("type:1111"), QStringLiteral("click"), QStringLiteral("type:2222"),
                           QStringLiteral("enter"), QStringLiteral("backspace"), QStringLiteral("type:0427"),
                           QStringLiteral("click")}
            << 1 << RightCode
            << QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"),
                           QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("-")}
            << QStringList{QString(), QStringLiteral("Wrong code. 2 attempt(s) left."), QString(),
                           QStringLiteral("Wrong code. 1 attempt(s) left."), QString(), QString(), QStringLiteral("-")};
        // The third wrong code closes the dialog with result 4 and sends no code.
        QTest::newRow("three wrong codes")
            << QStringList{QStringLiteral("type:1111"), QStringLiteral("click"), QStringLiteral("type:2222"),
                           QStringLiteral("click"), QStringLiteral("type:3333"), QStringLiteral("click")}
            << 4 << QString()
            << QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("1"),
                           QStringLiteral("1"), QStringLiteral("-")}
            << QStringList{QString(), QStringLiteral("Wrong code. 2 attempt(s) left."), QString(),
                           QStringLiteral("Wrong code. 1 attempt(s) left."), QString(), QStringLiteral("-")};
        // Declining sends result 2 without the typed code, even when the code was right.
        QTest::newRow("decline") << QStringList{QStringLiteral("type:0427"), QStringLiteral("decline")} << 2 << QString()
                                 << QStringList{QStringLiteral("1"), QStringLiteral("-")}
                                 << QStringList{QString(), QStringLiteral("-")};
        // Escape and closing the window both answer 2, the same as declining.
        QTest::newRow("escape") << QStringList{QStringLiteral("escape")} << 2 << QString() << QStringList{QStringLiteral("-")}
                                << QStringList{QStringLiteral("-")};
        QTest::newRow("closed") << QStringList{QStringLiteral("close")} << 2 << QString() << QStringList{QStringLiteral("-")}
                                << QStringList{QStringLiteral("-")};
    }

    void dialog()
    {
        QFETCH(QStringList, actions);
        QFETCH(int, result);
        QFETCH(QString, code);
        QFETCH(QStringList, acceptEnabled);
        QFETCH(QStringList, errors);

        Seen seen;
        // handleFeatureMessage below blocks while the dialog is modal. This zero-delay timer
        // therefore runs inside the dialog's event loop.
        QTimer::singleShot(0, this, [&]() {
            auto* dialog = openDialog();
            // If no dialog opened, nothing is recorded, and the comparisons below fail instead of
            // the test hanging.
            if (!dialog) {
                return;
            }
            // The title, text and countdown are read before any action, so the countdown shows its
            // value at opening.
            note(dialog, seen);
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("codeEdit"));
            auto* accept = dialog->findChild<QPushButton*>(QStringLiteral("acceptButton"));
            for (const auto& action : actions) {
                if (action.startsWith(QLatin1String("type:"))) {
                    // mid(5) drops the "type:" prefix and types the rest key by key.
                    QTest::keyClicks(edit, action.mid(5));
                } else if (action == QLatin1String("enter")) {
                    QTest::keyClick(edit, Qt::Key_Return);
                } else if (action == QLatin1String("backspace")) {
                    QTest::keyClick(edit, Qt::Key_Backspace);
                } else if (action == QLatin1String("click")) {
                    QTest::mouseClick(accept, Qt::LeftButton);
                } else if (action == QLatin1String("decline")) {
                    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("declineButton")), Qt::LeftButton);
                } else if (action == QLatin1String("escape")) {
                    // Escape is sent to the edit, not to the dialog itself.
                    QTest::keyClick(edit, Qt::Key_Escape);
                } else if (action == QLatin1String("close")) {
                    dialog->close();
                }
                // Whether the dialog is still visible after each action decides between recording
                // its state and recording "-".
                const bool open = dialog->isVisible();
                seen.acceptEnabled.append(open ? QString::number(accept->isEnabled()) : QStringLiteral("-"));
                seen.errors.append(open ? dialog->findChild<QLabel*>(QStringLiteral("errorLabel"))->text()
                                        : QStringLiteral("-"));
                // Once the dialog has closed, any remaining actions are skipped, so each row ends
                // with exactly one "-".
                if (!open) {
                    return;
                }
            }
            // Whatever happened, the test does not hang on an open dialog.
            dialog->reject();
        });

        auto& provider = m_core->builtinFeatures()->pairInviteDialog();
        RecordingWorker worker;
        // The provider shows the dialog and sends the user's answer to the worker as a reply.
        QVERIFY(provider.handleFeatureMessage(worker, showInvitation(provider)));

        QCOMPARE(seen.title, QStringLiteral("Labrix – Teacher invitation"));
        QVERIFY(seen.stayOnTop);
        QCOMPARE(seen.countdown, QStringLiteral("This invitation expires in 1:55"));
        // The teacher name and the host are HTML-escaped before they are put into the rich text,
        // and the name is shown in bold.
        QCOMPARE(seen.text, QStringLiteral("<b>&lt;i&gt;Ms &amp; Smith&lt;/i&gt;</b> (computer pc&lt;1&gt;, 10.0.0.1) "
                                           "wants to connect this computer to their Labrix classroom. The teacher will "
                                           "be able to view the screen, show presentations and control this computer."));
        // The fingerprint shown is computed from the same key that the message carried.
        QCOMPARE(seen.fingerprint, QStringLiteral("Key fingerprint: ") + LbxPairing::fingerprint(fixturePem()));
        QCOMPARE(seen.acceptEnabled, acceptEnabled);
        QCOMPARE(seen.errors, errors);

        // Each way of closing the dialog produces exactly one ReportAnswer reply.
        QCOMPARE(worker.replies.size(), 1);
        const auto& reply = worker.replies.first();
        QCOMPARE(reply.featureUid(), provider.pairInviteDialogFeature().uid());
        QCOMPARE(reply.command(), static_cast<int>(LbxPairInviteDialog::Command::ReportAnswer));
        QCOMPARE(reply.argument(LbxPairInviteDialog::Argument::Result).toInt(), result);
        QCOMPARE(reply.argument(LbxPairInviteDialog::Argument::Code).toString(), code);
    }

    // After a wrong code the whole text is selected, so the next try simply overwrites it.
    void wrongCodeSelectsTheText()
    {
        QString selected;
        QTimer::singleShot(0, this, [&]() {
            auto* dialog = openDialog();
            if (!dialog) {
                return;
            }
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("codeEdit"));
            QTest::keyClicks(edit, QStringLiteral("9999"));
            QTest::keyClick(edit, Qt::Key_Return);
            // The selection is read while the dialog is still open, right after the wrong code is
            // rejected.
            selected = edit->selectedText();
            dialog->reject();
        });
        auto& provider = m_core->builtinFeatures()->pairInviteDialog();
        // askUser returns the answer directly, without a worker to reply to.
        const auto answer = provider.askUser(showInvitation(provider));
        QCOMPARE(selected, QStringLiteral("9999"));
        // Rejecting the dialog after a wrong code counts as Declined.
        QCOMPARE(answer.result, int(LbxPairing::Declined));
    }

    void countdownExpires()
    {
        auto& provider = m_core->builtinFeatures()->pairInviteDialog();
        // The countdown is set in milliseconds. 2500 ms is shown as 0:02, so the part of a second
        // left over is not rounded up.
        provider.setCountdown(2500);

        QString first;
        // This lambda does not reject the dialog, so only the countdown can end askUser.
        QTimer::singleShot(0, this, [&]() {
            if (auto* dialog = openDialog(); dialog) {
                first = dialog->findChild<QLabel*>(QStringLiteral("countdownLabel"))->text();
            }
        });
        QElapsedTimer timer;
        timer.start();
        const auto answer = provider.askUser(showInvitation(provider));
        QCOMPARE(first, QStringLiteral("This invitation expires in 0:02"));
        QCOMPARE(answer.result, int(LbxPairing::Expired));
        // An expired invitation carries no code.
        QVERIFY(answer.code.isEmpty());
        // Generous: the countdown ends the dialog, not anything else.
        QVERIFY2(timer.elapsed() >= 1000 && timer.elapsed() < 30000, qPrintable(QString::number(timer.elapsed())));
    }

    void otherMessagesAreNotShown()
    {
        auto& provider = m_core->builtinFeatures()->pairInviteDialog();
        RecordingWorker worker;
        // A foreign uid is refused, and so is command 1 with the feature's own uid.
        QVERIFY(!provider.handleFeatureMessage(worker, FeatureMessage(QUuid::createUuid(), 0)));
        QVERIFY(!provider.handleFeatureMessage(worker, FeatureMessage(provider.pairInviteDialogFeature().uid(), 1)));
        // Refused messages never open a dialog or send a reply.
        QVERIFY(worker.replies.isEmpty());
    }

private:
    // Builds a ShowInvitation message whose proof comes from RightCode, a fresh salt and the
    // fixture key, so typing 0427 passes. The name and host carry markup to test escaping, and the
    // peer address is the one the expected text shows.
    static FeatureMessage showInvitation(const LbxPairInviteDialog& provider)
    {
        const auto salt = LbxPairing::newSalt();
        return FeatureMessage(provider.pairInviteDialogFeature().uid(),
                              static_cast<int>(LbxPairInviteDialog::Command::ShowInvitation))
            .setArgument(LbxPairInviteDialog::Argument::TeacherName, QStringLiteral("<i>Ms & Smith</i>"))
            .setArgument(LbxPairInviteDialog::Argument::TeacherHost, QStringLiteral("pc<1>"))
            .setArgument(LbxPairInviteDialog::Argument::PeerAddress, QStringLiteral("10.0.0.1"))
            .setArgument(LbxPairInviteDialog::Argument::PublicKey, fixturePem())
            .setArgument(LbxPairInviteDialog::Argument::Salt, salt)
            .setArgument(LbxPairInviteDialog::Argument::Proof, LbxPairing::proof(RightCode, salt, fixturePem()));
    }

    // Reads the window title, the stay-on-top flag and the three labels by object name, once, as
    // the dialog opens.
    static void note(QDialog* dialog, Seen& seen)
    {
        seen.title = dialog->windowTitle();
        seen.stayOnTop = dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        seen.text = dialog->findChild<QLabel*>(QStringLiteral("textLabel"))->text();
        seen.fingerprint = dialog->findChild<QLabel*>(QStringLiteral("fingerprintLabel"))->text();
        seen.countdown = dialog->findChild<QLabel*>(QStringLiteral("countdownLabel"))->text();
    }

    // Kept for the whole lifetime of the core, and released after it in cleanup.
    std::unique_ptr<PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestServer* m_server{nullptr};
};

CORLAN_TEST_MAIN(LbxPairInviteDialogTest)
#include "test_lbxpairinvitedialog.moc"
