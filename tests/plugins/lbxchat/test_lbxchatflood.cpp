// One student's script against the real hub and the real teacher window of this process: the
// teacher's memory stays bounded, the others are still heard, the flooder is told once.

#include <QLabel>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

#include "LbxChatHistory.h"
#include "LbxChatMasterWindow.h"
#include "LbxChatServer.h"
#include "LbxChatTestSupport.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{

// The hub is started with this 128-byte token, and each client's hello carries it; the same token
// serves the other, silent and flooding students.
const QByteArray Token(128, 'f');
// The flooder sends this many 200-character texts to its conversation, in batches of a little over
// 64 KiB.
constexpr int FloodMessages = 20000;
// Sent once before the flood; it must reach the history whole and be cut in its bubble.
constexpr int BigTextLength = 512 * 1024;
// The teacher process (hub, window, the test's own scripted students) never goes above this.
constexpr qint64 RssBoundKiB = 150 * 1024;
// Another student's message during the flood: the typical one within a second, none stalled.
constexpr qint64 TypicalLatencyMs = 1000;
// No single ping may take longer than this, even when the typical one meets TypicalLatencyMs.
constexpr qint64 WorstLatencyMs = 3000;

// Counts the labels anywhere below the window whose text is exactly the one given, e.g. the
// throttle line that must appear once.
int labelsWithText(QWidget* window, const QString& text)
{
    const auto labels = window->findChildren<QLabel*>();
    return int(std::count_if(labels.cbegin(), labels.cend(), [&](const QLabel* l) { return l->text() == text; }));
}

}

class LbxChatFloodTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The test runs twice: once flooding the direct conversation with the teacher (conversation 0)
    // and once flooding a group.
    void floodFromOneStudent_data()
    {
        QTest::addColumn<bool>("group");
        QTest::newRow("direct") << false;
        QTest::newRow("group") << true;
    }

    void floodFromOneStudent()
    {
        QFETCH(bool, group);
        // Starts from an empty history, so the later load sees only this run's entries.
        QDir(LbxChatHistory::directory()).removeRecursively();
        auto hub = startTestHub(Token);
        QVERIFY(hub);
        LbxChatMasterWindow window(hub.get());
        window.show();

        // The other student, read by this thread's event loop.
        QTcpSocket other;
        Reader otherReader{Reader::Side::Student};
        other.connectToHost(QHostAddress::LocalHost, hub->serverPort());
        QVERIFY(other.waitForConnected(10000));
        other.write(encodeHello(Token, QStringLiteral("PC08")));
        // A member that never reads a byte.
        ScriptedStudent silent;
        // In the group row this student is a member too, and the hub has to keep serving the
        // others although its socket is never read.
        QVERIFY(silent.connectTo(hub->serverPort()));
        QVERIFY(silent.sendAll(encodeHello(Token, QStringLiteral("PC09"))));

        // These are shared between the flooder thread and this thread; the main thread only reads
        // them while its event loop runs the hub.
        std::atomic<bool> ready{false};
        std::atomic<int> written{0};
        std::atomic<bool> floodDone{false};
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::atomic<int> notices{0};
        std::atomic<int> conversation{0};
        const quint16 port = hub->serverPort();
        // The flooder connects, waits until the teacher admits it, sends the big text and the
        // flood, then only listens for throttle notices until stop is set.
        std::thread flooder([&]() {
            ScriptedStudent script;
            if (!script.connectTo(port) || !script.sendAll(encodeHello(Token, QStringLiteral("PC07")))) {
                failed = true;
                return;
            }
            // Allowed (direct) or a member (group): the teacher's doing, on the other thread.
            const bool admitted = script.receiveUntil(
                [&](const Frame& frame) {
                    // In a group the flooder is admitted by a Membership frame with its flag set;
                    // in the direct case it is a Permission frame with its flag set.
                    return group ? frame.type == Membership && frame.flag : frame.type == Permission && frame.flag;
                },
                60000);
            if (!admitted) {
                failed = true;
                return;
            }
            // In the group case the conversation id comes from the last frame received, the
            // membership one; direct texts go to 0.
            const qint32 target = group ? script.frames.last().conversation : 0;
            conversation = target;
            ready = true;
            if (!script.sendAll(encodeText(target, QString(), QString(BigTextLength, QLatin1Char('B'))))) {
                failed = true;
                return;
            }
            const QString text(200, QLatin1Char('x'));
            QByteArray batch;
            for (int i = 0; i < FloodMessages; ++i) {
                batch += encodeText(target, QString(), text);
                // A batch is flushed once it passes 64 KiB or at the last message. Only then does
                // written advance, so the main thread sees counts of messages already sent.
                if (batch.size() > 64 * 1024 || i == FloodMessages - 1) {
                    if (!script.sendAll(batch)) {
                        failed = true;
                        return;
                    }
                    batch.clear();
                    written = i + 1;
                }
            }
            floodDone = true;
            // Clearing first means only frames that arrive after the flood are searched for the
            // notice.
            script.frames.clear();
            while (!stop) {
                // The predicate never matches, so each call just reads for 100 ms and the loop can
                // notice stop.
                script.receiveUntil([](const Frame&) { return false; }, 100);
                for (const auto& frame : std::as_const(script.frames)) {
                    // The notice is expected in conversation 0 in both rows, i.e. as a direct
                    // message to the flooder.
                    if (frame.type == Text && frame.conversation == 0 && frame.text == LbxChatServer::throttledNotice()) {
                        ++notices;
                    }
                }
                script.frames.clear();
            }
        });
        // Any failing QVERIFY returns early. The guard then stops and joins the thread, since
        // destroying a joinable std::thread calls std::terminate.
        auto joinFlooder = qScopeGuard([&]() {
            stop = true;
            flooder.join();
        });

        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 3, 20000);
        QHash<QString, int> ids;
        for (const auto& peer : hub->roster()) {
            ids.insert(peer.name, peer.id);
        }
        // PC08 is allowed in both rows, so its pings to conversation 0 reach the teacher.
        hub->setAllowed(ids.value(QStringLiteral("PC08")), true);
        int groupId = 0;
        if (group) {
            groupId = hub->createGroup(QStringLiteral("Lop 10A"));
            hub->setGroupMembers(groupId, {ids.value(QStringLiteral("PC07")), ids.value(QStringLiteral("PC08")),
                                           ids.value(QStringLiteral("PC09"))});
        } else {
            hub->setAllowed(ids.value(QStringLiteral("PC07")), true);
        }
        QVERIFY(QTest::qWaitFor([&]() { return ready || failed; }, 30000));
        QVERIFY(!failed);
        // groupId stays 0 in the direct row, so in both rows the flooder must report the
        // conversation it was admitted to.
        QCOMPARE(conversation.load(), groupId);

        QHash<QString, qint64> arrivals;
        QElapsedTimer clock;
        clock.start();
        const auto floodStart = clock.elapsed();
        // Each ping is timed by when its text reaches the hub's signal, not by the window.
        connect(hub.get(), &LbxChatServer::directTextReceived, this, [&](int, const QString& from, const QString& text) {
            if (from == QStringLiteral("PC08")) {
                arrivals.insert(text, clock.elapsed());
            }
        });

        // Pings while the flood runs: at least three, and on until it is over.
        QVERIFY(QTest::qWaitFor([&]() { return written >= 2000 || failed; }, 60000));
        QList<qint64> latencies;
        int pingsDuringFlood = 0;
        // At least three pings, and more while the flood lasts, up to 50. pingsDuringFlood counts
        // those started before the flood ended.
        for (int n = 0; (n < 3 || !floodDone) && n < 50 && !failed; ++n) {
            const auto ping = QStringLiteral("ping-%1").arg(n);
            pingsDuringFlood += floodDone ? 0 : 1;
            const auto sentAt = clock.elapsed();
            other.write(encodeText(0, QString(), ping));
            other.flush();
            QVERIFY2(QTest::qWaitFor([&]() { return arrivals.contains(ping); }, 30000), qPrintable(ping));
            latencies.append(arrivals.value(ping) - sentAt);
            otherReader.append(other.readAll());
            QTest::qWait(150);
        }
        QVERIFY(!failed);
        QVERIFY(QTest::qWaitFor([&]() { return floodDone.load(); }, 120000));
        // Everything the flooder wrote has been read and judged.
        int quietTurns = 0;
        // Buffered bytes must stay at zero for 20 polls in a row, because a single zero could fall
        // between two reads.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                quietTurns = hub->bufferedBytes() == 0 ? quietTurns + 1 : 0;
                return quietTurns >= 20;
            },
            60000));
        const auto floodSeconds = double(clock.elapsed() - floodStart) / 1000.0;
        // Exactly one notice for the whole flood, not one per refused message.
        QTRY_COMPARE_WITH_TIMEOUT(notices.load(), 1, 10000);
        QTest::qWait(300);
        stop = true;

        std::sort(latencies.begin(), latencies.end());
        // The median is the middle of the sorted list, e.g. index 2 of five latencies.
        const auto median = latencies.at(latencies.size() / 2);
        qInfo() << "pings:" << latencies.size() << "during the flood:" << pingsDuringFlood << "latencies (ms):" << latencies;
        QVERIFY(pingsDuringFlood >= 1);
        QVERIFY2(median <= TypicalLatencyMs, qPrintable(QString::number(median)));
        QVERIFY2(latencies.last() <= WorstLatencyMs, qPrintable(QString::number(latencies.last())));
        QCOMPARE(notices.load(), 1);

        // One line for the teacher, in the conversation the flood went to.
        QCOMPARE(labelsWithText(&window, QStringLiteral("PC07 is sending too fast")), 1);
        const auto key = group ? QStringLiteral("g:%1").arg(groupId)
                               : QStringLiteral("d:%1").arg(ids.value(QStringLiteral("PC07")));
        QVERIFY(window.hasConversation(key));
        // The burst and what the rate let through while the flood lasted, the notice, nothing like
        // the flood.
        const int shown = window.bubbleCount(key);
        // The ceiling is the burst, plus what the rate allows over the flood's duration, plus 2 of
        // slack. For example, a burst of 20 at 5 per second over 12.4 s gives 20 + 62 + 2 = 84.
        const int ceiling = LbxChatServer::BurstMessages + int(floodSeconds * LbxChatServer::MessagesPerSecond) + 2;
        qInfo() << "rows shown of the flood:" << shown << "in" << floodSeconds << "s; at most" << ceiling;
        QVERIFY(shown >= LbxChatServer::BurstMessages);
        QVERIFY(shown <= ceiling);

        // The long text went through whole into the history, cut in its bubble.
        const auto historyKey = window.historyKeyFor(key);
        const auto entries = LbxChatHistory::load(QStringLiteral("teacher"), historyKey);
        QVERIFY(!entries.isEmpty());
        // The oldest entry is the big text, stored at its full 512 Ki characters.
        QCOMPARE(entries.first().text.size(), BigTextLength);
        QVERIFY(QFileInfo(LbxChatHistory::filePath(QStringLiteral("teacher"), historyKey)).size() <=
                LbxChatHistory::MaxFileBytes);
        const auto labels = window.findChildren<QLabel*>();
        const auto longest = std::max_element(labels.cbegin(), labels.cend(), [](const QLabel* a, const QLabel* b) {
            return a->text().size() < b->text().size();
        });
        // The longest label has to stay under twice the bubble limit and contain the ellipsis
        // U+2026, which shows it was cut.
        QVERIFY((*longest)->text().size() < 2 * MaxBubbleTextLength);
        QVERIFY((*longest)->text().contains(QChar(0x2026)));

        // The flooder leaves; the teacher's process never grew past the bound.
        joinFlooder.dismiss();
        flooder.join();
        QTest::qWait(200);
        // VmHWM is the peak resident size of the process and VmRSS its current one, both in KiB.
        // Only the peak is checked against the bound.
        const auto peak = ownStatusKiB("VmHWM");
        const auto now = ownStatusKiB("VmRSS");
        qInfo() << "teacher process: peak" << peak / 1024 << "MiB, now" << now / 1024 << "MiB";
        QVERIFY(peak > 0);
        QVERIFY2(peak < RssBoundKiB, qPrintable(QString::number(peak)));
    }
};

CORLAN_TEST_MAIN(LbxChatFloodTest)
#include "test_lbxchatflood.moc"
