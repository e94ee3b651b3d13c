/*
 * Drives LbxChatClient, the student side, against an in-process LbxChatServer hub on a free
 * loopback port. Hub and clients share a 128-byte token. Each test starts its own hub through
 * startTestHub and waits for the client to join and appear in the roster. It then acts through hub
 * calls and checks results with QSignalSpy on both ends and by inspecting the client's widgets and
 * history files. One test sends raw protocol bytes over a QTcpSocket, acting as a student that the
 * real client could not imitate.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include "LbxChatTestSupport.h"
#include "LbxChatClient.h"
#include "LbxChatHistory.h"
#include "LbxChatServer.h"
#include "LbxChatTheme.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{
// Shared by the hub and the clients; the refusal test uses a different token of the same length.
const QByteArray Token(128, 's');
}

class LbxChatClientTest : public QObject
{
    Q_OBJECT
private:
    static std::unique_ptr<LbxChatServer> startHub()
    {
        return startTestHub(Token);
    }

    // Returns the roster id for a name, or 0 when no peer has that name.
    static int peerIdOf(const LbxChatServer& hub, const QString& name)
    {
        for (const auto& peer : hub.roster()) {
            if (peer.name == name) {
                return peer.id;
            }
        }
        return 0;
    }

private Q_SLOTS:
    void permissionGroupsAndHistory()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatClient client(QStringLiteral("127.0.0.1"), hub->serverPort(), Token, QStringLiteral("pc-1"));
        QTRY_VERIFY_WITH_TIMEOUT(client.isJoined(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 1, TestEnvironment::ConditionTimeout);
        // The history owner is built from the hub's address.
        QCOMPARE(client.historyOwner(), QStringLiteral("teacher-127.0.0.1"));
        const int peer = peerIdOf(*hub, QStringLiteral("pc-1"));

        auto* input = client.window()->findChild<QLineEdit*>();
        QVERIFY(input);
        // Input stays disabled until the hub allows this peer.
        QVERIFY(!input->isEnabled());
        hub->setAllowed(peer, true);
        QTRY_VERIFY_WITH_TIMEOUT(input->isEnabled(), TestEnvironment::ConditionTimeout);

        // A text both ways.
        QSignalSpy direct(hub.get(), &LbxChatServer::directTextReceived);
        // Surrounding spaces are trimmed before sending, and the input is cleared after a send. A
        // whitespace-only text is not sent and stays in the input.
        input->setText(QStringLiteral("  xin chào  "));
        client.sendText();
        QTRY_COMPARE_WITH_TIMEOUT(direct.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(direct.at(0).at(2).toString(), QStringLiteral("xin chào"));
        QVERIFY(input->text().isEmpty());
        input->setText(QStringLiteral("   "));
        client.sendText();
        QCOMPARE(input->text(), QStringLiteral("   "));

        QSignalSpy received(&client, &LbxChatClient::textReceived);
        hub->sendDirectText(peer, QStringLiteral("<b>hi</b>"));
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(received.at(0).at(1).toString(), QStringLiteral("Teacher"));
        // Two bubbles in conversation 0: the sent text and the teacher's reply.
        QCOMPARE(client.bubbleCount(0), 2);

        // Groups: created, renamed (the key stays), permission false leaves it writable.
        const int group = hub->createGroup(QStringLiteral("Nhóm 1"));
        hub->setGroupMembers(group, {peer});
        // Conversation 0 is the teacher conversation; the group follows under its hub id.
        QTRY_COMPARE_WITH_TIMEOUT(client.conversationIds(), QList<int>({0, group}), TestEnvironment::ConditionTimeout);
        hub->renameGroup(group, QStringLiteral("Nhóm A"));
        QTRY_COMPARE_WITH_TIMEOUT(client.conversationTitle(group), QStringLiteral("Nhóm A"),
                                  TestEnvironment::ConditionTimeout);
        // After the rename the key still uses the first name, so the group's history file does not
        // move.
        QCOMPARE(client.conversationKey(group), QStringLiteral("g-Nhóm 1"));

        hub->setAllowed(peer, false);
        // Once the peer is disallowed, the teacher conversation shows the placeholder while the
        // group stays writable.
        client.selectConversation(0);
        QTRY_VERIFY_WITH_TIMEOUT(!input->isEnabled(), TestEnvironment::ConditionTimeout);
        QCOMPARE(input->placeholderText(), QStringLiteral("The teacher has not allowed you to chat yet"));
        client.selectConversation(group);
        QVERIFY(input->isEnabled());

        QSignalSpy groupTexts(hub.get(), &LbxChatServer::groupTextReceived);
        input->setText(QStringLiteral("to the group"));
        client.sendText();
        QTRY_COMPARE_WITH_TIMEOUT(groupTexts.size(), 1, TestEnvironment::ConditionTimeout);

        // A file both ways, unchanged.
        QByteArray content(1 << 20, '\0');
        // A 1 MiB position-dependent pattern, so a dropped or reordered chunk breaks the
        // comparison.
        for (int i = 0; i < content.size(); ++i) {
            content[i] = char(i * 31 + (i >> 8));
        }
        const QString source = QDir::tempPath() + QStringLiteral("/blob.bin");
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QSignalSpy groupFiles(hub.get(), &LbxChatServer::groupFileReceived);
        // The group is the selected conversation, so the file arrives through groupFileReceived.
        QVERIFY(client.sendFile(source));
        QTRY_COMPARE_WITH_TIMEOUT(groupFiles.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(groupFiles.at(0).at(2).toString(), QStringLiteral("blob.bin"));
        QVERIFY(groupFiles.at(0).at(3).toByteArray() == content);
        QSignalSpy files(&client, &LbxChatClient::fileReceived);
        hub->sendGroupFile(group, QStringLiteral("back.bin"), content);
        QTRY_COMPARE_WITH_TIMEOUT(files.size(), 1, TestEnvironment::ConditionTimeout);
        QVERIFY(files.at(0).at(3).toByteArray() == content);

        QVERIFY(QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher-127.0.0.1"), QStringLiteral("teacher"))));
        QVERIFY(QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher-127.0.0.1"), QStringLiteral("g-Nhóm 1"))));

        // The screenshot goes under CORLAN_BUILD_DIR, or under the temp folder when that is unset.
        const QString shots = qEnvironmentVariable("CORLAN_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/test-output");
        QDir().mkpath(shots);
        QVERIFY(client.window()->grab().save(shots + QStringLiteral("/lbxchat-student-window.png")));

        // A removed group drops its page; the teacher conversation stays.
        hub->removeGroup(group);
        QTRY_COMPARE_WITH_TIMEOUT(client.conversationIds(), QList<int>({0}), TestEnvironment::ConditionTimeout);

        // A lost link clears the joined state at once: nothing typed then is shown as sent.
        hub.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!client.isJoined(), TestEnvironment::ConditionTimeout);
        client.selectConversation(0);
        const int before = client.bubbleCount(0);
        input->setText(QStringLiteral("lost"));
        client.sendText();
        QCOMPARE(client.bubbleCount(0), before);
    }

    void literalGroupMessagesBetweenStudents()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatClient receiver(QStringLiteral("127.0.0.1"), hub->serverPort(), Token, QStringLiteral("pc-2"));
        QTRY_VERIFY_WITH_TIMEOUT(receiver.isJoined(), 10000);
        // The sender speaks raw bytes: a real client would never send a name with folders.
        QTcpSocket sender;
        sender.connectToHost(QHostAddress::LocalHost, hub->serverPort());
        QVERIFY(sender.waitForConnected(10000));
        // The raw socket joins as pc-3 with a hand-encoded hello.
        sender.write(encodeHello(Token, QStringLiteral("pc-3")));
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 2, TestEnvironment::ConditionTimeout);
        const int group = hub->createGroup(QStringLiteral("G"));
        hub->setGroupMembers(group, {peerIdOf(*hub, QStringLiteral("pc-2")), peerIdOf(*hub, QStringLiteral("pc-3"))});
        QTRY_COMPARE_WITH_TIMEOUT(receiver.conversationIds().size(), 2, TestEnvironment::ConditionTimeout);

        QSignalSpy texts(&receiver, &LbxChatClient::textReceived);
        QSignalSpy files(&receiver, &LbxChatClient::fileReceived);
        // A text and a file go in one write. Waiting for the file also covers the text, which
        // precedes it.
        sender.write(encodeText(group, QString(), QStringLiteral("<b>x</b>")) +
                     encodeFile(group, QString(), QStringLiteral("../../a.desktop"), "[Desktop Entry]\nExec=true\n"));
        QTRY_COMPARE_WITH_TIMEOUT(files.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(texts.at(0).at(1).toString(), QStringLiteral("pc-3"));
        QCOMPARE(texts.at(0).at(2).toString(), QStringLiteral("<b>x</b>"));
        // Some label must show the escaped markup, and no label may contain it raw.
        bool literal = false;
        for (const auto* label : receiver.window()->findChildren<QLabel*>()) {
            literal = literal || label->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;"));
            QVERIFY(!label->text().contains(QStringLiteral("<b>x</b>")));
        }
        QVERIFY(literal);
        // The folder parts of the name are dropped and the file lands in ~/labrix. It must not be
        // executable, yet isRunnableFile must still return true.
        const auto saved = saveReceivedFile(files.at(0).at(2).toString(), files.at(0).at(3).toByteArray());
        QCOMPARE(saved, QDir::homePath() + QStringLiteral("/labrix/a.desktop"));
        QVERIFY(!QFileInfo(saved).isExecutable());
        QVERIFY(isRunnableFile(saved));
    }

    void nameFromAnotherAddressRefused()
    {
        auto hub = startHub();
        QVERIFY(hub);
        hub->setExpectedPeers({{QStringLiteral("pc-9"), {QHostAddress(QStringLiteral("192.0.2.9"))}}});
        LbxChatClient client(QStringLiteral("127.0.0.1"), hub->serverPort(), Token, QStringLiteral("pc-9"));
        // A refusal emits nothing to wait on, so fixed waits are used instead.
        QTest::qWait(1500);
        QVERIFY(!client.isJoined());
        QVERIFY(hub->roster().isEmpty());
        // A wrong token is refused the same way, and the client keeps trying.
        LbxChatClient stranger(QStringLiteral("127.0.0.1"), hub->serverPort(), QByteArray(128, 'x'), QStringLiteral("pc-8"));
        QTest::qWait(2500);
        QVERIFY(!stranger.isJoined());
        QVERIFY(hub->roster().isEmpty());
    }
};

CORLAN_TEST_MAIN(LbxChatClientTest)
#include "test_lbxchatclient.moc"
