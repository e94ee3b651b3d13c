/*
 * Runs a test server and a viewer over a real local port and checks what the viewer ends up
 * showing for each encoder and pixel format. Every test starts RfbTestServer on a picture and
 * connects either RfbTestViewer or, for the ZlibHex and "ultra decoder" rows, ZlibHexViewer. It
 * waits for the first whole frame, then posts new pictures together with the areas that changed.
 * The posted picture is what waitFor expects, so an update counts only when the areas sent bring
 * the viewer's frame to it exactly. After the updates each test checks which encodings the server
 * selected and that it reported no failure.
 */
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <standin/CursorShapes.h>

#include "DecodeFixtures.h"
#include "RfbTestServer.h"
#include "TestEnvironment.h"
#include "RfbTestViewer.h"
#include "ZlibHexViewer.h"

namespace
{

using Format = RfbTestViewer::Format;
using Viewer = RfbTestViewer;

using DecodeFixtures::fixture;

// A random area painted over the picture, as the test server's rectangle.
rfb::Rect paintRandomArea(std::vector<uint32_t>& pixels, int width, int height, QRandomGenerator& random)
{
    // DecodeFixtures gives a position and a size, while rfb::Rect takes left, top, right and
    // bottom with right and bottom exclusive. An area at x 10 with width 5 becomes left 10, right
    // 15, which the pixel loops in pixelExact read as columns 10 to 14.
    const auto area = DecodeFixtures::paintRandomArea(pixels, width, height, random);
    return rfb::Rect(area.x, area.y, area.x + area.width, area.y + area.height);
}

// The names label the data rows; the Format travels through QFETCH as an int and is cast back in
// each test.
const QList<std::pair<const char*, Format>> allFormats = {
    {"32 bpp 888 LE", Format::True32}, {"16 bpp 565 BE", Format::Big16}, {"8 bpp BGR233", Format::Map8}};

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

    // Every combination of six encodings, three formats, four picture kinds and three sizes, 6 × 3
    // × 4 × 3 = 216 rows.
    void pixelExact_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        // Tight without JPEG at three compression levels.
        const QList<QByteArray> encodings = {"raw", "rre", "corre", "tight1", "tight5", "tight9"};
        const auto& formats = allFormats;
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
        // "tight1" to "tight9" all ask for the viewer encoding "tight"; the trailing digit becomes
        // the compression level, e.g. "tight9" gives setTightLevels(9, -1), the -1 in the quality
        // place matching these rows' lack of JPEG.
        const bool tight = encoding.startsWith("tight");
        Viewer viewer(Format(format), tight ? "tight" : encoding.constData());
        if (tight) {
            viewer.setTightLevels(encoding.back() - '0', -1);
        }
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(first));

        // For the solid kind the second picture is a text fixture instead; the other kinds ask for
        // the same kind with the fixture's extra argument 1.
        const auto second = fixture(kind == QLatin1String("solid") ? QStringLiteral("text") : kind, width, height, 1);
        // shown starts as the first picture and takes the second picture's pixels only inside the
        // two areas, because only those areas are posted and the viewer keeps everything else it
        // had.
        auto shown = first;
        // The top-left part rounded up and the bottom-right part from the middle; for odd sizes
        // they overlap by one row and column, e.g. 17 × 17 gives (0, 0, 9, 9) and (8, 8, 17, 17).
        rfb::RectVector areas = {rfb::Rect(0, 0, (width + 1) / 2, (height + 1) / 2),
            rfb::Rect(width / 2, height / 2, width, height)};
        for (const auto& area : areas) {
            for (int y = area.top; y < area.bottom; ++y) {
                for (int x = area.left; x < area.right; ++x) {
                    shown[size_t(y) * width + x] = second[size_t(y) * width + x];
                }
            }
        }
        // An empty rectangle is dropped before posting; the listed sizes give none (1 × 1 yields
        // (0, 0, 1, 1) twice), so this only matters for other sizes.
        areas.erase(std::remove_if(areas.begin(), areas.end(), [](const rfb::Rect& r) { return r.is_empty(); }),
            areas.end());
        server.post(shown, areas);
        QVERIFY(viewer.waitFor(shown));
        QVERIFY(!server.failed());
        // The first encoding the server selected: Raw 0, RRE 2, CoRRE 4 and Tight 7 whatever its
        // level.
        const int expected = tight ? 7 : encoding == "raw" ? 0 : encoding == "rre" ? 2 : 4;
        QCOMPARE(server.selectedEncodings().value(0), expected);
        if (Format(format) == Format::Map8) {
            // Every index shows the colour whose BGR233 value it is: full channels scaled up.
            const auto map = server.colourMap();
            QCOMPARE(int(map.size()), 256);
            for (int i = 0; i < 256; ++i) {
                // Index bits from low to high are red 3, green 3, blue 2, each scaled to 255; e.g.
                // 0x47 has red 7 → 255, green 0 → 0, blue 1 → 85.
                const uint32_t r = (i & 7) * 255 / 7, g = ((i >> 3) & 7) * 255 / 7, b = ((i >> 6) & 3) * 255 / 3;
                QCOMPARE(map[size_t(i)], (r << 16) | (g << 8) | b);
            }
        }
    }

    void randomUpdates_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("format");
        // Six encodings × three formats; "ultra" decodes through libvncclient and "ultra decoder"
        // through ZlibHexViewer, both as encoding 9.
        for (const QByteArray encoding : {"hextile", "zlib", "zlibhex", "ultra", "ultra decoder", "tight"}) {
            for (const auto& format : allFormats) {
                QTest::addRow("%s %s", encoding.constData(), format.first) << encoding << int(format.second);
            }
        }
    }

    // 50 updates of one to three random areas; ZlibHex through the test decoder.
    void randomUpdates()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(int, format);
        constexpr int width = 203;
        constexpr int height = 117;
        // The seed depends only on the format and the name's length, so each row's areas repeat
        // from run to run; "hextile" and "zlibhex", both 7 characters, share a seed for the same
        // format.
        QRandomGenerator random(quint32(format * 31 + encoding.size()));
        auto picture = fixture(QStringLiteral("text"), width, height);
        RfbTestServer server(width, height, picture);
        // ZlibHexViewer rows have the server send its colour map and connect asking for 8 or 9
        // followed by -224 (LastRect); the others leave the encoding list to RfbTestViewer.
        const bool ownDecoder = encoding == "zlibhex" || encoding == "ultra decoder";
        server.setSendColourMap(ownDecoder);
        QVERIFY(server.start());
        std::unique_ptr<Viewer> viewer;
        std::unique_ptr<ZlibHexViewer> decoder;
        if (ownDecoder) {
            decoder = std::make_unique<ZlibHexViewer>(Format(format));
            QVERIFY(decoder->connect(server.port(), {encoding == "zlibhex" ? 8 : 9, -224}));
        } else {
            viewer = std::make_unique<Viewer>(Format(format), encoding.constData());
            QVERIFY(viewer->connect(server.port()));
        }
        // Exactly one of the two pointers is set, and this helper waits on whichever it is.
        const auto reached = [&](const std::vector<uint32_t>& pixels) {
            return decoder ? decoder->waitFor(pixels) : viewer->waitFor(pixels);
        };
        QVERIFY(reached(picture));
        // Areas are painted into picture, so every update builds on the previous one; the whole
        // picture is posted with only the painted areas marked, and the viewer must reach it from
        // those areas alone.
        for (int update = 0; update < 50; ++update) {
            rfb::RectVector areas;
            const int count = 1 + int(random.bounded(3));
            for (int i = 0; i < count; ++i) {
                areas.push_back(paintRandomArea(picture, width, height, random));
            }
            server.post(picture, areas);
            QVERIFY2(reached(picture), qPrintable(QStringLiteral("update %1 %2").arg(update).arg(
                decoder ? QString::fromStdString(decoder->error()) : QString())));
        }
        QVERIFY(!server.failed());
        // Both Ultra rows fall through to 9. Comparing with a one-element list shows the server
        // chose a single encoding for the whole session.
        const int number = encoding == "hextile" ? 5
            : encoding == "zlib"                  ? 6
            : encoding == "zlibhex"               ? 8
            : encoding == "tight"                 ? 7
                                                  : 9;
        QCOMPARE(server.selectedEncodings(), QList<int>{number});
        if (decoder) {
            // Every update announced an open count and ended with LastRect; both compressed forms occur.
            QVERIFY(decoder->updates() >= 51);
            QCOMPARE(decoder->lastRectUpdates(), decoder->updates());
            for (int count : server.announcedCounts()) {
                QCOMPARE(count, 0xFFFF);
            }
            if (encoding == "zlibhex") {
                QVERIFY(decoder->sawBothCompressedForms());
            }
        }
    }

    // Tight with JPEG at quality 5 on a photo-like picture: JPEG pieces, close to the original.
    void tightJpeg()
    {
        // Smooth sine and cosine waves in red (28 to 228) and green (38 to 218) over a diagonal
        // ramp in blue.
        constexpr int width = 320;
        constexpr int height = 200;
        std::vector<uint32_t> picture(size_t(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int r = 128 + int(100 * std::sin(x / 23.0)), g = 128 + int(90 * std::cos(y / 17.0)),
                          b = (x + y) & 0xFF;
                picture[size_t(y) * width + x] = uint32_t((r << 16) | (g << 8) | b);
            }
        }
        RfbTestServer server(width, height, picture);
        QVERIFY(server.start());
        Viewer viewer(Format::True32, "tight");
        // Compression level 6 and JPEG quality 5.
        viewer.setTightLevels(6, 5);
        QVERIFY(viewer.connect(server.port()));
        // The condition copies the viewer's frame at 4 bytes per pixel and asks for a peak
        // signal-to-noise ratio above 30; std::isfinite also rejects an infinite or NaN ratio.
        const auto close = [&] {
            std::vector<uint32_t> shown(picture.size());
            memcpy(shown.data(), viewer.frame(), shown.size() * 4);
            const double ratio = DecodeFixtures::psnr(picture, shown);
            return std::isfinite(ratio) && ratio > 30;
        };
        QVERIFY(viewer.waitFor({}, close));
        // tightJpegPieces counts pieces the server sent as JPEG, so at least one proves the ratio
        // was measured on JPEG data.
        QVERIFY(server.tightJpegPieces() > 0);
        QVERIFY(!server.failed());
    }

    // Zlib, then Hextile, then Zlib again: the stream goes on, no second zlib header arrives.
    void zlibSurvivesSwitches()
    {
        constexpr int width = 120;
        constexpr int height = 80;
        QRandomGenerator random(5);
        auto picture = fixture(QStringLiteral("noise"), width, height);
        RfbTestServer server(width, height, picture);
        server.setSendColourMap(false);
        QVERIFY(server.start());
        Viewer viewer(Format::True32, "zlib");
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(picture));
        // Three painted updates under Hextile, then three under Zlib again, each waited for before
        // the next.
        for (const char* next : {"hextile", "zlib"}) {
            QVERIFY(viewer.setEncodings(next));
            for (int i = 0; i < 3; ++i) {
                const rfb::Rect area = paintRandomArea(picture, width, height, random);
                server.post(picture, {area});
                QVERIFY(viewer.waitFor(picture));
            }
        }
        // selectedEncodings records the choice at each switch: 6 at connection, then 5 and 6.
        QCOMPARE(server.selectedEncodings(), (QList<int>{6, 5, 6}));
        QVERIFY(!server.failed());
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
        // Row y is opaque for x up to y / 2, and rows 24 to 31 are empty, so row 0 has one opaque
        // pixel and row 23 twelve; the white outline is column 0, the diagonal x == y / 2 and row
        // 23.
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                opaque[y * 32 + x] = x <= y / 2 && y < 24;
                white[y * 32 + x] = opaque[y * 32 + x] && (x == 0 || x == y / 2 || y == 23);
            }
        }
        // Packs a 32 × 32 set at 4 bytes per row, most significant bit first; a bit is 1 where the
        // value differs from invert, e.g. index 9 sets 0x40 in byte 1. With invert true the opaque
        // set gives a mask whose 1 bits are the transparent pixels.
        const auto bitRows = [](const std::vector<bool>& set, bool invert) {
            QByteArray rows(32 * 4, 0);
            for (int i = 0; i < 32 * 32; ++i) {
                if (set[i] != invert) {
                    rows[i / 8] = char(uchar(rows[i / 8]) | (0x80 >> (i % 8)));
                }
            }
            return rows;
        };
        // Colour cursor: a 32-row mask plus a separate 32-bit image, white on the outline,
        // 0x0000C0 inside and 0 where transparent.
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
            // Monochrome cursor: 64 mask rows, the transparency half first, then a half whose 1
            // bits are the white outline; an opaque pixel with 0 there shows black.
            info.mask.height = 64;
            info.mask.bits = bitRows(opaque, true) + bitRows(white, false);
        }
        standin::testing::setCurrentCursor(standin::testing::addCursor(info));

        const auto picture = fixture(QStringLiteral("text"), 64, 48);
        RfbTestServer server(64, 48, picture);
        QVERIFY(server.start());
        Viewer viewer(Format::True32, "raw", true);
        // seen is held by reference before connecting and read only once the viewer reports a
        // shape.
        const auto& seen = viewer.cursor();
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(picture));
        // Posts the unchanged picture with no areas and the third argument set; the wait then ends
        // once seen.count shows a shape arrived.
        server.post(picture, {}, true);
        QVERIFY(viewer.waitFor(picture, [&] { return seen.count > 0; }));
        QCOMPARE(seen.width, 32);
        QCOMPARE(seen.height, 32);
        QCOMPARE(seen.hotX, 1);
        QCOMPARE(seen.hotY, 2);
        // The mask bit for bit, and colours only where opaque and only in the low 24 bits; a
        // monochrome cursor's interior is expected as black (0).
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
