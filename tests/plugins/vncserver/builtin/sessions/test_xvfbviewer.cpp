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
        const auto expected = m_server->screen();
        QVERIFY2(viewer.waitForFrame(expected), qPrintable(viewer.difference(expected)));
    }

    void drawingSendsOnlyItsBlocks()
    {
        VncTestClient viewer("raw copyrect");
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        QVERIFY(viewer.waitForFrame(m_server->screen()));

        const int before = viewer.updates();
        const QRect drawn(100, 70, 40, 30);
        m_server->fillRect(drawn, 0x12AB34);
        const auto expected = m_server->screen();
        QVERIFY(viewer.waitForFrame(expected));
        const auto rects = viewer.rectsSince(before);
        QVERIFY(!rects.empty());
        const QRect allowed = blocksOf(drawn);
        for (const auto& rect : rects) {
            QVERIFY2(allowed.contains(rect), qPrintable(describe(rects)));
        }

        // Put the picture back for the other cases.
        m_server->restoreArea(drawn);
        QVERIFY(viewer.waitForFrame(m_server->screen()));
    }

    void movedWindowArrivesAsCopy()
    {
        // Window moves are found by the polling capture.
        VncServerOnXvfb polling;
        QVERIFY2(polling.start(VncServerOnXvfb::DefaultPassword, {}, VncServerOnXvfb::Capture::Polling),
                 qPrintable(polling.error()));
        VncTestClient viewer("copyrect raw");
        QVERIFY2(viewer.connect(polling.port()), qPrintable(viewer.error()));
        const QRect pointer = polling.pointerArea();
        const auto window = polling.createWindow(QRect(200, 150, 120, 80), 0x3366CC);
        const auto shown = polling.screen();
        QVERIFY2(viewer.waitForFrame(shown, 30000, pointer), qPrintable(viewer.difference(shown, pointer)));

        const int before = viewer.updates();
        polling.moveWindow(window, 217, 150);
        const auto moved = polling.screen();
        QVERIFY2(viewer.waitForFrame(moved, 30000, pointer), qPrintable(viewer.difference(moved, pointer)));
        const auto copies = viewer.copiesSince(before);
        QVERIFY2(!copies.empty(), qPrintable(describe(viewer.rectsSince(before))));
        for (const auto& copy : copies) {
            QCOMPARE(copy.destX - copy.srcX, 17);
            QCOMPARE(copy.destY - copy.srcY, 0);
        }
        polling.destroyWindow(window);
        QVERIFY(viewer.waitForFrame(polling.screen(), 30000, pointer));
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
        const auto expected = m_server->screen();
        QVERIFY2(viewer.waitForFrame(expected), qPrintable(viewer.difference(expected)));
    }

    void resizeReportsTheNewSize()
    {
        VncTestClient viewer("raw copyrect");
        QVERIFY2(viewer.connect(m_server->port()), qPrintable(viewer.error()));
        QVERIFY(viewer.waitForFrame(m_server->screen()));
        if (!m_server->resizeScreen(800, 600)) {
            QSKIP("this Xvfb cannot change its size with xrandr");
        }
        QVERIFY2(viewer.waitUntil([&] { return viewer.width() == 800 && viewer.height() == 600; }),
                 qPrintable(m_server->log().right(3000)));
        QVERIFY(viewer.sizeChanges() >= 1);
        QVERIFY(viewer.waitForFrame(m_server->screen()));
        QVERIFY(m_server->resizeScreen(640, 480));
        QVERIFY(viewer.waitUntil([&] { return viewer.width() == 640; }));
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
