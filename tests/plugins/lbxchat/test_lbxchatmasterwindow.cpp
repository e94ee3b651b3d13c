/*
 * Drives the teacher's chat window end to end against a live hub, with a real LbxChatClient and a
 * RawStudent socket that speaks the wire protocol directly and counts the frames it gets. The
 * tests check several things: which permission frames the window sends, that texts and files pass
 * both ways, group conversations, history files, and the caps on rows and text length. The window
 * talks to the hub returned by startHub, so each test builds the hub first and the window after
 * it. The students then join over TCP, and the tests wait on the window's roster before acting.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTest>

#include "LbxChatTestSupport.h"
#include "LbxChatClient.h"
#include "LbxChatHistory.h"
#include "LbxChatMasterWindow.h"
#include "LbxChatServer.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{

// Shared access token for the hub and every client here; a hello carrying any other token would
// not join this hub.
const QByteArray Token(128, 'm');

// Counts the frames a raw student end receives.
struct RawStudent
{
    QTcpSocket socket;
    // Reads as a student end does, so it accepts the permission frames that a hub-side reader
    // rejects.
    Reader reader{Reader::Side::Student};
    // Set once the hub's single status byte has been read as Joined; frames are parsed only after
    // that, so the status byte is never taken for a frame type.
    bool joined{false};
    QList<Frame> frames;

    // Takes whatever bytes the socket already holds without waiting; callers rely on QTRY loops
    // spinning the event loop so data arrives between calls.
    void pump()
    {
        reader.append(socket.readAll());
        qint8 status = 0;
        if (!joined && reader.readStatus(&status) == Reader::Result::Message) {
            joined = status == Joined;
        }
        Frame frame;
        // Drains every complete frame; a partial frame stays in the reader until a later pump
        // appends the rest.
        while (joined && reader.readFrame(&frame) == Reader::Result::Message) {
            frames.append(frame);
        }
    }

    // Pumps first, so the count includes frames that arrived since the last call.
    int count(qint8 type)
    {
        pump();
        return int(std::count_if(frames.cbegin(), frames.cend(), [type](const Frame& f) { return f.type == type; }));
    }
};

// Returns an empty array when the file can't be opened, so a missing history file counts as zero
// lines.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

class LbxChatMasterWindowTest : public QObject
{
    Q_OBJECT
private:
    static std::unique_ptr<LbxChatServer> startHub()
    {
        return startTestHub(Token);
    }

private Q_SLOTS:
    // Walks one session in order: admit two students, toggle permission, exchange texts and a
    // file, then create and remove a group. Each step depends on the state the one before it left.
    void allowTextsFilesAndGroups()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatMasterWindow window(hub.get());
        window.show();
        LbxChatClient client(QStringLiteral("127.0.0.1"), hub->serverPort(), Token, QStringLiteral("pc-1"));
        RawStudent raw;
        raw.socket.connectToHost(QHostAddress::LocalHost, hub->serverPort());
        QVERIFY(raw.socket.waitForConnected(10000));
        raw.socket.write(encodeHello(Token, QStringLiteral("pc-raw")));
        // Both the full client and the raw socket must appear in the roster before permissions are
        // checked.
        QTRY_COMPARE_WITH_TIMEOUT(window.studentsList()->count(), 2, 10000);
        // A student receives one permission frame on joining, before anyone touches its checkbox.
        QTRY_COMPARE_WITH_TIMEOUT(raw.count(Permission), 1, TestEnvironment::ConditionTimeout);

        // One permission frame per tick, none on a rebuild.
        auto* rawItem = window.studentsList()->findItems(QStringLiteral("pc-raw"), Qt::MatchExactly).value(0);
        QVERIFY(rawItem);
        QCOMPARE(rawItem->checkState(), Qt::Unchecked);
        rawItem->setCheckState(Qt::Checked);
        QTRY_COMPARE_WITH_TIMEOUT(raw.count(Permission), 2, TestEnvironment::ConditionTimeout);
        // The newest frame is the permission sent by the checkbox, and its flag is true because
        // the item was checked.
        QVERIFY(raw.frames.last().flag);
        QTest::qWait(100);
        rawItem = window.studentsList()->findItems(QStringLiteral("pc-raw"), Qt::MatchExactly).value(0);
        QCOMPARE(rawItem->checkState(), Qt::Checked);
        // After rebuilding the roster, the count must still be 2: a rebuild keeps the check state
        // without sending the permission again.
        window.refreshRoster();
        QTest::qWait(200);
        QCOMPARE(raw.count(Permission), 2);

        // Allowing the client enables its input.
        auto* clientInput = client.window()->findChild<QLineEdit*>();
        // The client's input starts disabled and only opens once the hub sends it a permission.
        QVERIFY(!clientInput->isEnabled());
        auto* clientItem = window.studentsList()->findItems(QStringLiteral("pc-1"), Qt::MatchExactly).value(0);
        clientItem->setCheckState(Qt::Checked);
        QTRY_VERIFY_WITH_TIMEOUT(clientInput->isEnabled(), TestEnvironment::ConditionTimeout);

        // Texts both ways.
        window.tabs()->setCurrentIndex(1);
        clientItem = window.studentsList()->findItems(QStringLiteral("pc-1"), Qt::MatchExactly).value(0);
        window.studentsList()->setCurrentItem(clientItem);
        QVERIFY(window.directInput()->isEnabled());
        QSignalSpy clientTexts(&client, &LbxChatClient::textReceived);
        // Whitespace-only text is not sent, and the input keeps it instead of clearing.
        window.directInput()->setText(QStringLiteral("   "));
        window.onSendDirect();
        QCOMPARE(window.directInput()->text(), QStringLiteral("   "));
        window.directInput()->setText(QStringLiteral("Chào em"));
        window.onSendDirect();
        QTRY_COMPARE_WITH_TIMEOUT(clientTexts.size(), 1, TestEnvironment::ConditionTimeout);
        // Argument 2 of textReceived carries the message text.
        QCOMPARE(clientTexts.at(0).at(2).toString(), QStringLiteral("Chào em"));
        // Direct conversations are keyed "d:" plus the student id stored under Qt::UserRole on its
        // roster item.
        const auto directKey = QStringLiteral("d:%1").arg(clientItem->data(Qt::UserRole).toInt());
        QCOMPARE(window.bubbleCount(directKey), 1);
        // Markup from a student must show as literal text; the loop below finds it HTML-escaped in
        // some label.
        clientInput->setText(QStringLiteral("<b>x</b>"));
        client.sendText();
        QTRY_COMPARE_WITH_TIMEOUT(window.bubbleCount(directKey), 2, TestEnvironment::ConditionTimeout);
        bool literal = false;
        for (const auto* label : window.findChildren<QLabel*>()) {
            literal = literal || label->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;"));
        }
        QVERIFY(literal);

        // A file both ways.
        QByteArray content(1 << 20, '\0');
        // Fills the 1 MiB buffer with the repeating values 0 to 250, for example content[250] is
        // 250 and content[251] is 0, so a shifted or truncated copy fails the byte comparison.
        for (int i = 0; i < content.size(); ++i) {
            content[i] = char(i % 251);
        }
        const QString source = QDir::tempPath() + QStringLiteral("/teacher.bin");
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        QSignalSpy clientFiles(&client, &LbxChatClient::fileReceived);
        QVERIFY(window.sendFile(source, false));
        QTRY_COMPARE_WITH_TIMEOUT(clientFiles.size(), 1, TestEnvironment::ConditionTimeout);
        // Argument 3 of fileReceived, like that of directFileReceived below, is the file content,
        // compared byte for byte.
        QVERIFY(clientFiles.at(0).at(3).toByteArray() == content);
        QSignalSpy hubFiles(hub.get(), &LbxChatServer::directFileReceived);
        QVERIFY(client.sendFile(source));
        QTRY_COMPARE_WITH_TIMEOUT(hubFiles.size(), 1, TestEnvironment::ConditionTimeout);
        QVERIFY(hubFiles.at(0).at(3).toByteArray() == content);
        // Four bubbles on the direct page: two texts and two files.
        QTRY_COMPARE_WITH_TIMEOUT(window.bubbleCount(directKey), 4, TestEnvironment::ConditionTimeout);

        // A group with the student gives the student that conversation; removing it drops the pages.
        const int group = hub->createGroup(QStringLiteral("Nhóm 1"));
        // Membership is set by student id, the same UserRole value used for the direct key.
        hub->setGroupMembers(group, {clientItem->data(Qt::UserRole).toInt()});
        // The group row shows its name, two spaces, and the member count in parentheses.
        QCOMPARE(window.groupsList()->item(0)->text(), QStringLiteral("Nhóm 1  (1)"));
        // The client now lists conversation 0 first and the group id after it.
        QTRY_COMPARE_WITH_TIMEOUT(client.conversationIds(), QList<int>({0, group}), TestEnvironment::ConditionTimeout);
        window.tabs()->setCurrentIndex(0);
        window.groupsList()->setCurrentRow(0);
        window.groupInput()->setText(QStringLiteral("cả nhóm"));
        window.onSendGroup();
        QTRY_COMPARE_WITH_TIMEOUT(clientTexts.size(), 2, TestEnvironment::ConditionTimeout);
        const auto groupKey = QStringLiteral("g:%1").arg(group);
        // History keys use the group's name, not its id, and the title prefixes "Nhóm ".
        QCOMPARE(window.historyKeyFor(groupKey), QStringLiteral("g-Nhóm 1"));
        QCOMPARE(window.conversationTitle(groupKey), QStringLiteral("Nhóm Nhóm 1"));

        QVERIFY(QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-pc-1"))));
        QVERIFY(QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("g-Nhóm 1"))));
        // The first two files belong to the teacher window; the third uses the host string the
        // client was given, and holds a conversation keyed "teacher".
        QVERIFY(QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher-127.0.0.1"), QStringLiteral("teacher"))));

        // Screenshots go under CORLAN_BUILD_DIR when it is set, otherwise under the temp
        // directory.
        const QString shots = qEnvironmentVariable("CORLAN_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/test-output");
        QDir().mkpath(shots);
        QVERIFY(window.grab().save(shots + QStringLiteral("/lbxchat-teacher-window.png")));
        window.tabs()->setCurrentIndex(1);
        QVERIFY(window.grab().save(shots + QStringLiteral("/lbxchat-teacher-window-students.png")));
        QVERIFY(client.window()->grab().save(shots + QStringLiteral("/lbxchat-student-window-with-teacher.png")));

        hub->removeGroup(group);
        // Removing the group drops the window's page at once; the client learns of it only through
        // the hub, hence the timed wait.
        QVERIFY(!window.hasConversation(groupKey));
        QTRY_COMPARE_WITH_TIMEOUT(client.conversationIds(), QList<int>({0}), TestEnvironment::ConditionTimeout);
    }

    // A long conversation keeps its newest rows in memory, all of it in the history; a huge text
    // is laid out cut, stored whole.
    void bubblesCappedAndLongTextCut()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatMasterWindow window(hub.get());
        window.show();
        RawStudent raw;
        raw.socket.connectToHost(QHostAddress::LocalHost, hub->serverPort());
        QVERIFY(raw.socket.waitForConnected(10000));
        raw.socket.write(encodeHello(Token, QStringLiteral("pc-long")));
        QTRY_COMPARE_WITH_TIMEOUT(window.studentsList()->count(), 1, 10000);
        const int id = window.studentsList()->item(0)->data(Qt::UserRole).toInt();
        const auto key = QStringLiteral("d:%1").arg(id);

        // Sends 100 more messages than one conversation holds, so m0 to m99 must be dropped and
        // m100 becomes the oldest row shown.
        const int total = MaxBubblesPerConversation + 100;
        for (int i = 0; i < total; ++i) {
            window.onDirectTextReceived(id, QStringLiteral("pc-long"), QStringLiteral("m%1").arg(i));
        }
        QCOMPARE(window.bubbleCount(key), MaxBubblesPerConversation);
        const auto labels = [&window]() {
            // Dropped bubbles are deleted later, so deferred deletes are flushed first; otherwise
            // their labels would still be found.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QStringList texts;
            for (const auto* label : window.findChildren<QLabel*>()) {
                texts.append(label->text());
            }
            return texts.join(QLatin1Char('\n'));
        };
        // The angle brackets anchor the match inside label markup, so ">m99<" cannot match m990 or
        // m999.
        QVERIFY(!labels().contains(QStringLiteral(">m99<")));
        QVERIFY(labels().contains(QStringLiteral(">m100<")));
        const auto path = LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-pc-long"));
        // The history file keeps one line per message, including the rows dropped from memory.
        QCOMPARE(readAll(path).count('\n'), total);

        const QString huge(512 * 1024, QLatin1Char('L'));
        // Adding the huge text pushes out one more old row, so the count stays at the cap.
        window.onDirectTextReceived(id, QStringLiteral("pc-long"), huge);
        QCOMPARE(window.bubbleCount(key), MaxBubblesPerConversation);
        const auto shown = window.findChildren<QLabel*>();
        const auto longest = std::max_element(shown.cbegin(), shown.cend(), [](const QLabel* a, const QLabel* b) {
            return a->text().size() < b->text().size();
        });
        // The widest label holds exactly MaxBubbleTextLength letters followed by an ellipsis, and
        // never one letter more.
        QVERIFY((*longest)->text().contains(QString(MaxBubbleTextLength, QLatin1Char('L')) + QChar(0x2026)));
        QVERIFY(!(*longest)->text().contains(QString(MaxBubbleTextLength + 1, QLatin1Char('L'))));
        const auto entries = LbxChatHistory::load(QStringLiteral("teacher"), QStringLiteral("d-pc-long"));
        // The history keeps the full 512 Ki characters even though the bubble shows a cut copy.
        QCOMPARE(entries.last().text, huge);
    }

    // All conversations together keep a bounded number of rows; the longest ones give way.
    void rowsCappedAcrossConversations()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatMasterWindow window(hub.get());
        // Enough full conversations to overflow the window total by two conversations' worth; with
        // a cap of 1000 rows and 200 per conversation, for instance, 7 conversations would write
        // 1400 rows.
        const int conversations = LbxChatMasterWindow::MaxRowsInWindow / MaxBubblesPerConversation + 2;
        for (int c = 0; c < conversations; ++c) {
            for (int i = 0; i < MaxBubblesPerConversation; ++i) {
                // Calls the slot directly with made-up ids, so no student has to be connected.
                window.onDirectTextReceived(1000 + c, QStringLiteral("pc-%1").arg(c), QStringLiteral("m%1").arg(i));
            }
        }
        int total = 0;
        for (int c = 0; c < conversations; ++c) {
            total += window.bubbleCount(QStringLiteral("d:%1").arg(1000 + c));
        }
        // The rows kept across all pages add up to exactly the window cap.
        QCOMPARE(total, LbxChatMasterWindow::MaxRowsInWindow);
        // The one written last is whole; the first ones gave way.
        QVERIFY(window.bubbleCount(QStringLiteral("d:%1").arg(1000 + conversations - 1)) >=
                LbxChatMasterWindow::MaxRowsInWindow / conversations);
        // The first conversation written has given up rows to the later ones.
        QVERIFY(window.bubbleCount(QStringLiteral("d:1000")) < MaxBubblesPerConversation);
    }

    // A history entry saved before the window exists is shown ahead of the first live message from
    // the same student.
    void incomingReplaysHistoryFirst()
    {
        auto hub = startHub();
        QVERIFY(hub);
        LbxChatHistory::Entry old;
        old.time = QDateTime::currentDateTime().addDays(-1);
        old.who = QStringLiteral("pc-5");
        old.text = QStringLiteral("yesterday");
        // The history key for a direct conversation is "d-" plus the student's name, which is how
        // pc-5's old entry is found.
        LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("d-pc-5"), old);
        LbxChatMasterWindow window(hub.get());
        LbxChatClient client(QStringLiteral("127.0.0.1"), hub->serverPort(), Token, QStringLiteral("pc-5"));
        QTRY_COMPARE_WITH_TIMEOUT(window.studentsList()->count(), 1, 10000);
        const int id = window.studentsList()->item(0)->data(Qt::UserRole).toInt();
        hub->setAllowed(id, true);
        QTRY_VERIFY_WITH_TIMEOUT(client.isAllowed(), TestEnvironment::ConditionTimeout);
        client.window()->findChild<QLineEdit*>()->setText(QStringLiteral("today"));
        client.sendText();
        const auto key = QStringLiteral("d:%1").arg(id);
        // Two bubbles: the replayed "yesterday" and the live "today".
        QTRY_COMPARE_WITH_TIMEOUT(window.bubbleCount(key), 2, TestEnvironment::ConditionTimeout);
        // The page was created without being shown.
        QCOMPARE(window.studentsList()->currentItem(), nullptr);
    }
};

// Test entry point from TestEnvironment.h, binding this class to the test runner.
CORLAN_TEST_MAIN(LbxChatMasterWindowTest)
#include "test_lbxchatmasterwindow.moc"
