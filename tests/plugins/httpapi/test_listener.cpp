#include <QtTest>

#include "HttpApiListener.h"

using Verdict = HttpApiRequestFraming::Verdict;

Q_DECLARE_METATYPE(Verdict)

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
