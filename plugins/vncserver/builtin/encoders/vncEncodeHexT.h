#pragma once

#include "vncEncoder.h"

// Hextile (5): tiles of up to 16 × 16, each raw or a background with small one-colour
// sub-rectangles; background and foreground carry over from tile to tile within a rectangle.
class vncEncodeHexT : public vncEncoder
{
public:
    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRects(const rfb::Rect& rect) override;
    UINT EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect) override;

    virtual UINT EncodeTiles8(BYTE* source, BYTE* dest, int x, int y, int w, int h);
    virtual UINT EncodeTiles16(BYTE* source, BYTE* dest, int x, int y, int w, int h);
    virtual UINT EncodeTiles32(BYTE* source, BYTE* dest, int x, int y, int w, int h);
};

// Hextile subencoding mask bits, and ZlibHex's two.
namespace rfbHextile
{
constexpr BYTE Raw = 1;
constexpr BYTE BackgroundSpecified = 2;
constexpr BYTE ForegroundSpecified = 4;
constexpr BYTE AnySubrects = 8;
constexpr BYTE SubrectsColoured = 16;
constexpr BYTE ZlibRaw = 32;
constexpr BYTE ZlibHex = 64;

// Tiles of a rectangle, 16 × 16 at most, with one byte of mask and up to two colours each more
// than their raw pixels.
inline UINT TileCount(UINT width, UINT height)
{
    return (width / 16 + 1) * (height / 16 + 1);
}

// What ZlibHex adds to the tile coding: compressing tile bodies and handing finished rows of
// tiles to the socket's queue. Hextile codes without it.
class TileSink
{
public:
    virtual ~TileSink() = default;
    // Compresses length bytes of input at output (room as the stream needs); the bytes written,
    // or -1 when the stream failed.
    virtual int CompressHex(BYTE* input, BYTE* output, int length) = 0;
    virtual int CompressRaw(BYTE* input, BYTE* output, int length) = 0;
    // Called after each row of tiles with what is in the output; returns the new position.
    virtual UINT RowDone(BYTE* output, UINT position) = 0;
};

// Codes the tiles of (x, y, w, h) at dest; the bytes left at dest.
template <typename P>
UINT EncodeTiles(vncEncoder& encoder, BYTE* source, BYTE* dest, int x, int y, int w, int h, TileSink* sink);
}
