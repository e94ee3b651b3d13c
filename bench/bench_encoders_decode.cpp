// Reads back what either side's Tight and Ultra2 encoders sent for one frame, so that the bench can
// state the picture quality (PSNR) that each side's bytes buy. The pixel format is the bench's:
// 32 bits, depth 24, red at 16, green at 8, blue at 0, little-endian (Tight pixels as 3 bytes).

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <lzo/lzo1x.h>
#include <zlib.h>

#include "bench_encoders.h"

namespace bench
{

namespace
{

class Reader
{
public:
    // Holds the encoded bytes, the frame size and the output frame by reference, so all three must
    // outlive the Reader; one Reader reads one update from its start.
    Reader(const std::string& data, int width, int height, std::vector<uint32_t>& frame) :
        m_data(data), m_width(width), m_height(height), m_frame(frame)
    {
        // Tight keeps four zlib streams whose state carries over from rectangle to rectangle, so
        // they are set up once here and reset only when a rectangle's control byte asks.
        for (auto& stream : m_streams) {
            stream = z_stream{};
            inflateInit(&stream);
        }
    }
    ~Reader()
    {
        for (auto& stream : m_streams) {
            inflateEnd(&stream);
        }
    }

    // Walks the rectangles one after another, each a 12-byte header of big-endian x, y, width,
    // height and a signed encoding number. It returns false at the first truncated, out-of-bounds,
    // undecodable or unknown rectangle, because the default case leaves ok false. It returns true
    // at the end of the data or at LastRect.
    bool ReadAll()
    {
        while (m_at < m_data.size()) {
            const uint8_t* head = Take(12);
            if (head == nullptr) {
                return false;
            }
            x = (head[0] << 8) | head[1];
            y = (head[2] << 8) | head[3];
            w = (head[4] << 8) | head[5];
            h = (head[6] << 8) | head[7];
            const int32_t encoding = int32_t(Get32(head + 8));
            // Rejects rectangles reaching past the frame, so that Put never writes outside it.
            if (x + w > m_width || y + h > m_height) {
                return false;
            }
            bool ok = false;
            switch (encoding) {
            case 0:
                ok = ReadRaw();
                break;
            case 7:
                ok = ReadTight();
                break;
            case 9:
                ok = ReadUltra();
                break;
            case 10:
                ok = ReadUltra2();
                break;
            case -224:
                // LastRect ends the update.
                return true;
            default:
                break;
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }

private:
    static uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
    const uint8_t* Take(size_t n)
    {
        // Compared against the bytes left rather than adding n to m_at, so a huge length cannot
        // wrap around.
        if (n > m_data.size() - m_at) {
            return nullptr;
        }
        const auto* at = reinterpret_cast<const uint8_t*>(m_data.data()) + m_at;
        m_at += n;
        return at;
    }
    // Returns -1 at the end of the data, which callers check as a negative or out-of-range value.
    int Byte()
    {
        const uint8_t* b = Take(1);
        return b != nullptr ? *b : -1;
    }
    // Tight's compact length takes 1 to 3 bytes with 7 bits each, the lowest first, and the top
    // bit of a byte means another follows; for example 0x90 0x01 gives 0x10 | (1 << 7) = 144.
    int CompactLength()
    {
        int n = Byte();
        if (n & 0x80) {
            n = (n & 0x7F) | (Byte() << 7);
            if (n & 0x4000) {
                n = (n & 0x3FFF) | (Byte() << 14);
            }
        }
        return n;
    }
    // Maps index i in the current rectangle to row i / w and column i % w. The mask clears the top
    // byte, which is how psnr tells covered pixels from the 0xFF000000 it starts with.
    void Put(int i, uint32_t rgb) { m_frame[size_t(y + i / w) * m_width + x + i % w] = rgb & 0xFFFFFF; }
    // Packs three bytes in R, G, B order into 0xRRGGBB.
    static uint32_t Rgb(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

    bool PutPixels32(const uint8_t* pixels)
    {
        for (int i = 0; i < w * h; ++i) {
            uint32_t p;
            memcpy(&p, pixels + size_t(i) * 4, 4);
            Put(i, p);
        }
        return true;
    }
    bool ReadRaw()
    {
        const uint8_t* pixels = Take(size_t(w) * h * 4);
        return pixels != nullptr && PutPixels32(pixels);
    }
    // Ultra is a big-endian length and then LZO1X data, which must inflate to exactly w * h 32-bit
    // pixels.
    bool ReadUltra()
    {
        const uint8_t* length = Take(4);
        const uint8_t* packed = length != nullptr ? Take(Get32(length)) : nullptr;
        if (packed == nullptr) {
            return false;
        }
        std::vector<uint8_t> pixels(size_t(w) * h * 4);
        lzo_uint out = pixels.size();
        if (lzo1x_decompress_safe(packed, Get32(length), pixels.data(), &out, nullptr) != LZO_E_OK
            || out != pixels.size()) {
            return false;
        }
        return PutPixels32(pixels.data());
    }
    bool ReadUltra2()
    {
        const uint8_t* length = Take(4);
        const uint8_t* jpeg = length != nullptr ? Take(Get32(length)) : nullptr;
        return jpeg != nullptr && ReadJpeg(jpeg, Get32(length));
    }

    struct JpegError
    {
        jpeg_error_mgr pub;
        jmp_buf jump;
    };
    // Replaces libjpeg's default exit on error with a jump back into ReadJpeg's setjmp, so a bad
    // image makes the read fail instead of ending the program.
    static void JpegFailed(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
    bool ReadJpeg(const uint8_t* data, size_t length)
    {
        jpeg_decompress_struct info;
        JpegError error;
        info.err = jpeg_std_error(&error.pub);
        error.pub.error_exit = JpegFailed;
        jpeg_create_decompress(&info);
        std::vector<uint8_t> row(size_t(w) * 3);
        // Placed after jpeg_create_decompress, so the jump back always has a created object to
        // destroy.
        if (setjmp(error.jump) != 0) {
            jpeg_destroy_decompress(&info);
            return false;
        }
        jpeg_mem_src(&info, const_cast<uint8_t*>(data), static_cast<unsigned long>(length));
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress(&info);
        // A JPEG whose size differs from the rectangle's would make Put write the wrong pixels, so
        // it fails the read.
        if (int(info.output_width) != w || int(info.output_height) != h) {
            jpeg_destroy_decompress(&info);
            return false;
        }
        while (info.output_scanline < info.output_height) {
            const int r = int(info.output_scanline);
            JSAMPROW rows[1] = {row.data()};
            jpeg_read_scanlines(&info, rows, 1);
            for (int i = 0; i < w; ++i) {
                Put(r * w + i, Rgb(row.data() + i * 3));
            }
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        return true;
    }

    // The data of a basic Tight rectangle: short data as it is, else a compact length and the
    // bytes, inflated on the stream when compressed.
    bool Data(int streamId, size_t length, bool compressed, std::vector<uint8_t>& out)
    {
        out.assign(length, 0);
        // Tight sends fewer than 12 bytes uncompressed with no length in front, whatever the
        // control byte says.
        if (length < 12) {
            const uint8_t* plain = Take(length);
            return plain != nullptr && (memcpy(out.data(), plain, length), true);
        }
        const int packedLength = CompactLength();
        const uint8_t* packed = packedLength >= 0 ? Take(size_t(packedLength)) : nullptr;
        if (packed == nullptr) {
            return false;
        }
        if (!compressed) {
            return size_t(packedLength) == length && (memcpy(out.data(), packed, length), true);
        }
        z_stream& s = m_streams[streamId];
        s.next_in = const_cast<uint8_t*>(packed);
        s.avail_in = uInt(packedLength);
        s.next_out = out.data();
        s.avail_out = uInt(length);
        // Z_SYNC_FLUSH keeps the stream usable for later rectangles. Z_BUF_ERROR is accepted
        // because it only means no more progress could be made; success still requires the output
        // to be filled exactly.
        const int result = inflate(&s, Z_SYNC_FLUSH);
        return (result == Z_OK || result == Z_BUF_ERROR) && s.avail_out == 0;
    }
    bool ReadTight()
    {
        // The low four bits of the control byte each reset one of the four zlib streams before
        // this rectangle uses them; the high four bits choose the kind of rectangle.
        int control = Byte();
        if (control < 0) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            if (control & (1 << i)) {
                inflateReset(&m_streams[i]);
            }
        }
        control &= 0xF0;
        const int n = w * h;
        // 0x80 is a fill: one 3-byte colour for every pixel.
        if (control == 0x80) {
            const uint8_t* p = Take(3);
            if (p == nullptr) {
                return false;
            }
            for (int i = 0; i < n; ++i) {
                Put(i, Rgb(p));
            }
            return true;
        }
        if (control == 0x90) {
            const int length = CompactLength();
            const uint8_t* jpeg = length >= 0 ? Take(size_t(length)) : nullptr;
            return jpeg != nullptr && ReadJpeg(jpeg, size_t(length));
        }
        // Besides fill and JPEG, only values below 0x80, 0xA0 and 0xE0 are read. Values below 0x80
        // are compressed on stream (control >> 4) & 3, and bit 0x40 means a filter byte follows.
        if (control > 0xA0 && control != 0xE0) {
            return false;
        }
        const bool compressed = control < 0x80;
        const int streamId = compressed ? (control >> 4) & 3 : 0;
        int filter = 0;
        if (control & 0x40) {
            filter = Byte();
        }
        std::vector<uint8_t> data;
        if (filter == 1) {
            // The byte stores the palette size less one; -1 at the end of the data makes colours
            // 0, which fails.
            const int colours = Byte() + 1;
            const uint8_t* palette = colours > 0 ? Take(size_t(colours) * 3) : nullptr;
            // With two colours each pixel is one bit, and each row is padded to whole bytes: a
            // width of 10 takes 2 bytes per row. Otherwise each pixel is one index byte.
            const size_t length = colours == 2 ? size_t((w + 7) / 8) * h : size_t(n);
            if (palette == nullptr || !Data(streamId, length, compressed, data)) {
                return false;
            }
            for (int i = 0; i < n; ++i) {
                const int row = i / w, column = i % w;
                // The most significant bit of each byte is the leftmost pixel, so column 0 is bit
                // 7 and column 9 is bit 6 of the row's second byte.
                const int index = colours == 2 ? (data[size_t(row) * ((w + 7) / 8) + column / 8] >> (7 - column % 8)) & 1
                                               : data[size_t(i)];
                if (index >= colours) {
                    return false;
                }
                Put(i, Rgb(palette + index * 3));
            }
            return true;
        }
        if (filter != 0 && filter != 2) {
            return false;
        }
        if (!Data(streamId, size_t(n) * 3, compressed, data)) {
            return false;
        }
        // The prediction is clamp(left + up - upLeft, 0, 255), with neighbours outside the
        // rectangle taken as 0. For left 100, up 120 and upLeft 90 the prediction is 130, so a
        // stored byte of 5 gives 135, and the sum wraps at 256.
        if (filter == 2) {
            // Gradient: each channel is predicted from left, upper and upper-left neighbours.
            std::vector<int> previous(size_t(w) * 3, 0), current(size_t(w) * 3, 0);
            for (int r = 0; r < h; ++r) {
                for (int c = 0; c < w; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        const int left = c > 0 ? current[size_t(c - 1) * 3 + k] : 0;
                        const int up = previous[size_t(c) * 3 + k];
                        const int upLeft = c > 0 ? previous[size_t(c - 1) * 3 + k] : 0;
                        const int predicted = std::clamp(left + up - upLeft, 0, 255);
                        current[size_t(c) * 3 + k] = (data[(size_t(r) * w + c) * 3 + k] + predicted) & 0xFF;
                    }
                    data[(size_t(r) * w + c) * 3 + 0] = uint8_t(current[size_t(c) * 3 + 0]);
                    data[(size_t(r) * w + c) * 3 + 1] = uint8_t(current[size_t(c) * 3 + 1]);
                    data[(size_t(r) * w + c) * 3 + 2] = uint8_t(current[size_t(c) * 3 + 2]);
                }
                // The finished row becomes the upper neighbour for the next row; current is
                // overwritten column by column before it is read again.
                std::swap(previous, current);
            }
        }
        for (int i = 0; i < n; ++i) {
            Put(i, Rgb(data.data() + size_t(i) * 3));
        }
        return true;
    }

    const std::string& m_data;
    size_t m_at = 0;
    int m_width;
    int m_height;
    std::vector<uint32_t>& m_frame;
    z_stream m_streams[4];
    int x = 0, y = 0, w = 0, h = 0;
};

}

double psnr(const std::string& sent, const uint32_t* frame, int width, int height)
{
    // Fills every pixel with 0xFF000000, a value no decoded pixel can have, so uncovered pixels
    // show up afterwards.
    std::vector<uint32_t> decoded(size_t(width) * height, 0xFF000000u);
    Reader reader(sent, width, height, decoded);
    if (!reader.ReadAll()) {
        return -1;
    }
    double sum = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        if (decoded[i] & 0xFF000000u) {
            // A pixel no rectangle covered.
            return -1;
        }
        for (int shift : {0, 8, 16}) {
            const double d = double((decoded[i] >> shift) & 0xFF) - double((frame[i] >> shift) & 0xFF);
            sum += d * d;
        }
    }
    // The mean squared error is taken over the three 8-bit channels of every pixel. An mse of 1
    // gives 10 * log10(65025), about 48.1 dB.
    const double mse = sum / (double(decoded.size()) * 3);
    return mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(255.0 * 255.0 / mse);
}

}

namespace bench
{

// Skips from header to header by computing each body's size without decoding it. It stops, keeping
// the counts so far, at an unknown encoding or a body that runs past the data.
RectCount countRects(const std::string& sent, int bytesPerPixel)
{
    RectCount count;
    const auto* data = reinterpret_cast<const uint8_t*>(sent.data());
    const size_t size = sent.size();
    const auto get32 = [&](size_t at) {
        return (uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) | (uint32_t(data[at + 2]) << 8) | data[at + 3];
    };
    size_t at = 0;
    // Loops while a whole 12-byte header remains; any shorter tail is left unread.
    while (size - at >= 12) {
        const int w = (data[at + 4] << 8) | data[at + 5];
        const int h = (data[at + 6] << 8) | data[at + 7];
        const int32_t encoding = int32_t(get32(at + 8));
        at += 12;
        size_t body = 0;
        switch (encoding) {
        case 0:
            body = size_t(w) * h * bytesPerPixel;
            ++count.raw;
            break;
        case 2:
        case 4:
            if (size - at < 4) {
                return count;
            }
            // RRE and CoRRE carry a 4-byte subrectangle count and a background pixel, then a pixel
            // and coordinates for each subrectangle: 8 bytes of coordinates for RRE, 4 for CoRRE.
            // At 4 bytes per pixel, RRE with 3 subrectangles takes 4 + 4 + 3 * 12 = 44 bytes.
            body = 4 + size_t(bytesPerPixel) + get32(at) * size_t(bytesPerPixel + (encoding == 2 ? 8 : 4));
            break;
        case 6:
        case 9:
            if (size - at < 4) {
                return count;
            }
            // Zlib and Ultra carry a 4-byte big-endian length, then that many bytes.
            body = 4 + size_t(get32(at));
            break;
        default:
            return count;
        }
        if (body > size - at) {
            return count;
        }
        at += body;
        ++count.rects;
        count.pixels += w * h;
        count.widest = std::max(count.widest, w);
        count.tallest = std::max(count.tallest, h);
    }
    return count;
}

}
