#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "DecodeFixtures.h"
#include "RfbTestViewer.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "VncServerOnXvfb.h"
#include "VncTestClient.h"
#include "ZlibHexViewer.h"

#include "../DisplayShots.h"

// The encoders as the built-in server uses them on a real screen: the plug-in serves a private
// Xvfb, the test paints random areas on it and viewers (libvncclient, or the test decoder for what
// libvncclient cannot read) must show the screen pixel for pixel.
//
// The areas cover whole 32 x 32 blocks and change every pixel in them: the capture compares each
// block row over a quarter of its width only (the low-accuracy compare) and checks an area the
// capture engine reported once, so a change of a few pixels in a block can stay unseen; that is the
// capture's matter, not the encoders'.

namespace
{

using Format = RfbTestViewer::Format;
using DecodeFixtures::Area;

constexpr int Width = 320;
constexpr int Height = 200;
constexpr int Updates = 50;
constexpr int Block = 32;

// A random area of whole blocks (cut at the screen's edge).
Area randomBlockArea(QRandomGenerator& random)
{
    const int columns = (Width + Block - 1) / Block;
    const int rows = (Height + Block - 1) / Block;
    const int x = int(random.bounded(columns));
    const int y = int(random.bounded(rows));
    const int w = 1 + int(random.bounded(columns - x));
    const int h = 1 + int(random.bounded(rows - y));
    return {x * Block, y * Block, qMin(w * Block, Width - x * Block), qMin(h * Block, Height - y * Block)};
}

// Paints the area of the picture with the patch (area.width × area.height), every pixel changed.
Area paintArea(std::vector<uint32_t>& picture, const Area& area, const std::vector<uint32_t>& patch)
{
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            auto& pixel = picture[size_t(area.y + y) * Width + size_t(area.x + x)];
            const auto next = patch[size_t(y) * size_t(area.width) + size_t(x)];
            pixel = next != pixel ? next : next ^ 0x808080;
        }
    }
    return area;
}

// Paints the area of the picture with one of the four kinds of content, every pixel changed.
Area paintBlockArea(std::vector<uint32_t>& picture, const Area& area, QRandomGenerator& random)
{
    static const QStringList kinds = {"solid", "checkerboard", "text", "noise"};
    return paintArea(picture, area,
                     DecodeFixtures::fixture(kinds[int(random.bounded(4))], area.width, area.height,
                                             int(random.bounded(100))));
}

// Smooth colour gradients, as a photograph has them (JPEG's kind of content).
std::vector<uint32_t> photo(int width, int height, int variant)
{
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int r = 128 + int(90 * std::sin((x + 2 * y) / 13.0 + variant));
            const int g = 128 + int(80 * std::cos((2 * x - y) / 11.0 + variant));
            const int b = (3 * x + y + 40 * variant) & 0xFF;
            pixels[size_t(y) * size_t(width) + size_t(x)] = uint32_t((r << 16) | (g << 8) | b);
        }
    }
    return pixels;
}

}

class XvfbEncodersTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The server's named events and shared memory (capture engine) stay apart from those of other
        // tests running at the same time.
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_server = std::make_unique<VncServerOnXvfb>(Width, Height);
        QVERIFY2(m_server->start(), qPrintable(m_server->error()));
        m_display = DisplayShots::open(m_server->xvfb());
        QVERIFY(m_display);
    }

    void cleanupTestCase()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
        m_server.reset();
    }

    void cleanup()
    {
        QVERIFY2(m_server->serverRunning(), m_server->log().constData());
    }

    void randomUpdates_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("format");
        // Tight without JPEG at a compression level; the test decoder for ZlibHex and for Ultra's LastRect.
        const QList<std::pair<const char*, Format>> formats = {
            {"32 bpp", Format::True32}, {"16 bpp", Format::Big16}, {"8 bpp", Format::True8}};
        for (const QByteArray encoding : {"hextile", "zlib"}) {
            for (const auto& format : formats) {
                QTest::addRow("%s %s", encoding.constData(), format.first) << encoding << int(format.second);
            }
        }
        for (const QByteArray encoding : {"tight1", "tight5", "tight9", "ultra", "ultra decoder", "zlibhex decoder"}) {
            QTest::addRow("%s 32 bpp", encoding.constData()) << encoding << int(Format::True32);
        }
    }

    // 50 updates of one to three random areas of the four kinds of content.
    void randomUpdates()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(int, format);
        QRandomGenerator random(quint32(format * 31 + encoding.size()));
        auto picture = m_server->screen();

        std::unique_ptr<RfbTestViewer> viewer;
        std::unique_ptr<ZlibHexViewer> decoder;
        if (encoding.endsWith(" decoder")) {
            decoder = std::make_unique<ZlibHexViewer>(Format(format));
            QVERIFY2(decoder->connect(m_server->port(), {encoding.startsWith("zlibhex") ? 8 : 9, -224},
                                      VncServerOnXvfb::DefaultPassword),
                     decoder->error().c_str());
        } else {
            const bool tight = encoding.startsWith("tight");
            viewer = std::make_unique<RfbTestViewer>(Format(format), tight ? "tight" : encoding.constData());
            if (tight) {
                viewer->setTightLevels(encoding.back() - '0', -1);
            }
            QVERIFY(viewer->connect(m_server->port(), VncServerOnXvfb::DefaultPassword));
        }
        const auto reached = [&](const std::vector<uint32_t>& pixels) {
            return decoder ? decoder->waitFor(pixels) : viewer->waitFor(pixels);
        };
        QVERIFY2(reached(picture), qPrintable(difference(picture, viewer.get())));
        for (int update = 0; update < Updates; ++update) {
            const int count = 1 + int(random.bounded(3));
            for (int i = 0; i < count; ++i) {
                show(picture, paintBlockArea(picture, randomBlockArea(random), random));
            }
            QVERIFY2(reached(picture), qPrintable(QStringLiteral("update %1 %2; %3").arg(update).arg(
                                           decoder ? QString::fromStdString(decoder->error()) : QString(),
                                           difference(picture, viewer.get()))));
        }
        if (decoder) {
            // Every update announced an open count and ended with LastRect.
            QVERIFY(decoder->updates() > Updates);
            QCOMPARE(decoder->lastRectUpdates(), decoder->updates());
            if (encoding.startsWith("zlibhex")) {
                QVERIFY(decoder->sawBothCompressedForms());
            }
        }
    }

    // Zlib, then Hextile, then Zlib again in one session: the deflate stream goes on (a second
    // zlib header or a lost stream would be an inflate error and a wrong picture).
    void zlibSurvivesSwitches()
    {
        QRandomGenerator random(5);
        auto picture = m_server->screen();
        RfbTestViewer viewer(Format::True32, "zlib");
        QVERIFY(viewer.connect(m_server->port(), VncServerOnXvfb::DefaultPassword));
        QVERIFY(viewer.waitFor(picture));
        for (const char* next : {"hextile", "zlib"}) {
            QVERIFY(viewer.setEncodings(next));
            for (int i = 0; i < 3; ++i) {
                show(picture, paintBlockArea(picture, randomBlockArea(random), random));
                QVERIFY(viewer.waitFor(picture));
            }
        }
    }

    // Tight with JPEG at quality 5 on a photo-like screen: close to it (PSNR above 30 dB) but not
    // equal, which only JPEG pieces make.
    void tightJpeg()
    {
        auto picture = m_server->screen();
        for (int y = 0; y < Height; ++y) {
            for (int x = 0; x < Width; ++x) {
                const int r = 128 + int(100 * std::sin(x / 23.0)), g = 128 + int(90 * std::cos(y / 17.0)),
                          b = (x + y) & 0xFF;
                picture[size_t(y) * Width + x] = uint32_t((r << 16) | (g << 8) | b);
            }
        }
        show(picture, {0, 0, Width, Height});
        RfbTestViewer viewer(Format::True32, "tight");
        viewer.setTightLevels(6, 5);
        QVERIFY(viewer.connect(m_server->port(), VncServerOnXvfb::DefaultPassword));
        double ratio = 0;
        const auto close = [&] {
            std::vector<uint32_t> shown(picture.size());
            memcpy(shown.data(), viewer.frame(), shown.size() * 4);
            ratio = DecodeFixtures::psnr(picture, shown);
            return std::isfinite(ratio) && ratio > 30;
        };
        QVERIFY2(viewer.waitFor({}, close), qPrintable(QString::number(ratio)));
    }

    // A 64 x 64 area of one colour inside a changed rectangle of noise arrives as one rectangle of
    // its own (Tight's fill).
    void uniformAreaIsOneFill()
    {
        auto picture = m_server->screen();
        VncTestClient viewer("tight", 32);
        QVERIFY2(viewer.connect(m_server->port(), VncServerOnXvfb::DefaultPassword), qPrintable(viewer.error()));
        QVERIFY2(viewer.waitForFrame(picture), qPrintable(viewer.difference(picture)));
        const int before = viewer.updates();

        const Area changed{64, 32, 160, 128};
        const Area uniform{112, 64, 64, 64};
        const auto noise = DecodeFixtures::fixture(QStringLiteral("noise"), changed.width, changed.height, 7);
        for (int y = 0; y < changed.height; ++y) {
            for (int x = 0; x < changed.width; ++x) {
                const int px = changed.x + x;
                const int py = changed.y + y;
                const bool inside = px >= uniform.x && px < uniform.x + uniform.width && py >= uniform.y &&
                                    py < uniform.y + uniform.height;
                picture[size_t(py) * Width + px] = inside ? 0x2a7f3c : noise[size_t(y) * changed.width + x];
            }
        }
        show(picture, changed);
        QVERIFY2(viewer.waitForFrame(picture), qPrintable(viewer.difference(picture)));
        const auto rects = viewer.rectsSince(before);
        const QRect fill(uniform.x, uniform.y, uniform.width, uniform.height);
        QVERIFY2(std::count(rects.cbegin(), rects.cend(), fill) == 1,
                 qPrintable(QStringLiteral("%1 rectangles, none of them the uniform area").arg(rects.size())));
    }

    void ultra2Shapes_data()
    {
        QTest::addColumn<QRect>("shape");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QList<int>>("encodings");
        QTest::newRow("40x40 JPEG") << QRect(40, 24, 40, 40) << "photo" << QList<int>{10};
        QTest::newRow("7x100 LZO") << QRect(150, 50, 7, 100) << "text" << QList<int>{9};
        QTest::newRow("7x100 noise: LZO or raw") << QRect(201, 61, 7, 100) << "noise" << QList<int>{9, 0};
        QTest::newRow("3x5 raw") << QRect(290, 170, 3, 5) << "text" << QList<int>{0};
    }

    // A raw viewer asks for Ultra2: a shape drawn as the only change between two of its update
    // requests arrives as one rectangle of exactly that area, in the form its size calls for, and
    // decodes to the screen (JPEG closer than 30 dB PSNR, LZO and raw exactly).
    //
    // The shape comes as a rectangle of its own when the capture learns of it from the display's
    // damage report. It can come inside a larger one: for an Ultra2 viewer the server sends the whole
    // screen every 2 s, and the capture's own sampling (mostly just after a viewer connected) finds
    // changes by 32 x 32 blocks. Seeing two updates that cover the shape without its own rectangle
    // (the second at the latest with the next whole screen), the test draws it again with other
    // content, a few times at most.
    void ultra2Shapes()
    {
        QFETCH(QRect, shape);
        QFETCH(QString, content);
        QFETCH(QList<int>, encodings);
        ZlibHexViewer viewer(Format::True32);
        QVERIFY2(viewer.connect(m_server->port(), {10, -224}, VncServerOnXvfb::DefaultPassword),
                 viewer.error().c_str());
        QVERIFY2(viewer.waitUntil([&] { return viewer.updates() >= 1; }), viewer.error().c_str());

        const Area area{shape.x(), shape.y(), shape.width(), shape.height()};
        std::optional<ZlibHexViewer::Rect> own;
        QStringList seen;
        for (int attempt = 0; attempt < 5 && !own; ++attempt) {
            auto picture = m_server->screen();
            paintArea(picture, area,
                      content == QLatin1String("photo")
                          ? photo(area.width, area.height, attempt)
                          : DecodeFixtures::fixture(content, area.width, area.height, attempt));
            size_t next = viewer.rects().size();
            std::set<int> covering;
            show(picture, area);
            const bool settled = viewer.waitUntil([&] {
                for (; next < viewer.rects().size(); ++next) {
                    const auto& rect = viewer.rects()[next];
                    const QRect where(rect.x, rect.y, rect.width, rect.height);
                    seen << QStringLiteral("update %1: (%2,%3 %4x%5) encoding %6")
                                .arg(rect.update).arg(rect.x).arg(rect.y).arg(rect.width).arg(rect.height)
                                .arg(rect.encoding);
                    if (where == shape) {
                        own = rect;
                        return true;
                    }
                    if (where.contains(shape)) {
                        covering.insert(rect.update);
                    }
                }
                return covering.size() >= 2;
            });
            QVERIFY2(settled, qPrintable(QString::fromStdString(viewer.error()) + QLatin1String("; ") +
                                         seen.join(QLatin1String("; "))));
        }
        QVERIFY2(own, qPrintable(seen.join(QLatin1String("; "))));
        const auto ownRect = *own;
        QVERIFY2(encodings.contains(ownRect.encoding), qPrintable(seen.join(QLatin1String("; "))));
        // Nothing else changed, so nothing else came in that update.
        const auto inUpdate = std::count_if(viewer.rects().cbegin(), viewer.rects().cend(),
                                            [&](const ZlibHexViewer::Rect& r) { return r.update == ownRect.update; });
        QVERIFY2(inUpdate == 1, qPrintable(seen.join(QLatin1String("; "))));
        QCOMPARE(viewer.lastRectUpdates(), viewer.updates());

        const auto screen = m_server->screen();
        std::vector<uint32_t> expected;
        for (int y = area.y; y < area.y + area.height; ++y) {
            expected.insert(expected.end(), screen.cbegin() + y * Width + area.x,
                            screen.cbegin() + y * Width + area.x + area.width);
        }
        const auto shown = viewer.area(area.x, area.y, area.width, area.height);
        if (ownRect.encoding == 10) {
            const double ratio = DecodeFixtures::psnr(expected, shown);
            QVERIFY2(ratio > 30, qPrintable(QString::number(ratio)));
        } else {
            QVERIFY(shown == expected);
        }
    }

private:
    // For failure messages: whether the screen holds the picture, and where the viewer differs.
    QString difference(const std::vector<uint32_t>& picture, const RfbTestViewer* viewer)
    {
        const auto screen = m_server->screen();
        int screenDiffers = 0;
        for (size_t i = 0; i < picture.size() && i < screen.size(); ++i) {
            screenDiffers += screen[i] != picture[i];
        }
        QString text = QStringLiteral("%1 screen pixels differ from the picture").arg(screenDiffers);
        if (viewer && viewer->bytesPerPixel() == 4) {
            QRect box;
            const auto* frame = reinterpret_cast<const uint32_t*>(viewer->frame());
            for (int y = 0; y < Height; ++y) {
                for (int x = 0; x < Width; ++x) {
                    if ((frame[size_t(y) * Width + x] & 0xffffff) != picture[size_t(y) * Width + x]) {
                        box |= QRect(x, y, 1, 1);
                    }
                }
            }
            text += QStringLiteral("; the viewer differs in (%1,%2 %3x%4)").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height());
            RfbTestViewer fresh(Format::True32, "raw");
            if (fresh.connect(m_server->port(), VncServerOnXvfb::DefaultPassword)) {
                const bool ok = fresh.waitFor(picture, {});
                text += ok ? QStringLiteral("; a new viewer gets the picture") : QStringLiteral("; a new viewer does not get it either");
            }
        }
        return text;
    }

    // Puts the area of the picture on the screen.
    void show(const std::vector<uint32_t>& picture, const Area& area)
    {
        std::vector<uint32_t> pixels(size_t(area.width) * size_t(area.height));
        for (int y = 0; y < area.height; ++y) {
            memcpy(&pixels[size_t(y) * size_t(area.width)], &picture[size_t(area.y + y) * Width + size_t(area.x)],
                   size_t(area.width) * 4);
        }
        const int screen = DefaultScreen(m_display);
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, screen), unsigned(DefaultDepth(m_display, screen)),
                                     ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), unsigned(area.width),
                                     unsigned(area.height), 32, 0);
        QVERIFY(image);
        GC gc = DefaultGC(m_display, screen);
        XPutImage(m_display, DefaultRootWindow(m_display), gc, image, 0, 0, area.x, area.y, unsigned(area.width),
                  unsigned(area.height));
        image->data = nullptr;
        XDestroyImage(image);
        XSync(m_display, False);
    }

    std::unique_ptr<VncServerOnXvfb> m_server;
    Display* m_display = nullptr;
};

CORLAN_TEST_GUILESS_MAIN(XvfbEncodersTest)
#include "test_xvfbencoders.moc"
