#include <QLineEdit>
#include <QTextEdit>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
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
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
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

        m_platform->reset();
        m_platform->setCurrentUser(loginName, fullName);
        QString message;
        QString chosenTitle;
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

        QString message = QStringLiteral("old");
        QString chosenTitle;
        TextNoticeDialog dialog(message, chosenTitle);
        dialog.findChild<QTextEdit*>(QStringLiteral("textEdit"))->setPlainText(text);
        dialog.findChild<QLineEdit*>(QStringLiteral("titleEdit"))->setText(title);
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

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestPlatform* m_platform{nullptr};
};

CORLAN_TEST_MAIN(TextNoticeDialogTest)

#include "test_textnoticedialog.moc"
