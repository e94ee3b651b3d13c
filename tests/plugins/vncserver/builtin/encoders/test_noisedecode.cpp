#include <QtTest>

#include <cstring>
#include <vector>

#include "DecodeFixtures.h"
#include "RfbTestServer.h"
#include "RfbTestViewer.h"
#include "TestEnvironment.h"

// Incompressible pictures (a photo on a student's screen is enough) through the compressing
// encoders at every zlib level, and the smallest tiles of CoRRE, decoded by libvncclient pixel
// for pixel in the viewer formats seen in the field. The deflate streams persist for the whole
// session: output room too small for one flush puts the viewer's inflate stream out of step for
// good, which only a real decoder notices.
namespace
{

using Format = RfbTestViewer::Format;

struct NamedFormat
{
    const char* name;
    Format format;
};

const NamedFormat wideFormats[] = {
    {"32 LE depth 24", Format::True32},
    {"32 BE depth 24", Format::Big32},
    {"32 LE depth 32", Format::True32Depth32},
    {"32 BE depth 32", Format::Big32Depth32},
    {"16 565 LE", Format::Little16},
    {"16 565 BE", Format::Big16},
    {"16 555 LE", Format::Little555},
};

const NamedFormat narrowFormats[] = {
    {"8 map", Format::Map8},
    {"8 332", Format::Rgb332},
};

}

class NoiseDecodeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The server's log would drown the results.
        QLoggingCategory::setFilterRules(QStringLiteral("TesselVNC=false"));
    }

    void noiseAtEveryLevel_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("format");
        for (const char* encoding : {"zlib", "tight"}) {
            for (int level = 1; level <= 9; ++level) {
                for (const auto& format : wideFormats) {
                    // libvncclient stores Tight's three-byte pixels in host order whatever the
                    // viewer's byte order, so its frame of a big-endian depth-24 viewer cannot be
                    // compared byte for byte; depth 32 (four-byte pixels) stands for it.
                    if (!strcmp(encoding, "tight") && format.format == Format::Big32) {
                        continue;
                    }
                    // Every level for one format of each depth, the ends and the default level
                    // for the others: the test stays within a minute or two.
                    const bool everyLevel = format.format == Format::True32 || format.format == Format::Little16;
                    if (!everyLevel && level != 1 && level != 6 && level != 9) {
                        continue;
                    }
                    QTest::addRow("%s level %d, %s", encoding, level, format.name)
                        << QByteArray(encoding) << level << int(format.format);
                }
            }
        }
    }

    // A whole screen of noise one pixel past full HD each way, then a second noise picture over
    // it: the second update runs through streams that the first one filled.
    void noiseAtEveryLevel()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(int, level);
        QFETCH(int, format);
        constexpr int width = 1921;
        constexpr int height = 1081;

        const auto first = DecodeFixtures::fixture(QStringLiteral("noise"), width, height);
        RfbTestServer server(width, height, first);
        server.setSendColourMap(false);
        QVERIFY(server.start());
        RfbTestViewer viewer(Format(format), encoding.constData());
        viewer.setTightLevels(level, -1);
        QVERIFY(viewer.connect(server.port()));
        QVERIFY2(viewer.waitFor(first), "first noise picture not decoded exactly");

        const auto second = DecodeFixtures::fixture(QStringLiteral("noise"), width, height, 1);
        server.post(second, {rfb::Rect(0, 0, width, height)});
        QVERIFY2(viewer.waitFor(second), "second noise picture not decoded exactly");
        QVERIFY(!server.failed());
    }

    void smallCoRRETiles_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("kind");
        for (const auto& list : {std::vector<NamedFormat>(std::begin(wideFormats), std::end(wideFormats)),
                 std::vector<NamedFormat>(std::begin(narrowFormats), std::end(narrowFormats))}) {
            for (const auto& format : list) {
                for (const QSize size : {QSize(1, 1), QSize(7, 100)}) {
                    for (const char* kind : {"noise", "solid"}) {
                        QTest::addRow("%s %dx%d %s", format.name, size.width(), size.height(), kind)
                            << int(format.format) << size.width() << size.height() << QString::fromLatin1(kind);
                    }
                }
            }
        }
    }

    // A one-pixel tile takes the header, the count and the background: more than the raw form.
    void smallCoRRETiles()
    {
        QFETCH(int, format);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, kind);

        const auto first = DecodeFixtures::fixture(kind, width, height);
        RfbTestServer server(width, height, first);
        server.setSendColourMap(false);
        QVERIFY(server.start());
        RfbTestViewer viewer(Format(format), "corre");
        QVERIFY(viewer.connect(server.port()));
        QVERIFY(viewer.waitFor(first));

        const auto second = DecodeFixtures::fixture(QStringLiteral("noise"), width, height, 3);
        server.post(second, {rfb::Rect(0, 0, width, height)});
        QVERIFY(viewer.waitFor(second));
        QVERIFY(!server.failed());
        QCOMPARE(server.selectedEncodings().value(0), 4);
    }
};

CORLAN_TEST_GUILESS_MAIN(NoiseDecodeTest)
#include "test_noisedecode.moc"
