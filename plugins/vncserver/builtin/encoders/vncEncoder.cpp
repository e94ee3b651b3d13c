/*
 * Holds the work shared by all encoders: translating local frame pixels into the client's format,
 * writing rectangle heads, raw encoding, palettes and cursor shapes. SetLocalFormat and
 * SetRemoteFormat each build a Translation (function, lookup table, output format) with
 * BuildTranslation and commit it; Translate and ClientPixels then apply m_transfunc to each
 * rectangle, and the EncodeRect variants fall back to raw for encoders that do not override them.
 * SendCursorShape reads the current cursor, may enlarge it to the pointer size read from the
 * registry (cached for five seconds across sessions), and queues it on the socket as XCursor or
 * RichCursor data.
 */
#include "vncEncoder.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <standin/Registry.h>

#include "RfbPixelFormatRule.h"

#include "../server/VNCLog.h"
#include "../server/VSocket.h"
#include "vncCursorSource.h"

namespace
{

// Used only as the function name in log lines.
constexpr char TranslateSignature[] = "BOOL vncEncoder::SetTranslateFunction()";
constexpr char PaletteSignature[] = "BOOL vncEncoder::GetRemotePalette(RGBQUAD*, UINT)";
constexpr char RemoteFormatSignature[] = "BOOL vncEncoder::SetRemoteFormat(const rfbPixelFormat&)";
constexpr char CursorSignature[] = "BOOL vncEncoder::SendCursorShape(VSocket*, vncDesktop*)";

// 8 → 0, 16 → 1, 32 → 2: the column used in the translator tables.
int formatIndex(int bitsPerPixel)
{
    return bitsPerPixel / 16;
}

// A zero maximum on a true-colour format would make the table builders divide by zero.
bool zeroMaximum(const rfbPixelFormat& format)
{
    return format.trueColour && (format.redMax == 0 || format.greenMax == 0 || format.blueMax == 0);
}

// The process-wide pointer-size cache; sessions use it under the desktop's lock.
UINT pointerSize = 0;
// Millisecond tick of the last registry read.
uint32_t pointerSizeTick = 0;

uint32_t tickCount()
{
    using namespace std::chrono;
    // Truncated to 32 bits; only differences are used, and the unsigned subtraction keeps them
    // right across a wrap.
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

UINT currentPointerSize()
{
    const uint32_t now = tickCount();
    // A size of 0 means not read yet; otherwise a read counts for 4999 ms.
    if (pointerSize != 0 && uint32_t(now - pointerSizeTick) <= 4999) {
        return pointerSize;
    }
    // 32 stays when the value is missing or not a DWORD.
    UINT size = 32;
    if (const auto base = standin::registry::value(QStringLiteral("HKEY_CURRENT_USER\\Control Panel\\Cursors"),
            QStringLiteral("CursorBaseSize"));
        base && base->type == standin::registry::Type::DWord) {
        size = UINT(base->number);
    }
    // The accessibility size is read only when the base size is 32; a value of 3 gives 3 × 8 + 24
    // = 48, and values of 0 or 1 keep 32.
    if (size == 32) {
        const auto accessibility = standin::registry::value(
            QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Accessibility"), QStringLiteral("CursorSize"));
        if (accessibility && accessibility->type == standin::registry::Type::DWord && accessibility->number > 1) {
            size = UINT(accessibility->number) * 8 + 24;
        }
    }
    pointerSize = size;
    pointerSizeTick = now;
    return size;
}

// Rows of the first `rows` rows shortened to r bytes and inverted, in place. Forward order: a row
// never lands beyond where it came from, so no row is overwritten before it was read.
void compactAndInvert(BYTE* bits, int bytesPerRow, int r, int rows)
{
    // With bytesPerRow 4 and r 2, row 1's bytes 4 and 5 land at 2 and 3.
    for (int row = 0; row < rows; ++row) {
        for (int i = 0; i < r; ++i) {
            bits[row * r + i] = BYTE(~bits[row * bytesPerRow + i]);
        }
    }
}

bool maskBit(const BYTE* mask, int r, int x, int y)
{
    // Bits run from the most significant one, r bytes per row: x = 10 reads byte 1 with 0x20.
    return (mask[y * r + x / 8] & (0x80 >> (x % 8))) != 0;
}

void setMaskBit(BYTE* mask, int r, int x, int y, bool on)
{
    BYTE& b = mask[y * r + x / 8];
    b = on ? BYTE(b | (0x80 >> (x % 8))) : BYTE(b & ~(0x80 >> (x % 8)));
}

// Applies the magenta key: key pixels become 0 and transparent, every other pixel opaque.
void applyKeyColour(BYTE* mask, BYTE* pixels, int bytesPerPixel, int width, int height)
{
    // Mask row bytes, one bit per pixel rounded up: width 20 gives 3.
    const int r = (width + 7) / 8;
    const int rowBytes = vncCursorSource::PaddedRowBytes(width, bytesPerPixel);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            BYTE* p = pixels + size_t(y) * rowBytes + size_t(x) * bytesPerPixel;
            bool key = false;
            if (bytesPerPixel == 4 || bytesPerPixel == 3) {
                key = p[0] == 0xFF && p[1] == 0x00 && p[2] == 0xFF;
            } else if (bytesPerPixel == 2) {
                uint16_t v;
                memcpy(&v, p, 2);
                // Either 16-bit form of the key colour.
                key = v == 0x7C1F || v == 0xF81F;
            }
            if (key) {
                memset(p, 0, size_t(bytesPerPixel));
            }
            // Every bit is written, so whatever the mask held before is replaced.
            setMaskBit(mask, r, x, y, !key);
        }
    }
}

// The mask bits of a monochrome cursor brought to a larger size by nearest pixel, both halves.
std::vector<BYTE> enlargedMonochromeMask(const std::vector<BYTE>& bits, int bytesPerRow, int width, int halfHeight,
    int newWidth, int newHeight, int& newBytesPerRow)
{
    // Output rows are aligned for 1 bit per pixel, and the buffer holds both halves stacked.
    newBytesPerRow = standin::cursor::alignedRowBytes(newWidth, 1);
    std::vector<BYTE> out(size_t(newBytesPerRow) * newHeight * 2, 0);
    for (int half = 0; half < 2; ++half) {
        for (int y = 0; y < newHeight; ++y) {
            // Nearest source row inside the half: with halfHeight 32 and newHeight 48, y = 47
            // reads row 31 of that half.
            const int sy = half * halfHeight + y * halfHeight / newHeight;
            for (int x = 0; x < newWidth; ++x) {
                const int sx = x * width / newWidth;
                if (bits[size_t(sy) * bytesPerRow + sx / 8] & (0x80 >> (sx % 8))) {
                    out[size_t(half * newHeight + y) * newBytesPerRow + x / 8] |= BYTE(0x80 >> (x % 8));
                }
            }
        }
    }
    return out;
}

}

// 8-bit true colour with red and green in three bits at shifts 0 and 3 and blue in two bits at
// shift 6; the translation target for palette viewers of a true-colour desktop.
const rfbPixelFormat vncEncoder::BGR233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0};

vncEncoder::vncEncoder() = default;

vncEncoder::~vncEncoder()
{
    free(m_transtable);
    free(m_localpalette);
}

// Resets the statistics that the encoders' destructors log.
void vncEncoder::Init()
{
    rawdata = 0;
    protocol = 0;
    compressed = 0;
    transmitted = 0;
}

UINT vncEncoder::RequiredBuffSize(UINT width, UINT height)
{
    // 10 × 10 at 16 bits per pixel gives 200 bytes plus the head.
    return width * height * m_remoteformat.bitsPerPixel / 8 + HeaderSize;
}

UINT vncEncoder::NumCodedRects(const rfb::Rect&)
{
    return 1;
}

UINT vncEncoder::NumCodedRectsTight(rfb::Rect rect)
{
    return NumCodedRects(rect);
}

void vncEncoder::Translate(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    // Start of the rectangle in the frame: at (10, 5) in a 32-bit frame 1024 wide, 5 × 4096 + 10 ×
    // 4 = 20520 bytes in; the translator writes rows packed at the client's size.
    BYTE* from = source + size_t(rect.top) * m_bytesPerRow + size_t(rect.left) * (m_localformat.bitsPerPixel / 8);
    (*m_transfunc)(m_transtable, &m_localformat, &m_transformat, reinterpret_cast<char*>(from),
        reinterpret_cast<char*>(dest), m_bytesPerRow, rect.width(), rect.height());
}

const BYTE* vncEncoder::ClientPixels(BYTE* source, BYTE* buffer, const rfb::Rect& rect)
{
    // With a plain copy and the rectangle spanning whole rows, those rows are contiguous in the
    // frame and are used in place, without a copy: width 800 at 32 bits is 3200 bytes, matching a
    // frame 800 wide.
    if (m_transfunc == rfbTranslateCopy && rect.left == 0
        && rect.width() * (m_localformat.bitsPerPixel / 8) == m_bytesPerRow) {
        return source + size_t(rect.top) * m_bytesPerRow;
    }
    Translate(source, buffer, rect);
    return buffer;
}

void vncEncoder::WriteHeader(BYTE* dest, const rfb::Rect& rect, int32_t encoding) const
{
    // Positions are made relative to m_SWOffsetx and m_SWOffsety; the head is x, y, width, height
    // in 16 bits each, then the encoding in 32.
    rfbPut16(dest, uint32_t(rect.left - m_SWOffsetx));
    rfbPut16(dest + 2, uint32_t(rect.top - m_SWOffsety));
    rfbPut16(dest + 4, uint32_t(rect.width()));
    rfbPut16(dest + 6, uint32_t(rect.height()));
    rfbPut32(dest + 8, uint32_t(encoding));
}

UINT vncEncoder::EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect)
{
    WriteHeader(dest, rect, rfbEncoding::Raw);
    Translate(source, dest + HeaderSize, rect);
    return HeaderSize + rect.width() * rect.height() * m_remoteformat.bitsPerPixel / 8;
}

UINT vncEncoder::EncodeRectZlib(BYTE* source, VSocket*, BYTE* dest, const rfb::Rect& rect, bool)
{
    return EncodeRect(source, dest, rect);
}

UINT vncEncoder::EncodeRectUltra(BYTE* source, VSocket*, BYTE* dest, const rfb::Rect& rect)
{
    return EncodeRect(source, dest, rect);
}

UINT vncEncoder::EncodeRectTight(BYTE* source, VSocket*, BYTE* dest, rfb::Rect rect)
{
    return EncodeRect(source, dest, rect);
}

void vncEncoder::FlushQueue(VSocket*)
{
}

BOOL vncEncoder::SetLocalFormat(const rfbPixelFormat& format, int width, int height)
{
    m_localformat = format;
    m_width = width;
    m_height = height;
    // Rows are taken as unpadded: 1366 pixels at 16 bits give 2732 bytes.
    m_bytesPerRow = width * format.bitsPerPixel / 8;
    // The translation is rebuilt against the current client format; a failure leaves the blank
    // translator in place.
    return SetTranslateFunction();
}

BOOL vncEncoder::SetRemoteFormat(const rfbPixelFormat& format)
{
    // Judged before anything is kept: a refused format must leave the previous format, its
    // translation and the buffers sized for it exactly as they were.
    Translation translation;
    if (!BuildTranslation(m_localformat, format, translation)) {
        return FALSE;
    }
    if (!RfbPixelFormatRule::isServable(format)) {
        vnclog(3, RemoteFormatSignature,
            "pixel format refused: %d bpp, depth %d, %s, maxima %u/%u/%u, shifts %u/%u/%u\n",
            int(format.bitsPerPixel), int(format.depth), format.trueColour ? "true colour" : "colour map",
            unsigned(format.redMax), unsigned(format.greenMax), unsigned(format.blueMax), unsigned(format.redShift),
            unsigned(format.greenShift), unsigned(format.blueShift));
        return FALSE;
    }
    // The format is kept only once both checks have passed.
    m_remoteformat = format;
    CommitTranslation(translation);
    return TRUE;
}

BOOL vncEncoder::SetTranslateFunction()
{
    Translation translation;
    if (!BuildTranslation(m_localformat, m_remoteformat, translation)) {
        // No translation from this local format: a translator made for another one would read past
        // the frame, so the encoder sends black until a usable format pair is set.
        free(m_transtable);
        m_transtable = nullptr;
        m_transfunc = rfbTranslateBlank;
        return FALSE;
    }
    CommitTranslation(translation);
    return TRUE;
}

void vncEncoder::CommitTranslation(Translation& translation)
{
    // The old table is freed and the new one taken over; clearing translation.table leaves the
    // caller's struct owning nothing.
    free(m_transtable);
    m_transtable = translation.table;
    translation.table = nullptr;
    m_transformat = translation.format;
    m_transfunc = translation.function;
}

// Picks one of five paths: a plain copy when no work is needed, BGR233 as the target for a palette
// viewer of a true-colour desktop, a single table for 16-bit true colour, a triple table for 8- or
// 32-bit true colour, and a colour-map table for an 8-bit palette desktop. Only the table path
// allocates, and result.table is owned by the caller on success.
BOOL vncEncoder::BuildTranslation(const rfbPixelFormat& local, const rfbPixelFormat& remote, Translation& result)
{
    result.format = remote;

    if (remote.bitsPerPixel == 0) {
        // Only the zero-initialised state before any format is known.
        result.function = rfbTranslateCopy;
        return TRUE;
    }
    if (remote.bitsPerPixel != 8 && remote.bitsPerPixel != 16 && remote.bitsPerPixel != 32) {
        vnclog(3, TranslateSignature, "only 8, 16 or 32-bit supported remotely - %d requested\n",
            int(remote.bitsPerPixel));
        return FALSE;
    }
    if (local.bitsPerPixel != 8 && local.bitsPerPixel != 16 && local.bitsPerPixel != 32) {
        vnclog(3, TranslateSignature, "only 8, 16 or 32-bit supported locally - %d in use\n", int(local.bitsPerPixel));
        return FALSE;
    }
    if (!remote.trueColour) {
        if (remote.bitsPerPixel != 8) {
            vnclog(3, TranslateSignature, "only 8-bit palette format supported remotely\n");
            return FALSE;
        }
        if (local.trueColour) {
            vnclog(9, TranslateSignature, "local truecolour, remote palettized. using BGR233 palette\n");
            result.format = BGR233;
        } else if (local.bitsPerPixel == 8) {
            vnclog(9, TranslateSignature, "no encoding required - both 8-bit palettized\n");
            result.function = rfbTranslateCopy;
            return TRUE;
        } else {
            vnclog(3, TranslateSignature, "only 8-bit palette format supported locally\n");
            return FALSE;
        }
    }
    // The builders scale by the output maxima and shift by its shifts.
    if (!RfbPixelFormatRule::isServable(result.format)) {
        return FALSE;
    }
    const int out = formatIndex(result.format.bitsPerPixel);
    rfbTranslateFn chosen = nullptr;
    rfbInitTableFn builder = nullptr;
    if (local.trueColour) {
        // The builders divide by the local maxima.
        if (zeroMaximum(local)) {
            return FALSE;
        }
        const rfbPixelFormat& t = result.format;
        // Byte order is ignored for an 8-bit client, where a pixel is a single byte.
        const bool same = local.bitsPerPixel == t.bitsPerPixel && local.depth == t.depth
            && local.trueColour == t.trueColour && (remote.bitsPerPixel == 8 || local.bigEndian == t.bigEndian)
            && local.redMax == t.redMax && local.greenMax == t.greenMax && local.blueMax == t.blueMax
            && local.redShift == t.redShift && local.greenShift == t.greenShift && local.blueShift == t.blueShift;
        if (same) {
            vnclog(9, TranslateSignature, "no translation required\n");
            result.function = rfbTranslateCopy;
            return TRUE;
        }
        if (local.bitsPerPixel == 16) {
            vnclog(9, TranslateSignature, "single LUT used\n");
            chosen = rfbTranslateFnTable.singleLut[1][out];
            builder = rfbTranslateFnTable.initTrueColourSingleLut[out];
        } else {
            vnclog(9, TranslateSignature, "triple LUT used\n");
            chosen = rfbTranslateFnTable.tripleLut[formatIndex(local.bitsPerPixel)][out];
            builder = rfbTranslateFnTable.initTrueColourTripleLut[out];
        }
    } else {
        if (local.bitsPerPixel != 8) {
            vnclog(3, TranslateSignature, "only 8-bit palette format supported locally\n");
            return FALSE;
        }
        vnclog(9, TranslateSignature, "using 8-bit colourmap to truecolour translation\n");
        chosen = rfbTranslateFnTable.singleLut[0][out];
        builder = rfbTranslateFnTable.initColourMapSingleTable[out];
    }
    // A copy, because the builder takes a non-const pointer.
    rfbPixelFormat in = local;
    (*builder)(&result.table, &in, &result.format);
    // A builder that produced no table makes the pair unusable.
    if (result.table == nullptr) {
        return FALSE;
    }
    result.function = chosen;
    return TRUE;
}

BOOL vncEncoder::GetRemotePalette(RGBQUAD* quadlist, UINT ncolours)
{
    vnclog(9, PaletteSignature, "remote palette data requested\n");
    // Guards the divisions by the maxima below.
    if (m_transformat.redMax == 0 || m_transformat.greenMax == 0 || m_transformat.blueMax == 0) {
        return FALSE;
    }
    UINT entries = 0;
    if (m_localformat.trueColour) {
        if (m_remoteformat.trueColour) {
            return FALSE;
        }
        vnclog(9, PaletteSignature, "generating BGR233 palette data\n");
        // 256 entries for the 8-bit BGR233 format.
        entries = 1u << m_transformat.bitsPerPixel;
        free(m_localpalette);
        m_localpalette = static_cast<char*>(malloc(size_t(entries) * 4));
        if (m_localpalette == nullptr) {
            vnclog(5, PaletteSignature, "failed to obtain colour map data!\n");
            return FALSE;
        }
        const rfbPixelFormat& t = m_transformat;
        for (UINT i = 0; i < entries; ++i) {
            BYTE* entry = reinterpret_cast<BYTE*>(m_localpalette) + i * 4;
            // Each channel is scaled to 0–255, entries stored blue, green, red, zero: index 0x05
            // gives red 5 × 255 / 7 = 182, and index 0xC0 gives blue 255.
            entry[0] = BYTE(((i >> t.blueShift) & t.blueMax) * 255 / t.blueMax);
            entry[1] = BYTE(((i >> t.greenShift) & t.greenMax) * 255 / t.greenMax);
            entry[2] = BYTE(((i >> t.redShift) & t.redMax) * 255 / t.redMax);
            entry[3] = 0;
        }
    } else {
        // The translation is rebuilt before the palette is read from the local format.
        if (!SetTranslateFunction()) {
            return FALSE;
        }
        if (m_remoteformat.trueColour) {
            return FALSE;
        }
        vnclog(9, PaletteSignature, "generating 8-bit palette data\n");
        // 32-bit little-endian with red at 16, green at 8 and blue at 0, matching the RGBQUAD
        // layout in memory.
        rfbPixelFormat quads = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
        rfbInitColourMapSingleTable32(&m_localpalette, &m_localformat, &quads);
        if (m_localpalette == nullptr) {
            vnclog(5, PaletteSignature, "failed to obtain colour map data!\n");
            return FALSE;
        }
        // 256 entries for an 8-bit local palette.
        entries = 1u << m_localformat.bitsPerPixel;
    }
    // Never more than the table holds.
    memcpy(quadlist, m_localpalette, size_t(std::min(ncolours, entries)) * 4);
    return TRUE;
}

void vncEncoder::ResetPointerSizeCache()
{
    // The next cursor shape reads the registry again.
    pointerSize = 0;
    pointerSizeTick = 0;
}

BOOL vncEncoder::SendEmptyCursorShape(VSocket* outConn)
{
    // Width and height stay 0, so no shape data follows the head.
    BYTE header[HeaderSize] = {};
    rfbPut32(header + 8, uint32_t(m_use_xcursor ? rfbEncoding::XCursor : rfbEncoding::RichCursor));
    return outConn->SendExactQueue(reinterpret_cast<const char*>(header), HeaderSize);
}

BOOL vncEncoder::SendCursorShape(VSocket* outConn, vncDesktop* desktop)
{
    if (!m_use_xcursor && !m_use_richcursor) {
        return FALSE;
    }
    const HCURSOR cursor = vncCursorSource::CurrentCursor(desktop);
    if (cursor == 0) {
        vnclog(9, CursorSignature, "cursor handle is NULL.\n");
        return FALSE;
    }
    const auto info = standin::cursor::iconInfo(cursor);
    if (!info) {
        vnclog(9, CursorSignature, "GetIconInfo() failed.\n");
        return FALSE;
    }
    const bool colourCursor = info->colour.has_value();
    const standin::cursor::Bitmap& maskBitmap = info->mask;
    // Neither bits nor a width: the cursor has no mask bitmap.
    if (maskBitmap.bits.isEmpty() && maskBitmap.width == 0) {
        vnclog(9, CursorSignature, "cursor bitmap handle is NULL.\n");
        return FALSE;
    }
    if (maskBitmap.width <= 0 || maskBitmap.height <= 0 || maskBitmap.bytesPerRow <= 0) {
        vnclog(9, CursorSignature, "GetObject() for bitmap failed.\n");
        return FALSE;
    }
    if (maskBitmap.planes != 1 || maskBitmap.bitsPerPixel != 1) {
        vnclog(9, CursorSignature, "incorrect data in cursor bitmap.\n");
        return FALSE;
    }

    int width = maskBitmap.width;
    // A monochrome mask bitmap stacks two halves, so the shape is half its height; a colour cursor
    // takes the colour bitmap's size when it has one.
    int height = colourCursor ? maskBitmap.height : maskBitmap.height / 2;
    if (colourCursor && info->colour->width > 0 && info->colour->height > 0) {
        width = info->colour->width;
        height = info->colour->height;
    }
    int hotX = info->hotX;
    int hotY = info->hotY;

    const int size = int(currentPointerSize());
    const int originalWidth = width;
    const int originalHeight = height;
    // Only 32 × 32 shapes are enlarged, with the hotspot scaled: size 48 moves (10, 4) to (15, 6).
    if (size > 32 && width == 32 && height == 32) {
        width = size;
        height = size;
        hotX = hotX * size / 32;
        hotY = hotY * size / 32;
    }

    int bytesPerRow = maskBitmap.bytesPerRow;
    int maskRows = maskBitmap.height;
    const size_t bitsSize = size_t(bytesPerRow) * maskRows;
    // The bitmap must hold at least bytesPerRow × rows bytes before they are copied.
    if (size_t(maskBitmap.bits.size()) < bitsSize) {
        vnclog(9, CursorSignature, "GetBitmapBits() failed.\n");
        return FALSE;
    }
    std::vector<BYTE> bits(maskBitmap.bits.constData(), maskBitmap.bits.constData() + bitsSize);
    // An enlarged monochrome cursor: its mask is brought to the new size, so that the rows read
    // below exist.
    if (!colourCursor && (width != originalWidth || height != originalHeight)) {
        bits = enlargedMonochromeMask(bits, bytesPerRow, originalWidth, originalHeight, width, height, bytesPerRow);
        maskRows = height * 2;
    }

    const int r = (width + 7) / 8;
    // Monochrome shapes go as XCursor when the viewer allows it, otherwise on to RichCursor.
    if (!colourCursor && m_use_xcursor) {
        compactAndInvert(bits.data(), bytesPerRow, r, maskRows);
        if (maskRows > 1) {
            const int half = maskRows / 2;
            // After inversion, a bit clear in both halves is set in both: a = 1010 and x = 0110
            // give t = 0001, so a becomes 1011 and x 0111.
            for (int i = 0; i < half * r; ++i) {
                BYTE& a = bits[size_t(i)];
                BYTE& x = bits[size_t(i) + size_t(half) * r];
                const BYTE t = BYTE(~(a | x));
                a = BYTE(a | t);
                x = BYTE(x | t);
            }
        }
        return SendXCursorShape(outConn, bits.data(), hotX, hotY, width, height);
    }
    if (colourCursor && !m_use_richcursor) {
        return FALSE;
    }
    if (!m_use_richcursor) {
        return FALSE;
    }

    // Cursor pixels use padded rows at the local pixel size.
    const int localBytes = m_localformat.bitsPerPixel / 8;
    const int pixelRow = vncCursorSource::PaddedRowBytes(width, localBytes);
    std::vector<BYTE> pixels(size_t(pixelRow) * height, 0);
    if (!vncCursorSource::GetRichCursorData(desktop, pixels.data(), cursor, width, height, colourCursor)) {
        vnclog(9, CursorSignature, "vncDesktop::GetRichCursorData() failed.\n");
        return FALSE;
    }
    // The bitmap's mask is usable for monochrome shapes, and for colour shapes whose mask has the
    // shape's size; otherwise a mask is built from the key colour.
    const bool maskFromBits = !colourCursor || (maskBitmap.width == width && maskBitmap.height == height);
    std::vector<BYTE> freshMask;
    BYTE* mask = nullptr;
    if (maskFromBits) {
        // Only the first half, at most height rows, is compacted to r bytes per row and used as
        // the mask.
        compactAndInvert(bits.data(), bytesPerRow, r, std::min(height, maskRows));
        mask = bits.data();
        if (!colourCursor) {
            // A pixel whose mask bit is clear but whose value is not zero gets its bit set and its
            // value cleared.
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    BYTE* p = pixels.data() + size_t(y) * pixelRow + size_t(x) * localBytes;
                    bool nonZero = false;
                    for (int i = 0; i < localBytes; ++i) {
                        nonZero = nonZero || p[i] != 0;
                    }
                    if (!maskBit(mask, r, x, y) && nonZero) {
                        setMaskBit(mask, r, x, y, true);
                        memset(p, 0, size_t(localBytes));
                    }
                }
            }
        } else {
            // applyKeyColour writes every mask bit, so the compacted bitmap bits only lend their
            // layout.
            applyKeyColour(mask, pixels.data(), localBytes, width, height);
        }
    } else {
        // Zeroed, r bytes per row for each shape row.
        freshMask.assign(size_t(r) * height, 0);
        mask = freshMask.data();
        applyKeyColour(mask, pixels.data(), localBytes, width, height);
    }
    return SendRichCursorShape(outConn, mask, pixels.data(), hotX, hotY, width, height);
}

// Same layout as a rectangle head, with the hotspot in place of the position.
void vncEncoder::WriteCursorHeader(BYTE* dest, int hotX, int hotY, int width, int height, int32_t encoding)
{
    rfbPut16(dest, uint32_t(hotX));
    rfbPut16(dest + 2, uint32_t(hotY));
    rfbPut16(dest + 4, uint32_t(width));
    rfbPut16(dest + 6, uint32_t(height));
    rfbPut32(dest + 8, uint32_t(encoding));
}

BOOL vncEncoder::SendXCursorShape(VSocket* outConn, BYTE* maskBuffer, int hotX, int hotY, int width, int height)
{
    BYTE header[HeaderSize];
    WriteCursorHeader(header, hotX, hotY, width, height, rfbEncoding::XCursor);
    static const BYTE colours[6] = {0, 0, 0, 255, 255, 255};
    // Bytes of one half: width 20 and height 32 give 3 × 32 = 96.
    const VCard maskBytes = VCard(height) * ((width + 7) / 8);
    // Queued in order: head, black then white, the second half, then the first; && stops at the
    // first send that fails.
    return outConn->SendExactQueue(reinterpret_cast<const char*>(header), HeaderSize)
        && outConn->SendExactQueue(reinterpret_cast<const char*>(colours), sizeof(colours))
        && outConn->SendExactQueue(reinterpret_cast<const char*>(maskBuffer + maskBytes), maskBytes)
        && outConn->SendExactQueue(reinterpret_cast<const char*>(maskBuffer), maskBytes);
}

BOOL vncEncoder::SendRichCursorShape(
    VSocket* outConn, BYTE* mask, BYTE* pixels, int hotX, int hotY, int width, int height)
{
    BYTE header[HeaderSize];
    WriteCursorHeader(header, hotX, hotY, width, height, rfbEncoding::RichCursor);
    // 32 × 32 at 32 bits gives 4096 pixel bytes, and the mask 128.
    const size_t pixelBytes = size_t(width) * height * (m_remoteformat.bitsPerPixel / 8);
    std::vector<BYTE> translated(pixelBytes + 1);
    (*m_transfunc)(m_transtable, &m_localformat, &m_transformat, reinterpret_cast<char*>(pixels),
        reinterpret_cast<char*>(translated.data()),
        vncCursorSource::PaddedRowBytes(width, m_localformat.bitsPerPixel / 8), width, height);
    const VCard maskBytes = VCard(height) * ((width + 7) / 8);
    // Head, translated pixels and mask go out in that order; && stops at the first send that
    // fails.
    return outConn->SendExactQueue(reinterpret_cast<const char*>(header), HeaderSize)
        && outConn->SendExactQueue(reinterpret_cast<const char*>(translated.data()), VCard(pixelBytes))
        && outConn->SendExactQueue(reinterpret_cast<const char*>(mask), maskBytes);
}
