/*
 * Checks the teacher's TextNoticeDialog and the plug-in's handling of its feature message on the
 * student's side. The dialog reads the current user from the TestPlatform of a plug-in folder to
 * propose a title, and on accept writes the message and the trimmed title into the two strings it
 * was given by reference. The worker cases hand FeatureMessages straight to the loaded plug-in,
 * then inspect the QMessageBoxes it leaves open and the raiseWindow calls the platform recorded.
 * initTestCase must run first: it copies the built plug-in and creates the master core that every
 * case uses.
 */
#include <QLineEdit>
#include <QMessageBox>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureTestMaster.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TextNoticeDialog.h"

// The teacher's dialog: the title it proposes and what it hands back.
class TextNoticeDialogTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Filled with the built textnotice plug-in before the core is created; the core's plug-ins
        // are later found by uid, and the platform object comes from the same folder.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(FeatureTestSupport::copyBuiltPlugin(m_plugins->path(), QStringLiteral("textnotice")));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("TextNoticeDialogTest"));
        m_platform = m_plugins->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void proposedTitle_data()
    {
        QTest::addColumn<QString>("loginName");
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("title");
        QTest::newRow("full name") << QStringLiteral("tina") << QStringLiteral("Tina Teacher")
                                   << QStringLiteral("Message from Tina Teacher");
        QTest::newRow("login name only") << QStringLiteral("tina") << QString() << QStringLiteral("Message from tina");
        QTest::newRow("no name") << QString() << QString() << QStringLiteral("Message from teacher");
    }

    void proposedTitle()
    {
        QFETCH(QString, loginName);
        QFETCH(QString, fullName);
        QFETCH(QString, title);

        // Reset first so the user and recorded state of an earlier row do not leak into this one;
        // the proposal prefers the full name, then the login name, then "teacher" when both are
        // empty.
        m_platform->reset();
        m_platform->setCurrentUser(loginName, fullName);
        QString message;
        QString chosenTitle;
        // The proposal is already in the title field once construction returns, without show or
        // exec.
        TextNoticeDialog dialog(message, chosenTitle);

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Send text message"));
        QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("titleEdit"))->text(), title);
    }

    void accepted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("sentTitle");
        // The title is trimmed, a title of blanks and tabs comes back empty, and text of only
        // whitespace counts as empty: it clears the message but still reports the title.
        QTest::newRow("message and title") << QStringLiteral("Read page 4") << QStringLiteral("  Task  ") << true
                                           << QStringLiteral("Task");
        QTest::newRow("blank title") << QStringLiteral("Read page 4") << QStringLiteral(" \t ") << true << QString();
        QTest::newRow("empty text") << QString() << QStringLiteral("Task") << false << QStringLiteral("Task");
        QTest::newRow("blanks and line breaks") << QStringLiteral("  \n\n \t") << QStringLiteral("Task") << false
                                                << QStringLiteral("Task");
    }

    void accepted()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(bool, sent);
        QFETCH(QString, sentTitle);

        // Preset to "old" so the rows without text show that accept empties the message rather
        // than leaving it as it was.
        QString message = QStringLiteral("old");
        QString chosenTitle;
        TextNoticeDialog dialog(message, chosenTitle);
        dialog.findChild<QTextEdit*>(QStringLiteral("textEdit"))->setPlainText(text);
        dialog.findChild<QLineEdit*>(QStringLiteral("titleEdit"))->setText(title);
        // Called directly instead of exec, so no event loop runs; result() still reports Accepted
        // even for the rows where nothing is sent.
        dialog.accept();

        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(chosenTitle, sentTitle);
        if (sent) {
            // The whole document as HTML, so the formatting reaches the students.
            QVERIFY(message.contains(QLatin1String("<html>")));
            QVERIFY(message.contains(text));
        } else {
            QCOMPARE(message, QString());
        }
    }

    // The student's side: one box per message, raised on top, rich text always.
    void workerShowsEveryMessage_data()
    {
        // The keys are the argument indices the test turns into the Argument enum: 0 text, 1 icon,
        // 2 title. Icon 2 is QMessageBox::Warning, 99 names no icon and gives NoIcon, and a blank
        // title falls back to the default.
        QTest::addColumn<QVariantMap>("arguments");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::newRow("all given") << QVariantMap{{QStringLiteral("0"), QStringLiteral("<b>Hi</b>")},
                                                  {QStringLiteral("1"), 2}, {QStringLiteral("2"), QStringLiteral("Task")}}
                                   << QStringLiteral("Task") << int(QMessageBox::Warning);
        QTest::newRow("nothing given") << QVariantMap{} << QStringLiteral("Message from teacher") << int(QMessageBox::NoIcon);
        QTest::newRow("blank title, unknown icon")
            << QVariantMap{{QStringLiteral("0"), QStringLiteral("Hi")}, {QStringLiteral("1"), 99}, {QStringLiteral("2"), QStringLiteral("  ")}}
            << QStringLiteral("Message from teacher") << int(QMessageBox::NoIcon);
    }

    void workerShowsEveryMessage()
    {
        QFETCH(QVariantMap, arguments);
        QFETCH(QString, title);
        QFETCH(int, icon);

        // A worker whose reply call always succeeds and keeps nothing; the test looks only at the
        // boxes and the platform's calls.
        class : public CorlanWorkerInterface
        {
        public:
            bool sendFeatureMessageReply(const FeatureMessage&) override
            {
                return true;
            }
        } worker;
        // Follows the order of the data keys, so key "1" becomes Argument::Icon; an empty map
        // sends a message with no arguments.
        enum class Argument { Text, Icon, Title };
        FeatureMessage message(TextNoticeUid, 0);
        for (auto it = arguments.cbegin(); it != arguments.cend(); ++it) {
            message.setArgument(static_cast<Argument>(it.key().toInt()), it.value());
        }

        auto* plugin = FeatureTestSupport::provider(*m_core, TextNoticeUid);
        QVERIFY(plugin);
        // Cleared here so the raiseWindow count below covers only the two messages of this row.
        m_platform->clearCalls();
        // The same message twice must give two separate boxes; a message with an unknown uid is
        // refused with false and adds no box.
        QVERIFY(plugin->handleFeatureMessage(worker, message));
        QVERIFY(plugin->handleFeatureMessage(worker, message));
        QVERIFY(!plugin->handleFeatureMessage(worker, FeatureMessage(Feature::Uid::createUuid(), 0)));

        QList<QMessageBox*> boxes;
        // Closed boxes of earlier rows can still exist until their deferred delete, so only
        // visible ones are counted.
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                boxes.append(box);
            }
        }
        QCOMPARE(boxes.size(), 2);
        for (auto* box : std::as_const(boxes)) {
            QCOMPARE(box->windowTitle(), title);
            QCOMPARE(int(box->icon()), icon);
            QCOMPARE(box->textFormat(), Qt::RichText);
            QCOMPARE(box->text(), arguments.value(QStringLiteral("0")).toString());
            QVERIFY(box->testAttribute(Qt::WA_DeleteOnClose));
            // Closing each box here, with WA_DeleteOnClose set, keeps the next row's count at two.
            box->close();
        }
        QCOMPARE(m_platform->callsOf(QStringLiteral("raiseWindow")).size(), 2);
        QCOMPARE(m_platform->callsOf(QStringLiteral("raiseWindow")).constFirst().arguments.value(1), QVariant(true));
    }

private:
    // The uid the plug-in is found by and that its messages carry; a message with any other uid is
    // refused.
    static inline const Feature::Uid TextNoticeUid{QStringLiteral("e75ae9c8-ac17-4d00-8f0d-019348346208")};

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Taken from the plug-in folder in initTestCase; null until then.
    TestPlatform* m_platform{nullptr};
};

CORLAN_TEST_MAIN(TextNoticeDialogTest)

#include "test_textnoticedialog.moc"
