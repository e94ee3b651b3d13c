/*
 * Checks that an encoder judges a viewer's pixel format before keeping it. Each refused format is
 * tried on every encoder kind against a state set up with Local as the screen format and Big32 as
 * the viewer's format. The remote and translation formats, the translate function and the buffer
 * size must then stay as they were, and translating a known frame must still give Big32's byte
 * order. The servable formats must instead be taken and stored exactly as given.
 * RfbPixelFormatRule::isServable is checked on each row so its verdict and the encoder's agree.
 */
#include <QtTest>

#include <cstring>
#include <memory>
#include <vector>

#include "RfbPixelFormatRule.h"
#include "TestEnvironment.h"
#include "encoders/vncEncodeHexT.h"
#include "encoders/vncEncodeRRE.h"
#include "encoders/vncEncodeTight.h"
#include "encoders/vncEncodeUltra.h"
#include "encoders/vncEncodeZlib.h"
#include "encoders/vncEncoder.h"

// A viewer's pixel format is judged before anything keeps it: a refused one leaves the encoder's
// format, its translation and the buffer size it asks for exactly as they were.
namespace
{

// The fields are bits per pixel, depth, big-endian flag, true-colour flag, the red, green and blue
// maxima, the red, green and blue shifts, and two pads. Here that is 32 bpp, depth 24,
// little-endian, eight bits per channel, with red at bit 16.
const rfbPixelFormat Local = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
// Local with only the big-endian flag set, so the translated bytes read most significant first
// rebuild each pixel.
const rfbPixelFormat Big32 = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0, 0, 0};

// Raw has no case of its own and falls to the default, the plain vncEncoder; CoRRE comes from the
// RRE header.
std::unique_ptr<vncEncoder> makeEncoder(int encoding)
{
    switch (encoding) {
    case rfbEncoding::CoRRE:
        return std::make_unique<vncEncodeCoRRE>();
    case rfbEncoding::Hextile:
        return std::make_unique<vncEncodeHexT>();
    case rfbEncoding::Zlib:
        return std::make_unique<vncEncodeZlib>();
    case rfbEncoding::Tight:
        return std::make_unique<vncEncodeTight>();
    case rfbEncoding::Ultra:
        return std::make_unique<vncEncodeUltra>();
    default:
        return std::make_unique<vncEncoder>();
    }
}

}

// Lets rfbPixelFormat sit in a QTest data column and come out through QFETCH.
Q_DECLARE_METATYPE(rfbPixelFormat)

class RemoteFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("TesselVNC=false"));
    }

    void refusedFormatChangesNothing_data()
    {
        QTest::addColumn<rfbPixelFormat>("format");
        QTest::addColumn<int>("encoding");
        // Each row breaks one rule: a bit count other than 8, 16 or 32, no true colour above 8
        // bpp, a zero channel maximum, a shift past bit 31, or a depth above the bits per pixel.
        const QList<QPair<const char*, rfbPixelFormat>> refused = {
            {"0 bpp", {0, 0, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
            {"7 bpp", {7, 6, 0, 1, 3, 3, 3, 4, 2, 0, 0, 0}},
            {"24 bpp", {24, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
            {"64 bpp", {64, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
            {"colour map at 16", {16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
            {"colour map at 32", {32, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
            {"zero red maximum", {32, 24, 0, 1, 0, 255, 255, 16, 8, 0, 0, 0}},
            {"shift 32", {32, 24, 0, 1, 255, 255, 255, 32, 8, 0, 0, 0}},
            {"depth above bpp", {16, 24, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0}},
        };
        for (const auto& [name, format] : refused) {
            // Every refused format runs against all six encoder kinds, nine formats by six kinds
            // giving 54 rows.
            for (const int encoding : {int(rfbEncoding::Raw), int(rfbEncoding::CoRRE), int(rfbEncoding::Hextile),
                     int(rfbEncoding::Zlib), int(rfbEncoding::Tight), int(rfbEncoding::Ultra)}) {
                QTest::addRow("%s, encoding %d", name, encoding) << format << encoding;
            }
        }
    }

    void refusedFormatChangesNothing()
    {
        QFETCH(rfbPixelFormat, format);
        QFETCH(int, encoding);

        auto encoder = makeEncoder(encoding);
        // Big32 is set first so that there is a kept viewer format, translator and buffer size to
        // compare against after the refusal.
        QVERIFY(encoder->SetLocalFormat(Local, 64, 48));
        QVERIFY(encoder->SetRemoteFormat(Big32));
        const auto translator = encoder->TranslateFunction();
        const UINT size = encoder->RequiredBuffSize(64, 48);

        // The shared rule must refuse the row too; otherwise the encoder's refusal would not be
        // what the row exercises.
        QVERIFY(!RfbPixelFormatRule::isServable(format));
        QVERIFY(!encoder->SetRemoteFormat(format));
        // memcmp covers the whole struct, pads included; both sides hold zero pads from their
        // initialisers.
        QCOMPARE(memcmp(&encoder->RemoteFormat(), &Big32, sizeof(Big32)), 0);
        QCOMPARE(memcmp(&encoder->TransFormat(), &Big32, sizeof(Big32)), 0);
        QVERIFY(encoder->TranslateFunction() == translator);
        QCOMPARE(encoder->RequiredBuffSize(64, 48), size);

        // Still encodes in the kept format: a whole frame of known pixels, read back big-endian.
        std::vector<uint32_t> frame(64 * 48);
        for (size_t i = 0; i < frame.size(); ++i) {
            // The values are masked to 24 bits, the depth Local carries, so each pixel should come
            // back unchanged through the translation.
            frame[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
        }
        std::vector<BYTE> translated(64 * 48 * 4);
        encoder->Translate(reinterpret_cast<BYTE*>(frame.data()), translated.data(), rfb::Rect(0, 0, 64, 48));
        // Four bytes per pixel, most significant first as Big32 asks; for example, pixel
        // 0x00A1B2C3 must read back as the bytes 00 A1 B2 C3.
        for (size_t i = 0; i < frame.size(); ++i) {
            const uint32_t v = (uint32_t(translated[i * 4]) << 24) | (uint32_t(translated[i * 4 + 1]) << 16)
                | (uint32_t(translated[i * 4 + 2]) << 8) | translated[i * 4 + 3];
            QCOMPARE(v, frame[i]);
        }
    }

    void servableFormats_data()
    {
        QTest::addColumn<rfbPixelFormat>("format");
        QTest::newRow("32 LE") << Local;
        QTest::newRow("32 BE") << Big32;
        QTest::newRow("32 depth 32") << rfbPixelFormat{32, 32, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
        QTest::newRow("16 565 BE") << rfbPixelFormat{16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0};
        QTest::newRow("16 555") << rfbPixelFormat{16, 15, 0, 1, 31, 31, 31, 10, 5, 0, 0, 0};
        QTest::newRow("8 332") << rfbPixelFormat{8, 8, 0, 1, 7, 7, 3, 5, 2, 0, 0, 0};
        QTest::newRow("8 colour map") << rfbPixelFormat{8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // Odd but harmless: a channel beyond the pixel only loses its bits.
        QTest::newRow("8 bits of 888") << rfbPixelFormat{8, 8, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
    }

    void servableFormats()
    {
        QFETCH(rfbPixelFormat, format);
        QVERIFY(RfbPixelFormatRule::isServable(format));
        // Only Raw, Tight and Zlib are used here, since this case checks acceptance and not
        // encoding.
        for (const int encoding : {int(rfbEncoding::Raw), int(rfbEncoding::Tight), int(rfbEncoding::Zlib)}) {
            auto encoder = makeEncoder(encoding);
            QVERIFY(encoder->SetLocalFormat(Local, 16, 16));
            QVERIFY(encoder->SetRemoteFormat(format));
            // The stored format must be byte for byte the one given, with no field adjusted.
            QCOMPARE(memcmp(&encoder->RemoteFormat(), &format, sizeof(format)), 0);
        }
    }
};

CORLAN_TEST_GUILESS_MAIN(RemoteFormatTest)
#include "test_remoteformat.moc"
