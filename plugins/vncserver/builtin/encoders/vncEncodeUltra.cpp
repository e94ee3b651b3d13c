/*
 * Encodes rectangles for two Ultra encoders: LZO1X-1 compression behind a 16-byte head (the
 * 12-byte rectangle header, then a 4-byte compressed length), falling back to other forms when
 * that does not pay. vncEncodeUltra cuts a rectangle into bands of BandRows rows. It packs every
 * band but the last into m_batch and queues the batch on the socket, then leaves the last band in
 * the caller's buffer. vncEncodeUltra2 tries libjpeg first, then LZO sent as Ultra, then the base
 * encoder. The LZO work memory and the JPEG destination are shared process-wide; band buffers are
 * per object and grow on demand.
 */
#include "vncEncodeUltra.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "../server/VNCLog.h"
#include "JpegDestination.h"
#include "../server/VSocket.h"

namespace
{

// Passed to vnclog as the function name of the destructor's log lines.
constexpr char UltraDestructorSignature[] = "virtual vncEncodeUltra::~vncEncodeUltra()";

// Process-wide work memory, one for each encoder kind; used under the desktop's update lock.
alignas(16) unsigned char ultraWork[LZO1X_1_MEM_COMPRESS];
alignas(16) unsigned char ultra2Work[LZO1X_1_MEM_COMPRESS];

// The callers store the result in m_lzoReady and call this again on every compressing band until
// it returns true.
bool lzoInit()
{
    return lzo_init() == LZO_E_OK;
}

// The process-wide destination of Ultra2's JPEG coder.
rfbJpegDestination ultra2JpegDestination;

// info->err is &m_error.pub, set in CreateCompressor. libjpeg's error_exit must not return, so
// this jumps back to the setjmp in CompressJpeg with value 1, which takes the rebuild path there.
void ultra2JpegErrorExit(j_common_ptr info)
{
    auto* error = reinterpret_cast<vncEncodeUltra2::ErrorManager*>(info->err);
    longjmp(error->jump, 1);
}


}

vncEncodeUltra::~vncEncodeUltra()
{
    free(m_bandBuffer);
    vnclog(9, UltraDestructorSignature, "Ultra  encoder stats: rawdata=%d  protocol=%d compressed=%d transmitted=%d\n",
        rawdata, protocol, compressed, transmitted);
    if (rawdata != 0) {
        // Saving as a percentage of raw bytes, e.g. rawdata 1000 and transmitted 400 give 60.000%;
        // the guard avoids dividing by zero when nothing was encoded.
        vnclog(9, UltraDestructorSignature, "Ultra  encoder efficiency: %.3f%%\n",
            double(int32_t(uint32_t(rawdata - transmitted) * 100u)) / rawdata);
    }
}

void vncEncodeUltra::Init()
{
    vncEncoder::Init();
}

UINT vncEncodeUltra::RequiredBuffSize(UINT width, UINT height)
{
    // A band is at most the frame; LZO can grow it to its worst case after the 16-byte head.
    const UINT raw = width * height * m_remoteformat.bitsPerPixel / 8;
    // For example, a 100 × 100 frame at 32 bits per pixel gives 40000 raw bytes, so the buffer
    // must hold 16 + rfbLzoBound(40000) when that exceeds the base size.
    return std::max(vncEncoder::RequiredBuffSize(width, height), 16 + rfbLzoBound(raw));
}

UINT vncEncodeUltra::NumCodedRects(const rfb::Rect&)
{
    return 0;
}

// Nothing is held back here: bands before the last are queued by SendBatch during EncodeRectUltra,
// and the last is returned to the caller.
void vncEncodeUltra::FlushQueue(VSocket*)
{
}

UINT vncEncodeUltra::EncodeRectUltra(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect)
{
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0) {
        return 0;
    }
    const int rows = BandRows(w);
    int length = 0;
    // Each band spans the full width; the final one is clipped to rect.bottom, so a 50-row
    // rectangle with 16-row bands ends with a 2-row band.
    for (int top = rect.top; top < rect.bottom; top += rows) {
        const rfb::Rect band(rect.left, top, rect.right, std::min(top + rows, rect.bottom));
        if (band.bottom >= rect.bottom) {
            // The last band is left at the start of the output buffer for the caller to queue.
            SendBatch(outConn);
            length = EncodeBand(source, dest, band, outConn);
            break;
        }
        // The worst case for this band, so the batch must have that much free space before
        // EncodeBand writes into it; otherwise pending bands are sent first, and the batch grows
        // if even empty it is too small.
        const size_t room = BandRoom(band);
        if (m_batch.size() - m_batched < room) {
            SendBatch(outConn);
            if (m_batch.size() < room) {
                m_batch.resize(std::max(room, BatchBytes + room));
            }
        }
        length = EncodeBand(source, m_batch.data() + m_batched, band, outConn);
        if (length > 0) {
            m_batched += size_t(length);
            transmitted += length;
        }
        if (m_batched >= BatchBytes) {
            SendBatch(outConn);
        }
    }
    // transmitted gets the last band here; batched bands were added as they were appended.
    transmitted += length;
    return UINT(length);
}

UINT vncEncodeUltra::BandRoom(const rfb::Rect& band) const
{
    const UINT raw = UINT(band.width()) * UINT(band.height()) * m_remoteformat.bitsPerPixel / 8;
    // The larger of the two forms a band can take: header plus raw pixels, or the 16-byte head
    // plus LZO's worst-case output.
    return std::max(HeaderSize + raw, 16 + rfbLzoBound(raw));
}

void vncEncodeUltra::SendBatch(VSocket* outConn)
{
    if (m_batched > 0) {
        outConn->SendExactQueue(reinterpret_cast<const char*>(m_batch.data()), VCard(m_batched));
        m_batched = 0;
    }
}

int vncEncodeUltra::EncodeBand(BYTE* source, BYTE* dest, const rfb::Rect& rect, VSocket*)
{
    // Written first with Ultra; the raw branch below rewrites it.
    WriteHeader(dest, rect, rfbEncoding::Ultra);
    const UINT bits = UINT(rect.width()) * UINT(rect.height()) * m_remoteformat.bitsPerPixel;
    const int size = int(bits / 8);
    rawdata += size;
    protocol += HeaderSize;
    // The buffer is reallocated with 1000 bytes of slack and m_bandCapacity recorded as size +
    // 999; on allocation failure the band goes through the base encoder.
    if (m_bandCapacity < size) {
        free(m_bandBuffer);
        m_bandBuffer = static_cast<BYTE*>(malloc(size_t(size) + 1000));
        m_bandCapacity = m_bandBuffer != nullptr ? size + 999 : 0;
        if (m_bandBuffer == nullptr) {
            return int(vncEncoder::EncodeRect(source, dest, rect));
        }
    }
    // Tiny bands go through the base encoder, e.g. 2 × 3 pixels at 32 bits per pixel is 192 bits.
    if (bits <= 255) {
        return int(vncEncoder::EncodeRect(source, dest, rect));
    }
    const BYTE* pixels = ClientPixels(source, m_bandBuffer, rect);
    if (!m_lzoReady) {
        m_lzoReady = lzoInit();
    }
    lzo_uint out = 0;
    // Output starts after the 16-byte head; m_compressedLength keeps the size.
    lzo1x_1_compress(pixels, lzo_uint(size), dest + 16, &out, ultraWork);
    m_compressedLength = out;
    if (out > lzo_uint(size)) {
        // Raw, from the pixels already translated: the same bytes as translating again.
        WriteHeader(dest, rect, rfbEncoding::Raw);
        memmove(dest + HeaderSize, pixels, size_t(size));
        return HeaderSize + size;
    }
    // The compressed length fills the head's last four bytes.
    rfbPut32(dest + 12, uint32_t(out));
    protocol += HeaderSize;
    compressed += int(out) + 4;
    return int(out) + 16;
}

vncEncodeUltra2::vncEncodeUltra2()
{
    CreateCompressor();
}

vncEncodeUltra2::~vncEncodeUltra2()
{
    free(m_bandBuffer);
    free(m_rows);
    jpeg_destroy_compress(&m_jpeg);
}

void vncEncodeUltra2::CreateCompressor()
{
    // err must be set before jpeg_create_compress. Messages are silenced, and fatal errors go to
    // ultra2JpegErrorExit. This also runs after a failed compression to rebuild the object.
    m_jpeg.err = jpeg_std_error(&m_error.pub);
    m_error.pub.error_exit = ultra2JpegErrorExit;
    m_error.pub.output_message = rfbJpegSilentMessage;
    jpeg_create_compress(&m_jpeg);
}

UINT vncEncodeUltra2::RequiredBuffSize(UINT width, UINT height)
{
    const UINT raw = width * height * m_remoteformat.bitsPerPixel / 8;
    return std::max(vncEncoder::RequiredBuffSize(width, height), 16 + rfbLzoBound(raw));
}

UINT vncEncodeUltra2::NumCodedRects(const rfb::Rect&)
{
    return 0;
}

J_COLOR_SPACE vncEncodeUltra2::InputColourSpace(const rfbPixelFormat& format, int& components)
{
    components = 3;
    // Other depths report three components, which CompressJpeg refuses.
    if (format.bitsPerPixel != 32) {
        return JCS_RGB;
    }
    int r = format.redShift, g = format.greenShift, b = format.blueShift;
    // Shifts become byte positions in memory: for big-endian each shift s is at byte 24 − s.
    // Big-endian red 16, green 8, blue 0 become 8, 16, 24, i.e. X,R,G,B in memory (JCS_EXT_XRGB).
    // The same shifts little-endian are B,G,R,X (JCS_EXT_BGRX).
    if (format.bigEndian) {
        r = 24 - r;
        g = 24 - g;
        b = 24 - b;
    }
    J_COLOR_SPACE space = JCS_RGB;
    if (r == 0 && g == 8 && b == 16) {
        space = JCS_EXT_RGBX;
    } else if (r == 16 && g == 8 && b == 0) {
        space = JCS_EXT_BGRX;
    } else if (r == 24 && g == 16 && b == 8) {
        space = JCS_EXT_XBGR;
    } else if (r == 8 && g == 16 && b == 24) {
        space = JCS_EXT_XRGB;
    } else {
        return JCS_RGB;
    }
    components = 4;
    return space;
}

UINT vncEncodeUltra2::CompressJpeg(BYTE* pixels, BYTE* destination, UINT capacity, int width, int height,
    int quality, const rfbPixelFormat& format)
{
    int components = 3;
    const J_COLOR_SPACE space = InputColourSpace(format, components);
    if (components != 4) {
        // Only the four byte layouts can be read straight from the pixels.
        return 0;
    }
    // Kept in a member: a plain local changed before the jump point may be lost by the jump.
    m_quality = width * height < 2500 ? 90 : quality;
    if (m_rowCapacity < height) {
        free(m_rows);
        m_rows = static_cast<JSAMPROW*>(malloc(sizeof(JSAMPROW) * size_t(height)));
        m_rowCapacity = m_rows != nullptr ? height : 0;
        if (m_rows == nullptr) {
            return 0;
        }
    }
    for (int i = 0; i < height; ++i) {
        // Rows are taken as packed, width × 4 bytes apart.
        m_rows[i] = pixels + size_t(i) * width * 4;
    }
    ultra2JpegDestination.Prepare(destination, capacity);

    // Between here and the error exit's jump only members change, no locals are kept.
    if (setjmp(m_error.jump) == 0) {
        m_jpeg.image_width = JDIMENSION(width);
        m_jpeg.image_height = JDIMENSION(height);
        m_jpeg.input_components = components;
        m_jpeg.in_color_space = space;
        // Settings persist in m_jpeg between calls, so defaults and quality are reapplied only
        // when the quality changes.
        if (m_quality != m_cachedQuality) {
            jpeg_set_defaults(&m_jpeg);
            jpeg_set_quality(&m_jpeg, m_quality, TRUE);
            // Sets the first component's sampling: 2 × 2 for quality 60–69, 1 × 1 from 70 up;
            // below 60 the defaults stand.
            if (m_quality >= 60 && m_quality < 70) {
                m_jpeg.comp_info[0].h_samp_factor = 2;
                m_jpeg.comp_info[0].v_samp_factor = 2;
            } else if (m_quality >= 70) {
                m_jpeg.comp_info[0].h_samp_factor = 1;
                m_jpeg.comp_info[0].v_samp_factor = 1;
            }
            m_cachedQuality = m_quality;
        }
        m_jpeg.dest = &ultra2JpegDestination.pub;
        jpeg_start_compress(&m_jpeg, TRUE);
        // Stops early when the destination runs out of room, so a too-large image is abandoned
        // rather than finished.
        while (m_jpeg.next_scanline < m_jpeg.image_height && !ultra2JpegDestination.overflow) {
            jpeg_write_scanlines(&m_jpeg, m_rows + m_jpeg.next_scanline, m_jpeg.image_height - m_jpeg.next_scanline);
        }
        if (!ultra2JpegDestination.overflow) {
            jpeg_finish_compress(&m_jpeg);
            if (!ultra2JpegDestination.overflow) {
                return UINT(ultra2JpegDestination.length);
            }
        }
    }
    // Reached on overflow or after an error jump. The object is destroyed and rebuilt, and the
    // cached quality is cleared so the next call reapplies settings; 0 tells the caller to use
    // another form.
    jpeg_destroy_compress(&m_jpeg);
    m_jpeg = jpeg_compress_struct{};
    CreateCompressor();
    m_cachedQuality = 0;
    return 0;
}

UINT vncEncodeUltra2::EncodeRectUltra(BYTE* source, VSocket*, BYTE* dest, const rfb::Rect& rect)
{
    const int w = rect.width();
    const int h = rect.height();
    if (w <= 0 || h <= 0) {
        return 0;
    }
    WriteHeader(dest, rect, rfbEncoding::Ultra2);
    const UINT bits = UINT(w) * UINT(h) * m_remoteformat.bitsPerPixel;
    const int size = int(bits / 8);
    // Regrows with the same 1000-byte slack.
    if (size + 999 >= m_bandCapacity) {
        free(m_bandBuffer);
        m_bandBuffer = static_cast<BYTE*>(malloc(size_t(size) + 1000));
        m_bandCapacity = m_bandBuffer != nullptr ? size + 999 : 0;
        if (m_bandBuffer == nullptr) {
            return vncEncoder::EncodeRect(source, dest, rect);
        }
    }
    Translate(source, m_bandBuffer, rect);
    // JPEG only when both sides exceed 7 pixels; its quality is m_qualitylevel × 10, e.g. level 7
    // gives 70.
    if (w > 7 && h > 7) {
        // Never more than the session's buffer (sized for the frame) holds after the head.
        const UINT room = std::min(UINT(size) + 1000, RequiredBuffSize(UINT(m_width), UINT(m_height)) - 16);
        const UINT n = CompressJpeg(m_bandBuffer, dest + 16, room, w, h, m_qualitylevel * 10, m_remoteformat);
        // Written even when 0; the fallbacks below overwrite or rewrite the head.
        rfbPut32(dest + 12, n);
        if (n != 0) {
            return n + 16;
        }
    }
    // LZO from 512 bits up, e.g. 4 × 4 pixels at 32 bits per pixel.
    if (bits >= 512) {
        if (!m_lzoReady) {
            m_lzoReady = lzoInit();
        }
        lzo_uint out = 0;
        lzo1x_1_compress(m_bandBuffer, lzo_uint(size), dest + 16, &out, ultra2Work);
        m_compressedLength = out;
        if (out <= lzo_uint(size)) {
            // The RFB header's encoding field (bytes 8–11) becomes Ultra, since the data is LZO,
            // not JPEG.
            rfbPut32(dest + 8, uint32_t(rfbEncoding::Ultra));
            rfbPut32(dest + 12, uint32_t(out));
            return UINT(out) + 16;
        }
    }
    // Reached when JPEG and LZO both failed or were skipped.
    return vncEncoder::EncodeRect(source, dest, rect);
}
