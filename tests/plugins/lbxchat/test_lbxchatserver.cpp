/*
 * Tests the chat hub over real loopback TCP sockets. RawPeer plays a student that writes protocol
 * bytes directly and decodes the hub's replies with a student-side Reader. Each test starts a
 * fresh hub with the shared token and connects peers. It drives the join handshake (hello, then a
 * status byte, then Permission frames) and checks the hub's signals, roster and groups against
 * what each peer receives. Every wait loop calls pump to move socket bytes into the Reader and
 * yields to the event loop, so the in-process hub gets to run. Size, rate, timeout and connection
 * limits are checked against the hub's own public constants.
 */
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>
#include <QElapsedTimer>

#include "LbxChatTestSupport.h"
#include "LbxChatProtocol.h"
#include "LbxChatServer.h"
#include "TestEnvironment.h"

using namespace LbxChatProtocol;

namespace
{

// startHub passes this same token to the hub, so hellos carrying it are accepted. rejectedHellos
// makes refusals by changing one byte of it or making it one byte shorter or longer.
const QByteArray Token = QByteArray(128, 't');

// A student end spoken in raw bytes.
class RawPeer
{
public:
    // This only starts the connect. Callers must call waitConnected before they rely on the
    // socket.
    explicit RawPeer(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    bool waitConnected() { return socket.waitForConnected(10000); }

    // flush hands the bytes to the socket at once instead of leaving them for the event loop, so
    // pieces written in separate calls leave in the order and split the test chose.
    void write(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // Collects what the hub sends until the reader yields the wanted messages.
    bool join(const QString& name, const QByteArray& token = Token)
    {
        // Returns true only when the first status byte read back is Joined. The Permission frames
        // that follow stay buffered in the reader for later nextFrame calls.
        write(encodeHello(token, name));
        return readStatus() == Joined;
    }

    // Polls for up to 10 s. On each pass it feeds the socket's bytes into the reader and waits 10
    // ms on the event loop. Returns -1 when no status arrived in time.
    qint8 readStatus()
    {
        qint8 status = -1;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            pump();
            if (reader.readStatus(&status) == Reader::Result::Message) {
                break;
            }
            QTest::qWait(10);
        }
        return status;
    }

    // Polls the same way as readStatus, returning true as soon as the reader completes a whole
    // frame. A frame cut across several reads is finished on a later pass, because the reader
    // keeps the partial bytes.
    bool nextFrame(Frame* frame, int timeout = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout) {
            pump();
            if (reader.readFrame(frame) == Reader::Result::Message) {
                return true;
            }
            QTest::qWait(10);
        }
        return false;
    }

    // Used to show that a peer was not forwarded anything. Any frame that does arrive in the
    // window is consumed.
    bool noFrameWithin(int ms)
    {
        Frame frame;
        return !nextFrame(&frame, ms);
    }

    // Pumps after each wait, so bytes that arrived just before the close, such as a Rejected
    // status, still reach the reader.
    bool waitClosed(int timeout = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeout) {
            QTest::qWait(20);
            pump();
        }
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

    // Drains everything the socket holds into the reader. It always returns true.
    bool pump()
    {
        reader.append(socket.readAll());
        return true;
    }

    QTcpSocket socket;
    // Reads the student side of the protocol, meaning the status byte and the frames that the hub
    // sends to students.
    Reader reader{Reader::Side::Student};
};


}

// Each slot builds its own hub, so rosters, groups, permissions and rate buckets never carry over
// from one test to the next.
class LbxChatServerTest : public QObject
{
    Q_OBJECT
private:
    static std::unique_ptr<LbxChatServer> startHub()
    {
        return startTestHub(Token);
    }

    // The next frame is consumed even when its type does not match, so a failed check still moves
    // past that frame.
    static bool expectFrame(RawPeer& peer, qint8 type, Frame* frame)
    {
        return peer.nextFrame(frame) && frame->type == type;
    }

private Q_SLOTS:
    void helloSplitOverSegmentsWithFirstFrame()
    {
        auto hub = startHub();
        QVERIFY(hub);
        hub->createGroup(QStringLiteral("G"));
        RawPeer peer(hub->serverPort());
        QVERIFY(peer.waitConnected());
        QSignalSpy roster(hub.get(), &LbxChatServer::rosterChanged);
        QSignalSpy direct(hub.get(), &LbxChatServer::directTextReceived);

        const auto hello = encodeHello(Token, QStringLiteral("Ann"));
        // Sends all but the last hello byte in pieces of at most 7 bytes, with 5 ms pauses. The
        // hub must keep buffering the partial hello without joining anyone, which the empty roster
        // spy confirms.
        for (int i = 0; i < hello.size() - 1; i += 7) {
            peer.write(hello.mid(i, qMin(7, hello.size() - 1 - i)));
            QTest::qWait(5);
        }
        QVERIFY(roster.isEmpty());
        // The last hello byte together with a first frame (not allowed yet: dropped) and a second.
        peer.write(hello.right(1) + encodeText(0, QString(), QStringLiteral("early")));
        // A new student starts out not allowed, so the first Permission flag is false. The "early"
        // text that came with the last hello byte is therefore not signalled, which the count of 2
        // below confirms.
        QCOMPARE(peer.readStatus(), qint8(Joined));
        Frame frame;
        QVERIFY(expectFrame(peer, Permission, &frame));
        QCOMPARE(frame.flag, false);
        QTRY_COMPARE_WITH_TIMEOUT(roster.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(hub->roster().value(0).name, QStringLiteral("Ann"));
        QCOMPARE(hub->roster().value(0).address, QStringLiteral("127.0.0.1"));

        // Allowing a student sends it a new Permission frame, this time with the flag true.
        hub->setAllowed(hub->roster().value(0).id, true);
        QVERIFY(expectFrame(peer, Permission, &frame));
        QCOMPARE(frame.flag, true);
        // Two frames in one segment.
        peer.write(encodeText(0, QString(), QStringLiteral("one")) + encodeText(0, QString(), QStringLiteral("two")));
        QTRY_COMPARE_WITH_TIMEOUT(direct.size(), 2, TestEnvironment::ConditionTimeout);
        // In directTextReceived, argument 1 is the sender's name and argument 2 is the text. Both
        // frames from one segment arrive in order.
        QCOMPARE(direct.at(0).at(2).toString(), QStringLiteral("one"));
        QCOMPARE(direct.at(1).at(2).toString(), QStringLiteral("two"));
        QCOMPARE(direct.at(0).at(1).toString(), QStringLiteral("Ann"));
        // A frame cut in the middle is taken when the rest arrives.
        const auto cut = encodeText(0, QString(), QStringLiteral("three"));
        // Only the first 9 bytes of the frame are sent. After 100 ms no new signal may have fired,
        // and the rest of the frame then completes it.
        peer.write(cut.left(9));
        QTest::qWait(100);
        QCOMPARE(direct.size(), 2);
        peer.write(cut.mid(9));
        QTRY_COMPARE_WITH_TIMEOUT(direct.size(), 3, TestEnvironment::ConditionTimeout);
    }

    void fileLimitAndMemory()
    {
        auto hub = startHub();
        QVERIFY(hub);
        RawPeer peer(hub->serverPort());
        QVERIFY(peer.waitConnected());
        QVERIFY(peer.join(QStringLiteral("Bo")));
        Frame frame;
        QVERIFY(expectFrame(peer, Permission, &frame));
        hub->setAllowedAll(true);
        QVERIFY(expectFrame(peer, Permission, &frame));
        QSignalSpy files(hub.get(), &LbxChatServer::directFileReceived);

        // 52428800 bytes is 50 MiB, the largest file this test expects to pass intact.
        const QByteArray largest(52428800, 'a');
        peer.write(encodeFile(0, QString(), QStringLiteral("big.bin"), largest));
        QTRY_COMPARE_WITH_TIMEOUT(files.size(), 1, 60000);
        QCOMPARE(files.at(0).at(3).toByteArray().size(), largest.size());
        QVERIFY(files.at(0).at(3).toByteArray() == largest);
        files.clear();

        // One byte more: skipped as it arrives; the hub never holds more than a little of it.
        const auto header = encodeFile(0, QString(), QStringLiteral("huge.bin"), QByteArray()).chopped(4);
        QByteArray lengthBytes(4, '\0');
        qToBigEndian<quint32>(52428801, lengthBytes.data());
        peer.write(header + lengthBytes);
        qint64 highest = 0;
        // The body goes out in 1 MiB chunks. After each chunk the test waits for the socket to
        // drain while processing events, so the hub reads in between, and it samples
        // hub->bufferedBytes() on every pass.
        const QByteArray chunk(1 << 20, 'b');
        qint64 remaining = 52428801;
        while (remaining > 0) {
            const auto part = chunk.left(int(qMin<qint64>(remaining, chunk.size())));
            peer.socket.write(part);
            remaining -= part.size();
            while (peer.socket.bytesToWrite() > 0) {
                peer.socket.waitForBytesWritten(50);
                QCoreApplication::processEvents();
                highest = qMax(highest, hub->bufferedBytes());
            }
        }
        // This text has to parse as the next frame. That proves the hub skipped exactly 52428801
        // body bytes and kept the connection open.
        peer.write(encodeText(0, QString(), QStringLiteral("still here")));
        // The spy is created after the write but still catches the signal, because the hub only
        // reads once the event loop runs.
        QSignalSpy texts(hub.get(), &LbxChatServer::directTextReceived);
        QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 60000);
        // Although more than 50 MiB was streamed, the hub's buffer peak must stay under 8 MiB.
        QVERIFY2(highest < 8 * 1024 * 1024, qPrintable(QString::number(highest)));
        QCOMPARE(files.size(), 0);
        QCOMPARE(peer.socket.state(), QAbstractSocket::ConnectedState);
    }

    void rejectedHellos_data()
    {
        QTest::addColumn<QByteArray>("hello");
        auto changed = Token;
        // Changes byte 77 of the token by one and keeps the length at 128, so only the content
        // differs.
        changed[77] = char(changed[77] + 1);
        QTest::newRow("one token byte") << encodeHello(changed, QStringLiteral("X"));
        QTest::newRow("short token") << encodeHello(Token.left(127), QStringLiteral("X"));
        QTest::newRow("long token") << encodeHello(Token + 't', QStringLiteral("X"));
        auto version = encodeHello(Token, QStringLiteral("X"));
        // The version and magic rows overwrite the encoded hello at offsets 5 and 3. Each change
        // alone must lead to Rejected.
        version[5] = 3;
        QTest::newRow("version") << version;
        auto magic = encodeHello(Token, QStringLiteral("X"));
        magic[3] = '2';
        QTest::newRow("magic") << magic;
    }

    void rejectedHellos()
    {
        QFETCH(QByteArray, hello);
        auto hub = startHub();
        QVERIFY(hub);
        QSignalSpy roster(hub.get(), &LbxChatServer::rosterChanged);
        RawPeer peer(hub->serverPort());
        QVERIFY(peer.waitConnected());
        peer.write(hello);
        QCOMPARE(peer.readStatus(), qint8(Rejected));
        QVERIFY(peer.waitClosed());
        // After the close, the reader must hold no leftover bytes. The hub sent only the status
        // before dropping the connection.
        peer.pump();
        QCOMPARE(peer.reader.bufferedBytes(), 0);
        QVERIFY(roster.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(hub->roster().isEmpty(), TestEnvironment::ConditionTimeout);
    }

    void unknownFrameCloses()
    {
        auto hub = startHub();
        QVERIFY(hub);
        RawPeer peer(hub->serverPort());
        QVERIFY(peer.waitConnected());
        QVERIFY(peer.join(QStringLiteral("C")));
        QSignalSpy roster(hub.get(), &LbxChatServer::rosterChanged);
        // Permission is a frame type the hub sends, not one a student may send. Receiving it must
        // close the connection and remove the student, which gives exactly one rosterChanged.
        peer.write(encodePermission(true));
        QVERIFY(peer.waitClosed());
        QTRY_COMPARE_WITH_TIMEOUT(roster.size(), 1, TestEnvironment::ConditionTimeout);
        QVERIFY(hub->roster().isEmpty());
    }

    void silentConnectionClosedAfterTenSeconds()
    {
        auto hub = startHub();
        QVERIFY(hub);
        RawPeer silent(hub->serverPort());
        RawPeer partial(hub->serverPort());
        QVERIFY(silent.waitConnected());
        QVERIFY(partial.waitConnected());
        // Sends only the first 10 hello bytes. Neither this partial hello nor total silence may
        // keep the connection open.
        partial.write(encodeHello(Token, QStringLiteral("slow")).left(10));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(silent.waitClosed(40000));
        QVERIFY(partial.waitClosed(40000));
        // The close must not come much earlier than HelloTimeout; the test allows 1 s of slack.
        // The 40 s waits give the timeout room to fire.
        QVERIFY(timer.elapsed() >= LbxChatServer::HelloTimeout - 1000);
    }

    // A burst passes, then the rate; the excess is dropped, the sender is told once per flood, and
    // coming back under the same name buys no new burst.
    void rateLimitPerSender()
    {
        auto hub = startHub();
        QVERIFY(hub);
        constexpr int Burst = LbxChatServer::BurstMessages;
        constexpr int Rate = LbxChatServer::MessagesPerSecond;
        QSignalSpy direct(hub.get(), &LbxChatServer::directTextReceived);
        QSignalSpy throttled(hub.get(), &LbxChatServer::senderThrottled);
        QElapsedTimer sinceFirstFlood;

        // Joins as "PC07", reads the initial Permission and waits for the roster to fill. It then
        // allows the newest roster entry and expects a Permission frame with the flag true.
        const auto joinAllowed = [&](RawPeer& peer) {
            if (!peer.waitConnected() || !peer.join(QStringLiteral("PC07"))) {
                return false;
            }
            Frame frame;
            if (!expectFrame(peer, Permission, &frame)) {
                return false;
            }
            if (!QTest::qWaitFor([&]() { return !hub->roster().isEmpty(); }, 10000)) {
                return false;
            }
            hub->setAllowed(hub->roster().constLast().id, true);
            return expectFrame(peer, Permission, &frame) && frame.flag;
        };
        // All the texts go out in one write, so they reach the hub together rather than spread out
        // over time.
        const auto flood = [](RawPeer& peer, int count) {
            QByteArray batch;
            for (int i = 0; i < count; ++i) {
                batch += encodeText(0, QString(), QStringLiteral("m%1").arg(i));
            }
            peer.write(batch);
        };

        auto first = std::make_unique<RawPeer>(hub->serverPort());
        QVERIFY(joinAllowed(*first));
        sinceFirstFlood.start();
        flood(*first, 3 * Burst);
        QTRY_COMPARE_WITH_TIMEOUT(throttled.size(), 1, 10000);
        QTest::qWait(300);
        QVERIFY(direct.size() >= Burst);
        // Upper bound: the burst, plus what the bucket refills at Rate per second since the flood
        // began, plus one for rounding. For example, with Rate 5 and 300 ms elapsed, 300 * 5 /
        // 1000 = 1, so the bound is Burst + 2.
        QVERIFY2(direct.size() <= Burst + sinceFirstFlood.elapsed() * Rate / 1000 + 1, qPrintable(QString::number(direct.size())));
        // Argument 1 is 0, the same value the texts were sent with, and argument 2 is the sender's
        // name.
        QCOMPARE(throttled.at(0).at(1).toInt(), 0);
        QCOMPARE(throttled.at(0).at(2).toString(), QStringLiteral("PC07"));
        Frame frame;
        // The sender gets exactly one notice frame with no sender name. noFrameWithin then shows
        // that no second notice follows for the same flood.
        QVERIFY(expectFrame(*first, Text, &frame));
        QCOMPARE(frame.text, LbxChatServer::throttledNotice());
        QVERIFY(frame.senderName.isNull());
        QVERIFY(first->noFrameWithin(300));

        // Gone and back: the bucket is the one it left with.
        first.reset();
        QTRY_VERIFY_WITH_TIMEOUT(hub->roster().isEmpty(), 10000);
        RawPeer second(hub->serverPort());
        QVERIFY(joinAllowed(second));
        direct.clear();
        flood(second, 3 * Burst);
        QTest::qWait(500);
        // The returning "PC07" gets no fresh burst. Only the refill since the first flood, plus
        // two, may pass.
        QVERIFY2(direct.size() <= sinceFirstFlood.elapsed() * Rate / 1000 + 2, qPrintable(QString::number(direct.size())));

        // Once the bucket is full again, the next flood is told again.
        QTest::qWait(Burst * 1000 / Rate + 500);
        const auto before = throttled.size();
        flood(second, 3 * Burst);
        QTRY_COMPARE_WITH_TIMEOUT(throttled.size(), before + 1, 10000);
    }

    // Connections that never say hello hold no more than the cap of descriptors; at the cap the
    // oldest gives way, so a real student still joins.
    void silentConnectionsCapped()
    {
        auto hub = startHub();
        QVERIFY(hub);
        const auto port = hub->serverPort();
        std::vector<std::unique_ptr<ScriptedStudent>> silent;
        int mostHeld = 0;
        for (int i = 0; i < 3000; ++i) {
            silent.push_back(std::make_unique<ScriptedStudent>());
            QVERIFY2(silent.back()->connectTo(port, false), qPrintable(QString::number(i)));
            if (i % 50 == 49) {
                QTest::qWait(1);
                mostHeld = qMax(mostHeld, acceptedConnectionCount(port));
                QVERIFY(hub->pendingCount() <= LbxChatServer::MaxPendingPerAddress);
            }
        }
        // Until the listener has taken every attempt.
        QVERIFY(QTest::qWaitFor(
            [&]() {
                mostHeld = qMax(mostHeld, acceptedConnectionCount(port));
                return hub->pendingCount() == LbxChatServer::MaxPendingPerAddress;
            },
            30000));
        QTest::qWait(500);
        mostHeld = qMax(mostHeld, acceptedConnectionCount(port));
        qInfo() << "descriptors held by the hub at most:" << mostHeld;
        QVERIFY(mostHeld <= LbxChatServer::MaxPendingPerAddress);

        RawPeer student(port);
        QVERIFY(student.waitConnected());
        QVERIFY(student.join(QStringLiteral("real")));
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 1, TestEnvironment::ConditionTimeout);
        // The extra one allowed here is the real student's own connection.
        QVERIFY(acceptedConnectionCount(port) <= LbxChatServer::MaxPendingPerAddress + 1);
    }

    // Pending connections from many addresses (every 127.x.y.z is this machine) meet the total
    // cap; each address keeps its own newest ones.
    void pendingTotalCapped()
    {
        auto hub = startHub();
        QVERIFY(hub);
        const auto port = hub->serverPort();
        std::vector<std::unique_ptr<ScriptedStudent>> silent;
        constexpr int Addresses = 20;
        constexpr int PerAddress = 20;
        for (int i = 0; i < Addresses * PerAddress; ++i) {
            silent.push_back(std::make_unique<ScriptedStudent>());
            const quint32 source = (127u << 24) + 2u + quint32(i % Addresses);
            QVERIFY(silent.back()->connectTo(port, false, source));
            if (i % 20 == 19) {
                QTest::qWait(1);
                QVERIFY(hub->pendingCount() <= LbxChatServer::MaxPendingTotal);
            }
        }
        QVERIFY(QTest::qWaitFor([&]() { return hub->pendingCount() == LbxChatServer::MaxPendingTotal; }, 30000));
        QTest::qWait(300);
        // After a settling pause the count sits exactly at the total cap, neither below it nor
        // above.
        QCOMPARE(hub->pendingCount(), LbxChatServer::MaxPendingTotal);
        QVERIFY(acceptedConnectionCount(port) <= LbxChatServer::MaxPendingTotal);
        RawPeer student(port);
        QVERIFY(student.waitConnected());
        QVERIFY(student.join(QStringLiteral("real")));
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 1, TestEnvironment::ConditionTimeout);
    }

    void groupTextForwarding()
    {
        auto hub = startHub();
        QVERIFY(hub);
        RawPeer a(hub->serverPort());
        RawPeer b(hub->serverPort());
        RawPeer twin(hub->serverPort()); // the same name as b
        RawPeer nameless(hub->serverPort());
        for (auto* peer : {&a, &b, &twin, &nameless}) {
            QVERIFY(peer->waitConnected());
        }
        QVERIFY(a.join(QStringLiteral("A")));
        QVERIFY(b.join(QStringLiteral("B")));
        QVERIFY(twin.join(QStringLiteral("B")));
        // A student that joins with an empty name is listed under its address, as the check on
        // roster entry 3 shows.
        QVERIFY(nameless.join(QString()));
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 4, TestEnvironment::ConditionTimeout);
        Frame frame;
        for (auto* peer : {&a, &b, &twin, &nameless}) {
            QVERIFY(expectFrame(*peer, Permission, &frame));
        }
        const auto roster = hub->roster();
        QCOMPARE(roster.at(3).name, QStringLiteral("127.0.0.1"));

        const int group = hub->createGroup(QStringLiteral("Team"));
        // The list includes twin, which shares B's name, and A a second time. The hub keeps only
        // one member per name, so ids 0, 1 and 3 remain.
        hub->setGroupMembers(group, {roster.at(0).id, roster.at(1).id, roster.at(2).id, roster.at(3).id, roster.at(0).id});
        QCOMPARE(hub->groups().value(0).members,
                 QStringList({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("127.0.0.1")}));
        QCOMPARE(hub->groupMemberIds(group), QList<int>({roster.at(0).id, roster.at(1).id, roster.at(3).id}));
        // Each kept member gets a Membership frame carrying the group id, its name and a true
        // flag. twin is never sent one.
        for (auto* peer : {&a, &b, &nameless}) {
            QVERIFY(expectFrame(*peer, Membership, &frame));
            QCOMPARE(frame.conversation, group);
            QCOMPARE(frame.text, QStringLiteral("Team"));
            QVERIFY(frame.flag);
        }

        QSignalSpy groupTexts(hub.get(), &LbxChatServer::groupTextReceived);
        a.write(encodeText(group, QString(), QStringLiteral("<b>x</b>")));
        QTRY_COMPARE_WITH_TIMEOUT(groupTexts.size(), 1, TestEnvironment::ConditionTimeout);
        QCOMPARE(groupTexts.at(0).at(1).toString(), QStringLiteral("A"));
        for (auto* peer : {&b, &nameless}) {
            QVERIFY(expectFrame(*peer, Text, &frame));
            QCOMPARE(frame.conversation, group);
            QCOMPARE(frame.senderName, QStringLiteral("A"));
            QCOMPARE(frame.text, QStringLiteral("<b>x</b>"));
        }
        // The sender does not receive its own group text, and twin, which is not a member,
        // receives nothing.
        QVERIFY(a.noFrameWithin(300));
        QVERIFY(twin.noFrameWithin(300));

        // Not a member of an unknown group, no forwarding.
        nameless.write(encodeText(99, QString(), QStringLiteral("lost")));
        QVERIFY(a.noFrameWithin(300));
        QCOMPARE(groupTexts.size(), 1);

        // Renaming to the same name changes nothing; removing tells the members.
        QSignalSpy groupsChanged(hub.get(), &LbxChatServer::groupsChanged);
        // Renaming a group to its current name emits nothing. Removing it emits one groupsChanged
        // and sends members a Membership frame with the flag false.
        hub->renameGroup(group, QStringLiteral("Team"));
        QCOMPARE(groupsChanged.size(), 0);
        hub->removeGroup(group);
        QCOMPARE(groupsChanged.size(), 1);
        QVERIFY(expectFrame(a, Membership, &frame));
        QVERIFY(!frame.flag);
    }

    void membershipAfterReconnectAndPermissionReset()
    {
        auto hub = startHub();
        QVERIFY(hub);
        int group = 0;
        {
            RawPeer first(hub->serverPort());
            QVERIFY(first.waitConnected());
            QVERIFY(first.join(QStringLiteral("D")));
            QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 1, TestEnvironment::ConditionTimeout);
            group = hub->createGroup(QStringLiteral("Lab"));
            hub->setGroupMembers(group, {hub->roster().at(0).id});
            // Permission is granted before the disconnect. On rejoining under the same name it
            // comes back false, while the group membership is sent again.
            hub->setAllowed(hub->roster().at(0).id, true);
            first.socket.disconnectFromHost();
        }
        QTRY_VERIFY_WITH_TIMEOUT(hub->roster().isEmpty(), TestEnvironment::ConditionTimeout);
        RawPeer again(hub->serverPort());
        QVERIFY(again.waitConnected());
        QVERIFY(again.join(QStringLiteral("D")));
        Frame frame;
        QVERIFY(expectFrame(again, Permission, &frame));
        QVERIFY(!frame.flag);
        QVERIFY(expectFrame(again, Membership, &frame));
        QCOMPARE(frame.conversation, group);
        QCOMPARE(frame.text, QStringLiteral("Lab"));
    }

    void nameExpectedFromAnotherAddressIsRefused()
    {
        auto hub = startHub();
        QVERIFY(hub);
        hub->setExpectedPeers({{QStringLiteral("pc-7"), {QHostAddress(QStringLiteral("10.1.2.7"))}},
                               {QStringLiteral("pc-local"), {QHostAddress(QHostAddress::LocalHost)}}});
        RawPeer impostor(hub->serverPort());
        QVERIFY(impostor.waitConnected());
        impostor.write(encodeHello(Token, QStringLiteral("pc-7")));
        QCOMPARE(impostor.readStatus(), qint8(Rejected));
        QVERIFY(impostor.waitClosed());

        RawPeer genuine(hub->serverPort());
        QVERIFY(genuine.waitConnected());
        QVERIFY(genuine.join(QStringLiteral("pc-local")));
        RawPeer other(hub->serverPort());
        QVERIFY(other.waitConnected());
        QVERIFY(other.join(QStringLiteral("unlisted")));
        QTRY_COMPARE_WITH_TIMEOUT(hub->roster().size(), 2, TestEnvironment::ConditionTimeout);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxChatServerTest)
#include "test_lbxchatserver.moc"
