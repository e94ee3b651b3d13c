#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

#include "HttpApiListener.h"

using Verdict = HttpApiRequestFraming::Verdict;

Q_DECLARE_METATYPE(Verdict)

namespace
{

const QByteArray request = "GET /api/v1/user HTTP/1.1\r\nHost: x\r\n\r\n";
// How long a step between the sockets of this process may take on a loaded machine.
constexpr int Timeout = 30000;

// A plain listener with room for two sockets, the server's ends of the sockets it admitted, and
// clients connected to it.
struct CappedListener
{
    HttpApiTcpServer server{2, 60000, 60000, nullptr};
    QList<QTcpSocket*> admitted;
    std::vector<std::unique_ptr<QTcpSocket>> clients;

    CappedListener()
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [this]() {
            while (auto* socket = server.nextPendingConnection()) {
                admitted.append(socket);
            }
        });
        server.limits()->setRefusal("application/json", "{}");
    }

    // A new client, once the listener has taken it in or turned it away; null when neither happened
    // in time.
    QTcpSocket* connect()
    {
        const auto before = server.limits()->openSockets() + admitted.size();
        clients.push_back(std::make_unique<QTcpSocket>());
        auto* client = clients.back().get();
        client->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!QTest::qWaitFor([&]() { return client->state() == QAbstractSocket::ConnectedState; }, Timeout)) {
            qWarning() << "the client did not connect:" << client->state();
            return nullptr;
        }
        // Taken in: one more admitted. Turned away: its answer arrives.
        const auto settled = [&]() {
            return server.limits()->openSockets() + admitted.size() > before || client->bytesAvailable() > 0;
        };
        if (!QTest::qWaitFor(settled, Timeout)) {
            qWarning() << "the listener neither took the client in nor turned it away";
            return nullptr;
        }
        return client;
    }

    // The client sends a request that the server's end then has to answer; false when the request
    // did not get there in time.
    bool ask(QTcpSocket* client, int index)
    {
        client->write(request);
        if (!QTest::qWaitFor([&]() { return admitted.at(index)->bytesAvailable() >= request.size(); }, Timeout)) {
            return false;
        }
        admitted.at(index)->readAll();
        return true;
    }

    // False when the answer was not all sent in time.
    bool answer(int index)
    {
        admitted.at(index)->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        return QTest::qWaitFor([&]() { return admitted.at(index)->bytesToWrite() == 0; }, Timeout);
    }
};

bool closedByServer(QTcpSocket* client)
{
    return QTest::qWaitFor([client]() { return client->state() == QAbstractSocket::UnconnectedState; }, Timeout);
}

}

// The framing the listener follows on each socket, fed whole and byte by byte.
class ListenerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void framing_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<int>("started");
        QTest::addColumn<int>("completed");
        QTest::addColumn<bool>("inRequest");

        const QByteArray get = "GET /api/v1/user HTTP/1.1\r\nHost: x\r\n\r\n";
        const auto mib = QByteArray::number(HttpApiRequestFraming::MaximumBodySize);

        QTest::newRow("one GET") << get << Verdict::Fine << 1 << 1 << false;
        QTest::newRow("pipelined GETs with blank lines between")
            << get + "\r\n" + get + get << Verdict::Fine << 3 << 3 << false;
        QTest::newRow("bare line feeds") << QByteArray("GET / HTTP/1.0\nA: b\n\n") << Verdict::Fine << 1 << 1 << false;
        QTest::newRow("headers incomplete") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n") << Verdict::Fine << 1 << 0
                                            << true;
        QTest::newRow("body complete")
            << QByteArray("POST /a HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nhello") + get << Verdict::Fine << 2 << 2 << false;
        QTest::newRow("body incomplete") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 6\r\n\r\nhello")
                                         << Verdict::Fine << 1 << 0 << true;
        QTest::newRow("body of the largest size")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: " + mib + "\r\n\r\n") +
                   QByteArray(HttpApiRequestFraming::MaximumBodySize, 'x')
            << Verdict::Fine << 1 << 1 << false;
        QTest::newRow("body one byte too large")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: " + QByteArray::number(HttpApiRequestFraming::MaximumBodySize + 1) +
                          "\r\n\r\n")
            << Verdict::BodyTooLarge << 1 << 0 << true;
        QTest::newRow("300 MB body") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 314572800\r\n\r\nxx")
                                     << Verdict::BodyTooLarge << 1 << 0 << true;
        QTest::newRow("length beyond 64 bits")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n") << Verdict::BodyTooLarge
            << 1 << 0 << true;
        QTest::newRow("negative length") << QByteArray("POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n")
                                         << Verdict::Malformed << 1 << 0 << true;
        QTest::newRow("two different lengths")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab") << Verdict::Malformed
            << 1 << 0 << true;
        QTest::newRow("length and chunks")
            << QByteArray("POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n")
            << Verdict::Malformed << 1 << 0 << true;
        QTest::newRow("unknown transfer coding") << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n")
                                                 << Verdict::Malformed << 1 << 0 << true;
        QTest::newRow("chunks complete")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n3\r\nabc\r\n0\r\n"
                          "Trailer: 1\r\n\r\n") +
                   get
            << Verdict::Fine << 2 << 2 << false;
        QTest::newRow("chunks summing beyond the cap")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n") +
                   QByteArray(0x80000, 'x') + "\r\n80001\r\n"
            << Verdict::BodyTooLarge << 1 << 0 << true;
        QTest::newRow("chunk size no number")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n") << Verdict::Malformed << 1 << 0
            << true;
        QTest::newRow("chunk without its line end")
            << QByteArray("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n") << Verdict::Malformed << 1
            << 0 << true;
        QTest::newRow("header beyond the cap")
            << QByteArray("GET / HTTP/1.1\r\nX: ") + QByteArray(HttpApiRequestFraming::MaximumHeaderSize, 'a')
            << Verdict::HeaderTooLarge << 1 << 0 << true;
    }

    void framing()
    {
        QFETCH(QByteArray, stream);
        QFETCH(Verdict, verdict);
        QFETCH(int, started);
        QFETCH(int, completed);
        QFETCH(bool, inRequest);

        HttpApiRequestFraming whole;
        QCOMPARE(whole.feed(stream), verdict);
        QCOMPARE(whole.startedRequests(), started);
        QCOMPARE(whole.completedRequests(), completed);
        QCOMPARE(whole.inRequest(), inRequest);

        // The same, however the bytes are cut into reads.
        for (const qsizetype step : {qsizetype(1), qsizetype(7), qsizetype(4096)}) {
            HttpApiRequestFraming pieces;
            auto pieceVerdict = Verdict::Fine;
            for (qsizetype i = 0; i < stream.size() && pieceVerdict == Verdict::Fine; i += step) {
                pieceVerdict = pieces.feed(QByteArrayView(stream).sliced(i, std::min(step, stream.size() - i)));
            }
            QCOMPARE(pieceVerdict, verdict);
            QCOMPARE(pieces.startedRequests(), started);
            QCOMPARE(pieces.completedRequests(), completed);
        }
    }

    // At the cap, with no socket that could give way, a new one is told so and closed; the sockets
    // waiting for their answers stay.
    void newSocketAtTheCapIsToldSo()
    {
        CappedListener listener;
        for (int i = 0; i < 2; ++i) {
            auto* client = listener.connect();
            QVERIFY(client);
            QVERIFY(listener.ask(client, i));
        }
        auto* third = listener.connect();
        QVERIFY(third);
        QVERIFY(closedByServer(third));
        QCOMPARE(third->readAll(), QByteArray("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                                              "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
        QCOMPARE(listener.admitted.size(), 2);
        QCOMPARE(listener.clients.at(0)->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(listener.clients.at(1)->state(), QAbstractSocket::ConnectedState);
    }

    // A socket just taken in that has not sent its request yet keeps its place against newcomers.
    void freshSocketKeepsItsPlace()
    {
        CappedListener listener;
        auto* first = listener.connect();
        QVERIFY(first);
        QVERIFY(listener.ask(first, 0));
        auto* fresh = listener.connect();
        QVERIFY(fresh);
        auto* third = listener.connect();
        QVERIFY(third);
        QVERIFY(closedByServer(third));
        QVERIFY(third->readAll().startsWith("HTTP/1.1 429 "));
        QCOMPARE(fresh->state(), QAbstractSocket::ConnectedState);
        // Its request is still served.
        QVERIFY(listener.ask(fresh, 1));
    }

    // At the cap a newcomer takes the place of a kept-alive socket whose requests are all
    // answered, or of a socket silent since it came for a while.
    void waitingSocketsGiveWay_data()
    {
        QTest::addColumn<bool>("keptAlive");
        QTest::newRow("kept alive") << true;
        QTest::newRow("silent for a while") << false;
    }

    void waitingSocketsGiveWay()
    {
        QFETCH(bool, keptAlive);
        CappedListener listener;
        auto* waiting = listener.connect();
        QVERIFY(waiting);
        auto* asking = listener.connect();
        QVERIFY(asking);
        QVERIFY(listener.ask(asking, 1));
        if (keptAlive) {
            QVERIFY(listener.ask(waiting, 0));
            QVERIFY(listener.answer(0));
        } else {
            // Silent for longer than the age at which a socket gives way: the time is the point.
            QTest::qWait(HttpApiSocketLimits::SlowRequestAge + 500);
        }
        auto* newcomer = listener.connect();
        QVERIFY(newcomer);
        QVERIFY(closedByServer(waiting));
        QCOMPARE(listener.admitted.size(), 3);
        QCOMPARE(newcomer->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(newcomer->bytesAvailable(), 0);
    }

    void nothingIsFollowedAfterARefusal()
    {
        HttpApiRequestFraming framing;
        QCOMPARE(framing.feed("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"), Verdict::Malformed);
        QCOMPARE(framing.feed("GET / HTTP/1.1\r\n\r\n"), Verdict::Fine);
        QCOMPARE(framing.completedRequests(), 0);
    }
};

QTEST_GUILESS_MAIN(ListenerTest)

#include "test_listener.moc"
