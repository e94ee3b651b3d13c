#include <vector>

#include <QRandomGenerator>
#include <QtTest>

#include "LbxDemoDecoder.h"
#include "LbxDemoEncoder.h"
#include "LbxDemoYuv.h"
#include "TestEnvironment.h"
#include "VideoQuality.h"

namespace
{

// The conversion as it was written first, one pixel after another: the fast one must give the very
// same bytes.
void referenceConvert(const uint8_t* source, qsizetype sourceStride, int width, int height, uint8_t* const planes[3],
                      const int strides[3])
{
    for (int y = 0; y + 1 < height; y += 2) {
        const auto* row0 = reinterpret_cast<const uint32_t*>(source + y * sourceStride);
        const auto* row1 = reinterpret_cast<const uint32_t*>(source + (y + 1) * sourceStride);
        auto* luma0 = planes[0] + qsizetype(y) * strides[0];
        auto* luma1 = luma0 + strides[0];
        auto* u = planes[1] + qsizetype(y / 2) * strides[1];
        auto* v = planes[2] + qsizetype(y / 2) * strides[2];
        for (int x = 0; x < width; ++x) {
            const uint32_t a = row0[x];
            const uint32_t b = row1[x];
            luma0[x] = uint8_t(
                ((66 * int((a >> 16) & 0xFF) + 129 * int((a >> 8) & 0xFF) + 25 * int(a & 0xFF) + 128) >> 8) + 16);
            luma1[x] = uint8_t(
                ((66 * int((b >> 16) & 0xFF) + 129 * int((b >> 8) & 0xFF) + 25 * int(b & 0xFF) + 128) >> 8) + 16);
        }
        for (int x = 0; x < width / 2; ++x) {
            const uint32_t p[4] = {row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]};
            const int blue = int(p[0] & 0xFF) + int(p[1] & 0xFF) + int(p[2] & 0xFF) + int(p[3] & 0xFF);
            const int green = int((p[0] >> 8) & 0xFF) + int((p[1] >> 8) & 0xFF) + int((p[2] >> 8) & 0xFF) +
                              int((p[3] >> 8) & 0xFF);
            const int red = int((p[0] >> 16) & 0xFF) + int((p[1] >> 16) & 0xFF) + int((p[2] >> 16) & 0xFF) +
                            int((p[3] >> 16) & 0xFF);
            u[x] = uint8_t(((-38 * red - 74 * green + 112 * blue + 512) >> 10) + 128);
            v[x] = uint8_t(((112 * red - 94 * green - 18 * blue + 512) >> 10) + 128);
        }
    }
}

// Planes with padding at every row end, filled with a marker, so writes past a row show up.
struct Planes
{
    Planes(int width, int height)
    {
        strides[0] = width + 40;
        strides[1] = strides[2] = width / 2 + 24;
        for (int i = 0; i < 3; ++i) {
            data[i].assign(size_t(strides[i]) * size_t(i == 0 ? height : height / 2), 0xA5);
            pointers[i] = data[i].data();
        }
    }
    std::vector<uint8_t> data[3];
    uint8_t* pointers[3];
    int strides[3];
};

enum class Content
{
    Random,
    Extremes,
    Gradient,
};

// The source picture: random pixels (alpha included), only 0 and 255 per channel, which reaches the
// ends of every sum, or smooth gradients.
QImage sourceImage(int width, int height, Content content, quint32 seed)
{
    QImage image(width, height, QImage::Format_ARGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            switch (content) {
            case Content::Random:
                line[x] = random.generate();
                break;
            case Content::Extremes: {
                const auto bits = random.generate();
                line[x] = (bits & 0xFF000000) | (bits & 1 ? 0x00FF0000 : 0) | (bits & 2 ? 0x0000FF00 : 0) |
                          (bits & 4 ? 0x000000FF : 0);
                break;
            }
            case Content::Gradient:
                line[x] = qRgb(x * 255 / width, y * 255 / height, (x + y) * 255 / (width + height));
                break;
            }
        }
    }
    return image;
}

}

Q_DECLARE_METATYPE(Content)

// The encoder's conversion from captured BGRA to YUV 4:2:0: vectorised, shared with helper threads
// that live as long as the encoder, and byte for byte what the plain conversion gives.
class YuvConversionTest : public QObject
{
    Q_OBJECT
private:
    static void compare(const Planes& actual, const Planes& expected, const char* what)
    {
        for (int i = 0; i < 3; ++i) {
            if (actual.data[i] != expected.data[i]) {
                size_t at = 0;
                while (actual.data[i][at] == expected.data[i][at]) {
                    ++at;
                }
                QFAIL(qPrintable(QStringLiteral("%1: plane %2 differs at row %3, column %4: %5 instead of %6")
                                     .arg(QLatin1String(what))
                                     .arg(i)
                                     .arg(at / size_t(actual.strides[i]))
                                     .arg(at % size_t(actual.strides[i]))
                                     .arg(actual.data[i][at])
                                     .arg(expected.data[i][at])));
            }
        }
    }

private Q_SLOTS:
    void sameAsReference_data()
    {
        QTest::addColumn<QSize>("imageSize");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<Content>("content");
        // The area is what the encoder converts: the whole picture or a part of it, even-sized.
        QTest::newRow("1920x1080 random") << QSize(1920, 1080) << QRect(0, 0, 1920, 1080) << Content::Random;
        QTest::newRow("1920x1080 extremes") << QSize(1920, 1080) << QRect(0, 0, 1920, 1080) << Content::Extremes;
        QTest::newRow("1365x767 at 1364x766") << QSize(1365, 767) << QRect(0, 0, 1364, 766) << Content::Random;
        QTest::newRow("1365x767 extremes") << QSize(1365, 767) << QRect(0, 0, 1364, 766) << Content::Extremes;
        QTest::newRow("1366x768 gradient") << QSize(1366, 768) << QRect(0, 0, 1366, 768) << Content::Gradient;
        QTest::newRow("part of 1001x999") << QSize(1001, 999) << QRect(13, 7, 978, 990) << Content::Random;
        QTest::newRow("one band and a row pair") << QSize(1030, 300) << QRect(0, 0, 1030, 34) << Content::Random;
        QTest::newRow("17x16 at 16x16") << QSize(17, 16) << QRect(0, 0, 16, 16) << Content::Random;
        QTest::newRow("2x2") << QSize(2, 2) << QRect(0, 0, 2, 2) << Content::Extremes;
        QTest::newRow("34x1026 narrow") << QSize(35, 1027) << QRect(1, 1, 34, 1026) << Content::Random;
    }

    void sameAsReference()
    {
        QFETCH(QSize, imageSize);
        QFETCH(QRect, area);
        QFETCH(Content, content);
        const auto image = sourceImage(imageSize.width(), imageSize.height(), content, quint32(imageSize.width()));
        const auto* source = image.constBits() + qsizetype(area.top()) * image.bytesPerLine() + area.left() * 4;

        Planes expected(area.width(), area.height());
        referenceConvert(source, image.bytesPerLine(), area.width(), area.height(), expected.pointers,
                         expected.strides);

        Planes single(area.width(), area.height());
        LbxDemoYuv::convertBgraToYuv420(source, image.bytesPerLine(), area.width(), area.height(), single.pointers,
                                        single.strides);
        compare(single, expected, "one thread");

        // Three helpers whatever the machine has, and as many as the encoder would take here.
        for (const int helpers : {3, -1}) {
            LbxDemoYuvConverter converter(helpers);
            Planes shared(area.width(), area.height());
            converter.convert(source, image.bytesPerLine(), area.width(), area.height(), shared.pointers,
                              shared.strides);
            compare(shared, expected, helpers < 0 ? "default helpers" : "three helpers");
        }
    }

    // One set of threads serves every frame, of whatever size; small frames never start it.
    void helpersLiveWithTheConverter()
    {
        LbxDemoYuvConverter converter(3);
        QCOMPARE(converter.helperCount(), 3);

        const auto small = sourceImage(320, 240, Content::Random, 1);
        Planes smallPlanes(320, 240);
        converter.convert(small.constBits(), small.bytesPerLine(), 320, 240, smallPlanes.pointers,
                          smallPlanes.strides);
        QCOMPARE(converter.runningHelpers(), 0);

        // Changing frames of changing sizes, many of them, each checked: a helper that started on
        // one frame's bands and ran into the next would show here.
        const QVector<QSize> sizes{{640, 480}, {1280, 720}, {1364, 766}, {800, 600}};
        for (int frame = 0; frame < 120; ++frame) {
            const auto size = sizes[frame % sizes.size()];
            const auto image = sourceImage(size.width(), size.height(), Content::Random, quint32(frame));
            Planes expected(size.width(), size.height());
            referenceConvert(image.constBits(), image.bytesPerLine(), size.width(), size.height(), expected.pointers,
                             expected.strides);
            Planes shared(size.width(), size.height());
            converter.convert(image.constBits(), image.bytesPerLine(), size.width(), size.height(), shared.pointers,
                              shared.strides);
            compare(shared, expected, qPrintable(QStringLiteral("frame %1").arg(frame)));
            QCOMPARE(converter.runningHelpers(), 3);
        }

        // Converters that never started their helpers, or have none, go away as well.
        LbxDemoYuvConverter unused(3);
        LbxDemoYuvConverter alone(0);
        Planes alonePlanes(640, 480);
        const auto image = sourceImage(640, 480, Content::Random, 7);
        alone.convert(image.constBits(), image.bytesPerLine(), 640, 480, alonePlanes.pointers, alonePlanes.strides);
        QCOMPARE(alone.runningHelpers(), 0);
    }

    // Through the encoder at the odd size: the last column and row left out, the picture intact.
    void encoderOddSize()
    {
        const auto source = sourceImage(1365, 767, Content::Gradient, 0).convertToFormat(QImage::Format_RGB32);
        LbxDemoEncoder encoder;
        QVERIFY(encoder.init({1365, 767, 30, 0, 1}));
        LbxDemoDecoder decoder;
        QVERIFY(decoder.init(LbxDemoProtocol::Codec::Vp8));
        for (int frame = 0; frame < 3; ++frame) {
            const auto packets = encoder.encode(source, {}, frame == 0);
            QCOMPARE(packets.size(), 1);
            QImage image;
            QSize frameSize;
            QVERIFY(decoder.decode(packets.first().data, {}, {}, image, frameSize));
            QCOMPARE(frameSize, QSize(1364, 766));
            const auto quality = psnr(image.convertToFormat(QImage::Format_RGB32), source.copy(0, 0, 1364, 766));
            QVERIFY2(quality > 30, qPrintable(QStringLiteral("frame %1: %2 dB").arg(frame).arg(quality)));
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(YuvConversionTest)
#include "test_yuvconversion.moc"
