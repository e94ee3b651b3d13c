/*
 * Tests vncBuffer's change search, cache, rectangle moves, grey levels and scaling against a
 * FakeDesktop whose screen memory is a vector the test writes byte by byte. Each test builds a
 * fresh FakeDesktop, alters pixels, then calls CheckRegion, with true for a full check, or
 * GrabRect, and compares the changed and cached regions or the buffer's Frame() with what those
 * writes must give. blocksTouched computes the expected region as whole aligned blocks.
 */
#include <QRandomGenerator>
#include <QtTest>

#include <cstring>
#include <vector>

#include "TestEnvironment.h"
#include "capture/vncBuffer.h"
#include "capture/vncDesktop.h"

namespace
{

// A desktop whose screen memory the test writes itself.
struct FakeDesktop
{
    // pixels is declared before desktop and buffer, so it is sized first and zeroed; 128 × 64 at
    // 32 bpp gives 32768 bytes.
    FakeDesktop(int width, int height, int bitsPerPixel) :
        pixels(size_t(width) * height * bitsPerPixel / 8, 0)
    {
        desktop.m_serverInit.framebufferWidth = uint16_t(width);
        desktop.m_serverInit.framebufferHeight = uint16_t(height);
        desktop.m_serverInit.format.bitsPerPixel = uint8_t(bitsPerPixel);
        // 32-bit pixels carry 24 bits of colour; 8 and 16 bit pixels use all their bits.
        desktop.m_serverInit.format.depth = uint8_t(bitsPerPixel == 32 ? 24 : bitsPerPixel);
        desktop.m_serverInit.format.trueColour = 1;
        auto& format = desktop.m_serverInit.format;
        // 8 bpp packs 3 bits red at shift 0, 3 green at 3 and 2 blue at 6; 16 bpp is 5-6-5 with
        // red on top; 32 bpp has 8 bits each at 16, 8 and 0.
        if (bitsPerPixel == 8) {
            setChannels(format, 7, 7, 3, 0, 3, 6);
        } else if (bitsPerPixel == 16) {
            setChannels(format, 31, 63, 31, 11, 5, 0);
        } else {
            setChannels(format, 255, 255, 255, 16, 8, 0);
        }
        desktop.m_captureRect = rfb::Rect(0, 0, width, height);
        // The desktop's screen memory is the vector itself, with its exact byte count, so the
        // buffer reads what set() writes.
        desktop.m_dibBits = pixels.data();
        desktop.m_dibBytes = pixels.size();
        // The buffer gets the address of this desktop member; FakeDesktop is only used as a local
        // and never copied here.
        buffer.SetDesktop(&desktop);
    }

    static void setChannels(rfbPixelFormat& format, int redMax, int greenMax, int blueMax, int redShift, int greenShift,
                            int blueShift)
    {
        format.redMax = uint16_t(redMax);
        format.greenMax = uint16_t(greenMax);
        format.blueMax = uint16_t(blueMax);
        format.redShift = uint8_t(redShift);
        format.greenShift = uint8_t(greenShift);
        format.blueShift = uint8_t(blueShift);
    }

    // Writes only the first byte of the pixel; rows lie width × bytes-per-pixel apart, e.g. at 32
    // bpp and width 128, (3, 2) is byte 2·512 + 12 = 1036.
    void set(int x, int y, uint8_t value)
    {
        const int bpp = desktop.m_serverInit.format.bitsPerPixel / 8;
        pixels[size_t(y) * desktop.m_serverInit.framebufferWidth * bpp + size_t(x) * bpp] = value;
    }

    std::vector<uint8_t> pixels;
    vncDesktop desktop;
    vncBuffer buffer;
};

rfb::Region2D blocksTouched(const rfb::Rect& rect, int block)
{
    rfb::Region2D region;
    // Starts at the block holding the rectangle's first row and column; e.g. (45, 20, 85, 50) with
    // 32 gives x 32 and 64, y 0 and 32, so the region (32, 0)-(96, 64).
    for (int y = rect.top / block * block; y < rect.bottom; y += block) {
        for (int x = rect.left / block * block; x < rect.right; x += block) {
            region.assign_union(rfb::Region2D(x, y, x + block, y + block));
        }
    }
    return region;
}

}

class FramebufferTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void onePixelIsFoundWithinEightPasses_data()
    {
        QTest::addColumn<int>("bitsPerPixel");
        QTest::addColumn<int>("slices");
        QTest::newRow("8 bpp, 8 slices") << 8 << 8;
        QTest::newRow("8 bpp, 4 slices") << 8 << 4;
        QTest::newRow("32 bpp, 8 slices") << 32 << 8;
        QTest::newRow("32 bpp, 4 slices") << 32 << 4;
    }

    void onePixelIsFoundWithinEightPasses()
    {
        QFETCH(int, bitsPerPixel);
        QFETCH(int, slices);

        FakeDesktop fake(128, 64, bitsPerPixel);
        fake.buffer.SetCompareSlices(slices);
        const rfb::Region2D screen(0, 0, 128, 64);
        // Seed 42 makes the 60 positions the same on every run.
        QRandomGenerator random(42);
        for (int round = 0; round < 60; ++round) {
            const int x = int(random.bounded(128));
            const int y = int(random.bounded(64));
            // round + 1 is never 0 and never repeats, so a pixel hit twice still changes.
            fake.set(x, y, uint8_t(round + 1));
            bool found = false;
            // With several slices a pass compares only part of each block; eight passes must reach
            // the marked pixel with 8 or 4 slices.
            for (int pass = 0; pass < 8 && !found; ++pass) {
                rfb::Region2D changed;
                rfb::Region2D cached;
                fake.buffer.CheckRegion(changed, cached, screen);
                if (!changed.is_empty()) {
                    QVERIFY2(changed.contains(x, y), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                    // One 32-pixel block, from its top.
                    QCOMPARE(changed.bounding_rect(), rfb::Rect(x / 32 * 32, y / 32 * 32, x / 32 * 32 + 32, y / 32 * 32 + 32));
                    found = true;
                }
            }
            QVERIFY2(found, qPrintable(QStringLiteral("pixel %1,%2 not found").arg(x).arg(y)));
            // The frame now holds the pixel: nothing more to find.
            rfb::Region2D changed;
            rfb::Region2D cached;
            // The full check brings the frame up to date, which memcmp then confirms byte for
            // byte.
            fake.buffer.CheckRegion(changed, cached, screen, true);
            fake.buffer.CheckRegion(changed, cached, screen);
            QVERIFY(memcmp(fake.buffer.Frame(), fake.pixels.data(), fake.pixels.size()) == 0);
        }
    }

    void drawnRectangleIsExactlyTheBlocksItTouches()
    {
        FakeDesktop fake(256, 128, 32);
        // One slice: a single pass compares every pixel.
        fake.buffer.SetCompareSlices(1);
        const rfb::Rect drawn(45, 20, 85, 50);
        for (int y = drawn.top; y < drawn.bottom; ++y) {
            for (int x = drawn.left; x < drawn.right; ++x) {
                fake.set(x, y, 0x7F);
            }
        }
        rfb::Region2D changed;
        rfb::Region2D cached;
        fake.buffer.CheckRegion(changed, cached, rfb::Region2D(0, 0, 256, 128));
        QVERIFY(changed == blocksTouched(drawn, 32));
        // No cache is enabled, so nothing can be reported as cached.
        QVERIFY(cached.is_empty());
    }

    void smallBlocksStartAtTheFirstChangedRow()
    {
        FakeDesktop fake(64, 64, 32);
        fake.buffer.SetCompareSlices(1);
        fake.set(10, 13, 9);
        rfb::Region2D changed;
        rfb::Region2D cached;
        // A rectangle narrower than 16 pixels is compared in 8-pixel blocks.
        fake.buffer.CheckRegion(changed, cached, rfb::Region2D(8, 8, 20, 20));
        // Block columns 8 to 16 and rows 8 to 16; the first changed row is 13, so the region runs
        // from row 13 to 16.
        QVERIFY(changed == rfb::Region2D(8, 13, 16, 16));
    }

    void narrowBlocksAreComparedToo()
    {
        // 8-bit pixels, 8 slices: a 2-pixel-wide rest block still gets a one-pixel slice.
        FakeDesktop fake(66, 8, 8);
        fake.buffer.SetCompareSlices(8);
        // x = 65 lies in the 2-pixel rest after two 32-pixel blocks.
        fake.set(65, 3, 5);
        bool found = false;
        for (int pass = 0; pass < 8 && !found; ++pass) {
            rfb::Region2D changed;
            rfb::Region2D cached;
            fake.buffer.CheckRegion(changed, cached, rfb::Region2D(0, 0, 66, 8));
            found = changed.contains(65, 3);
        }
        QVERIFY(found);
    }

    void fullMarksEveryBlock()
    {
        FakeDesktop fake(64, 64, 32);
        rfb::Region2D changed;
        rfb::Region2D cached;
        // The rectangle reaches x = −5, yet the region starts at column 0.
        fake.buffer.CheckRegion(changed, cached, rfb::Region2D(-5, 0, 40, 40), true);
        // From column 0, in blocks cut at the rectangle's edge.
        QVERIFY(changed == rfb::Region2D(0, 0, 40, 40));
    }

    void cacheReportsRestoredPixels()
    {
        FakeDesktop fake(64, 32, 32);
        fake.buffer.EnableCache(1);
        fake.buffer.SetCompareSlices(1);
        const rfb::Region2D screen(0, 0, 64, 32);
        rfb::Region2D changed;
        rfb::Region2D cached;
        // The first change is new; putting the old pixels back finds them in the cache.
        for (int y = 0; y < 32; ++y) {
            fake.set(3, y, 0x44);
        }
        fake.buffer.CheckRegion(changed, cached, screen);
        // Column 3 in all 32 rows lies inside the single block (0, 0)-(32, 32).
        QVERIFY(changed == rfb::Region2D(0, 0, 32, 32));
        QVERIFY(cached.is_empty());
        for (int y = 0; y < 32; ++y) {
            fake.set(3, y, 0);
        }
        // Cleared so the assertion sees only the second check's result; cached is still empty from
        // the first.
        changed.clear();
        fake.buffer.CheckRegion(changed, cached, screen);
        QVERIFY(changed.is_empty());
        QVERIFY(cached == rfb::Region2D(0, 0, 32, 32));
    }

    void moveRectDirections_data()
    {
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::newRow("down") << 0 << 20;
        QTest::newRow("up") << 0 << -20;
        QTest::newRow("right within the rows") << 7 << 0;
        QTest::newRow("left and up") << -5 << -3;
    }

    void moveRectDirections()
    {
        QFETCH(int, dx);
        QFETCH(int, dy);

        FakeDesktop fake(64, 64, 32);
        auto* frame = reinterpret_cast<quint32*>(fake.buffer.Frame());
        for (int i = 0; i < 64 * 64; ++i) {
            // Each pixel holds its own index, so a moved pixel shows where it came from.
            frame[i] = quint32(i);
        }
        // Expectations come from this copy, so where source and destination overlap, as with dx 7
        // (source x 13..32, destination 20..39), the original pixels are demanded.
        std::vector<quint32> before(frame, frame + 64 * 64);
        const rfb::Rect dest(20, 22, 40, 42);
        fake.buffer.MoveRect(dest, rfb::Point(dx, dy));
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                const bool inside = x >= dest.left && x < dest.right && y >= dest.top && y < dest.bottom;
                // Inside the destination (x, y) comes from (x − dx, y − dy); e.g. "down" gives
                // (20, 22) the old pixel (20, 2).
                const quint32 expected = inside ? before[size_t((y - dy) * 64 + (x - dx))] : before[size_t(y * 64 + x)];
                QCOMPARE(frame[y * 64 + x], expected);
            }
        }
    }

    void greyLevels_data()
    {
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::addColumn<uint>("grey");
        // The row names match 11·red + 16·green + 5·blue: 255, 255, 62 gives 2805 + 4080 + 310 =
        // 7195, and mid grey 128·32 = 4096.
        QTest::newRow("black") << 0 << 0 << 0 << 0x101010u;
        QTest::newRow("just below 1056") << 0 << 65 << 1 << 0x101010u;
        QTest::newRow("1056") << 0 << 66 << 0 << 0x303030u;
        QTest::newRow("mid grey is 4096") << 128 << 128 << 128 << 0x707070u;
        QTest::newRow("7195") << 255 << 255 << 62 << 0xD0D0D0u;
        QTest::newRow("7200") << 255 << 255 << 63 << 0xF0F0F0u;
        QTest::newRow("white") << 255 << 255 << 255 << 0xF0F0F0u;
    }

    void greyLevels()
    {
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        QFETCH(uint, grey);
        QCOMPARE(vncBuffer::GreyLevel(uint32_t(red), uint32_t(green), uint32_t(blue)), grey);
    }

    void scaledPictureAverages()
    {
        FakeDesktop fake(64, 64, 32);
        auto* pixels = reinterpret_cast<quint32*>(fake.pixels.data());
        pixels[0] = 0x400000;
        pixels[1] = 0x000040;
        pixels[64] = 0x004000;
        pixels[65] = 0x000000;
        // At scale 2 the four pixels of the top left 2 × 2 square average to 0x40 / 4 = 0x10 in
        // each channel, giving 0x101010.
        fake.buffer.SetScale(2);
        fake.buffer.GrabRect(rfb::Rect(0, 0, 64, 64), true, false);
        rfb::Region2D changed;
        rfb::Region2D cached;
        fake.buffer.CheckRegion(changed, cached, rfb::Region2D(0, 0, 64, 64), true);
        QCOMPARE(reinterpret_cast<const quint32*>(fake.buffer.Frame())[0], quint32(0x101010));
        // Areas come back in screen pixels.
        QVERIFY(changed == rfb::Region2D(0, 0, 64, 64));
    }

    // Grey applies to 8 bits per channel only; any other format is sent in its own colours,
    // never as a picture that stays black.
    void greyAppliesToEightBitChannelsOnly_data()
    {
        QTest::addColumn<int>("bitsPerPixel");
        QTest::addColumn<quint32>("pixel");
        QTest::addColumn<quint32>("sent");
        // 0xF800 is red at its 5-bit maximum in the 5-6-5 layout, which must come through
        // unchanged.
        QTest::newRow("32-bit red becomes grey") << 32 << quint32(0xFF0000) << quint32(0x505050);
        QTest::newRow("16-bit red stays red") << 16 << quint32(0xF800) << quint32(0xF800);
    }

    void greyAppliesToEightBitChannelsOnly()
    {
        QFETCH(int, bitsPerPixel);
        QFETCH(quint32, pixel);
        QFETCH(quint32, sent);
        FakeDesktop fake(64, 64, bitsPerPixel);
        const int bpp = bitsPerPixel / 8;
        // Puts the test value's bytes at pixel (20, 10), byte (10·64 + 20) × bytes per pixel.
        memcpy(fake.pixels.data() + (10 * 64 + 20) * bpp, &pixel, size_t(bpp));
        fake.buffer.EnableGreyScale(1);
        rfb::Region2D changed;
        rfb::Region2D cached;
        fake.buffer.GrabRect(rfb::Rect(0, 0, 64, 64), true, false);
        fake.buffer.CheckRegion(changed, cached, rfb::Region2D(0, 0, 64, 64), true);
        quint32 frame = 0;
        memcpy(&frame, fake.buffer.Frame() + (10 * 64 + 20) * bpp, size_t(bpp));
        QCOMPARE(frame, sent);
        // Whether or not it was turned grey, the pixel's change must be reported.
        QVERIFY(changed.contains(20, 10));
    }
};

CORLAN_TEST_GUILESS_MAIN(FramebufferTest)
#include "test_framebuffer.moc"
