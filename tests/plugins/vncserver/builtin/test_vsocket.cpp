/*
 * Tests a VSocket built on one end of a connected Unix socket pair and checks its output by
 * reading the other end directly. Before each case, init makes a fresh pair with enlarged buffers
 * and gives end 0 to the VSocket. The cases' expectations show that queued writes leave in whole
 * 8192-byte blocks, with the remainder held until FlushQueue or the next SendExact. While
 * collecting, nothing is written until SendCollected. The cases also cover exact reads, a closed
 * socket and a vanished peer. pendingBytes and drain only read what has already arrived, so the
 * checks never block.
 */
#include <QtTest>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "TestEnvironment.h"
#include "server/VSocket.h"

namespace
{

// Bytes waiting at the other end of the pair.
int pendingBytes(int socket)
{
    int count = 0;
    // FIONREAD gives the number of bytes readable right now; if the call fails, count stays 0 and
    // the socket looks empty.
    ioctl(socket, FIONREAD, &count);
    return count;
}

QByteArray drain(int socket)
{
    QByteArray data;
    char buffer[4096];
    // The loop only runs while data is pending, so it returns what has arrived so far and never
    // waits for more.
    while (pendingBytes(socket) > 0) {
        const auto received = recv(socket, buffer, sizeof(buffer), 0);
        // A result of 0 (peer closed) or an error ends the loop with what was gathered.
        if (received <= 0) {
            break;
        }
        data.append(buffer, int(received));
    }
    return data;
}

// Bytes cycle through 23 values from start, so a shifted, dropped or reordered piece changes the
// comparison; for example, start 'a' repeats at index 23.
QByteArray pattern(int length, char start)
{
    QByteArray data(length, 0);
    for (int i = 0; i < length; ++i) {
        data[i] = char(start + i % 23);
    }
    return data;
}

// This is a global because the Qt message handler is a plain function with no context pointer.
QStringList logged;

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Only messages of this category are kept, as the numeric QtMsgType, a space, then the text.
    if (QByteArray(context.category) == "TesselVNC") {
        logged.append(QString::number(int(type)) + QLatin1Char(' ') + message);
    }
}

}

class VSocketTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // End 0 becomes the VSocket's; the cases write to and read from end 1 themselves.
        QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        // The pair's buffers must hold what the cases send without a reader.
        const int size = 256 * 1024;
        setsockopt(m_pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(m_pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        m_socket = std::make_unique<VSocket>(m_pair[0]);
    }

    void cleanup()
    {
        // Cases that replace m_pair[1] with a fresh unconnected socket rely on the close below to
        // release that socket too.
        m_socket.reset();
        ::close(m_pair[1]);
    }

    void queueSendsWholeBlocks_data()
    {
        QTest::addColumn<QList<int>>("writes");
        QTest::addColumn<int>("onWire");
        QTest::addColumn<int>("queued");

        // The rows below show the 8192-byte block rule; for example, 5000 + 5000 + 7000 = 17000
        // sends two blocks (16384) and keeps 616.
        QTest::newRow("8191 bytes stay queued") << QList<int>{8191} << 0 << 8191;
        QTest::newRow("one more byte sends one block") << QList<int>{8191, 1} << 8192 << 0;
        QTest::newRow("20000 bytes: two blocks, 3616 kept") << QList<int>{20000} << 16384 << 3616;
        QTest::newRow("small writes gather") << QList<int>{100, 200, 300} << 0 << 600;
        QTest::newRow("crossing the threshold twice") << QList<int>{5000, 5000, 7000} << 16384 << 616;
        QTest::newRow("nothing") << QList<int>{0} << 0 << 0;
    }

    void queueSendsWholeBlocks()
    {
        QFETCH(QList<int>, writes);
        QFETCH(int, onWire);
        QFETCH(int, queued);

        QByteArray all;
        for (const auto length : writes) {
            // Each write starts at a letter that depends on the bytes so far; after 8191 bytes,
            // 8191 % 7 = 1 gives 'b', so neighbouring writes differ.
            const auto data = pattern(length, char('a' + all.size() % 7));
            QVERIFY(m_socket->SendExactQueue(data.constData(), VCard(data.size())));
            all += data;
        }
        // This is measured before the flush, so it shows only what the queue sent on its own.
        QCOMPARE(pendingBytes(m_pair[1]), onWire);
        QCOMPARE(int(m_socket->queuedBytes()), queued);

        // What is left goes out with the flush, after what was sent, in order.
        QVERIFY(m_socket->FlushQueue());
        QCOMPARE(drain(m_pair[1]), all);
        QCOMPARE(int(m_socket->queuedBytes()), 0);
    }

    void sendExactKeepsTheOrder()
    {
        const auto queuedData = pattern(100, 'q');
        const auto direct = pattern(10, 'A');
        QVERIFY(m_socket->SendExactQueue(queuedData.constData(), VCard(queuedData.size())));
        // SendExact first sends the 100 queued bytes and then its own 10, leaving the queue empty.
        QVERIFY(m_socket->SendExact(direct.constData(), VCard(direct.size())));
        QCOMPARE(pendingBytes(m_pair[1]), 110);
        QCOMPARE(drain(m_pair[1]), queuedData + direct);
        QCOMPARE(int(m_socket->queuedBytes()), 0);

        // Large direct writes after queued bytes too.
        const auto big = pattern(20000, 'B');
        QVERIFY(m_socket->SendExactQueue(queuedData.constData(), VCard(queuedData.size())));
        QVERIFY(m_socket->SendExact(big.constData(), VCard(big.size())));
        QCOMPARE(drain(m_pair[1]), queuedData + big);
    }

    void sendExactOfNothingLeavesTheQueue()
    {
        const auto queuedData = pattern(100, 'q');
        QVERIFY(m_socket->SendExactQueue(queuedData.constData(), VCard(queuedData.size())));
        // A zero-length direct send neither flushes nor drops the queue: nothing reaches the wire
        // and all 100 bytes stay queued.
        QVERIFY(m_socket->SendExact(queuedData.constData(), 0));
        QCOMPARE(pendingBytes(m_pair[1]), 0);
        QCOMPARE(int(m_socket->queuedBytes()), 100);
    }

    // An update is encoded under the lock every session shares and written after it is let go:
    // while collecting nothing reaches the wire, afterwards everything does, in order, behind
    // what the queue held before.
    void collectedWritesLeaveTogetherInOrder()
    {
        const auto before = pattern(100, 'q');
        QVERIFY(m_socket->SendExactQueue(before.constData(), VCard(before.size())));
        m_socket->BeginCollect();
        QVERIFY(m_socket->collecting());
        const auto small = pattern(10, 's');
        const auto direct = pattern(30000, 'd');
        const auto big = pattern(70000, 'b');
        QVERIFY(m_socket->SendExactQueue(small.constData(), VCard(small.size())));
        QVERIFY(m_socket->SendExact(direct.constData(), VCard(direct.size())));
        QVERIFY(m_socket->FlushQueue());
        QVERIFY(m_socket->SendExactQueue(big.constData(), VCard(big.size())));
        QCOMPARE(pendingBytes(m_pair[1]), 0);
        // Collected bytes are not counted as queued; even 70000 queued bytes, over eight blocks,
        // stay off the wire.
        QCOMPARE(int(m_socket->queuedBytes()), 0);

        QVERIFY(m_socket->SendCollected());
        QVERIFY(!m_socket->collecting());
        // The 100110 bytes fit in the 256 KiB buffers, so drain gets everything without a reader
        // thread.
        QCOMPARE(drain(m_pair[1]), before + small + direct + big);

        // Back to the queue as before.
        QVERIFY(m_socket->SendExactQueue(small.constData(), VCard(small.size())));
        QCOMPARE(int(m_socket->queuedBytes()), small.size());
        // Outside collecting, SendCollected succeeds and leaves the queue untouched.
        QVERIFY(m_socket->SendCollected());
        QCOMPARE(int(m_socket->queuedBytes()), small.size());
    }

    void collectedWritesToAClosedPeerFail()
    {
        m_socket->BeginCollect();
        const auto data = pattern(1000, 'x');
        QVERIFY(m_socket->SendExactQueue(data.constData(), VCard(data.size())));
        ::close(m_pair[1]);
        // An unconnected socket takes the closed end's place so cleanup still has a descriptor to
        // close.
        m_pair[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(!m_socket->SendCollected());
    }

    void readExactReadsAcrossPieces()
    {
        QCOMPARE(send(m_pair[1], "abc", 3, 0), 3);
        QCOMPARE(send(m_pair[1], "defg", 4, 0), 4);
        char buffer[7];
        // The two sends can arrive as separate pieces, so ReadExact has to keep reading until all
        // 7 bytes are in.
        QVERIFY(m_socket->ReadExact(buffer, 7));
        QCOMPARE(QByteArray(buffer, 7), QByteArray("abcdefg"));
        QVERIFY(m_socket->ReadExact(buffer, 0));
    }

    void readExactFailsWhenThePeerCloses()
    {
        logged.clear();
        const auto previous = qInstallMessageHandler(collect);
        QCOMPARE(send(m_pair[1], "ab", 2, 0), 2);
        ::shutdown(m_pair[1], SHUT_WR);
        char buffer[4];
        errno = 0;
        const auto result = m_socket->ReadExact(buffer, 4);
        // The handler is restored before any check, because a failing QVERIFY returns from the
        // function at once.
        qInstallMessageHandler(previous);

        QVERIFY(!result);
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().contains(QLatin1String("VBool VSocket::ReadExactIPV4(char*, VCard): zero bytes read2")),
                 qPrintable(logged.first()));
    }

    void closedSocketFailsEverything()
    {
        QVERIFY(m_socket->Close());
        char buffer[4] = {};
        QVERIFY(!m_socket->SendExact(buffer, 4));
        QVERIFY(!m_socket->SendExactQueue(buffer, 4));
        QVERIFY(!m_socket->FlushQueue());
        QVERIFY(!m_socket->ReadExact(buffer, 4));
        // Once closed, the peer name reads as this fixed placeholder.
        QCOMPARE(QByteArray(m_socket->GetPeerName()), QByteArray("<unavailable>"));
        QVERIFY(!m_socket->SetTimeout(1000));
    }

    void largeWritesArriveWholeAndInOrder()
    {
        // Far more than the socket holds: the writer waits for the reader again and again.
        const auto queued = pattern(100, 'q');
        const auto big = pattern(3 * 1024 * 1024 + 17, 'b');
        const auto tail = pattern(5000, 't');
        const int total = queued.size() + big.size() + tail.size();
        QByteArray received;
        // The reader is the only thread touching received until join, after which the main thread
        // compares it.
        std::thread reader([&] {
            char buffer[65536];
            int pieces = 0;
            while (received.size() < total) {
                const auto n = recv(m_pair[1], buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, int(n));
                if (++pieces % 8 == 0) {
                    // The short pause every eighth read keeps the buffer full at times, so the
                    // writer really has to wait.
                    usleep(1000);
                }
            }
        });
        QVERIFY(m_socket->SendExactQueue(queued.constData(), VCard(queued.size())));
        QVERIFY(m_socket->SendExactQueue(big.constData(), VCard(big.size())));
        // Whole blocks went out; what is left of the last one waits in the queue.
        QCOMPARE(int(m_socket->queuedBytes()), (queued.size() + big.size()) % 8192);
        // The 117 queued bytes go out before the 5000-byte tail, as the final comparison requires.
        QVERIFY(m_socket->SendExact(tail.constData(), VCard(tail.size())));
        QCOMPARE(int(m_socket->queuedBytes()), 0);
        reader.join();
        QCOMPARE(received.size(), total);
        QVERIFY(received == queued + big + tail);
    }

    void sendFailsAtOnceWhenThePeerIsGone()
    {
        ::close(m_pair[1]);
        m_pair[1] = socket(AF_UNIX, SOCK_STREAM, 0);
        const auto data = pattern(9000, 'x');
        QElapsedTimer timer;
        timer.start();
        // At 9000 bytes this exceeds one block and the peer has no reader at all; the send must
        // fail rather than wait for space.
        QVERIFY(!m_socket->SendExact(data.constData(), VCard(data.size())));
        QVERIFY(timer.elapsed() < 5000);
    }

private:
    // Index 0 is the VSocket's end and index 1 is the test's end; -1 marks "not yet created".
    int m_pair[2]{-1, -1};
    std::unique_ptr<VSocket> m_socket;
};

CORLAN_TEST_GUILESS_MAIN(VSocketTest)
#include "test_vsocket.moc"
