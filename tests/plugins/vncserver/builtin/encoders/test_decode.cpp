#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <cstring>
#include <vector>

#include <standin/CursorShapes.h>

#include "RfbTestServer.h"
#include "TestEnvironment.h"
#include "RfbTestViewer.h"

namespace
{

using Format = RfbTestViewer::Format;
using Viewer = RfbTestViewer;

std::vector<uint32_t> fixture(const QString& kind, int width, int height, int variant = 0)
{
    std::vector<uint32_t> pixels(size_t(width) * height);
    QRandomGenerator random(quint32(42 + variant));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t& p = pixels[size_t(y) * width + x];
            if (kind == QLatin1String("solid")) {
                p = 0x336699 + uint32_t(variant);
            } else if (kind == QLatin1String("checkerboard")) {
                p = ((x + y + variant) & 1) ? 0xFFFFFF : 0x102030;
            } else if (kind == QLatin1String("text")) {
                const int cx = (x + variant) % 7;
                const int cy = y % 11;
                const bool ink = (cx < 2 && cy < 8) || (cy == 3 && cx < 5) || (cy == 7 && cx > 3);
                p = ink ? 0x202020 : 0xF8F8F0;
            } else {
                p = random.generate() & 0xFFFFFF;
            }
        }
    }
    return pixels;
}

}

class EncoderDecodeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The server's log would drown the results.
        QLoggingCategory::setFilterRules(QStringLiteral("TesselVNC=false"));
    }

    void pixelExact_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        const QList<QByteArray> encodings = {"raw", "rre", "corre"};
        const QList<std::pair<const char*, Format>> formats = {
            {"32 bpp 888 LE", Format::True32}, {"16 bpp 565 BE", Format::Big16}, {"8 bpp BGR233", Format::Map8}};
        const QStringList kinds = {"solid", "checkerboard", "text", "noise"};
        const QList<QSize> sizes = {{1, 1}, {17, 17}, {3000, 100}};
        for (const auto& encoding : encodings) {
            for (const auto& format : formats) {
                for (const auto& kind : kinds) {
                    for (const auto& size : sizes) {
                        QTest::addRow("%s %s %s %dx%d", encoding.constData(), format.first, qPrintable(kind),
                            size.width(), size.height())
                            << encoding << int(format.second) << kind << size.width() << size.height();
                    }
                }
            }
        }
    }

    // The first update is the whole screen; the second the changed areas of a new picture.
    void pixelExact()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(int, format);
        QFETCH(QString, kind);
        QFETCH(int, width);
        QFETCH(int, height);

        const auto first = fixture(kind, width, height);
        RfbTestServer server(width, height, first);
        server.setSendColourMap(false);
        QVERIFY(server.start());
        Viewer viewer(Format(format), encoding.constData());
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(first));

        const auto second = fixture(kind == QLatin1String("solid") ? QStringLiteral("text") : kind, width, height, 1);
        auto shown = first;
        rfb::RectVector areas = {rfb::Rect(0, 0, (width + 1) / 2, (height + 1) / 2),
            rfb::Rect(width / 2, height / 2, width, height)};
        for (const auto& area : areas) {
            for (int y = area.top; y < area.bottom; ++y) {
                for (int x = area.left; x < area.right; ++x) {
                    shown[size_t(y) * width + x] = second[size_t(y) * width + x];
                }
            }
        }
        areas.erase(std::remove_if(areas.begin(), areas.end(), [](const rfb::Rect& r) { return r.is_empty(); }),
            areas.end());
        server.post(shown, areas);
        QVERIFY(viewer.waitFor(shown));
        QVERIFY(!server.failed());
        const int expected = encoding == "raw" ? 0 : encoding == "rre" ? 2 : 4;
        QCOMPARE(server.selectedEncodings().value(0), expected);
        if (Format(format) == Format::Map8) {
            // Every index shows the colour whose BGR233 value it is: full channels scaled up.
            const auto map = server.colourMap();
            QCOMPARE(int(map.size()), 256);
            for (int i = 0; i < 256; ++i) {
                const uint32_t r = (i & 7) * 255 / 7, g = ((i >> 3) & 7) * 255 / 7, b = ((i >> 6) & 3) * 255 / 3;
                QCOMPARE(map[size_t(i)], (r << 16) | (g << 8) | b);
            }
        }
    }

    void cursorShapesArrive_data()
    {
        QTest::addColumn<bool>("colour");
        QTest::newRow("monochrome X cursor") << false;
        QTest::newRow("colour rich cursor") << true;
    }

    void cursorShapesArrive()
    {
        QFETCH(bool, colour);
        // A 32 × 32 arrow: opaque black inside a white outline, transparent elsewhere.
        standin::cursor::IconInfo info;
        info.hotX = 1;
        info.hotY = 2;
        info.mask.width = 32;
        info.mask.bytesPerRow = 4;
        std::vector<bool> opaque(32 * 32), white(32 * 32);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                opaque[y * 32 + x] = x <= y / 2 && y < 24;
                white[y * 32 + x] = opaque[y * 32 + x] && (x == 0 || x == y / 2 || y == 23);
            }
        }
        const auto bitRows = [](const std::vector<bool>& set, bool invert) {
            QByteArray rows(32 * 4, 0);
            for (int i = 0; i < 32 * 32; ++i) {
                if (set[i] != invert) {
                    rows[i / 8] = char(uchar(rows[i / 8]) | (0x80 >> (i % 8)));
                }
            }
            return rows;
        };
        if (colour) {
            info.mask.height = 32;
            info.mask.bits = bitRows(opaque, true);
            standin::cursor::Bitmap image;
            image.width = 32;
            image.height = 32;
            image.bitsPerPixel = 32;
            image.bytesPerRow = 128;
            image.bits = QByteArray(32 * 128, 0);
            for (int i = 0; i < 32 * 32; ++i) {
                const quint32 p = opaque[i] ? (white[i] ? 0xFFFFFF : 0x0000C0) : 0;
                memcpy(image.bits.data() + i * 4, &p, 4);
            }
            info.colour = image;
        } else {
            info.mask.height = 64;
            info.mask.bits = bitRows(opaque, true) + bitRows(white, false);
        }
        standin::testing::setCurrentCursor(standin::testing::addCursor(info));

        const auto picture = fixture(QStringLiteral("text"), 64, 48);
        RfbTestServer server(64, 48, picture);
        QVERIFY(server.start());
        Viewer viewer(Format::True32, "raw", true);
        const auto& seen = viewer.cursor();
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(picture));
        server.post(picture, {}, true);
        QVERIFY(viewer.waitFor(picture, [&] { return seen.count > 0; }));
        QCOMPARE(seen.width, 32);
        QCOMPARE(seen.height, 32);
        QCOMPARE(seen.hotX, 1);
        QCOMPARE(seen.hotY, 2);
        for (int i = 0; i < 32 * 32; ++i) {
            QCOMPARE(bool(seen.mask[i]), bool(opaque[i]));
            if (opaque[i]) {
                uint32_t p;
                memcpy(&p, seen.source.data() + i * 4, 4);
                const uint32_t want = white[i] ? 0xFFFFFF : (colour ? 0x0000C0 : 0);
                QCOMPARE(p & 0xFFFFFF, want);
            }
        }
        standin::testing::setCurrentCursor(0);
    }
};

CORLAN_TEST_GUILESS_MAIN(EncoderDecodeTest)
#include "test_decode.moc"
