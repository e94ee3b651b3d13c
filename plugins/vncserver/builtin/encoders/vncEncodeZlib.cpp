/*
 * Encodes rectangles for the Zlib and ZlibHex encodings. vncEncodeZlib writes a 12-byte head, a
 * 4-byte length and one deflate output of the client-format pixels into dest, and returns the byte
 * count for the caller to send. Rectangles that are too small, or that the stream cannot start on,
 * go out raw instead. vncEncodeZlibHex sends its head straight to the socket and passes itself as
 * the tile sink, so the tile loop's callbacks land in CompressHex, CompressRaw and RowDone; these
 * feed two separate deflate streams and collect output in a queue that is flushed when full, after
 * each rectangle and by FlushQueue.
 */
#include "vncEncodeZlib.h"

#include <cstdlib>
#include <cstring>

#include "../server/VNCLog.h"
#include "../server/VSocket.h"

namespace
{
// Used only as the function name in log lines.
constexpr char ZlibDestructorSignature[] = "virtual vncEncodeZlib::~vncEncodeZlib()";
constexpr char ZlibEncodeSignature[] =
    "virtual UINT vncEncodeZlib::EncodeRectZlib(BYTE*, VSocket*, BYTE*, const rfb::Rect&, bool)";
constexpr char ZlibHexEncodeSignature[] = "virtual UINT vncEncodeZlibHex::EncodeRectTight(BYTE*, VSocket*, BYTE*, rfb::Rect)";

}

vncEncodeZlib::vncEncodeZlib() : m_stream(ZlibStream::Create())
{
}

vncEncodeZlib::~vncEncodeZlib()
{
    free(m_buffer);
    m_buffer = nullptr;
    vnclog(9, ZlibDestructorSignature, "Zlib Xor encoder stats: rawdata=%d  protocol=%d compressed=%d transmitted=%d\n",
        rawdata, protocol, compressed, transmitted);
    // Guards the division below; with rawdata 1000 and transmitted 250 the line reads 75.000%.
    if (rawdata != 0) {
        vnclog(9, ZlibDestructorSignature, "Zlib Xor encoder efficiency: %.3f%%\n",
            double(int32_t(uint32_t(rawdata - transmitted) * 100u)) / rawdata);
    }
    ZlibStream::Destroy(m_stream);
}

void vncEncodeZlib::Init()
{
    vncEncoder::Init();
}

UINT vncEncodeZlib::RequiredBuffSize(UINT width, UINT height)
{
    // Header, length and zlib's own bound for the pixels with the flush marker.
    const UINT raw = width * height * m_remoteformat.bitsPerPixel / 8;
    return HeaderSize + 4 + ZlibStream::Bound(raw);
}

UINT vncEncodeZlib::NumCodedRects(const rfb::Rect&)
{
    return 1;
}

void vncEncodeZlib::FlushQueue(VSocket*)
{
}

void vncEncodeZlib::PrepareStreams(BYTE)
{
    m_stream->SetMinimumOutput(true);
}

// transmitted adds every returned size, raw fallbacks and the 0 of a shut connection included.
UINT vncEncodeZlib::EncodeRectZlib(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect, bool)
{
    const UINT result = EncodeOneRect(source, outConn, dest, rect);
    transmitted += int(result);
    return result;
}

UINT vncEncodeZlib::EncodeOneRect(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect)
{
    const int w = rect.width();
    const int h = rect.height();
    if (h <= 0) {
        return 0;
    }
    // The head is written before the fallbacks are chosen; EncodeRect rewrites it with the Raw
    // encoding.
    WriteHeader(dest, rect, rfbEncoding::Zlib);
    // Bytes in client format, for example 64 x 32 at 16 bits per pixel gives 4096.
    const int raw = int(UINT(w) * UINT(h) * m_remoteformat.bitsPerPixel / 8);
    rawdata += raw;
    protocol += HeaderSize;
    // The buffer only grows, with 1000 bytes of slack; on a failed allocation the capacity drops
    // to 0, so the next rectangle tries again, and this one goes raw.
    if (raw > m_bufflen) {
        free(m_buffer);
        m_buffer = static_cast<BYTE*>(malloc(size_t(raw) + 1000));
        m_bufflen = m_buffer != nullptr ? raw + 999 : 0;
        if (m_buffer == nullptr) {
            return vncEncoder::EncodeRect(source, dest, rect);
        }
    }
    // Below the stream's minimum input the rectangle goes raw, so the stream is left untouched.
    if (UINT(raw) < ZlibStream::MinimumInput()) {
        return vncEncoder::EncodeRect(source, dest, rect);
    }
    // May point straight into the frame when no copy is needed, otherwise into m_buffer.
    const BYTE* pixels = ClientPixels(source, m_buffer, rect);
    // Output starts after the 12-byte head and the 4-byte length slot.
    const int n = m_stream->CompressChecked(m_compresslevel, raw, pixels, dest + 16);
    if (n == 0) {
        // The stream never started, so nothing went into it: raw keeps the viewer in step.
        return vncEncoder::EncodeRect(source, dest, rect);
    }
    if (n < 0) {
        // Neither raw nor a short length would keep the viewer's inflate stream in step.
        vnclog(5, ZlibEncodeSignature, "zlib stream failed, closing the connection\n");
        if (outConn != nullptr) {
            outConn->Shutdown();
        }
        return 0;
    }
    rfbPut32(dest + 12, uint32_t(n));
    protocol += HeaderSize;
    // The 4 length bytes are counted with the compressed data.
    compressed += n + 4;
    // For n = 900 the rectangle takes 916 bytes.
    return UINT(n) + 16;
}

vncEncodeZlibHex::vncEncodeZlibHex() :
    m_queue(static_cast<BYTE*>(malloc(QueueCapacity + 1))),
    m_rawStream(ZlibStream::Create()),
    m_hexStream(ZlibStream::Create())
{
}

vncEncodeZlibHex::~vncEncodeZlibHex()
{
    free(m_queue);
    ZlibStream::Destroy(m_rawStream);
    ZlibStream::Destroy(m_hexStream);
}

// Starts from the raw size, adds 1 % and 8 bytes, then per tile 3 × B + 2 bytes and the amount
// deflate can grow a full 16 × 16 tile.
UINT vncEncodeZlibHex::RequiredBuffSize(UINT width, UINT height)
{
    const UINT s = vncEncoder::RequiredBuffSize(width, height);
    const UINT B = m_remoteformat.bitsPerPixel / 8;
    const UINT tiles = rfbHextile::TileCount(width, height);
    // Per tile also zlib's growth over a whole tile, which the compressed forms may need.
    return s + s / 100 + 8 + tiles * (3 * B + 2) + tiles * (ZlibStream::Bound(16 * 16 * B) - 16 * 16 * B);
}

UINT vncEncodeZlibHex::NumCodedRectsTight(rfb::Rect)
{
    return 0;
}

void vncEncodeZlibHex::PrepareStreams(BYTE)
{
    m_rawStream->SetMinimumOutput(true);
    m_hexStream->SetMinimumOutput(true);
}

void vncEncodeZlibHex::FlushQueue(VSocket* outConn)
{
    SendQueue(outConn);
}

void vncEncodeZlibHex::SendQueue(VSocket* outConn)
{
    if (m_queueLength > 0) {
        outConn->SendExactQueue(reinterpret_cast<const char*>(m_queue), VCard(m_queueLength));
        m_queueLength = 0;
    }
}

// Flushes first when the data would overflow the queue; data larger than the whole queue then goes
// straight to the socket, after the flushed bytes, so order is kept. With 131000 of 131072 bytes
// queued, a 200-byte append flushes and is then copied in.
void vncEncodeZlibHex::AppendToQueue(const BYTE* data, int length, VSocket* outConn)
{
    if (m_queueLength + length > m_queueSize) {
        SendQueue(outConn);
    }
    if (length > m_queueSize) {
        outConn->SendExactQueue(reinterpret_cast<const char*>(data), VCard(length));
        return;
    }
    memcpy(m_queue + m_queueLength, data, size_t(length));
    m_queueLength += length;
}

// A zero or negative result both count as failure; m_failed is read by EncodeRectTight after the
// tile loop.
int vncEncodeZlibHex::CompressData(BYTE* input, BYTE* output, int length, ZlibStream* stream)
{
    const int n = stream->CompressChecked(m_compresslevel, length, input, output);
    if (n > 0) {
        return n;
    }
    m_failed = true;
    return -1;
}

int vncEncodeZlibHex::CompressHex(BYTE* input, BYTE* output, int length)
{
    return CompressData(input, output, length, m_hexStream);
}

int vncEncodeZlibHex::CompressRaw(BYTE* input, BYTE* output, int length)
{
    return CompressData(input, output, length, m_rawStream);
}

// Once a row leaves more than 1400 bytes in output they are queued and 0 is returned, so writing
// restarts at the start of output; 1500 is queued, 800 is kept.
UINT vncEncodeZlibHex::RowDone(BYTE* output, UINT position)
{
    if (position > RowFlush) {
        AppendToQueue(output, int(position), m_conn);
        return 0;
    }
    return position;
}

UINT vncEncodeZlibHex::StreamBroken(VSocket* outConn)
{
    // A failed compression cannot be told to the viewer: neither a length of -1 nor a raw tile
    // keeps its inflate streams in step with ours.
    vnclog(5, ZlibHexEncodeSignature, "zlib stream failed, closing the connection\n");
    // Queued bytes are dropped so that no part of the broken stream reaches the viewer.
    m_queueLength = 0;
    outConn->Shutdown();
    return 0;
}

UINT vncEncodeZlibHex::EncodeRectTight(BYTE* source, VSocket* outConn, BYTE* dest, rfb::Rect rect)
{
    WriteHeader(dest, rect, rfbEncoding::ZlibHex);
    // The head goes to the socket before any tile data is queued, so it arrives first.
    outConn->SendExactQueue(reinterpret_cast<const char*>(dest), HeaderSize);
    const int w = rect.width();
    const int h = rect.height();
    // Failure is tracked per rectangle.
    m_failed = false;
    UINT result = 0;
    switch (m_remoteformat.bitsPerPixel) {
    case 8:
        result = EncodeTiles8(source, dest, outConn, rect.left, rect.top, w, h);
        break;
    case 16:
        result = EncodeTiles16(source, dest, outConn, rect.left, rect.top, w, h);
        break;
    case 32:
        result = EncodeTiles32(source, dest, outConn, rect.left, rect.top, w, h);
        break;
    default:
        // Any other depth is handled like a broken stream: the connection is shut.
        m_failed = true;
        break;
    }
    // Cleared so that RowDone cannot reach this socket after the rectangle.
    m_conn = nullptr;
    if (m_failed) {
        return StreamBroken(outConn);
    }
    // Whatever the tile loop left queued goes out at the end of each rectangle.
    SendQueue(outConn);
    return result;
}

UINT vncEncodeZlibHex::EncodeTiles8(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h)
{
    // RowDone takes no socket, so the socket is kept in m_conn for the length of the tile loop.
    m_conn = outConn;
    return rfbHextile::EncodeTiles<uint8_t>(*this, source, dest, x, y, w, h, this);
}

UINT vncEncodeZlibHex::EncodeTiles16(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h)
{
    m_conn = outConn;
    return rfbHextile::EncodeTiles<uint16_t>(*this, source, dest, x, y, w, h, this);
}

UINT vncEncodeZlibHex::EncodeTiles32(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h)
{
    m_conn = outConn;
    return rfbHextile::EncodeTiles<uint32_t>(*this, source, dest, x, y, w, h, this);
}
