#include <QtTest>

#include <sys/resource.h>

#include <QDir>
#include <QRandomGenerator>

#include "CoreTestSupport.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"

// Hostile or merely unlucky viewers against the plug-in serving a private Xvfb: formats it cannot
// translate, a viewer that stops reading, an accept that fails for want of descriptors, and
// bursts of tiny changes. Whatever one viewer does, the server stays up and the others are served.
namespace
{

struct PixelFormat
{
    int bitsPerPixel, depth, bigEndian, trueColour, redMax, greenMax, blueMax, redShift, greenShift, blueShift;
};

QByteArray setPixelFormat(const PixelFormat& f)
{
    QByteArray message("\x00\x00\x00\x00", 4);
    message += char(f.bitsPerPixel);
    message += char(f.depth);
    message += char(f.bigEndian);
    message += char(f.trueColour);
    message += RawRfbClient::be16(uint32_t(f.redMax)) + RawRfbClient::be16(uint32_t(f.greenMax))
        + RawRfbClient::be16(uint32_t(f.blueMax));
    message += char(f.redShift);
    message += char(f.greenShift);
    message += char(f.blueShift);
    message += QByteArray(3, '\0');
    return message;
}

const PixelFormat Little32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat Big32 = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat Map8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0};
const PixelFormat Map16 = {16, 16, 0, 0, 0, 0, 0, 0, 0, 0};
const PixelFormat True8 = {8, 8, 0, 1, 7, 7, 3, 5, 2, 0};
const PixelFormat Bits0 = {0, 0, 0, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat Bits7 = {7, 6, 0, 1, 3, 3, 3, 4, 2, 0};
const PixelFormat Bits24 = {24, 24, 0, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat Bits64 = {64, 24, 0, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat ZeroGreen = {32, 24, 0, 1, 255, 0, 255, 16, 8, 0};
const PixelFormat Shift32 = {32, 24, 0, 1, 255, 255, 255, 32, 8, 0};
const PixelFormat Little565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};

constexpr int32_t Raw = 0, CoRRE = 4, Hextile = 5, Zlib = 6, Tight = 7, Ultra = 9, ZlibHex = 8;

using Sequence = QList<PixelFormat>;

}

Q_DECLARE_METATYPE(Sequence)

class ViewerFaultsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<VncServerOnXvfb>();
        if (!m_server->start()) {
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

    void pixelFormats_data()
    {
        QTest::addColumn<Sequence>("formats");
        QTest::addColumn<int>("encoding");
        QTest::addColumn<bool>("served");

        QTest::newRow("32 BE, then colour map at 16, raw") << Sequence{Big32, Map16} << Raw << false;
        QTest::newRow("32 BE, then colour map at 16, tight") << Sequence{Big32, Map16} << Tight << false;
        QTest::newRow("0 bpp, tight") << Sequence{Bits0} << Tight << false;
        QTest::newRow("7 bpp, tight") << Sequence{Bits7} << Tight << false;
        QTest::newRow("24 bpp, raw") << Sequence{Bits24} << Raw << false;
        QTest::newRow("64 bpp, raw") << Sequence{Bits64} << Raw << false;
        QTest::newRow("colour map at 16, hextile") << Sequence{Map16} << Hextile << false;
        QTest::newRow("colour map at 16, tight") << Sequence{Map16} << Tight << false;
        QTest::newRow("8 true colour, then 64 bpp") << Sequence{True8, Bits64} << Raw << false;
        QTest::newRow("8 true colour, then 64 bpp, zlib") << Sequence{True8, Bits64} << Zlib << false;
        QTest::newRow("zero green maximum, corre") << Sequence{ZeroGreen} << CoRRE << false;
        QTest::newRow("shift of 32, zlibhex") << Sequence{Shift32} << ZlibHex << false;
        QTest::newRow("16 565, then 7 bpp, ultra") << Sequence{Little565, Bits7} << Ultra << false;
        // What can be translated is served, also after a refused attempt elsewhere.
        QTest::newRow("colour map at 8, hextile") << Sequence{Map8} << Hextile << true;
        QTest::newRow("colour map at 8, tight") << Sequence{Map8} << Tight << true;
        QTest::newRow("32 BE, tight") << Sequence{Big32} << Tight << true;
        QTest::newRow("8 true colour, then 32 LE, raw") << Sequence{True8, Little32} << Raw << true;
    }

    // Each sequence is followed by a full update request. A format that cannot be translated
    // ends that session only; the viewer watching all along keeps receiving, and a viewer that
    // connects afterwards decodes the screen exactly.
    void pixelFormats()
    {
        QFETCH(Sequence, formats);
        QFETCH(int, encoding);
        QFETCH(bool, served);

        VncTestClient watcher("raw");
        QVERIFY2(watcher.connect(m_server->port()), qPrintable(watcher.error()));
        QVERIFY2(watcher.waitForFrame(m_server->screen()), qPrintable(watcher.difference(m_server->screen())));

        RawRfbClient hostile;
        QVERIFY(hostile.connect(m_server->port()));
        QVERIFY(hostile.handshake());
        QByteArray messages;
        for (const auto& format : formats) {
            messages += setPixelFormat(format);
        }
        QVERIFY(hostile.send(messages));
        QVERIFY(hostile.setEncodings({encoding}));
        QVERIFY(hostile.requestUpdate(false));
        if (served) {
            // A colour map or an update: anything but the end of the connection.
            QVERIFY(!hostile.read(1, 10000).isEmpty());
        } else {
            QVERIFY(hostile.closedByPeer(15000));
        }
        QVERIFY2(m_server->serverRunning(), m_server->log().right(3000).constData());

        const QRect area(20 + QRandomGenerator::global()->bounded(200), 30, 40, 20);
        m_server->fillRect(area, 0x10A0F0);
        QVERIFY2(watcher.waitForFrame(m_server->screen()), qPrintable(watcher.difference(m_server->screen())));
        m_server->restoreArea(area);

        for (const int bitsPerPixel : {32, 16}) {
            VncTestClient after("tight hextile zlib raw", bitsPerPixel);
            QVERIFY2(after.connect(m_server->port()), qPrintable(after.error()));
            QVERIFY2(after.waitForFrame(m_server->screen()), qPrintable(after.difference(m_server->screen())));
        }
        QVERIFY(watcher.waitForFrame(m_server->screen()));
        if (!served) {
            QVERIFY(m_server->log().contains("remote pixel format invalid"));
        }
    }

    // The stalled viewer has asked for a whole screen of raw pixels and reads nothing: the server
    // cannot write it out, and before, it waited holding the lock every session and the capture
    // share. Another viewer's next update must come at the pace of the capture regardless.
    void stalledViewerHoldsUpNobodyElse()
    {
        VncTestClient other("raw");
        QVERIFY2(other.connect(m_server->port()), qPrintable(other.error()));
        QVERIFY(other.waitForFrame(m_server->screen()));

        RawRfbClient stalled;
        QVERIFY(stalled.connect(m_server->port(), 4096));
        QVERIFY(stalled.handshake());
        QVERIFY(stalled.setEncodings({Raw}));
        for (int i = 0; i < 4; ++i) {
            QVERIFY(stalled.requestUpdate(false));
        }
        // Long enough for the writes to fill both socket buffers.
        QTest::qWait(1500);

        for (int round = 0; round < 3; ++round) {
            const QRect area(100 + 50 * round, 200, 30, 30);
            m_server->fillRect(area, 0x00FF00 + uint32_t(round));
            QElapsedTimer timer;
            timer.start();
            QVERIFY2(other.waitForFrame(m_server->screen(), 10000), qPrintable(other.difference(m_server->screen())));
            // One capture cycle and the send of a small update, with room for a loaded machine.
            QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
            m_server->restoreArea(area);
        }
        QVERIFY(other.waitForFrame(m_server->screen()));
        QVERIFY(m_server->serverRunning());
    }

    // With no descriptor left, accept fails while the socket still listens: viewers that connect
    // meanwhile wait in the queue and are served once descriptors are free again.
    void acceptRecoversFromTheDescriptorLimit()
    {
        const pid_t pid = pid_t(m_server->process().processId());
        rlimit previous{};
        QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, nullptr, &previous), 0);
        // A limit below every descriptor number in use: descriptors already open stay usable, and
        // no new one can be had, whichever number is free.
        const rlimit exhausted{3, previous.rlim_max};
        QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
        // An accept that is already waiting has its descriptor number: the first connection may
        // still be taken, the next accept cannot get one.
        RawRfbClient first;
        const bool firstConnected = first.connect(m_server->port());
        first.read(12, 1500);
        RawRfbClient waiting;
        const bool connected = waiting.connect(m_server->port());
        const bool servedAtTheLimit = !waiting.read(12, 1500).isEmpty();
        QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &previous, nullptr), 0);
        QVERIFY(firstConnected && connected);
        QVERIFY2(!servedAtTheLimit, "the limit did not hold: the test proves nothing");

        QCOMPARE(waiting.read(12, 10000), QByteArray("RFB 003.008\n"));
        VncTestClient viewer("raw");
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        QVERIFY(viewer.waitForFrame(m_server->screen()));
        // Logged once for the whole run of failures, not once per retry.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->log().count("accept failed (Too many open files)") == 1, 5000);
    }

    void burstOfTinyChanges_data()
    {
        QTest::addColumn<int>("capture");
        QTest::newRow("capture engine") << int(VncServerOnXvfb::Capture::Engine);
        QTest::newRow("polling") << int(VncServerOnXvfb::Capture::Polling);
    }

    // 200 rectangles of 1 to 8 pixels drawn back to back (the trail of a moving object on the
    // teacher's thumbnail): every one of them reaches the viewer within a few capture cycles.
    void burstOfTinyChanges()
    {
        QFETCH(int, capture);

        VncServerOnXvfb server;
        QVERIFY2(server.start(VncServerOnXvfb::DefaultPassword, {}, VncServerOnXvfb::Capture(capture)),
            qPrintable(server.error()));
        const bool polling = VncServerOnXvfb::Capture(capture) == VncServerOnXvfb::Capture::Polling;
        const QRect ignore = polling ? server.pointerArea() : QRect();
        VncTestClient viewer("hextile raw");
        QVERIFY2(viewer.connect(server.port()), qPrintable(viewer.error()));
        QVERIFY2(viewer.waitForFrame(server.screen(), 30000, ignore),
            qPrintable(viewer.difference(server.screen(), ignore)));

        QRandomGenerator random(7);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 200; ++i) {
                const QRect rect(int(random.bounded(server.width() - 8)), int(random.bounded(server.height() - 8)),
                    1 + int(random.bounded(8)), 1 + int(random.bounded(8)));
                server.fillRect(rect, random.generate() & 0xFFFFFF);
            }
            const auto expected = server.screen();
            QElapsedTimer timer;
            timer.start();
            QVERIFY2(viewer.waitForFrame(expected, 30000, ignore), qPrintable(viewer.difference(expected, ignore)));
            // Within 2 s on an idle machine; the bound leaves room for a loaded one.
            QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
            qInfo("burst %d exact after %lld ms", round, qint64(timer.elapsed()));
        }
        QVERIFY(server.serverRunning());
    }

private:
    std::unique_ptr<VncServerOnXvfb> m_server;
};

CORLAN_TEST_GUILESS_MAIN(ViewerFaultsTest)
#include "test_viewerfaults.moc"
