#include <QRegion>
#include <QtTest>

#include <zlib.h>

#include <algorithm>

#include "CoreTestSupport.h"
#include "TcpConnections.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"

namespace
{

const QByteArray Version38("RFB 003.008\n");

QByteArray clientCutText(uint32_t length, const QByteArray& text)
{
    return QByteArray("\x06\x00\x00\x00", 4) + RawRfbClient::be32(length) + text;
}

// How long an update may take to come: the whole screen of the polling capture, on a loaded machine.
constexpr int UpdateWaitMs = 120000;

QByteArray utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

}

// Byte-exact exchanges with the plug-in serving a private Xvfb (polling capture).
class RfbExchangeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<VncServerOnXvfb>();
        m_viewerLog = m_logDir.filePath(QStringLiteral("viewers.txt"));
        if (!m_server->start(VncServerOnXvfb::DefaultPassword, {QStringLiteral("CORLAN_TEST_VIEWER_LOG=") + m_viewerLog},
                             VncServerOnXvfb::Capture::Polling, {QStringLiteral(CORLAN_TEST_VIEWER_LOG_LIBRARY)})) {
            if (m_server->error().startsWith(QStringLiteral("no X server"))) {
                QSKIP(qPrintable(m_server->error()));
            }
            QFAIL(qPrintable(m_server->error()));
        }
    }

    void cleanupTestCase()
    {
        if (m_server) {
            m_server->stop();
            QVERIFY2(!m_server->log().contains("lock order"), m_server->log().right(2000).constData());
        }
    }

    void version33IsDroppedAfterTheVersion()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QCOMPARE(raw.read(12), Version38);
        QVERIFY(raw.send("RFB 003.003\n"));
        QCOMPARE(raw.read(1, 5000), QByteArray());
        QVERIFY(raw.closedByPeer());
    }

    void keepAliveIsAnsweredWithTheVersion()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QCOMPARE(raw.read(12), Version38);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(raw.send("REP keepaliv"));
            QCOMPARE(raw.read(12), Version38);
        }
        QVERIFY(raw.send(Version38));
        QCOMPARE(raw.read(2), QByteArray("\x01\x02", 2));
    }

    void securityNoneGetsNoResult()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QCOMPARE(raw.read(12), Version38);
        QVERIFY(raw.send(Version38));
        QCOMPARE(raw.read(2), QByteArray("\x01\x02", 2));
        QVERIFY(raw.send(QByteArray(1, '\x01')));
        QCOMPARE(raw.read(1, 5000), QByteArray());
        QVERIFY(raw.closedByPeer());
    }

    void clientInitNames_data()
    {
        QTest::addColumn<QByteArray>("clientInit");
        QTest::addColumn<bool>("served");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("shared, no name") << QByteArray(1, '\x01') << true << QByteArray();
        QTest::newRow("not shared") << QByteArray(1, '\x00') << true << QByteArray();
        QTest::newRow("8-bit name") << (QByteArray("\x03\x04", 2) + "abcd") << true << QByteArray("abcd");
        QTest::newRow("UTF-16 abc") << (QByteArray("\x07\x06", 2) + utf16(QStringLiteral("abc"))) << true << QByteArray("abc");
        QTest::newRow("UTF-16 non-Latin") << (QByteArray("\x07\x04", 2) + utf16(QStringLiteral("\u00e9\u4e16"))) << true
                                          << QStringLiteral("\u00e9\u4e16").toUtf8();
        QTest::newRow("length 255") << (QByteArray("\x02\xff", 2) + QByteArray(255, 'x')) << false << QByteArray();
    }

    void clientInitNames()
    {
        QFETCH(QByteArray, clientInit);
        QFETCH(bool, served);
        QFETCH(QByteArray, name);
        QFile::remove(m_viewerLog);
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QCOMPARE(raw.authenticate(), QByteArray(4, '\0'));
        QVERIFY(raw.send(clientInit));
        if (!served) {
            QCOMPARE(raw.read(1, 5000), QByteArray());
            QVERIFY(raw.closedByPeer());
            return;
        }
        const QByteArray init = raw.read(24);
        QCOMPARE(init.size(), 24);
        QCOMPARE(int(RawRfbClient::get16(init, 0)), m_server->width());
        QCOMPARE(int(RawRfbClient::get16(init, 2)), m_server->height());
        // 32 bits, depth 24, little-endian true colour 888 with red at 16.
        QCOMPARE(init.mid(4, 16), QByteArray("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16));
        const QByteArray desktopName = raw.read(int(RawRfbClient::get32(init, 20)));
        QVERIFY2(desktopName.endsWith(" - service mode"), desktopName.constData());
        QCOMPARE(desktopName, desktopName.toLower());
        // The logging library beside the program learnt the viewer's name (none without a name).
        QFile log(m_viewerLog);
        const QByteArray logged = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        QCOMPARE(logged, name.isEmpty() ? QByteArray() : name + '\n');
    }

    void fullUpdateAfter301EmptyChecks()
    {
        // A viewer that never asks gets the whole screen once 301 capture cycles found it asking
        // for nothing.
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0}));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY2(raw.readUpdate(rects, announced, 90000), m_server->log().right(2000).constData());
        qint64 area = 0;
        for (const auto& rect : rects) {
            QCOMPARE(rect.encoding, 0);
            area += qint64(rect.width) * rect.height;
        }
        QCOMPARE(area, qint64(m_server->width()) * m_server->height());
    }

    void cacheRectanglesOneByOneUpToFive_data()
    {
        QTest::addColumn<int>("areas");
        QTest::newRow("5 areas") << 5;
        QTest::newRow("6 areas") << 6;
    }

    void cacheRectanglesOneByOneUpToFive()
    {
        QFETCH(int, areas);
        // The cache is shared by the server's viewers, so a viewer's encodings switch it off for
        // all while there is more than one: the sessions of the tests before must be gone (on a
        // loaded machine the server may still be ending them), or this one rightly gets no cache.
        using namespace TcpConnections;
        QTRY_COMPARE_WITH_TIMEOUT(serverSide(m_server->port(), {Established, CloseWait, FinWait1, FinWait2}), 0,
                                  TestEnvironment::ConditionTimeout);
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0, -65535}));
        // The first incremental request brings the whole screen; later ones only changes.
        QVERIFY(raw.requestUpdate(true));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced, UpdateWaitMs));

        // Separate blocks in one row, drawn and then restored: the restored pixels are what the
        // cache holds.
        QList<QRect> drawn;
        for (int i = 0; i < areas; ++i) {
            drawn << QRect(8 + i * 96, 264, 16, 16);
        }
        // A viewer's encodings clear the cache every viewer shares and make the whole frame
        // compare as changed at the capture's next look, which on a loaded machine may come only
        // after the drawing: the drawn blocks then replace nothing the cache could give back, and
        // their restore goes as fresh pixels, rightly. One round of drawing and restoring first
        // leaves the cache holding these blocks whatever the timing; the drawing of the round
        // that counts may then come from the cache too.
        for (int round = 0; round < 2; ++round) {
            for (const auto& rect : drawn) {
                m_server->fillRect(rect, 0xFF00FF);
            }
            QVERIFY(drainUntilCovered(raw, drawn, false));
            for (const auto& rect : drawn) {
                m_server->restoreArea(rect);
            }
            if (round == 0) {
                QVERIFY(drainUntilCovered(raw, drawn, false));
            }
        }
        QVERIFY2(drainUntilCovered(raw, drawn, true), qPrintable(m_lastUpdate));
        if (areas <= 5) {
            QCOMPARE(m_cacheRects, areas);
            QCOMPARE(m_zippedCount, 0);
        } else {
            QCOMPARE(m_cacheRects, 0);
            QCOMPARE(m_zippedCount, areas);
        }
    }

    void cutTextAndDesktopSizeAreDroppedAndTheSessionGoesOn()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0}));
        QVERIFY(raw.send(clientCutText(5, "hello")));
        QVERIFY(raw.send(QByteArray(100000, '\0').prepend(clientCutText(100000, {}))));
        // SetDesktopSize with two screens.
        QVERIFY(raw.send(QByteArray("\xfb\x00\x01\x00\x00\xc8\x02\x00", 8) + QByteArray(32, '\x01')));
        // An incremental request for nothing is ignored, not fatal.
        QVERIFY(raw.requestUpdate(true, 0, 0, 0, 0));
        QVERIFY(raw.requestUpdate(true, 0, 0, 0, 0));
        QVERIFY(raw.requestUpdate(false));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced, UpdateWaitMs));
        QVERIFY(!rects.empty());
    }

    void oversizedCutTextEndsTheSession()
    {
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QVERIFY(raw.handshake());
        QVERIFY(raw.send(clientCutText(0x7FFFFFFF, "x")));
        QVERIFY(raw.closedByPeer());
    }

    void scaleRequests_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("width");
        QTest::newRow("scale 2") << QByteArray("\x08\x02\x00\x00", 4)
                                 << (QByteArray("\x04\x00", 2) + RawRfbClient::be16(320) + RawRfbClient::be16(240)) << 320;
        QTest::newRow("scale 2, second form")
            << QByteArray("\x0f\x02\x00\x00", 4)
            << (QByteArray("\x0f\x00", 2) + RawRfbClient::be16(640) + RawRfbClient::be16(480) + RawRfbClient::be16(320) +
                RawRfbClient::be16(240) + QByteArray(2, '\0'))
            << 320;
        QTest::newRow("divisor 0 ignored") << QByteArray("\x08\x00\x00\x00", 4) << QByteArray() << 640;
        QTest::newRow("divisor 10 ignored") << QByteArray("\x08\x0a\x00\x00", 4) << QByteArray() << 640;
    }

    void scaleRequests()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        QFETCH(int, width);
        // The scale belongs to the framebuffer every viewer shares: a server of its own.
        VncServerOnXvfb server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        RawRfbClient raw;
        QVERIFY(raw.connect(server.port()));
        QVERIFY(raw.handshake());
        QVERIFY(raw.setEncodings({0}));
        QVERIFY(raw.send(request));
        QVERIFY(raw.requestUpdate(false));
        if (!answer.isEmpty()) {
            QCOMPARE(raw.read(answer.size()), answer);
        }
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw.readUpdate(rects, announced, UpdateWaitMs));
        int right = 0;
        for (const auto& rect : rects) {
            right = std::max(right, rect.x + rect.width);
        }
        QCOMPARE(right, width);
    }

    void greyFlagOfThePixelFormat()
    {
        VncServerOnXvfb server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        RawRfbClient raw;
        QVERIFY(raw.connect(server.port()));
        QVERIFY(raw.handshake());
        // The server's own format with the first padding byte set to 1.
        QByteArray format = raw.pixelFormat;
        format[13] = 1;
        QVERIFY(raw.send(QByteArray("\x00\x00\x00\x00", 4) + format));
        QVERIFY(raw.setEncodings({0}));
        // The screen is grabbed again in grey; a full update after that shows no colour.
        const auto colouredPixels = [&] {
            std::vector<RawRfbClient::Rect> rects;
            int announced = 0;
            if (!raw.requestUpdate(false) || !raw.readUpdate(rects, announced, UpdateWaitMs)) {
                return -1;
            }
            int coloured = 0;
            for (const auto& rect : rects) {
                for (int i = 0; i + 3 < rect.body.size(); i += 4) {
                    coloured += rect.body[i] != rect.body[i + 1] || rect.body[i + 1] != rect.body[i + 2] ? 1 : 0;
                }
            }
            return coloured;
        };
        int coloured = -1;
        QElapsedTimer timer;
        timer.start();
        while (coloured != 0 && timer.elapsed() < 20000) {
            coloured = colouredPixels();
            QVERIFY(coloured >= 0);
        }
        QCOMPARE(coloured, 0);
    }

    void unauthenticatedConnectionsAreClosed()
    {
        VncServerOnXvfb server;
        QVERIFY2(server.start(VncServerOnXvfb::DefaultPassword, {QStringLiteral("CORLAN_VNC_HANDSHAKE_TIMEOUT_MS=1500")}),
                 qPrintable(server.error()));
        RawRfbClient silent;
        QVERIFY(silent.connect(server.port()));
        QCOMPARE(silent.read(12), Version38);
        RawRfbClient challenged;
        QVERIFY(challenged.connect(server.port()));
        QCOMPARE(challenged.read(12), Version38);
        QVERIFY(challenged.send(Version38));
        QCOMPARE(challenged.read(2), QByteArray("\x01\x02", 2));
        QVERIFY(challenged.send("\x02"));
        QCOMPARE(challenged.read(16).size(), 16);
        RawRfbClient served;
        QVERIFY(served.connect(server.port()));
        QVERIFY(served.handshake());

        QElapsedTimer timer;
        timer.start();
        QVERIFY(silent.closedByPeer(20000));
        QVERIFY(challenged.closedByPeer(20000));
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        // The authenticated viewer stays.
        QVERIFY(served.setEncodings({0}));
        QVERIFY(served.requestUpdate(false));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(served.readUpdate(rects, announced, UpdateWaitMs));
    }

private:
    // Reads updates (asking incrementally) until they have covered every area; counts the cache
    // rectangles and the zipped ones of the updates read.
    bool drainUntilCovered(RawRfbClient& raw, const QList<QRect>& areas, bool cached)
    {
        m_cacheRects = 0;
        m_zippedCount = 0;
        QRegion seen;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < UpdateWaitMs) {
            if (!raw.requestUpdate(true)) {
                return false;
            }
            std::vector<RawRfbClient::Rect> rects;
            int announced = 0;
            if (!raw.readUpdate(rects, announced, UpdateWaitMs)) {
                return false;
            }
            m_lastUpdate.clear();
            for (const auto& rect : rects) {
                m_lastUpdate += QStringLiteral("%1,%2 %3x%4 %5; ").arg(rect.x).arg(rect.y).arg(rect.width).arg(rect.height).arg(rect.encoding);
                if (rect.encoding == int32_t(0xFFFF0000u)) {
                    ++m_cacheRects;
                    seen += QRect(rect.x, rect.y, rect.width, rect.height);
                } else if (rect.encoding == int32_t(0xFFFF0007u)) {
                    m_zippedCount += rect.x;
                    QByteArray packed(rect.x * 8, '\0');
                    uLongf size = uLongf(packed.size());
                    const QByteArray& body = rect.body;
                    if (uncompress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.constData()),
                                   uLong(body.size())) != Z_OK) {
                        return false;
                    }
                    for (int i = 0; i < rect.x; ++i) {
                        seen += QRect(RawRfbClient::get16(packed, i * 8), RawRfbClient::get16(packed, i * 8 + 2),
                                      RawRfbClient::get16(packed, i * 8 + 4), RawRfbClient::get16(packed, i * 8 + 6));
                    }
                } else if (!cached && rect.encoding == 0) {
                    seen += QRect(rect.x, rect.y, rect.width, rect.height);
                }
            }
            bool all = true;
            for (const auto& area : areas) {
                all = all && (QRegion(area) - seen).isEmpty();
            }
            if (all) {
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<VncServerOnXvfb> m_server;
    QTemporaryDir m_logDir;
    QString m_viewerLog;
    int m_cacheRects{0};
    int m_zippedCount{0};
    QString m_lastUpdate;
};

CORLAN_TEST_GUILESS_MAIN(RfbExchangeTest)
#include "test_rfbexchange.moc"
