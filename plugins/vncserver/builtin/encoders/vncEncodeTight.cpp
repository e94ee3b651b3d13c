/*
 * Codes rectangles in the Tight encoding. With LastRect on and more than 4095 pixels,
 * EncodeRectTight carves a large area of one colour out as a fill and codes the four parts around
 * it recursively. EncodeSplit cuts what is left into pieces within MaxWidth and MaxArea.
 * EncodePiece analyses each piece's colours and writes it as a fill, two-colour bitmap, palette,
 * JPEG or full colour, zlib-compressed on a per-form stream. Control bytes gather in
 * m_headerBuffer and bodies in dest; pieces are queued on the socket as they finish, and at most
 * the last body is returned for the caller to send. The members set by EncodeRectTight and
 * EncodePiece (frame, destination, connection, current piece, translated flag) are shared by every
 * step below.
 */
#include "vncEncodeTight.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../server/VNCLog.h"
#include "../server/VSocket.h"
#include "JpegDestination.h"

namespace
{

// The tag given to vnclog for this file's messages.
constexpr char TightSignature[] = "virtual UINT vncEncodeTight::EncodeRectTight(BYTE*, VSocket*, BYTE*, rfb::Rect)";

// Per compression level: the smallest area that may still become a two-colour bitmap; the zlib
// levels of the palette, two-colour and full-colour forms (0 sends them uncompressed); the divisor
// of the area giving the palette limit; and the palette limit when JPEG is allowed.
struct TightLevel
{
    int twoColourMinArea;
    int paletteZlib;
    int twoColourZlib;
    int fullColourZlib;
    int paletteDivisor;
    int paletteLimitJpeg;
};

// Rows by compression level: 0; 1; 2 to 8; 9.
const TightLevel tightLevelTable[4] = {
    {6, 0, 0, 0, 4, 24},
    {32, 1, 1, 1, 96, 24},
    {32, 3, 3, 2, 96, 96},
    {32, 7, 7, 5, 96, 256},
};

// The process-wide destination of the Tight JPEG coder; used under the desktop's update lock.
rfbJpegDestination tightJpegDestination;

uint32_t swap32(uint32_t v)
{
    // Reverses the byte order: 0x11223344 becomes 0x44332211.
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

uint16_t swap16(uint16_t v)
{
    return uint16_t((v << 8) | (v >> 8));
}

}

struct vncEncodeTight::ErrorManager
{
    // pub comes first so that the pointer libjpeg holds to it can be cast back to the whole
    // manager.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

namespace
{
void tightJpegErrorExit(j_common_ptr info)
{
    // libjpeg's error exit must not return, so it jumps back to the setjmp point in WriteJpeg.
    auto* error = reinterpret_cast<vncEncodeTight::ErrorManager*>(info->err);
    longjmp(error->jump, 1);
}
}

vncEncodeTight::vncEncodeTight() : m_headerBuffer(static_cast<BYTE*>(malloc(HeaderBufferSize)))
{
    for (auto& stream : m_streams) {
        stream = ZlibStream::Create();
    }
}

vncEncodeTight::~vncEncodeTight()
{
    free(m_workBuffer);
    free(m_nodeMap);
    free(m_headerBuffer);
    for (auto& stream : m_streams) {
        ZlibStream::Destroy(stream);
    }
}

void vncEncodeTight::PrepareStreams(BYTE)
{
    // The argument is not used; every stream is switched to minimum output.
    for (auto* stream : m_streams) {
        stream->SetMinimumOutput(true);
    }
}

UINT vncEncodeTight::RequiredBuffSize(UINT, UINT)
{
    // A whole piece compressed at its worst, whatever the level.
    const UINT pieces = UINT(MaxArea) * (m_remoteformat.bitsPerPixel / 8);
    return ZlibStream::Bound(pieces) + 16;
}

UINT vncEncodeTight::NumCodedRectsTight(rfb::Rect rect)
{
    const int w = rect.width();
    const int h = rect.height();
    // With LastRect the pieces depend on which uniform areas are carved out while encoding, so no
    // count is given ahead and 0 is returned.
    if (m_use_lastrect && w * h > 4095) {
        return 0;
    }
    if (m_use_lastrect) {
        return w <= MaxWidth ? 1 : UINT(((w - 1) / MaxWidth + 1) * ((h - 1) / 32 + 1));
    }
    // These counts follow EncodeSplit's loops piece for piece, since the viewer expects exactly
    // this many rectangles. Bands are 32 rows when wider than MaxWidth, else MaxArea / w rows.
    if (w <= MaxWidth && w * h <= MaxArea) {
        return 1;
    }
    const int maxRows = w > MaxWidth ? 32 : MaxArea / w;
    return UINT(((w - 1) / MaxWidth + 1) * ((h - 1) / maxRows + 1));
}

bool vncEncodeTight::JpegAllowed() const
{
    // JPEG only for viewers of 16 bits or more: a palettized viewer could not show it.
    return m_finequalitylevel != -1 && m_remoteformat.bitsPerPixel >= 16;
}

void vncEncodeTight::Queue(const BYTE* data, UINT length)
{
    if (length > 0) {
        // Zero lengths are skipped, so an empty body queues nothing.
        m_conn->SendExactQueue(reinterpret_cast<const char*>(data), length);
    }
}

uint32_t vncEncodeTight::LocalPixel(int x, int y) const
{
    // m_bytesPerRow is the frame's pitch, and memcpy reads pixels whatever their alignment; any
    // depth other than 32 or 16 is read as one byte.
    const BYTE* at = m_source + size_t(y) * m_bytesPerRow;
    switch (m_localformat.bitsPerPixel) {
    case 32: {
        uint32_t v;
        memcpy(&v, at + size_t(x) * 4, 4);
        return v;
    }
    case 16: {
        uint16_t v;
        memcpy(&v, at + size_t(x) * 2, 2);
        return v;
    }
    default:
        return at[x];
    }
}

namespace
{
// Whether every pixel of the area of the frame is colour; rows a pitch of bytes apart.
template <typename P>
bool areaIs(const BYTE* source, int bytesPerRow, int x, int y, int w, int h, uint32_t colour)
{
    const P c = P(colour);
    // A colour with bits beyond P cannot occur at this depth, so no area matches it.
    if (uint32_t(c) != colour) {
        return false;
    }
    // Eight bytes at a time against the colour repeated, then the rest of the row; no early exit
    // inside a row, as rows are short.
    constexpr int step = int(sizeof(uint64_t) / sizeof(P));
    // The colour is repeated across 64 bits, so 16-bit 0x1234 gives 0x1234123412341234 and one XOR
    // tests several pixels at once.
    uint64_t pattern = 0;
    for (int k = 0; k < step; ++k) {
        pattern |= uint64_t(c) << (k * 8 * int(sizeof(P)));
    }
    const BYTE* row = source + size_t(y) * bytesPerRow + size_t(x) * sizeof(P);
    for (int j = 0; j < h; ++j, row += bytesPerRow) {
        uint64_t differ = 0;
        int i = 0;
        for (; i + step <= w; i += step) {
            uint64_t v;
            memcpy(&v, row + size_t(i) * sizeof(P), sizeof(v));
            differ |= v ^ pattern;
        }
        const P* pixels = reinterpret_cast<const P*>(row);
        for (; i < w; ++i) {
            differ |= uint64_t(pixels[i] ^ c);
        }
        if (differ != 0) {
            return false;
        }
    }
    return true;
}
}

bool vncEncodeTight::AreaIs(int x, int y, int w, int h, uint32_t colour) const
{
    switch (m_localformat.bitsPerPixel) {
    case 32:
        return areaIs<uint32_t>(m_source, m_bytesPerRow, x, y, w, h, colour);
    case 16:
        return areaIs<uint16_t>(m_source, m_bytesPerRow, x, y, w, h, colour);
    default:
        return areaIs<uint8_t>(m_source, m_bytesPerRow, x, y, w, h, colour);
    }
}

bool vncEncodeTight::IsUniformBlock(int x, int y, int w, int h, uint32_t& colour, bool mustMatch) const
{
    // The first pixel is the candidate. With mustMatch it must equal the colour passed in, and
    // colour is written back only on success.
    const uint32_t first = LocalPixel(x, y);
    if (mustMatch && first != colour) {
        return false;
    }
    if (!AreaIs(x, y, w, h, first)) {
        return false;
    }
    colour = first;
    return true;
}

void vncEncodeTight::FindUniformArea(int x, int y, int w, int h, uint32_t colour, int& wBest, int& hBest) const
{
    // Walks down in 16-row bands from (x, y), extending each band right in 16-pixel blocks no
    // further than the band above reached, and keeps the largest rectangle anchored at (x, y). A
    // 64-wide band then a 32-wide one both give 1024; only a larger area replaces, so 64 by 16 is
    // kept.
    wBest = 0;
    hBest = 0;
    int wPrev = w;
    for (int dy = y; dy < y + h; dy += 16) {
        const int dh = std::min(16, y + h - dy);
        int dw = std::min(16, wPrev);
        uint32_t c = colour;
        if (!IsUniformBlock(x, dy, dw, dh, c, true)) {
            // The walk ends at the first band whose first block differs.
            break;
        }
        int dx = x + dw;
        while (dx < x + wPrev) {
            dw = std::min(16, x + wPrev - dx);
            c = colour;
            if (!IsUniformBlock(dx, dy, dw, dh, c, true)) {
                break;
            }
            dx += dw;
        }
        wPrev = dx - x;
        if (wPrev * (dy + dh - y) > wBest * hBest) {
            wBest = wPrev;
            hBest = dy + dh - y;
        }
    }
}

void vncEncodeTight::GrowUniformArea(int x, int y, int w, int h, uint32_t colour, int& xB, int& yB, int& wB,
    int& hB) const
{
    // Extends the found area one whole row or column at a time: up, down, left, then right, within
    // the rectangle. The sideways scans use the height already grown.
    int cy = yB - 1;
    while (cy >= y && AreaIs(xB, cy, wB, 1, colour)) {
        --cy;
    }
    hB += yB - (cy + 1);
    yB = cy + 1;
    cy = yB + hB;
    while (cy < y + h && AreaIs(xB, cy, wB, 1, colour)) {
        ++cy;
    }
    hB = cy - yB;
    int cx = xB - 1;
    while (cx >= x && AreaIs(cx, yB, 1, hB, colour)) {
        --cx;
    }
    wB += xB - (cx + 1);
    xB = cx + 1;
    cx = xB + wB;
    while (cx < x + w && AreaIs(cx, yB, 1, hB, colour)) {
        ++cx;
    }
    wB = cx - xB;
}

UINT vncEncodeTight::EncodeRectTight(BYTE* source, VSocket* outConn, BYTE* dest, rfb::Rect rect)
{
    m_source = source;
    m_conn = outConn;
    m_dest = dest;
    m_failed = false;
    int x = rect.left;
    int y = rect.top;
    const int w = rect.width();
    int h = rect.height();
    const int level = m_compresslevel;
    // Maps compression levels to table rows: 0 and below to 0, 1 to 1, 9 to 3, any other to 2, so
    // level 6 uses row 2.
    m_levelIndex = level <= 2 ? std::max(level, 0) : level == 9 ? 3 : 2;
    const int bytes = m_remoteformat.bitsPerPixel / 8;
    // The work buffer holds one piece in client pixels plus a byte, and only grows between calls.
    if (m_workSize < bytes * MaxArea) {
        free(m_workBuffer);
        m_workBuffer = static_cast<BYTE*>(malloc(size_t(bytes) * MaxArea + 1));
        m_workSize = bytes * MaxArea;
    }
    if (m_nodeMap == nullptr) {
        // One node byte per pixel of the largest piece.
        m_nodeMap = static_cast<BYTE*>(malloc(MaxArea));
    }
    // A 32-bit client pixel of depth 24 with 8-bit channels goes out as three bytes.
    m_pack24 = m_remoteformat.bitsPerPixel == 32 && m_remoteformat.depth == 24 && m_remoteformat.redMax == 255 && m_remoteformat.greenMax == 255
        && m_remoteformat.blueMax == 255;

    // Small rectangles, and all of them without LastRect, skip the search for uniform areas.
    if (!m_use_lastrect || w * h <= 4095 || h <= 0) {
        return EncodeSplit(x, y, w, h);
    }
    // The most rows one split may cover at the coded width.
    const int maxRows = MaxArea / std::min(w, MaxWidth);
    for (int dy = y; dy < y + h; dy += 16) {
        // Once the scan is maxRows below the top without finding an area, those rows are coded and
        // queued, and the search goes on below them.
        if (dy - y >= maxRows) {
            const UINT n = EncodeSplit(x, y, w, maxRows);
            if (m_failed) {
                return 0;
            }
            Queue(dest, n);
            y += maxRows;
            h -= maxRows;
        }
        // The last band may be shorter than 16 rows.
        const int dh = dy + 16 <= y + h ? 16 : y + h - dy;
        for (int dx = x; dx < x + w; dx += 16) {
            const int dw = dx + 16 <= x + w ? 16 : x + w - dx;
            uint32_t colour = 0;
            if (!IsUniformBlock(dx, dy, dw, dh, colour, false)) {
                continue;
            }
            if (m_subsampling == 3 && m_finequalitylevel != -1) {
                const double r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
                colour = uint32_t(0.257 * r + 0.504 * g + 0.098 * b + 16) * 0x010101u;
            }
            int wBest = 0;
            int hBest = 0;
            FindUniformArea(dx, dy, x + w - dx, h - (dy - y), colour, wBest, hBest);
            // An area is carved out only when it covers the whole rectangle or at least 2048
            // pixels.
            if (wBest * hBest != w * h && wBest * hBest < 2048) {
                continue;
            }
            int xBest = dx;
            int yBest = dy;
            GrowUniformArea(x, y, w, h, colour, xBest, yBest, wBest, hBest);
            // The band above the area, the parts left and right of it, and the band below; the
            // bands span the rectangle's full width.
            const rfb::Rect parts[4] = {rfb::Rect(x, y, x + w, yBest), rfb::Rect(x, yBest, xBest, yBest + hBest),
                rfb::Rect(xBest + wBest, yBest, x + w, yBest + hBest), rfb::Rect(x, yBest + hBest, x + w, y + h)};
            for (int part = 0; part < 4; ++part) {
                // The shared members are set again after the recursive call for the left part. One
                // pixel is translated so that WriteFill copies the area's colour in client format,
                // and the fill's header is queued before its body.
                if (part == 2) {
                    // The uniform area itself, between the left and the right part.
                    m_source = source;
                    m_conn = outConn;
                    m_dest = dest;
                    Translate(source, m_workBuffer, rfb::Rect(xBest, yBest, xBest + 1, yBest + 1));
                    WriteRectHeader(xBest, yBest, wBest, hBest);
                    const int n = WriteFill();
                    Queue(m_headerBuffer, UINT(m_headerLength));
                    Queue(dest, UINT(n));
                }
                const rfb::Rect& r = parts[part];
                if (r.left != r.right && r.top != r.bottom) {
                    // Each part's last body is queued here, so the whole rectangle has been sent
                    // when 0 is returned.
                    const UINT n = EncodeRectTight(source, outConn, dest, r);
                    if (m_failed) {
                        return 0;
                    }
                    Queue(dest, n);
                }
            }
            return 0;
        }
    }
    // No block led to a carve, so the rectangle is split as a whole.
    return EncodeSplit(x, y, w, h);
}

UINT vncEncodeTight::EncodeSplit(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0) {
        return 0;
    }
    if (w <= MaxWidth && w * h <= MaxArea) {
        const int n = EncodePiece(x, y, w, h);
        return n < 0 ? 0 : UINT(n);
    }
    const int maxRows = w > MaxWidth ? 32 : MaxArea / w;
    int n = 0;
    // Pieces go band by band, left to right. Each piece but the last is queued at once, as the
    // next one reuses m_dest; the last body is returned.
    for (int dy = 0; dy < h; dy += maxRows) {
        for (int dx = 0; dx < w; dx += MaxWidth) {
            n = EncodePiece(x + dx, y + dy, std::min(MaxWidth, w - dx), std::min(maxRows, h - dy));
            if (m_failed) {
                return 0;
            }
            const bool last = dy + maxRows >= h && dx + MaxWidth >= w;
            if (!last) {
                Queue(m_dest, UINT(n));
            }
        }
    }
    return UINT(n);
}

void vncEncodeTight::WriteRectHeader(int x, int y, int w, int h)
{
    WriteHeader(m_headerBuffer, rfb::Rect(x, y, x + w, y + h), rfbEncoding::Tight);
    // Resets the header length, so the bytes the writers add are appended to this header.
    m_headerLength = HeaderSize;
}

void vncEncodeTight::EnsureTranslated()
{
    // Translation is done at most once per piece, and only when some step needs client pixels.
    if (!m_translated) {
        Translate(m_source, m_workBuffer, m_piece);
        m_translated = true;
    }
}

int vncEncodeTight::EncodePiece(int x, int y, int w, int h)
{
    WriteRectHeader(x, y, w, h);
    m_piece = rfb::Rect(x, y, x + w, y + h);
    m_translated = false;
    const TightLevel& level = tightLevelTable[m_levelIndex];
    const bool jpeg = JpegAllowed();
    int length = 0;
    bool done = false;
    if (!jpeg) {
        // The palette limit is area over divisor: a 64 by 64 piece at row 2 may hold 4096 / 96 =
        // 42 colours.
        m_paletteLimit = w * h / level.paletteDivisor;
        // A small piece whose limit rounds to 0 or 1 may still be two-colour once it reaches the
        // minimum area: at row 1, 8 by 8 gives 64 / 96 = 0, raised to 2.
        if (m_paletteLimit <= 1 && w * h >= level.twoColourMinArea) {
            m_paletteLimit = 2;
        }
    } else if (m_subsampling == 3 && m_localformat.bitsPerPixel > 8) {
        length = WriteJpeg(x, y, w, h);
        done = true;
    } else {
        m_paletteLimit = level.paletteLimitJpeg;
    }
    if (!done) {
        const rfbPixelFormat& l = m_localformat;
        const rfbPixelFormat& c = m_remoteformat;
        // When frame and client pixels share depth and channel ranges at 16 or 32 bits, the frame
        // is analysed in place, untranslated.
        const bool sameFormat = l.bitsPerPixel == c.bitsPerPixel && l.redMax == c.redMax && l.greenMax == c.greenMax
            && l.blueMax == c.blueMax && c.bitsPerPixel >= 16;
        if (sameFormat) {
            const BYTE* at = m_source + size_t(x) * (l.bitsPerPixel / 8) + size_t(y) * m_bytesPerRow;
            const int pitch = m_bytesPerRow / (l.bitsPerPixel / 8);
            if (c.bitsPerPixel == 16) {
                AnalyseLocalColours(reinterpret_cast<const uint16_t*>(at), w, h, pitch);
            } else {
                AnalyseLocalColours(reinterpret_cast<const uint32_t*>(at), w, h, pitch);
            }
            // Too many colours with JPEG allowed: JPEG straight away.
            if (m_paletteCount == 0 && jpeg) {
                length = WriteJpeg(x, y, w, h);
                done = true;
            } else if (m_paletteCount == 1) {
                // The other forms translate the piece themselves, or read the frame or the
                // analysis where the pixels need no translation.
                EnsureTranslated();
            }
        } else {
            EnsureTranslated();
            switch (c.bitsPerPixel) {
            case 8:
                AnalyseColours(m_workBuffer, w * h);
                break;
            case 16:
                AnalyseColours(reinterpret_cast<const uint16_t*>(m_workBuffer), w * h);
                break;
            default:
                AnalyseColours(reinterpret_cast<const uint32_t*>(m_workBuffer), w * h);
                break;
            }
        }
    }
    if (!done) {
        // A count of 0 means the piece overflowed its palette limit or the limit was below 2.
        switch (m_paletteCount) {
        case 1:
            length = WriteFill();
            break;
        case 2:
            length = WriteTwoColour(w, h);
            break;
        case 0:
            length = jpeg ? WriteJpeg(x, y, w, h) : WriteFullColour(w, h);
            break;
        default:
            length = WritePaletteRect(w, h);
            break;
        }
    }
    // A negative length without a stream failure makes the piece raw through the base coder, whose
    // own header takes the place of the Tight one never queued.
    if (length < 0) {
        if (m_failed) {
            // The stream took the piece and failed: the viewer's inflater cannot follow any more.
            vnclog(5, TightSignature, "zlib stream failed, closing the connection\n");
            m_conn->Shutdown();
            return 0;
        }
        return int(vncEncoder::EncodeRect(m_source, m_dest, rfb::Rect(x, y, x + w, y + h)));
    }
    // The header is queued before the caller sends the body left in dest.
    Queue(m_headerBuffer, UINT(m_headerLength));
    return length;
}

namespace
{
// Walks a piece in raster order, w pixels a row, rows pitch pixels apart, pixels masked.
template <typename P>
struct RasterCursor
{
    // row points at the row holding (r, c), the current row and column within the piece.
    const P* row;
    int w;
    int h;
    int pitch;
    P mask;
    int r = 0;
    int c = 0;

    P Pixel() const { return P(row[c] & mask); }
    // Moves past pixels for which keep holds; false when the piece ended first.
    template <typename Keep>
    bool Skip(Keep keep)
    {
        // Stops with the cursor on the first pixel keep rejects.
        for (;;) {
            for (; c < w; ++c) {
                if (!keep(P(row[c] & mask))) {
                    return true;
                }
            }
            if (++r >= h) {
                return false;
            }
            row += pitch;
            c = 0;
        }
    }
    // Moves one pixel on; false when the piece ended.
    bool Next()
    {
        if (++c < w) {
            return true;
        }
        // A keep that holds for nothing stops on the first pixel of the next row, or reports the
        // end.
        return Skip([](P) { return false; });
    }
};
}

void vncEncodeTight::SeenReset()
{
    // Each analysis takes a new stamp, so slots from earlier ones count as empty without clearing;
    // the table is cleared only when the stamp wraps to 0.
    if (++m_seenStamp == 0) {
        memset(m_seenStamps, 0, sizeof(m_seenStamps));
        m_seenStamp = 1;
    }
}

bool vncEncodeTight::SeenFirst(uint32_t value)
{
    // The top ten bits of the product pick the first slot, then probing moves one slot at a time,
    // wrapping round. True means the value was not yet seen in this analysis.
    for (uint32_t slot = (value * 0x9E3779B1u) >> 22;; slot = (slot + 1) & (SeenSlots - 1)) {
        if (m_seenStamps[slot] != m_seenStamp) {
            m_seenStamps[slot] = m_seenStamp;
            m_seenValues[slot] = value;
            return true;
        }
        if (m_seenValues[slot] == value) {
            return false;
        }
    }
}

template <typename P, typename ClientColour>
void vncEncodeTight::Analyse(
    const P* pixels, int w, int h, int pitch, P mask, ClientColour clientColour, bool exactColours)
{
    m_paletteCount = 0;
    m_nodeMapValid = false;
    RasterCursor<P> at{pixels, w, h, pitch, mask};
    const P c0 = at.Pixel();
    // A piece of one masked value is a fill.
    if (!at.Next() || !at.Skip([c0](P p) { return p == c0; })) {
        m_paletteCount = 1;
        return;
    }
    // A limit below 2 leaves the count at 0: full colour.
    if (m_paletteLimit < 2) {
        return;
    }
    // Every pixel before the first other value is c0, so count0 starts at that index.
    const int first1 = at.r * w + at.c;
    int count0 = first1;
    int count1 = 0;
    const P c1 = at.Pixel();
    // Counted without branching: two-colour pixels alternate unpredictably.
    const bool third = at.Next() && at.Skip([&](P p) {
        const bool is0 = p == c0;
        const bool is1 = p == c1;
        count0 += is0;
        count1 += is1;
        return is0 || is1;
    });
    // With no third value, the background is whichever of the two is more frequent by these
    // counts; on equal counts it is c1.
    if (!third) {
        const uint32_t t0 = clientColour(c0);
        const uint32_t t1 = clientColour(c1);
        m_background = count0 > count1 ? t0 : t1;
        m_foreground = count0 > count1 ? t1 : t0;
        m_paletteCount = 2;
        return;
    }
    // One-byte pixels have no palette form, so a third value makes the piece full colour.
    if constexpr (sizeof(P) == 1) {
        return;
    } else {
        constexpr int bits = int(sizeof(P)) * 8;
        if (exactColours) {
            // The palette overflows at the first colour past the limit, whatever the counts: a
            // photo usually does within a few hundred pixels, and telling so from a set of the
            // values seen is much cheaper than keeping the sorted palette up to that point.
            const int limit = std::min(m_paletteLimit, 256);
            SeenReset();
            SeenFirst(c0);
            SeenFirst(c1);
            int distinct = 2;
            P previous = c1;
            RasterCursor<P> scan = at;
            // Repeats of the previous value skip the hash; the scan stops at the first new value
            // beyond the limit.
            const bool overflow = scan.Skip([&](P p) {
                if (p == previous) {
                    return true;
                }
                previous = p;
                return !SeenFirst(p) || ++distinct <= limit;
            });
            if (overflow) {
                return;
            }
        }
        PaletteReset();
        PaletteAdd(clientColour(c0), count0, bits);
        PaletteAdd(clientColour(c1), count1, bits);
        // Each pixel's palette node, so that the index bytes need no second look at the pixels:
        // nodes 0 and 1 for the first two colours (unless their client colours are one), then
        // the node of each run.
        const bool distinct = m_lastNode == 1;
        // distinct is false when c0 and c1 share a client colour, since PaletteAdd then merged
        // them into node 0 and a 1 in the map would name no entry.
        const int thirdAt = at.r * w + at.c;
        memset(m_nodeMap, 0, size_t(first1));
        for (int k = first1; k < thirdAt;) {
            const int r = k / w;
            // row is offset back so that row[k], with k counted across the piece, reaches row r.
            // With w 4 and pitch 10, k 9 lands on pixels[21], row 2 column 1.
            const P* row = pixels + size_t(r) * pitch - size_t(r) * w;
            for (const int end = std::min(thirdAt, (r + 1) * w); k < end; ++k) {
                m_nodeMap[k] = BYTE(P(row[k] & mask) == c1);
            }
        }
        for (;;) {
            const P run = at.Pixel();
            const int start = at.r * w + at.c;
            int length = 1;
            const bool more = at.Next() && at.Skip([&](P p) {
                if (p == run) {
                    ++length;
                    return true;
                }
                return false;
            });
            // A 0 from PaletteAdd means overflow; it already set the count to 0, so the piece is
            // full colour.
            if (PaletteAdd(clientColour(run), length, bits) == 0) {
                return;
            }
            memset(m_nodeMap + start, m_lastNode, size_t(length));
            if (!more) {
                // The node map is used only if every pixel was mapped and the first two colours
                // stayed apart.
                m_nodeMapValid = distinct;
                return;
            }
        }
    }
}

template <typename P>
void vncEncodeTight::AnalyseColours(const P* pixels, int n)
{
    // The translated buffer is read as one row of n pixels, with every bit compared.
    Analyse(pixels, n, 1, n, P(~P(0)), [](P p) { return uint32_t(p); }, true);
}

uint32_t vncEncodeTight::TranslatedColour(uint32_t local)
{
    // The translate function is run on one pixel to get its client colour.
    uint32_t in = local;
    uint32_t out = 0;
    (*m_transfunc)(m_transtable, &m_localformat, &m_transformat, reinterpret_cast<char*>(&in),
        reinterpret_cast<char*>(&out), m_bytesPerRow, 1, 1);
    return out;
}

template <typename P>
void vncEncodeTight::AnalyseLocalColours(const P* pixels, int w, int h, int pitch)
{
    const rfbPixelFormat& l = m_localformat;
    // With copy translation, frame values are the client's values.
    if (m_transfunc == rfbTranslateCopy) {
        Analyse(pixels, w, h, pitch, P(~P(0)), [](P p) { return uint32_t(p); }, true);
        return;
    }
    // Bits outside the colour channels are masked off so they cannot split a colour. Different
    // frame values may still share a client colour, so the quick overflow count is not used.
    const P mask = P((uint32_t(l.redMax) << l.redShift) | (uint32_t(l.greenMax) << l.greenShift)
        | (uint32_t(l.blueMax) << l.blueShift));
    Analyse(pixels, w, h, pitch, mask, [this](P p) { return TranslatedColour(p); }, false);
}

void vncEncodeTight::PaletteReset()
{
    m_paletteCount = 0;
    // Only the chains are cleared; nodes are overwritten as colours are added.
    memset(m_buckets, 0, sizeof(m_buckets));
}

namespace
{
int bucketOf(uint32_t colour, int bits)
{
    // Folds a colour into one of 256 chains: 16-bit 0x1234 gives 0x34 + 0x12 = 0x46, and 32-bit
    // 0x00112233 gives 0x33.
    return bits == 16 ? int((colour + (colour >> 8)) & 0xFF) : int(((colour >> 16) + (colour >> 8)) & 0xFF);
}
}

int vncEncodeTight::PaletteAdd(uint32_t colour, int count, int bits)
{
    // Entries stay sorted by count, highest first. Each node keeps its colour, its entry's index
    // and its chain link, and nodes are numbered in order of first appearance.
    const int bucket = bucketOf(colour, bits);
    for (PaletteNode* node = m_buckets[bucket]; node != nullptr; node = node->next) {
        if (node->colour != colour) {
            continue;
        }
        m_lastNode = int(node - m_nodes);
        int index = node->index;
        m_entries[index].count += count;
        // A grown count moves its entry up past smaller ones, keeping each node's index in step.
        while (index > 0 && m_entries[index - 1].count < m_entries[index].count) {
            std::swap(m_entries[index - 1], m_entries[index]);
            m_entries[index].node->index = index;
            m_entries[index - 1].node->index = index - 1;
            --index;
        }
        return m_paletteCount;
    }
    // A new colour beyond 256 or the limit clears the count and returns 0 for overflow.
    if (m_paletteCount == 256 || m_paletteCount == m_paletteLimit) {
        m_paletteCount = 0;
        return 0;
    }
    int position = m_paletteCount;
    // A new entry goes after any with an equal count, so ties keep the order of first appearance.
    while (position > 0 && m_entries[position - 1].count < count) {
        m_entries[position] = m_entries[position - 1];
        m_entries[position].node->index = position;
        --position;
    }
    PaletteNode* node = &m_nodes[m_paletteCount];
    node->colour = colour;
    node->index = position;
    node->next = nullptr;
    PaletteNode** tail = &m_buckets[bucket];
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
    m_entries[position].node = node;
    m_entries[position].count = count;
    // m_lastNode names the node just used, for the node map.
    m_lastNode = m_paletteCount;
    return ++m_paletteCount;
}

int vncEncodeTight::PaletteIndex(uint32_t colour, int bits) const
{
    for (PaletteNode* node = m_buckets[bucketOf(colour, bits)]; node != nullptr; node = node->next) {
        if (node->colour == colour) {
            return node->index;
        }
    }
    // A colour not in the palette gets index 0.
    return 0;
}

int vncEncodeTight::CompactLength(UINT n, BYTE* out)
{
    int length = 0;
    // Seven bits a byte, low bits first, the top bit set when more follow; a third byte takes the
    // rest. 300 is sent as 0xAC 0x02.
    out[length++] = BYTE((n & 0x7F) | (n > 127 ? 0x80 : 0));
    if (n > 127) {
        out[length++] = BYTE(((n >> 7) & 0x7F) | (n > 16383 ? 0x80 : 0));
        if (n > 16383) {
            out[length++] = BYTE(n >> 14);
        }
    }
    return length;
}

void vncEncodeTight::AppendCompactLength(UINT n)
{
    m_headerLength += CompactLength(n, m_headerBuffer + m_headerLength);
}

vncEncodeTight::Rgb24 vncEncodeTight::Rgb24Shifts() const
{
    const rfbPixelFormat& c = m_remoteformat;
    if ((m_localformat.bigEndian != 0) != (c.bigEndian != 0)) {
        // A channel above bit 24 has no place in the swapped pixel; kept to valid shifts.
        return {std::max(24 - c.redShift, 0), std::max(24 - c.greenShift, 0), std::max(24 - c.blueShift, 0)};
    }
    return {c.redShift, c.greenShift, c.blueShift};
}

int vncEncodeTight::PackRgb24(const BYTE* from, int w, int h, size_t pitch)
{
    // Each 4-byte pixel becomes three bytes through the shifts; the length returned is 3 per
    // pixel.
    const Rgb24 shifts = Rgb24Shifts();
    BYTE* out = m_workBuffer;
    for (int y = 0; y < h; ++y, from += pitch) {
        for (int x = 0; x < w; ++x) {
            uint32_t p;
            memcpy(&p, from + size_t(x) * 4, 4);
            out = shifts.Put(p, out);
        }
    }
    return w * h * 3;
}

// One row of count pixels from the work buffer into itself, so the pitch of 0 is never stepped.
int vncEncodeTight::PackRgb24(int count)
{
    // In place: each pixel's three bytes land at or before where it was read.
    return PackRgb24(m_workBuffer, count, 1, 0);
}

int vncEncodeTight::WriteFill()
{
    // A fill is this control byte and the colour, taken from the first translated pixel in the
    // work buffer.
    m_headerBuffer[m_headerLength++] = 0x80;
    if (m_pack24) {
        PackRgb24(1);
        memcpy(m_dest, m_workBuffer, 3);
        return 3;
    }
    const int bytes = m_remoteformat.bitsPerPixel / 8;
    memcpy(m_dest, m_workBuffer, size_t(bytes));
    return bytes;
}

namespace
{
// One bit a pixel, set where it is not the background; rows of w pixels, pitch bytes apart, from
// from. out may be from itself: each byte lands before the pixels it was made of.
template <typename P>
void packBitmap(const BYTE* from, size_t pitch, BYTE* out, int w, int h, uint32_t background)
{
    const P bg = P(background);
    for (int y = 0; y < h; ++y, from += pitch) {
        const P* row = reinterpret_cast<const P*>(from);
        int x = 0;
        // A pixel unlike the background sets a bit, the first pixel in the top bit. Each row
        // starts a new byte, its last byte padded with zero bits.
        for (; x + 8 <= w; x += 8) {
            unsigned b = 0;
            for (int k = 0; k < 8; ++k) {
                b |= unsigned(row[x + k] != bg) << (7 - k);
            }
            *out++ = BYTE(b);
        }
        if (x < w) {
            unsigned b = 0;
            for (int k = 0; x + k < w; ++k) {
                b |= unsigned(row[x + k] != bg) << (7 - k);
            }
            *out++ = BYTE(b);
        }
    }
}
}

int vncEncodeTight::WriteTwoColour(int w, int h)
{
    const TightLevel& level = tightLevelTable[m_levelIndex];
    // The control byte picks the compressed or plain form by the level, then come the palette
    // filter and one less than the colour count: two colours.
    m_headerBuffer[m_headerLength++] = level.twoColourZlib != 0 ? 0x50 : 0xE0;
    m_headerBuffer[m_headerLength++] = 0x01;
    m_headerBuffer[m_headerLength++] = 0x01;
    const int bits = m_remoteformat.bitsPerPixel;
    const BYTE* from = m_workBuffer;
    size_t pitch = size_t(w) * (bits / 8);
    if (!m_translated && m_transfunc == rfbTranslateCopy) {
        // The frame's pixels are the client's: the bitmap is made straight from the frame.
        from = m_source + size_t(m_piece.top) * m_bytesPerRow + size_t(m_piece.left) * (bits / 8);
        pitch = size_t(m_bytesPerRow);
    } else {
        EnsureTranslated();
    }
    if (bits == 8) {
        packBitmap<uint8_t>(from, pitch, m_workBuffer, w, h, m_background);
    } else if (bits == 16) {
        packBitmap<uint16_t>(from, pitch, m_workBuffer, w, h, m_background);
    } else {
        packBitmap<uint32_t>(from, pitch, m_workBuffer, w, h, m_background);
    }
    // Background first, so a 0 bit in the bitmap stands for it.
    for (uint32_t colour : {m_background, m_foreground}) {
        BYTE* at = m_headerBuffer + m_headerLength;
        if (m_pack24) {
            Rgb24Shifts().Put(colour, at);
            m_headerLength += 3;
        } else {
            memcpy(at, &colour, size_t(bits / 8));
            m_headerLength += bits / 8;
        }
    }
    // A 10 by 4 piece gives 2 bytes a row, 8 in all, which CompressToOutput sends uncompressed as
    // under 12.
    return CompressToOutput(1, (w + 7) / 8 * h, level.twoColourZlib);
}

int vncEncodeTight::WritePaletteRect(int w, int h)
{
    const int bits = m_remoteformat.bitsPerPixel;
    if (bits == 8) {
        // One-byte client pixels have no palette form here; -1 makes the piece raw.
        return -1;
    }
    const TightLevel& level = tightLevelTable[m_levelIndex];
    m_headerBuffer[m_headerLength++] = level.paletteZlib != 0 ? 0x60 : 0xE0;
    m_headerBuffer[m_headerLength++] = 0x01;
    m_headerBuffer[m_headerLength++] = BYTE(m_paletteCount - 1);
    const int n = w * h;
    // With the node map, each pixel's index is its node's final entry index, found without reading
    // the pixels again.
    if (m_nodeMapValid) {
        BYTE indexOf[256];
        for (int i = 0; i < m_paletteCount; ++i) {
            indexOf[i] = BYTE(m_nodes[i].index);
        }
        const BYTE* nodes = m_nodeMap;
        BYTE* out = m_workBuffer;
        for (int k = 0; k < n; ++k) {
            out[k] = indexOf[nodes[k]];
        }
        return WritePaletteColours(n);
    }
    EnsureTranslated();
    // Without it, the pixels are translated and each run of one colour is looked up once.
    const auto mapIndices = [&](auto* pixels) {
        int k = 0;
        while (k < n) {
            const auto colour = pixels[k];
            int end = k + 1;
            while (end < n && pixels[end] == colour) {
                ++end;
            }
            const BYTE index = BYTE(PaletteIndex(colour, bits));
            for (; k < end; ++k) {
                m_workBuffer[k] = index;
            }
        }
    };
    if (bits == 16) {
        mapIndices(reinterpret_cast<uint16_t*>(m_workBuffer));
    } else {
        mapIndices(reinterpret_cast<uint32_t*>(m_workBuffer));
    }
    return WritePaletteColours(n);
}

int vncEncodeTight::WritePaletteColours(int n)
{
    const int bits = m_remoteformat.bitsPerPixel;
    const TightLevel& level = tightLevelTable[m_levelIndex];
    const Rgb24 shifts = Rgb24Shifts();
    // Colours go in entry order, most frequent first, matching the indices written.
    for (int i = 0; i < m_paletteCount; ++i) {
        const uint32_t colour = m_entries[i].node->colour;
        BYTE* at = m_headerBuffer + m_headerLength;
        if (bits == 16) {
            const uint16_t v = uint16_t(colour);
            memcpy(at, &v, 2);
            m_headerLength += 2;
        } else if (m_pack24) {
            shifts.Put(colour, at);
            m_headerLength += 3;
        } else {
            memcpy(at, &colour, 4);
            m_headerLength += 4;
        }
    }
    return CompressToOutput(2, n, level.paletteZlib);
}

int vncEncodeTight::WriteFullColour(int w, int h)
{
    const TightLevel& level = tightLevelTable[m_levelIndex];
    // Full colour uses stream 0 with no filter, or the plain form when the level's zlib level is
    // 0.
    m_headerBuffer[m_headerLength++] = level.fullColourZlib != 0 ? 0x00 : 0xA0;
    int n = 0;
    if (m_pack24 && !m_translated && m_transfunc == rfbTranslateCopy) {
        // The frame's pixels are the client's: packed straight from the frame, not copied first.
        n = PackRgb24(m_source + size_t(m_piece.top) * m_bytesPerRow + size_t(m_piece.left) * 4, w, h,
            size_t(m_bytesPerRow));
    } else {
        EnsureTranslated();
        n = m_pack24 ? PackRgb24(w * h) : w * h * (m_remoteformat.bitsPerPixel / 8);
    }
    return CompressToOutput(0, n, level.fullColourZlib);
}

int vncEncodeTight::CompressToOutput(int streamId, int n, int level)
{
    // Bodies under 12 bytes are sent as they are, with no length, as Tight requires.
    if (n < 12) {
        memcpy(m_dest, m_workBuffer, size_t(n));
        return n;
    }
    // Level 0 sends the bytes plain, still preceded by their length.
    if (level == 0) {
        memcpy(m_dest, m_workBuffer, size_t(n));
        AppendCompactLength(UINT(n));
        return n;
    }
    const int m = m_streams[streamId]->CompressChecked(level, n, m_workBuffer, m_dest);
    // A result of 0 leaves m_failed false, so EncodePiece codes the piece raw; a negative one
    // marks the stream failed and the connection is closed.
    if (m <= 0) {
        m_failed = m < 0;
        return -1;
    }
    AppendCompactLength(UINT(m));
    return m;
}

void vncEncodeTight::JpegRowFromBuffer(BYTE* row, int r, int w) const
{
    // Turns row r of translated 16- or 32-bit pixels into RGB bytes, each channel scaled to
    // 0..255: a 5-bit red of 16 gives 16 × 255 / 31 = 131.
    const rfbPixelFormat& c = m_remoteformat;
    const bool swap = (m_localformat.bigEndian != 0) != (c.bigEndian != 0);
    const Rgb24 shifts = Rgb24Shifts();
    for (int i = 0; i < w; ++i) {
        uint32_t p = 0;
        if (c.bitsPerPixel == 32) {
            memcpy(&p, m_workBuffer + (size_t(r) * w + i) * 4, 4);
            if (m_pack24) {
                row = shifts.Put(p, row);
                continue;
            }
            if (swap) {
                p = swap32(p);
            }
        } else {
            uint16_t v;
            memcpy(&v, m_workBuffer + (size_t(r) * w + i) * 2, 2);
            p = swap ? swap16(v) : v;
        }
        *row++ = BYTE(((p >> c.redShift) & c.redMax) * 255 / c.redMax);
        *row++ = BYTE(((p >> c.greenShift) & c.greenMax) * 255 / c.greenMax);
        *row++ = BYTE(((p >> c.blueShift) & c.blueMax) * 255 / c.blueMax);
    }
}

int vncEncodeTight::WriteJpeg(int x, int y, int w, int h)
{
    const rfbPixelFormat& l = m_localformat;
    // 8-bit frames go full colour instead.
    if (l.bitsPerPixel == 8) {
        return WriteFullColour(w, h);
    }
    const int localBytes = l.bitsPerPixel / 8;
    if (localBytes == 2) {
        // 16-bit frames are translated and converted row by row. 24- and 32-bit rows go straight
        // from the frame through libjpeg-turbo's extended colour spaces, in the frame's channel
        // order.
        EnsureTranslated();
    }
    // Temporaries and settings are made before the jump point, so that nothing set after it
    // needs to survive a jump back.
    BYTE* row = static_cast<BYTE*>(malloc(size_t(w) * 3 + 1));
    JSAMPROW* rows = static_cast<JSAMPROW*>(malloc(sizeof(JSAMPROW) * size_t(h)));
    if (row == nullptr || rows == nullptr) {
        free(row);
        free(rows);
        return WriteFullColour(w, h);
    }
    for (int i = 0; i < h; ++i) {
        rows[i] = m_source + size_t(y + i) * m_bytesPerRow + size_t(x) * localBytes;
    }
    int components = 3;
    J_COLOR_SPACE space = JCS_RGB;
    if (localBytes == 3) {
        space = l.blueShift < l.redShift ? JCS_EXT_BGR : JCS_EXT_RGB;
    } else if (localBytes == 4) {
        components = 4;
        space = l.blueShift < l.redShift ? JCS_EXT_BGRA : JCS_EXT_RGBA;
    }
    // The destination is given the lesser of the piece's raw frame size and the buffer bound; its
    // overflow flag, read below, sends the piece as full colour.
    tightJpegDestination.Prepare(m_dest, std::min<size_t>(size_t(w) * h * localBytes, RequiredBuffSize(0, 0)));

    jpeg_compress_struct info;
    ErrorManager error;
    info.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = tightJpegErrorExit;
    error.pub.output_message = rfbJpegSilentMessage;
    jpeg_create_compress(&info);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = components;
    info.in_color_space = space;
    info.dest = &tightJpegDestination.pub;

    // On a libjpeg error the jump lands here; what was made is freed and the piece goes out as
    // full colour.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        free(row);
        free(rows);
        return WriteFullColour(w, h);
    }
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, m_finequalitylevel, TRUE);
    // Subsampling 3 makes a grayscale JPEG.
    if (m_subsampling == 3) {
        jpeg_set_colorspace(&info, JCS_GRAYSCALE);
    } else {
        jpeg_set_colorspace(&info, JCS_YCbCr);
        info.comp_info[1].h_samp_factor = info.comp_info[1].v_samp_factor = 1;
        info.comp_info[2].h_samp_factor = info.comp_info[2].v_samp_factor = 1;
    }
    info.dest = &tightJpegDestination.pub;
    jpeg_start_compress(&info, TRUE);
    if (localBytes == 2) {
        for (int r = 0; r < h && !tightJpegDestination.overflow; ++r) {
            JpegRowFromBuffer(row, r, w);
            JSAMPROW one = row;
            jpeg_write_scanlines(&info, &one, 1);
        }
    } else {
        while (info.next_scanline < info.image_height && !tightJpegDestination.overflow) {
            // Writing resumes at next_scanline, since one call may take fewer rows than asked.
            jpeg_write_scanlines(&info, rows + info.next_scanline, info.image_height - info.next_scanline);
        }
    }
    // After an overflow the compression is only destroyed, not finished.
    if (!tightJpegDestination.overflow) {
        jpeg_finish_compress(&info);
    }
    jpeg_destroy_compress(&info);
    free(row);
    free(rows);
    if (tightJpegDestination.overflow) {
        return WriteFullColour(w, h);
    }
    // The JPEG control byte and the compact length go into the header; m_jpegPieces counts the
    // JPEG pieces sent.
    m_headerBuffer[m_headerLength++] = 0x90;
    AppendCompactLength(UINT(tightJpegDestination.length));
    ++m_jpegPieces;
    return int(tightJpegDestination.length);
}

// Explicit instantiations emit AnalyseColours for the three pixel widths.
template void vncEncodeTight::AnalyseColours<uint8_t>(const uint8_t*, int);
template void vncEncodeTight::AnalyseColours<uint16_t>(const uint16_t*, int);
template void vncEncodeTight::AnalyseColours<uint32_t>(const uint32_t*, int);
