/*
 * Implements a minimal RFB client over a raw socket, to check the exact bytes that the test
 * server's encoders produce. connect performs the 3.8 handshake with None or VNC authentication,
 * then sends SetPixelFormat, SetEncodings and a full update request. waitUntil and waitFor pump
 * readUpdate, which decodes each update into m_frame and asks for the next incremental one.
 * Rectangles, updates, LastRect ends and per-tile Hextile masks are tallied for tests to inspect.
 * The two zlib streams last as long as the connection, and every error goes through fail, which
 * keeps only the first message.
 */
#include "ZlibHexViewer.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "PixelDecode.h"
#include "RfbTestBytes.h"

// libvncclient's DES answer to a VNC authentication challenge (C linkage, not in its headers).
extern "C" void rfbClientEncryptBytes(unsigned char* bytes, char* passwd);

using rfbtest::get16;
using rfbtest::get32;
using rfbtest::put16;
using rfbtest::put32;

ZlibHexViewer::ZlibHexViewer(Format format) :
    m_format(format),
    m_bpp(RfbTestViewer::spec(format).bitsPerPixel / 8)
{
    // Both streams are set up once and fed across all updates; a stream reset per rectangle could
    // not inflate data that refers to earlier output.
    inflateInit(&m_rawStream);
    inflateInit(&m_hexStream);
}

ZlibHexViewer::~ZlibHexViewer()
{
    inflateEnd(&m_rawStream);
    inflateEnd(&m_hexStream);
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Always returns false, so callers can write return fail(...); later errors never overwrite the
// first one.
bool ZlibHexViewer::fail(const std::string& text)
{
    if (m_error.empty()) {
        m_error = text;
    }
    return false;
}

bool ZlibHexViewer::readExact(void* data, size_t length)
{
    auto* at = static_cast<uint8_t*>(data);
    while (length > 0) {
        pollfd p{m_fd, POLLIN, 0};
        // Each chunk waits up to 30 s, so a stalled server fails the read instead of hanging the
        // test.
        if (::poll(&p, 1, 30000) <= 0) {
            return fail("read timed out");
        }
        const ssize_t n = ::recv(m_fd, at, length, 0);
        // Zero means the peer closed. Short reads are otherwise accepted, and the loop continues
        // from where recv stopped.
        if (n <= 0) {
            return fail("connection closed");
        }
        at += n;
        length -= size_t(n);
    }
    return true;
}

bool ZlibHexViewer::connect(int port, const std::vector<int32_t>& encodings, const char* password)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return fail("connect failed");
    }
    char version[12];
    uint8_t count = 0;
    // The server's version string is read and ignored. The viewer always claims 3.8, so the server
    // answers with a count-prefixed list of security types.
    if (!readExact(version, 12) || ::send(m_fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) != 12 || !readExact(&count, 1)) {
        return false;
    }
    std::vector<uint8_t> types(count);
    // Type 2 is VNC authentication and 1 is None; the offered list is read only to drain it and is
    // not checked.
    const uint8_t type = password ? 2 : 1;
    uint8_t result[4];
    uint8_t shared = 1;
    uint8_t init[24];
    if (!readExact(types.data(), count) || ::send(m_fd, &type, 1, MSG_NOSIGNAL) != 1) {
        return false;
    }
    if (password) {
        unsigned char challenge[16];
        char key[9] = {};
        // The key is the first 8 password bytes, zero-padded; key[8] stays 0, so the buffer is
        // always terminated.
        strncpy(key, password, 8);
        if (!readExact(challenge, 16)) {
            return false;
        }
        rfbClientEncryptBytes(challenge, key);
        if (::send(m_fd, challenge, 16, MSG_NOSIGNAL) != 16) {
            return fail("send failed");
        }
    }
    // 3.8 sends a SecurityResult even for None, so this read happens on both paths; any nonzero
    // word fails.
    if (!readExact(result, 4) || get32(result) != 0) {
        return fail("authentication failed");
    }
    if (::send(m_fd, &shared, 1, MSG_NOSIGNAL) != 1 || !readExact(init, 24)) {
        return false;
    }
    m_width = get16(init);
    m_height = get16(init + 2);
    // ServerInit holds width, height, 16 bytes of pixel format that the viewer overrides, and the
    // name length at offset 20; the name itself is drained here.
    std::vector<char> name(get32(init + 20));
    if (!name.empty() && !readExact(name.data(), name.size())) {
        return false;
    }
    // Starts zeroed at the viewer's own bytes per pixel, because every rectangle arrives in the
    // format set below.
    m_frame.assign(size_t(m_width) * m_height * m_bpp, 0);

    uint8_t format[20] = {0};
    // SetPixelFormat is type 0 and three padding bytes, then the 16-byte format at offset 4, whose
    // last three bytes are padding.
    uint8_t* f = format + 4;
    const auto spec = RfbTestViewer::spec(m_format);
    f[0] = uint8_t(spec.bitsPerPixel), f[1] = uint8_t(spec.depth), f[2] = uint8_t(spec.bigEndian),
    f[3] = uint8_t(spec.trueColour);
    put16(f + 4, uint32_t(spec.redMax)), put16(f + 6, uint32_t(spec.greenMax)), put16(f + 8, uint32_t(spec.blueMax));
    f[10] = uint8_t(spec.redShift), f[11] = uint8_t(spec.greenShift), f[12] = uint8_t(spec.blueShift);
    std::vector<uint8_t> setEncodings(4 + encodings.size() * 4);
    // SetEncodings is type 2, a padding byte and a 16-bit count, then each encoding as a signed
    // 32-bit number.
    setEncodings[0] = 2;
    put16(setEncodings.data() + 2, uint32_t(encodings.size()));
    for (size_t i = 0; i < encodings.size(); ++i) {
        put32(setEncodings.data() + 4 + i * 4, uint32_t(encodings[i]));
    }
    // A non-incremental request (second byte 0) for the whole frame from 0,0, so the first update
    // draws everything.
    uint8_t request[10] = {3, 0};
    put16(request + 6, uint32_t(m_width));
    put16(request + 8, uint32_t(m_height));
    return ::send(m_fd, format, 20, MSG_NOSIGNAL) == 20
        && ::send(m_fd, setEncodings.data(), setEncodings.size(), MSG_NOSIGNAL) == ssize_t(setEncodings.size())
        && ::send(m_fd, request, 10, MSG_NOSIGNAL) == 10;
}

bool ZlibHexViewer::inflateChunk(z_stream& stream, size_t inputLength, std::vector<uint8_t>& output, size_t outputLength)
{
    std::vector<uint8_t> input(inputLength);
    if (!readExact(input.data(), inputLength)) {
        return false;
    }
    // One byte beyond the expected size lets an over-long stream show up as a wrong output length
    // instead of being cut off silently.
    output.assign(outputLength + 1, 0);
    stream.next_in = input.data();
    stream.avail_in = uInt(inputLength);
    stream.next_out = output.data();
    stream.avail_out = uInt(output.size());
    // Z_SYNC_FLUSH returns what the chunk holds without ending the stream. Z_BUF_ERROR only means
    // no progress was possible, and the length checks then judge the result.
    const int result = inflate(&stream, Z_SYNC_FLUSH);
    if (result != Z_OK && result != Z_BUF_ERROR) {
        return fail("inflate error");
    }
    // Input left over means the chunk inflated to more than the room allowed.
    if (stream.avail_in != 0) {
        return fail("inflate left input");
    }
    output.resize(output.size() - stream.avail_out);
    return true;
}

bool ZlibHexViewer::readHextile(int x, int y, int w, int h, bool zlib)
{
    const int B = m_bpp;
    std::vector<uint8_t> bg(size_t(B), 0), fg(size_t(B), 0);
    const auto fill = [&](int fx, int fy, int fw, int fh, const uint8_t* colour) {
        for (int j = fy; j < fy + fh; ++j) {
            for (int i = fx; i < fx + fw; ++i) {
                memcpy(m_frame.data() + (size_t(j) * m_width + i) * B, colour, size_t(B));
            }
        }
    };
    // Tiles are 16×16 in row order, with edge tiles cut short; a 40-wide rectangle gives widths
    // 16, 16 and 8.
    for (int ty = y; ty < y + h; ty += 16) {
        const int th = std::min(16, y + h - ty);
        for (int tx = x; tx < x + w; tx += 16) {
            const int tw = std::min(16, x + w - tx);
            uint8_t mask = 0;
            if (!readExact(&mask, 1)) {
                return false;
            }
            // Counts every mask value seen, so tests can tell which tile codings the encoder
            // chose.
            ++m_masks[mask];
            std::vector<uint8_t> raw;
            // A mask of exactly 32 marks a ZlibHex raw tile: a 2-byte length, then pixels deflated
            // on the raw stream.
            if (zlib && mask == 32) {
                uint8_t length[2];
                if (!readExact(length, 2) || !inflateChunk(m_rawStream, get16(length), raw, size_t(tw) * th * B)) {
                    return false;
                }
            } else if (mask & 1) {
                // Bit 1 means plain raw pixels follow, and the other bits are then ignored.
                raw.resize(size_t(tw) * th * B);
                if (!readExact(raw.data(), raw.size())) {
                    return false;
                }
            }
            // A zlib raw tile that inflated to nothing still reaches the size check and fails; raw
            // tiles skip the field parsing below.
            if (!raw.empty() || mask == 1 || (zlib && mask == 32)) {
                if (raw.size() != size_t(tw) * th * B) {
                    return fail("raw tile of the wrong size");
                }
                for (int j = 0; j < th; ++j) {
                    memcpy(m_frame.data() + (size_t(ty + j) * m_width + tx) * B, raw.data() + size_t(j) * tw * B,
                        size_t(tw) * B);
                }
                continue;
            }
            // The fields after the mask: from the hextile stream or straight from the socket.
            std::vector<uint8_t> fields;
            size_t at = 0;
            // Bit 64 in ZlibHex means the remaining fields were deflated as one chunk on the
            // hextile stream.
            const bool packed = zlib && (mask & 64);
            if (packed) {
                uint8_t length[2];
                // The room is the largest possible field set: background, foreground, a count byte
                // and 255 coloured sub-rectangles of B+2 bytes each. For B=4 that is 1+8+1530 =
                // 1539.
                if (!readExact(length, 2) || !inflateChunk(m_hexStream, get16(length), fields, 1 + 2 * B + 255 * (B + 2))) {
                    return false;
                }
            }
            // Takes the next field from the inflated buffer or from the socket, so the parsing
            // below serves both forms.
            const auto take = [&](void* out, size_t n) {
                if (packed) {
                    if (at + n > fields.size()) {
                        return fail("short hextile fields");
                    }
                    memcpy(out, fields.data() + at, n);
                    at += n;
                    return true;
                }
                return readExact(out, n);
            };
            // Bit 2 brings a new background; without it the background from the previous tile,
            // still held in bg, is reused. Either way the tile is filled with it.
            if ((mask & 2) && !take(bg.data(), size_t(B))) {
                return false;
            }
            fill(tx, ty, tw, th, bg.data());
            // Bit 4 sets the foreground, which persists across tiles just as the background does.
            if ((mask & 4) && !take(fg.data(), size_t(B))) {
                return false;
            }
            if (mask & 8) {
                uint8_t n = 0;
                if (!take(&n, 1)) {
                    return false;
                }
                for (int i = 0; i < n; ++i) {
                    // Each sub-rectangle starts with the foreground and takes its own colour only
                    // when bit 16 is set.
                    std::vector<uint8_t> colour = fg;
                    uint8_t xy[2];
                    if (((mask & 16) && !take(colour.data(), size_t(B))) || !take(xy, 2)) {
                        return false;
                    }
                    // Position is packed in nibbles and size in nibbles minus one; the bytes 0x23
                    // 0x41 give x 2, y 3, width 5, height 2.
                    const int sx = xy[0] >> 4, sy = xy[0] & 15;
                    const int sw = (xy[1] >> 4) + 1, sh = (xy[1] & 15) + 1;
                    if (sx + sw > tw || sy + sh > th) {
                        return fail("sub-rectangle outside its tile");
                    }
                    fill(tx + sx, ty + sy, sw, sh, colour.data());
                }
            }
            // A packed chunk must be used up exactly; bytes left over mean the encoder and this
            // parser disagree on the fields.
            if (packed && at != fields.size()) {
                return fail("hextile fields left over");
            }
        }
    }
    return true;
}

bool ZlibHexViewer::readUpdate()
{
    uint8_t type = 0;
    if (!readExact(&type, 1)) {
        return false;
    }
    // SetColourMapEntries (padding, first colour, count, then 6 bytes per colour) is drained and
    // ignored, and no new request is sent for it.
    if (type == 1) {
        uint8_t head[5];
        if (!readExact(head, 5)) {
            return false;
        }
        std::vector<uint8_t> colours(size_t(get16(head + 3)) * 6);
        return readExact(colours.data(), colours.size());
    }
    if (type != 0) {
        return fail("unexpected message " + std::to_string(type));
    }
    uint8_t head[3];
    if (!readExact(head, 3)) {
        return false;
    }
    const int count = get16(head + 1);
    ++m_updates;
    // A count of 0xFFFF means the number is open, and the update ends at a LastRect rectangle
    // (encoding -224), which is tallied separately.
    for (int i = 0; count == 0xFFFF || i < count; ++i) {
        uint8_t rect[12];
        if (!readExact(rect, 12)) {
            return false;
        }
        const int x = get16(rect), y = get16(rect + 2), w = get16(rect + 4), h = get16(rect + 6);
        const int32_t encoding = int32_t(get32(rect + 8));
        if (encoding == -224) {
            ++m_lastRectUpdates;
            break;
        }
        // Bounds are checked before any write into m_frame.
        if (x + w > m_width || y + h > m_height) {
            return fail("rectangle outside the frame");
        }
        m_rects.push_back({m_updates, x, y, w, h, encoding});
        // Raw rows go straight into the frame at the rectangle's offset.
        if (encoding == 0) {
            for (int j = 0; j < h; ++j) {
                if (!readExact(m_frame.data() + (size_t(y + j) * m_width + x) * m_bpp, size_t(w) * m_bpp)) {
                    return false;
                }
            }
        } else if (encoding == 9 || encoding == 10) {
            uint8_t length[4];
            if (!readExact(length, 4)) {
                return false;
            }
            const size_t n = get32(length);
            // The server's room for a JPEG is the raw pixels plus 1000 bytes, and LZO grows them by
            // at most a sixteenth plus 67: anything longer is a fault, read no further.
            const size_t bytes = size_t(w) * h * m_bpp;
            // For example, a 16×16 rectangle at 4 bytes has 1024 raw bytes, so the limit is 1024 +
            // max(1000, 131) = 2024.
            if (n > bytes + std::max(size_t(1000), bytes / 16 + 67)) {
                return fail("compressed length " + std::to_string(n) + " beyond any coding of the rectangle");
            }
            std::vector<uint8_t> packed(n);
            if (!readExact(packed.data(), packed.size())) {
                return false;
            }
            std::vector<uint8_t> pixels(bytes);
            if (encoding == 9) {
                if (!PixelDecode::lzo(packed.data(), packed.size(), pixels.data(), bytes)) {
                    return fail("bad LZO data");
                }
            } else {
                // Ultra2's JPEG serves 32-bit viewers only; this one holds 0x00RRGGBB little-endian.
                std::vector<uint32_t> image;
                if (m_format != Format::True32 || !PixelDecode::jpeg(packed.data(), packed.size(), w, h, image)) {
                    return fail("bad JPEG data");
                }
                memcpy(pixels.data(), image.data(), bytes);
            }
            for (int j = 0; j < h; ++j) {
                memcpy(m_frame.data() + (size_t(y + j) * m_width + x) * m_bpp, pixels.data() + size_t(j) * w * m_bpp,
                    size_t(w) * m_bpp);
            }
        } else if (encoding == 5 || encoding == 8) {
            if (!readHextile(x, y, w, h, encoding == 8)) {
                return false;
            }
        } else {
            return fail("unexpected encoding " + std::to_string(encoding));
        }
    }
    // After each update, an incremental request (second byte 1) for the whole frame keeps updates
    // coming.
    uint8_t request[10] = {3, 1};
    put16(request + 6, uint32_t(m_width));
    put16(request + 8, uint32_t(m_height));
    // A failed send records its reason and returns false.
    return ::send(m_fd, request, 10, MSG_NOSIGNAL) == 10 || fail("request failed");
}

bool ZlibHexViewer::matches(const std::vector<uint32_t>& pixels) const
{
    uint8_t expected[4];
    for (size_t i = 0; i < pixels.size(); ++i) {
        RfbTestViewer::expectedPixel(m_format, pixels[i], expected);
        if (memcmp(m_frame.data() + i * size_t(m_bpp), expected, size_t(m_bpp)) != 0) {
            return false;
        }
    }
    return true;
}

bool ZlibHexViewer::waitUntil(const std::function<bool()>& cond, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // cond is not evaluated until connect has sized the frame.
        if (!m_frame.empty() && cond()) {
            return true;
        }
        pollfd p{m_fd, POLLIN, 0};
        // Polls 50 ms at a time and reads a whole message when data arrives. A failed read ends
        // the wait with false, and its reason is already kept by fail.
        if (::poll(&p, 1, 50) > 0 && !readUpdate()) {
            return false;
        }
    }
    return false;
}

bool ZlibHexViewer::waitFor(const std::vector<uint32_t>& pixels)
{
    // Records a reason when the picture never arrives; an earlier read error, if any, stays the
    // kept message.
    return waitUntil([&] { return matches(pixels); }) || fail("picture not reached");
}

std::vector<uint32_t> ZlibHexViewer::area(int x, int y, int width, int height) const
{
    std::vector<uint32_t> pixels;
    // Only True32 frames are read back as 0x00RRGGBB. Other formats, or an area outside the frame,
    // give an empty vector.
    if (m_format != Format::True32 || x < 0 || y < 0 || x + width > m_width || y + height > m_height) {
        return pixels;
    }
    pixels.resize(size_t(width) * size_t(height));
    for (int j = 0; j < height; ++j) {
        memcpy(pixels.data() + size_t(j) * width, m_frame.data() + (size_t(y + j) * m_width + x) * 4, size_t(width) * 4);
    }
    for (auto& p : pixels) {
        // Drops the fourth byte, which the True32 format leaves unused.
        p &= 0xFFFFFF;
    }
    return pixels;
}
