#include <QtTest>

#include "CoreTestSupport.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"

namespace
{

constexpr int Block = 32;

// The 32-pixel blocks an area touches.
QRect blocksOf(const QRect& area)
{
    const int left = area.left() / Block * Block;
    const int top = area.top() / Block * Block;
    const int right = (area.right() / Block + 1) * Block;
    const int bottom = (area.bottom() / Block + 1) * Block;
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

QString describe(const std::vector<QRect>& rects)
{
    QStringList parts;
    for (const auto& rect : rects) {
        parts << QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
    }
    return parts.join(QStringLiteral("; "));
}

}

#define VERIFY_SHOWS_SCREEN(viewer, server) \
    do { \
        QString why; \
        QVERIFY2((server).shownBy(viewer, why), qPrintable(why)); \
    } while (false)

// libvncclient viewers against the plug-in serving a private Xvfb.
class XvfbViewerTest : public QObject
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
            // The lock-order check ends the server with a fatal line when it finds a violation.
            QVERIFY2(!m_server->log().contains("lock order"), m_server->log().right(2000).constData());
        }
    }

    void firstFrameIsPixelExact_data()
    {
        QTest::addColumn<QByteArray>("encodings");
        QTest::addColumn<int>("bitsPerPixel");
        QTest::newRow("raw 32") << QByteArray("raw") << 32;
        QTest::newRow("hextile 16") << QByteArray("hextile") << 16;
        QTest::newRow("tight 32") << QByteArray("tight") << 32;
        QTest::newRow("zlib 32") << QByteArray("zlib") << 32;
    }

    void firstFrameIsPixelExact()
    {
        QFETCH(QByteArray, encodings);
        QFETCH(int, bitsPerPixel);
        VncTestClient viewer(encodings.constData(), bitsPerPixel);
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        QCOMPARE(viewer.width(), m_server->width());
        QCOMPARE(viewer.height(), m_server->height());
        VERIFY_SHOWS_SCREEN(viewer, *m_server);
    }

    void drawingSendsOnlyItsBlocks()
    {
        VncTestClient viewer("raw copyrect");
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        VERIFY_SHOWS_SCREEN(viewer, *m_server);
        // Whatever the start still brings (the viewer's own full requests) comes first.
        QVERIFY(viewer.waitQuiet());

        const int before = viewer.updates();
        const QRect drawn(100, 70, 40, 30);
        m_server->fillRect(drawn, 0x12AB34);
        VERIFY_SHOWS_SCREEN(viewer, *m_server);
        const auto rects = viewer.rectsSince(before);
        QVERIFY(!rects.empty());
        const QRect allowed = blocksOf(drawn);
        for (const auto& rect : rects) {
            QVERIFY2(allowed.contains(rect), qPrintable(describe(rects)));
        }

        // Put the picture back for the other cases.
        m_server->restoreArea(drawn);
        VERIFY_SHOWS_SCREEN(viewer, *m_server);
    }

    void movedWindowArrivesAsCopy()
    {
        // Window moves are found by the polling capture.
        VncServerOnXvfb polling;
        QVERIFY2(polling.start(VncServerOnXvfb::DefaultPassword, {}, VncServerOnXvfb::Capture::Polling),
                 qPrintable(polling.error()));
        VncTestClient viewer("copyrect raw");
        QVERIFY2(viewer.connect(polling.port()), qPrintable(viewer.error()));
        const auto window = polling.createWindow(QRect(200, 150, 120, 80), 0x3366CC);
        VERIFY_SHOWS_SCREEN(viewer, polling);
        // Whatever the start still brings (the whole picture again after the capture's second
        // cycle, when it dropped something) comes first.
        QVERIFY(viewer.waitQuiet());

        const int before = viewer.updates();
        polling.moveWindow(window, 217, 150);
        VERIFY_SHOWS_SCREEN(viewer, polling);
        const auto copies = viewer.copiesSince(before);
        QVERIFY2(!copies.empty(), qPrintable(describe(viewer.rectsSince(before))));
        for (const auto& copy : copies) {
            QCOMPARE(copy.destX - copy.srcX, 17);
            QCOMPARE(copy.destY - copy.srcY, 0);
        }
        polling.destroyWindow(window);
        VERIFY_SHOWS_SCREEN(viewer, polling);
    }

    void cursorShapeAndLastRect()
    {
        // Tight counts open (0xFFFF, ended by LastRect); cursor shapes need PointerPos as well,
        // which libvncclient announces with them.
        m_server->showPointer(true);
        VncTestClient viewer("tight copyrect", 32, true);
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        const bool shape = viewer.waitUntil([&] { return viewer.cursorShapes() > 0; }, 15000);
        m_server->showPointer(false);
        QVERIFY2(shape, qPrintable(m_server->log().right(3000)));
        // The viewer draws the pointer itself, so the picture is the screen's.
        VERIFY_SHOWS_SCREEN(viewer, *m_server);
    }

    void liveResizeReachesTheViewers_data()
    {
        QTest::addColumn<bool>("polling");
        QTest::newRow("capture engine") << false;
        QTest::newRow("polling") << true;
    }

    void liveResizeReachesTheViewers()
    {
        QFETCH(bool, polling);
        // A server of its own: the shared one's screen size stays as the other cases expect.
        auto own = std::make_unique<VncServerOnXvfb>();
        QVERIFY2(own->start(VncServerOnXvfb::DefaultPassword, {},
                            polling ? VncServerOnXvfb::Capture::Polling : VncServerOnXvfb::Capture::Engine),
                 qPrintable(own->error()));
        VncServerOnXvfb* server = own.get();
        // Two viewers of different formats and encodings follow the same screen.
        VncTestClient first("hextile copyrect");
        VncTestClient second("tight copyrect", 16);
        for (auto* viewer : {&first, &second}) {
            QVERIFY2(viewer->connect(server->port()), qPrintable(viewer->error()));
            VERIFY_SHOWS_SCREEN(*viewer, *server);
        }
        // A viewer that announced DesktopSize only gets the first report as such (it reads no
        // more after that and leaves, so its unread updates cannot hold the server up).
        auto raw = std::make_unique<RawRfbClient>();
        QVERIFY(raw->connect(server->port()));
        QVERIFY(raw->handshake());
        QVERIFY(raw->setEncodings({0, -223}));
        QVERIFY(raw->requestUpdate(false));
        std::vector<RawRfbClient::Rect> rects;
        int announced = 0;
        QVERIFY(raw->readUpdate(rects, announced, 30000));

        struct Size
        {
            int width, height;
        };
        // Smaller, then back: Xvfb does not grow beyond its start size.
        for (const Size size : {Size{480, 352}, Size{640, 480}}) {
            QVERIFY2(server->resizeScreen(size.width, size.height), "the X server refused the size");
            if (raw) {
                bool reported = false;
                while (!reported && raw->requestUpdate(true) && raw->readUpdate(rects, announced, 30000)) {
                    for (const auto& rect : rects) {
                        reported = reported || (rect.encoding == -223 && rect.width == size.width && rect.height == size.height);
                    }
                }
                QVERIFY(reported);
                raw.reset();
            }
            for (auto* viewer : {&first, &second}) {
                const int changes = viewer->sizeChanges();
                QVERIFY2(viewer->waitUntil([&] { return viewer->width() == size.width && viewer->height() == size.height; }),
                         qPrintable(QStringLiteral("%1x%2 / ").arg(viewer->width()).arg(viewer->height()) + viewer->error()));
                QVERIFY(viewer->sizeChanges() > changes);
                VERIFY_SHOWS_SCREEN(*viewer, *server);
            }
            // Changes at the new size reach both, up to its right and bottom edge.
            const QRect drawn(size.width - 40, size.height - 30, 40, 30);
            server->fillRect(drawn, 0x5A2D81);
            for (auto* viewer : {&first, &second}) {
                VERIFY_SHOWS_SCREEN(*viewer, *server);
            }
            server->restoreArea(drawn);
            for (auto* viewer : {&first, &second}) {
                VERIFY_SHOWS_SCREEN(*viewer, *server);
            }
            // A viewer that comes now is told the new size at once.
            VncTestClient late("raw");
            QVERIFY2(late.connect(server->port()), qPrintable(late.error()));
            QCOMPARE(late.width(), size.width);
            QCOMPARE(late.height(), size.height);
            VERIFY_SHOWS_SCREEN(late, *server);
        }
        QVERIFY(server->serverRunning());
        own->stop();
        QVERIFY2(!own->log().contains("lock order"), own->log().right(2000).constData());
    }

    void wrongPasswordIsRejected()
    {
        VncTestClient viewer("raw");
        QVERIFY(!viewer.connect(m_server->port(), "wrongpw1"));
        QVERIFY2(viewer.error().contains(QStringLiteral("authentication rejected")), qPrintable(viewer.error()));
        RawRfbClient raw;
        QVERIFY(raw.connect(m_server->port()));
        QCOMPARE(raw.authenticate("wrongpw1"), RawRfbClient::be32(1));
        QCOMPARE(raw.read(4), RawRfbClient::be32(23));
        QCOMPARE(raw.read(23), QByteArray("authentication rejected"));
        QVERIFY(raw.closedByPeer());
    }

private:
    std::unique_ptr<VncServerOnXvfb> m_server;
};

CORLAN_TEST_GUILESS_MAIN(XvfbViewerTest)
#include "test_xvfbviewer.moc"
