#pragma once

#include <algorithm>
#include <functional>

#include "vncEncoder.h"

// RRE (2): a background colour and solid sub-rectangles found by a greedy search.
class vncEncodeRRE : public vncEncoder
{
public:
    vncEncodeRRE() = default;
    ~vncEncodeRRE() override;

    // The raw fall-back may follow 16 + raw bytes of search: 4 bytes more than a raw rectangle.
    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect) override;

protected:
    BYTE* m_buffer{nullptr};
    int m_bufflen{0};
};

// CoRRE (4): RRE with one-byte coordinates over tiles whose size adapts to how well they compress.
class vncEncodeCoRRE : public vncEncoder
{
public:
    vncEncodeCoRRE();
    ~vncEncodeCoRRE() override;

    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRects(const rfb::Rect& rect) override;
    UINT EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect) override;
    virtual UINT EncodeTile(BYTE* source, BYTE* dest, const rfb::Rect& rect);
    virtual UINT EncodeSmallRect(BYTE* source, BYTE* dest, const rfb::Rect& rect);

    // The random source of the adaptive rule (the C runtime's rand() unless replaced).
    void SetRandomSource(std::function<int()> random) { m_random = std::move(random); }
    int MaxWidth() const { return m_maxwidth; }
    int MaxHeight() const { return m_maxheight; }
    int Threshold() const { return m_threshold; }
    int Direction() const { return m_maxadjust; }

    static constexpr int SmallestTile = 8;

protected:
    void AdjustTiles();
    UINT TileCount(UINT width, UINT height, UINT maxWidth, UINT maxHeight) const;

    BYTE* m_buffer{nullptr};
    int m_bufflen{0};
    int m_maxwidth{24};
    int m_maxheight{24};
    int m_encodedbytes{0};
    int m_rectbytes{0};
    int m_lastencodedbytes{0};
    int m_lastrectbytes{0};
    int m_maxadjust{1};
    int m_threshold{50};
    BOOL m_statsready{FALSE};
    std::function<int()> m_random;
};

// Codes one rectangle as RRE (or CoRRE with compact coordinates) through the work buffer, or raw.
UINT rfbEncodeRreRect(vncEncoder& encoder, BYTE*& work, int& workCapacity, BYTE* source, BYTE* dest,
    const rfb::Rect& rect, bool compact);

// The greedy search's step, shared with Hextile: for the pixel (x, y) of colour c = data[y * w + x],
// the larger of the widest-row and the tallest-column candidate (the column one on a tie), as its
// last column rx and last row ry.
template <typename P>
inline void rfbSubrectCandidate(const P* data, int w, int h, int x, int y, int& rx, int& ry)
{
    const P c = data[y * w + x];
    int hx = x;
    while (hx + 1 < w && data[y * w + hx + 1] == c) {
        ++hx;
    }
    int vx = hx;
    int hy = y;
    int vy = y;
    bool wide = true;
    for (int j = y + 1; j < h && data[j * w + x] == c; ++j) {
        // Only the run's end up to vx (or hx while still wide) matters, so the scan stops there:
        // vx only shrinks, and "e >= hx" needs no column beyond hx.
        const int limit = wide ? hx : vx;
        const P* seg = data + j * w;
        int e = x;
        while (e < limit && seg[e + 1] == c) {
            ++e;
        }
        vx = std::min(vx, e);
        if (wide && e >= hx) {
            hy = j;
        } else {
            wide = false;
        }
        vy = j;
    }
    if ((hx - x + 1) * (hy - y + 1) > (vx - x + 1) * (vy - y + 1)) {
        rx = hx;
        ry = hy;
    } else {
        rx = vx;
        ry = vy;
    }
}

// The search both share: codes the rectangle's translated pixels (work) as sub-rectangles after
// the header and background at dest. Returns the coded length after the 16 header and count bytes
// plus the background, or -1 when it would pass raw or the work buffer's limit.
int rfbRreSubrects(BYTE* work, int workCapacity, BYTE* dest, int width, int height, int bytesPerPixel,
    bool compact, UINT& count);
