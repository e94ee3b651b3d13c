/*
 * Hextile coding of a rectangle: each tile of at most 16 × 16 is translated to the client's
 * format, classed as one colour, two colours or more, and written as a mask byte, an optional
 * background and foreground, then sub-rectangles or raw pixels. The background and foreground last
 * sent are remembered across the tiles of one EncodeTiles call, so a colour is written only when
 * it changes, and a raw tile forgets both. EncodeTiles takes an optional TileSink, which
 * compresses larger tile bodies and receives each finished row of tiles; vncEncodeHexT passes none
 * and so codes plain Hextile.
 */
#include "vncEncodeHexT.h"
#include "vncEncodeRRE.h"

#include <algorithm>
#include <cstring>

namespace
{

// The sub-rectangle search of one tile; the area's length (count byte included), or -1 when it
// would not be smaller than the raw pixels.
template <typename P>
int subrectArea(P* data, int w, int h, P bg, bool mono, BYTE* out)
{
    // The area must stay under the raw size, e.g. 512 bytes for a 16 × 16 tile at 16 bits; each
    // sub-rectangle costs 2 bytes of position and size, plus its colour when not mono.
    const int limit = w * h * int(sizeof(P));
    const int cost = mono ? 2 : int(sizeof(P)) + 2;
    // Starts at 1 to keep out[0] for the count, written only after the search.
    int length = 1;
    int count = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const P cl = data[y * w + x];
            if (cl == bg) {
                continue;
            }
            int rx, ry;
            // rx, ry come back as the inclusive bottom-right corner, which is why the size bytes
            // below store rx - x and ry - y and the fill loop runs to <= rx.
            rfbSubrectCandidate(data, w, h, x, y, rx, ry);
            // On -1 the caller falls back to raw; by then out may be partly written and the tile
            // partly overwritten with bg.
            if (length + cost > limit) {
                return -1;
            }
            BYTE* at = out + length;
            if (!mono) {
                memcpy(at, &cl, sizeof(P));
                at += sizeof(P);
            }
            // Tile offsets are 0..15, so x and y share one byte: x = 3, y = 5 gives 0x35.
            at[0] = BYTE((x << 4) | y);
            at[1] = BYTE(((rx - x) << 4) | (ry - y));
            length += cost;
            ++count;
            // Painting the covered pixels with bg keeps later cells from being coded again, and it
            // changes the tile buffer.
            for (int j = y; j <= ry; ++j) {
                for (int i = x; i <= rx; ++i) {
                    data[j * w + i] = bg;
                }
            }
        }
    }
    out[0] = BYTE(count);
    return length;
}

void put16(BYTE* at, uint32_t value)
{
    // Writes the low 16 bits big-endian: 300 becomes 0x01, 0x2C.
    at[0] = BYTE(value >> 8);
    at[1] = BYTE(value);
}

}

namespace rfbHextile
{

template <typename P>
UINT EncodeTiles(vncEncoder& encoder, BYTE* source, BYTE* dest, int x, int y, int w, int h, TileSink* sink)
{
    constexpr int B = int(sizeof(P));
    // Tile pixels, and the scratch input of ZlibHex's compression (tile fields up to 1 + 2B + raw).
    P tile[16 * 16 + 4];
    BYTE* scratch = reinterpret_cast<BYTE*>(tile);
    UINT position = 0;
    // Whether the client still holds the bg or fg last sent; false forces the next tile to send
    // it.
    bool bgValid = false;
    bool fgValid = false;
    P bg = 0;
    P fg = 0;
    for (int ty = y; ty < y + h; ty += 16) {
        const int th = std::min(16, y + h - ty);
        for (int tx = x; tx < x + w; tx += 16) {
            const int tw = std::min(16, x + w - tx);
            const rfb::Rect area(tx, ty, tx + tw, ty + th);
            // Puts the tile's pixels in the client's format into the tile buffer, tw pixels per
            // row, which the indexing below relies on.
            encoder.Translate(source, scratch, area);
            const UINT tileStart = position;
            BYTE mask = 0;
            // Keeps one byte for the mask, filled in once the tile's coding is settled.
            ++position;

            const int n = tw * th;
            const P colour1 = tile[0];
            P colour2 = 0;
            int count1 = 1;
            int count2 = 0;
            bool second = false;
            bool mono = true;
            // The scan stops at the first third colour, so in that case count1 and count2 cover
            // only the pixels seen before it.
            for (int i = 1; i < n; ++i) {
                if (tile[i] == colour1) {
                    ++count1;
                } else if (!second) {
                    colour2 = tile[i];
                    second = true;
                    count2 = 1;
                } else if (tile[i] == colour2) {
                    ++count2;
                } else {
                    mono = false;
                    break;
                }
            }
            P newBg = colour1;
            P newFg = colour2;
            // The more frequent colour becomes background, and a tie goes to colour2: 100 pixels
            // of colour1 against 156 of colour2 makes colour2 the background.
            if (second && count1 <= count2) {
                newBg = colour2;
                newFg = colour1;
            }
            if (!bgValid || bg != newBg) {
                mask |= BackgroundSpecified;
                memcpy(dest + position, &newBg, B);
                position += B;
            }
            bg = newBg;
            // A one-colour tile ends here: a mask with at most BackgroundSpecified, so a tile in
            // the previous tile's colour takes a single zero byte.
            if (!second) {
                dest[tileStart] = mask;
                bgValid = true;
                continue;
            }
            mask |= AnySubrects;
            if (mono) {
                if (!fgValid || fg != newFg) {
                    mask |= ForegroundSpecified;
                    memcpy(dest + position, &newFg, B);
                    position += B;
                }
                fg = newFg;
                fgValid = true;
            } else {
                // Coloured sub-rectangles carry their own colours, so the next mono tile sends its
                // foreground again.
                fgValid = false;
                mask |= SubrectsColoured;
            }
            // Passes the tile buffer itself, so the search overwrites it.
            const int length = subrectArea<P>(tile, tw, th, bg, mono, dest + position);
            if (length >= 0) {
                position += UINT(length);
                bgValid = true;
                // With a sink, only bodies over 128 bytes are compressed: every field after the
                // mask is copied into the tile buffer, now free, then replaced by a 2-byte length
                // and the compressed bytes.
                if (sink != nullptr && length > 128) {
                    const int fields = int(position - tileStart - 1);
                    memcpy(scratch, dest + tileStart + 1, size_t(fields));
                    const int packed = sink->CompressHex(scratch, dest + tileStart + 3, fields);
                    if (packed < 0) {
                        // A failed stream makes the whole call return 0.
                        return 0;
                    }
                    mask |= ZlibHex;
                    put16(dest + tileStart + 1, uint32_t(packed));
                    position = tileStart + 3 + UINT(packed);
                }
                dest[tileStart] = mask;
                continue;
            }
            // Raw: the search changed the tile buffer, so the tile is translated again.
            bgValid = false;
            fgValid = false;
            position = tileStart;
            const int raw = n * B;
            // Raw bodies over 64 bytes go through the sink: an 8-bit 8 × 8 tile (64 bytes) stays
            // plain, a 9 × 8 one (72) is compressed.
            if (sink != nullptr && raw > 64) {
                dest[position] = ZlibRaw;
                encoder.Translate(source, scratch, area);
                const int packed = sink->CompressRaw(scratch, dest + tileStart + 3, raw);
                if (packed < 0) {
                    return 0;
                }
                put16(dest + tileStart + 1, uint32_t(packed));
                position = tileStart + 3 + UINT(packed);
            } else {
                dest[position++] = Raw;
                // Uncompressed raw pixels are translated straight into the output after the mask
                // byte.
                encoder.Translate(source, dest + position, area);
                position += UINT(raw);
            }
        }
        if (sink != nullptr) {
            // The sink may take out what is queued, so position is replaced by what it returns.
            position = sink->RowDone(dest, position);
        }
    }
    return position;
}

// Instantiations for 1-, 2- and 4-byte pixels, the three depths EncodeRect dispatches.
template UINT EncodeTiles<uint8_t>(vncEncoder&, BYTE*, BYTE*, int, int, int, int, TileSink*);
template UINT EncodeTiles<uint16_t>(vncEncoder&, BYTE*, BYTE*, int, int, int, int, TileSink*);
template UINT EncodeTiles<uint32_t>(vncEncoder&, BYTE*, BYTE*, int, int, int, int, TileSink*);

}

// Example: 32 × 32 at 32 bits counts (2 + 1) × (2 + 1) = 9 tiles, adding 9 × 9 = 81 bytes to the
// base size.
UINT vncEncodeHexT::RequiredBuffSize(UINT width, UINT height)
{
    // A tile can carry its mask, a background and a foreground beside an area just under raw.
    return vncEncoder::RequiredBuffSize(width, height)
        + rfbHextile::TileCount(width, height) * (1 + 2 * (m_remoteformat.bitsPerPixel / 8));
}

UINT vncEncodeHexT::NumCodedRects(const rfb::Rect&)
{
    // The whole rectangle is sent as one Hextile rectangle, however many tiles it has.
    return 1;
}

UINT vncEncodeHexT::EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    // Negative coordinates are clamped to 0 before the header is written and the tiles are coded.
    const rfb::Rect r(std::max(rect.left, 0), std::max(rect.top, 0), std::max(rect.right, 0), std::max(rect.bottom, 0));
    WriteHeader(dest, r, rfbEncoding::Hextile);
    switch (m_remoteformat.bitsPerPixel) {
    case 8:
        return EncodeTiles8(source, dest + HeaderSize, r.left, r.top, r.width(), r.height()) + HeaderSize;
    case 16:
        return EncodeTiles16(source, dest + HeaderSize, r.left, r.top, r.width(), r.height()) + HeaderSize;
    case 32:
        return EncodeTiles32(source, dest + HeaderSize, r.left, r.top, r.width(), r.height()) + HeaderSize;
    default:
        // Other client depths go to vncEncoder's own EncodeRect with the clamped rectangle.
        return vncEncoder::EncodeRect(source, dest, r);
    }
}

UINT vncEncodeHexT::EncodeTiles8(BYTE* source, BYTE* dest, int x, int y, int w, int h)
{
    // No sink: plain Hextile, with no compressed tiles and no per-row hand-off.
    return rfbHextile::EncodeTiles<uint8_t>(*this, source, dest, x, y, w, h, nullptr);
}

UINT vncEncodeHexT::EncodeTiles16(BYTE* source, BYTE* dest, int x, int y, int w, int h)
{
    return rfbHextile::EncodeTiles<uint16_t>(*this, source, dest, x, y, w, h, nullptr);
}

UINT vncEncodeHexT::EncodeTiles32(BYTE* source, BYTE* dest, int x, int y, int w, int h)
{
    return rfbHextile::EncodeTiles<uint32_t>(*this, source, dest, x, y, w, h, nullptr);
}
