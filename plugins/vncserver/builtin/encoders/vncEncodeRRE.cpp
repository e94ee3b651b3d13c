/*
 * Codes rectangles as RRE and CoRRE. A rectangle is translated into the client's format in a work
 * buffer kept across calls, and a background is picked. A greedy search then writes solid
 * sub-rectangles of other colours after a 16-byte prefix of rectangle header and count, blanking
 * each one in the work copy so the scan skips it. When the coded form would outgrow the raw size
 * or the work buffer, the base encoder's raw form is written instead. CoRRE cuts each rectangle
 * into tiles of at most its current size, and moves that size one step at a time depending on
 * whether the coded-to-raw ratio improved.
 */
#include "vncEncodeRRE.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{

template <typename P>
P backgroundOf(const P* pixels, int count)
{
    // One-byte pixels use a 256-entry histogram to find the most frequent value in one pass; wider
    // pixels take the first pixel, and an empty area gives 0.
    if constexpr (sizeof(P) == 1) {
        int counts[256] = {};
        int best = 0;
        P value = 0;
        for (int i = 0; i < count; ++i) {
            const int c = ++counts[pixels[i]];
            // A value takes the lead only with a strictly higher count, so on a tie the value that
            // reached that count first stays.
            if (c > best) {
                best = c;
                value = pixels[i];
            }
        }
        return value;
    } else {
        return count > 0 ? pixels[0] : P(0);
    }
}

template <typename P>
int subrects(P* data, int workCapacity, BYTE* dest, int w, int h, bool compact, UINT& count)
{
    const int P_ = int(sizeof(P));
    const int raw = w * h * P_;
    const P bg = backgroundOf(data, w * h);
    // The background goes at offset 16, after the 12-byte rectangle header and the 4-byte count
    // filled in later; length counts from here.
    memcpy(dest + 16, &bg, sizeof(P));
    int length = P_;
    count = 0;
    // Each sub-rectangle is its pixel plus four coordinates, one byte each for CoRRE or two for
    // RRE: 6 or 10 bytes with 2-byte pixels.
    const int perSub = P_ + (compact ? 4 : 8);
    for (int y = 0; y < h; ++y) {
        P* row = data + y * w;
        for (int x = 0; x < w; ++x) {
            const P c = row[x];
            if (c == bg) {
                continue;
            }
            int rx, ry;
            rfbSubrectCandidate(data, w, h, x, y, rx, ry);
            const int newLength = length + perSub;
            // Gives up as soon as one more sub-rectangle would pass the raw size or the work
            // buffer's size less the prefix, and the caller then codes raw.
            if (newLength > raw || newLength > workCapacity - 16) {
                return -1;
            }
            BYTE* out = dest + 16 + length;
            memcpy(out, &c, sizeof(P));
            out += P_;
            if (compact) {
                // One byte suffices because CoRRE tiles are clamped to at most 255 pixels a side.
                out[0] = BYTE(x);
                out[1] = BYTE(y);
                out[2] = BYTE(rx - x + 1);
                out[3] = BYTE(ry - y + 1);
            } else {
                rfbPut16(out, uint32_t(x));
                rfbPut16(out + 2, uint32_t(y));
                rfbPut16(out + 4, uint32_t(rx - x + 1));
                rfbPut16(out + 6, uint32_t(ry - y + 1));
            }
            length = newLength;
            ++count;
            // Painting the found sub-rectangle with the background keeps the scan from coding its
            // pixels again.
            for (int j = y; j <= ry; ++j) {
                for (int i = x; i <= rx; ++i) {
                    data[j * w + i] = bg;
                }
            }
        }
    }
    return length;
}

// Grows the work buffer to hold the rectangle; it never shrinks.
bool reserveWork(BYTE*& buffer, int& capacity, int raw)
{
    // An adequate buffer is kept. Otherwise it is replaced, one byte over so that a zero-size
    // rectangle still gets an allocation. On failure the capacity drops to 0.
    if (capacity >= raw && buffer != nullptr) {
        return true;
    }
    free(buffer);
    buffer = static_cast<BYTE*>(malloc(size_t(raw) + 1));
    capacity = buffer != nullptr ? raw : 0;
    return buffer != nullptr;
}

}

UINT rfbEncodeRreRect(vncEncoder& encoder, BYTE*& work, int& workCapacity, BYTE* source, BYTE* dest,
    const rfb::Rect& rect, bool compact)
{
    const int w = rect.width();
    const int h = rect.height();
    const int bpp = encoder.RemoteFormat().bitsPerPixel;
    const int raw = int(UINT(bpp) * UINT(w) * UINT(h) / 8);
    if (!reserveWork(work, workCapacity, raw) || (bpp != 8 && bpp != 16 && bpp != 32)) {
        // The qualified call skips virtual dispatch, reaching the base raw coder rather than this
        // encoder's own EncodeRect.
        return encoder.vncEncoder::EncodeRect(source, dest, rect);
    }
    encoder.WriteHeader(dest, rect, compact ? rfbEncoding::CoRRE : rfbEncoding::RRE);
    // The search overwrites what it codes, so it works on this translated copy, never on the
    // frame.
    encoder.Translate(source, work, rect);
    UINT count = 0;
    const int length = rfbRreSubrects(work, workCapacity, dest, w, h, bpp / 8, compact, count);
    if (length < 0) {
        return encoder.vncEncoder::EncodeRect(source, dest, rect);
    }
    // Example: one sub-rectangle of 2-byte pixels in CoRRE gives length 2 + 6 = 8, so 24 bytes in
    // all.
    rfbPut32(dest + 12, count);
    return UINT(16 + length);
}

int rfbRreSubrects(BYTE* work, int workCapacity, BYTE* dest, int width, int height, int bytesPerPixel, bool compact,
    UINT& count)
{
    switch (bytesPerPixel) {
    case 1:
        return subrects(work, workCapacity, dest, width, height, compact, count);
    case 2:
        return subrects(reinterpret_cast<uint16_t*>(work), workCapacity, dest, width, height, compact, count);
    case 4:
        return subrects(reinterpret_cast<uint32_t*>(work), workCapacity, dest, width, height, compact, count);
    default:
        return -1;
    }
}

vncEncodeRRE::~vncEncodeRRE()
{
    free(m_buffer);
}

UINT vncEncodeRRE::RequiredBuffSize(UINT width, UINT height)
{
    return vncEncoder::RequiredBuffSize(width, height) + 4;
}

UINT vncEncodeRRE::EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    return rfbEncodeRreRect(*this, m_buffer, m_bufflen, source, dest, rect, false);
}

// Seeds the process-wide generator the adaptive rule uses unless SetRandomSource replaces it.
vncEncodeCoRRE::vncEncodeCoRRE()
{
    srand(unsigned(time(nullptr)));
}

vncEncodeCoRRE::~vncEncodeCoRRE()
{
    free(m_buffer);
}

UINT vncEncodeCoRRE::TileCount(UINT width, UINT height, UINT maxWidth, UINT maxHeight) const
{
    // Rounded-up divisions: 100 by 50 pixels with 24-pixel tiles gives 3 rows of 5, 15 tiles.
    return ((height + maxHeight - 1) / maxHeight) * ((width + maxWidth - 1) / maxWidth);
}

UINT vncEncodeCoRRE::RequiredBuffSize(UINT width, UINT height)
{
    AdjustTiles();
    // Sized for the smallest tiles the adaptive rule can reach, so that later adjustments never
    // make the output outgrow the buffer. A tile takes at most its header, the subrectangle count
    // and its raw pixels (the background alone of a one-pixel tile already needs the count).
    return TileCount(width, height, SmallestTile, SmallestTile) * (HeaderSize + 4)
        + width * height * m_remoteformat.bitsPerPixel / 8;
}

UINT vncEncodeCoRRE::NumCodedRects(const rfb::Rect& rect)
{
    // The pending adjustment happens here and not in EncodeRect, so the tile size counted for the
    // update is the one the next EncodeRect cuts with.
    AdjustTiles();
    return TileCount(UINT(rect.width()), UINT(rect.height()), UINT(m_maxwidth), UINT(m_maxheight));
}

void vncEncodeCoRRE::AdjustTiles()
{
    if (!m_statsready) {
        return;
    }
    m_statsready = FALSE;
    // Compares coded-to-raw ratios by cross-multiplying in 64 bits. With 500 of 1000 before and
    // 400 of 1000 now, 500000 >= 400000 is not worse, so threshold and tile size step on in the
    // current direction. The first comparison, 0 >= 0, also counts as not worse.
    if (int64_t(m_lastencodedbytes) * m_rectbytes >= int64_t(m_encodedbytes) * m_lastrectbytes) {
        m_threshold = std::clamp(m_threshold + m_maxadjust, 5, 95);
        m_maxwidth = std::clamp(m_maxwidth + m_maxadjust, 8, 255);
        m_maxheight = std::clamp(m_maxheight + m_maxadjust, 8, 255);
    }
    // r lies in 0 to 98, so the next step grows tiles with a probability near threshold / 99.
    const int r = (m_random ? m_random() : rand()) % 99;
    m_maxadjust = r < m_threshold ? 1 : -1;
    m_lastencodedbytes = m_encodedbytes;
    m_lastrectbytes = m_rectbytes;
    m_encodedbytes = 0;
    m_rectbytes = 0;
}

UINT vncEncodeCoRRE::EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    const UINT result = EncodeTile(source, dest, rect);
    // Only rectangles that needed cutting feed the statistics, measured against their raw size
    // plus 12 header bytes.
    if (UINT(rect.width()) > UINT(m_maxwidth) || UINT(rect.height()) > UINT(m_maxheight)) {
        m_encodedbytes += int(result);
        m_rectbytes += int(UINT(rect.width()) * UINT(rect.height()) * m_remoteformat.bitsPerPixel / 8 + 12);
        m_statsready = TRUE;
    }
    return result;
}

UINT vncEncodeCoRRE::EncodeTile(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    // Rows are cut first, then columns of each band, each part written right after the last. With
    // 24-pixel tiles, 60 by 30 yields 2 bands of 3 tiles, the 6 that TileCount gives.
    if (UINT(rect.height()) > UINT(m_maxheight)) {
        const rfb::Rect top(rect.left, rect.top, rect.right, rect.top + m_maxheight);
        const rfb::Rect rest(rect.left, rect.top + m_maxheight, rect.right, rect.bottom);
        const UINT first = EncodeTile(source, dest, top);
        return first + EncodeTile(source, dest + first, rest);
    }
    if (UINT(rect.width()) > UINT(m_maxwidth)) {
        const rfb::Rect left(rect.left, rect.top, rect.left + m_maxwidth, rect.bottom);
        const rfb::Rect rest(rect.left + m_maxwidth, rect.top, rect.right, rect.bottom);
        const UINT first = EncodeTile(source, dest, left);
        return first + EncodeTile(source, dest + first, rest);
    }
    return EncodeSmallRect(source, dest, rect);
}

UINT vncEncodeCoRRE::EncodeSmallRect(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    return rfbEncodeRreRect(*this, m_buffer, m_bufflen, source, dest, rect, true);
}
