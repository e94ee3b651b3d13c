/*
 * Drives the VNC server's encoders directly, without a viewer session, and checks their bytes
 * against worked values or against small readers defined here. Each test gives an encoder local
 * and remote pixel formats, sizes a destination with RequiredBuffSize and encodes a screen held in
 * a std::vector. Encoders that stream pieces out also write to the near VSocket of a SocketPair,
 * whose far end a thread drains so that sent() returns the bytes in order. TightReader,
 * decodeUltra2 and PixelDecode turn output back into pixels, and TestDesktop gives the encoder
 * manager a screen. init installs a handler that collects the TesselVNC log, so tests can check
 * which path a call took.
 */
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <cstring>

#include <jpeglib.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <vector>

#include <standin/CursorShapes.h>
#include <standin/Registry.h>

#include "DecodeFixtures.h"
#include "PixelDecode.h"
#include "RfbTestBytes.h"
#include "TestEnvironment.h"
#include "capture/vncDesktop.h"
#include "encoders/ZlibStream.h"
#include "encoders/rfbTranslate.h"
#include "encoders/vncEncodeHexT.h"
#include "encoders/vncEncodeMgr.h"
#include "encoders/vncEncodeTight.h"
#include "encoders/vncEncodeUltra.h"
#include "encoders/vncEncodeZlib.h"
#include "encoders/vncEncodeRRE.h"
#include "encoders/vncEncoder.h"
#include "server/VSocket.h"

namespace
{

// Filled by collect while a test runs and cleared in init, so logged searches only the current
// test's messages; managerSelection also clears it between steps.
QStringList logLines;

// Installed in place of the previous handler; messages of other categories are dropped, not passed
// on.
void collect(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    if (QByteArray(context.category) == "TesselVNC") {
        logLines.append(message);
    }
}

// True when any collected line contains text as a substring.
bool logged(const QString& text)
{
    for (const QString& line : logLines) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

// Fields in order: bits per pixel, depth, big-endian, true colour, red, green and blue maxima,
// red, green and blue shifts, two pads. True32 is 8-8-8 little-endian with red at bit 16; Local565
// and Big565 differ only in byte order; Palette8 is a colour-map format with zero maxima.
const rfbPixelFormat True32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
const rfbPixelFormat Local565 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
const rfbPixelFormat Big565 = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0};
const rfbPixelFormat Palette8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Equal maxima and all shifts 0, so a triple-table entry for a value is that value scaled from one
// maximum to the other and nothing else.
rfbPixelFormat channelFormat(int bits, uint16_t max)
{
    return rfbPixelFormat{uint8_t(bits), uint8_t(bits), 0, 1, max, max, max, 0, 0, 0, 0, 0};
}

// Reads a 4-byte big-endian value, the order in which RFB headers carry encoding numbers and
// lengths.
uint32_t rfbGet32(const BYTE* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// An Ultra2 rectangle read back: its encoding and its pixels as 0x00RRGGBB, for a 32-bit 888
// little-endian viewer.
struct Ultra2Rect
{
    int32_t encoding = 0;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// An Ultra2 rectangle starts with x, y, width and height at 2 bytes each and the 4-byte encoding;
// x and y are skipped and the rest goes to PixelDecode::ultra2. Fewer than 12 bytes is refused at
// once.
bool decodeUltra2(const BYTE* data, UINT length, Ultra2Rect& out)
{
    if (length < 12) {
        return false;
    }
    out.width = (data[4] << 8) | data[5];
    out.height = (data[6] << 8) | data[7];
    out.encoding = int32_t(rfbGet32(data + 8));
    return PixelDecode::ultra2(out.encoding, data + 12, length - 12, out.width, out.height, out.pixels);
}

using DecodeFixtures::psnr;

// Pixels of no pattern that still repeat from run to run.
std::vector<uint32_t> noiseFrame(size_t count)
{
    // Multiplying by 2654435761 scatters consecutive indices; the shift by 8 leaves the top byte
    // 0, so each value is a 24-bit colour.
    std::vector<uint32_t> frame(count);
    for (size_t i = 0; i < count; ++i) {
        frame[i] = uint32_t(i * 2654435761u) >> 8;
    }
    return frame;
}

// Tight rectangles read back from what the encoder queued and returned, for a 32-bit 888 viewer
// (pixels packed to 3 bytes). Compressed data is inflated on the viewer's four streams; the
// uncompressed forms of level 0 (0xA0, 0xE0) are read as they are. JPEG data is kept aside.
struct TightRect
{
    int x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    int control = -1;
    int paletteSize = 0;
    QByteArray jpeg;
};

// Keeps one frame of 0x00RRGGBB pixels and four inflate streams for its whole life, so each
// compressed body continues the stream its control byte names, wherever the previous body on that
// stream stopped.
class TightReader
{
public:
    // Each stream is zeroed before inflateInit, which reads zalloc, zfree and opaque; the
    // destructor ends all four.
    TightReader(int width, int height) : frame(size_t(width) * height, 0), m_width(width)
    {
        for (auto& stream : m_streams) {
            stream = z_stream{};
            inflateInit(&stream);
        }
    }
    ~TightReader()
    {
        for (auto& stream : m_streams) {
            inflateEnd(&stream);
        }
    }

    // Reads whole rectangles from data; false on a format error.
    bool read(const QByteArray& data)
    {
        // Each rectangle is a 12-byte header and a body; encoding 0 is raw at 4 bytes per pixel
        // with the low 24 bits kept, 7 goes to readTight, and any other number or a short header
        // or body ends with false. Decoded rectangles accumulate in rects.
        m_data = data;
        m_at = 0;
        while (m_at < m_data.size()) {
            TightRect r;
            QByteArray head;
            if (!take(12, head)) {
                return false;
            }
            const auto* h = reinterpret_cast<const BYTE*>(head.constData());
            r.x = (h[0] << 8) | h[1];
            r.y = (h[2] << 8) | h[3];
            r.w = (h[4] << 8) | h[5];
            r.h = (h[6] << 8) | h[7];
            r.encoding = int32_t(rfbGet32(h + 8));
            if (r.encoding == 0) {
                QByteArray raw;
                if (!take(r.w * r.h * 4, raw)) {
                    return false;
                }
                for (int i = 0; i < r.w * r.h; ++i) {
                    uint32_t p;
                    memcpy(&p, raw.constData() + i * 4, 4);
                    put(r, i, p & 0xFFFFFF);
                }
            } else if (r.encoding != 7 || !readTight(r)) {
                return false;
            }
            rects.push_back(r);
        }
        return true;
    }

    std::vector<TightRect> rects;
    std::vector<uint32_t> frame;

private:
    // Refuses a negative count, which compactLength returns once the data has run out, and any
    // count past the end; on success it moves the read position.
    bool take(int n, QByteArray& out)
    {
        if (n < 0 || m_at + n > m_data.size()) {
            return false;
        }
        out = m_data.mid(m_at, n);
        m_at += n;
        return true;
    }
    // -1 once the data is used up, so comparisons with expected control and filter bytes fail
    // instead of reading past the end.
    int byte()
    {
        return m_at < m_data.size() ? uchar(m_data[m_at++]) : -1;
    }
    // Tight's compact length: 7 bits per byte, low bits first, a set top bit meaning another byte
    // follows, at most 3 bytes; 80 01 gives 0 | 1 << 7 = 128, and 80 80 01 gives 16384.
    int compactLength()
    {
        int n = byte();
        if (n & 0x80) {
            n = (n & 0x7F) | (byte() << 7);
            if (n & 0x4000) {
                n = (n & 0x3FFF) | (byte() << 14);
            }
        }
        return n;
    }
    // i runs row by row inside the rectangle; for a 16-wide rectangle at (48, 0), i = 17 lands at
    // row 1, column 49 of the frame.
    void put(const TightRect& r, int i, uint32_t p)
    {
        frame[size_t(r.y + i / r.w) * m_width + r.x + i % r.w] = p;
    }
    // Tight sends 32-bit 8-8-8 pixels as three bytes, red first.
    static uint32_t rgb(const char* p)
    {
        return (uint32_t(uchar(p[0])) << 16) | (uint32_t(uchar(p[1])) << 8) | uchar(p[2]);
    }
    // Bodies under 12 bytes come as they are, with no length; longer ones carry a compact length.
    // An uncompressed body must be exactly length bytes; a compressed one is inflated with
    // Z_SYNC_FLUSH and must fill exactly length bytes using all its input, Z_BUF_ERROR being
    // accepted as long as both hold.
    bool data(int streamId, int length, bool compressed, QByteArray& out)
    {
        if (length < 12) {
            return take(length, out);
        }
        QByteArray packed;
        if (!take(compactLength(), packed)) {
            return false;
        }
        if (!compressed) {
            out = packed;
            return out.size() == length;
        }
        out = QByteArray(length, 0);
        z_stream& s = m_streams[streamId];
        s.next_in = reinterpret_cast<Bytef*>(packed.data());
        s.avail_in = uInt(packed.size());
        s.next_out = reinterpret_cast<Bytef*>(out.data());
        s.avail_out = uInt(length);
        const int result = inflate(&s, Z_SYNC_FLUSH);
        return (result == Z_OK || result == Z_BUF_ERROR) && s.avail_out == 0 && s.avail_in == 0;
    }
    // Control 0x80 is a fill with one 3-byte colour and 0x90 JPEG kept in r.jpeg; values below
    // 0x80 are zlib on stream (control >> 4) & 3, others are uncompressed. Bit 0x40 means a filter
    // byte follows, which must be 1 (palette). So 0x60 is a palette on stream 2, 0xE0 an
    // uncompressed palette and 0xA0 uncompressed full colour.
    bool readTight(TightRect& r)
    {
        const int control = byte();
        r.control = control;
        const int n = r.w * r.h;
        if (control == 0x80) {
            QByteArray p;
            if (!take(3, p)) {
                return false;
            }
            for (int i = 0; i < n; ++i) {
                put(r, i, rgb(p.constData()));
            }
            return true;
        }
        if (control == 0x90) {
            return take(compactLength(), r.jpeg);
        }
        const bool compressed = control < 0x80;
        const int streamId = compressed ? (control >> 4) & 3 : 0;
        if (control & 0x40) {
            if (byte() != 1) {
                return false;
            }
            // The byte plus one: 0 means one colour, 255 means 256.
            r.paletteSize = byte() + 1;
            QByteArray colours;
            if (!take(r.paletteSize * 3, colours)) {
                return false;
            }
            QByteArray indices;
            // Two colours pack 1 bit per pixel with each row padded to whole bytes, so width 13
            // takes 2 bytes per row; otherwise there is one index byte per pixel.
            const int length = r.paletteSize == 2 ? (r.w + 7) / 8 * r.h : n;
            if (!data(streamId, length, compressed, indices)) {
                return false;
            }
            for (int i = 0; i < n; ++i) {
                int index = 0;
                if (r.paletteSize == 2) {
                    const int row = i / r.w, col = i % r.w;
                    // Most significant bit first: column 0 is bit 7 of the row's first byte.
                    index = (uchar(indices[row * ((r.w + 7) / 8) + col / 8]) >> (7 - col % 8)) & 1;
                } else {
                    index = uchar(indices[i]);
                }
                // An index beyond the palette is a format error.
                if (index >= r.paletteSize) {
                    return false;
                }
                put(r, i, rgb(colours.constData() + index * 3));
            }
            return true;
        }
        // Without a filter the body is full colour at 3 bytes per pixel.
        QByteArray pixels;
        if (!data(streamId, n * 3, compressed, pixels)) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            put(r, i, rgb(pixels.constData() + i * 3));
        }
        return true;
    }

    // m_width is the frame's pitch for put, m_at the read position in m_data, and m_streams is
    // indexed by stream id 0 to 3.
    int m_width;
    QByteArray m_data;
    int m_at = 0;
    z_stream m_streams[4];
};

// A desktop of the given format whose screen memory the test owns, with its capture buffer set up.
struct TestDesktop
{
    // bits is declared before desktop, so it is built first and destroyed last, outliving the
    // desktop whose m_dibBits points into it; its size is width × height × bytes per pixel.
    TestDesktop(int width, int height, const rfbPixelFormat& format) :
        bits(size_t(width) * height * (format.bitsPerPixel / 8), 0)
    {
        desktop.m_serverInit.framebufferWidth = uint16_t(width);
        desktop.m_serverInit.framebufferHeight = uint16_t(height);
        desktop.m_serverInit.format = format;
        desktop.m_captureRect = rfb::Rect(0, 0, width, height);
        desktop.m_dibBits = bits.data();
        desktop.m_dibBytes = bits.size();
        desktop.m_buffer.SetDesktop(&desktop);
        desktop.m_buffer.CheckBuffer();
    }
    std::vector<uint8_t> bits;
    vncDesktop desktop;
};

// A socket pair whose far end a thread drains, so that the encoder never waits for a reader.
struct SocketPair
{
    // A UNIX stream pair: near is wrapped in a VSocket that the pair deletes, far is read only by
    // the thread.
    SocketPair()
    {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        near = new VSocket(fds[0]);
        far = fds[1];
        // The reader waits at most 20 ms per poll, so it sees stop within that time even when
        // nothing arrives; it receives without blocking and under lock, so sent never sees a chunk
        // half appended.
        reader = std::thread([this] {
            char chunk[65536];
            for (;;) {
                pollfd p{far, POLLIN, 0};
                if (::poll(&p, 1, 20) < 0 || stop) {
                    return;
                }
                std::lock_guard<std::mutex> guard(lock);
                const ssize_t n = ::recv(far, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (n > 0) {
                    received.append(chunk, int(n));
                }
            }
        });
    }
    // stop is set and the thread joined before near is deleted and far closed, so the thread never
    // polls or reads a closed descriptor.
    ~SocketPair()
    {
        stop = true;
        reader.join();
        delete near;
        ::close(far);
    }
    // Everything sent so far (the queue flushed first).
    QByteArray sent()
    {
        // After the flush, waits until FIONREAD reports nothing pending on far; this is checked
        // under the lock the reader holds while receiving, so at that point every flushed byte is
        // in received. The buffer is emptied, so each call returns only what came since the last.
        near->FlushQueue();
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                int pending = 0;
                ::ioctl(far, FIONREAD, &pending);
                if (pending == 0) {
                    QByteArray all = received;
                    received.clear();
                    return all;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    VSocket* near;
    int far;
    std::atomic<bool> stop{false};
    std::mutex lock;
    QByteArray received;
    std::thread reader;
};

// Mask rows 0 to size − 1 are the transparency half, rows size to 2·size − 1 the colour half.
// Everything starts at 0xFF; the colour half is then cleared completely and transparency bits
// cleared where x ≤ y / 2, giving an opaque black triangle whose row 2 has its two leftmost pixels
// opaque.
standin::cursor::IconInfo monochromeArrow(int size)
{
    standin::cursor::IconInfo info;
    info.mask.width = size;
    info.mask.height = size * 2;
    info.mask.bytesPerRow = standin::cursor::alignedRowBytes(size, 1);
    info.mask.bits = QByteArray(info.mask.bytesPerRow * size * 2, char(0xFF));
    // XOR half: all 0; AND half: a black triangle.
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            char& xorByte = info.mask.bits[(size + y) * info.mask.bytesPerRow + x / 8];
            xorByte = char(uchar(xorByte) & ~(0x80 >> (x % 8)));
            if (x <= y / 2) {
                char& andByte = info.mask.bits[y * info.mask.bytesPerRow + x / 8];
                andByte = char(uchar(andByte) & ~(0x80 >> (x % 8)));
            }
        }
    }
    return info;
}

}

class EncoderTablesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test starts with an empty log and collect installed; the handler it replaces is kept in
    // m_previous.
    void init()
    {
        logLines.clear();
        m_previous = qInstallMessageHandler(collect);
    }

    // Restores that handler and clears the palette source set by colourMapTables, so no later test
    // sees its palette.
    void cleanup()
    {
        qInstallMessageHandler(m_previous);
        rfbTesting::setPaletteSource({});
    }

    // Scaling rounds to nearest: 1 × 255 / 31 = 8.2 → 8, 16 × 255 / 31 = 131.6 → 132, 32 × 255 /
    // 63 = 129.5 → 130, and downward 18 × 7 / 255 = 0.49 → 0 but 19 × 7 / 255 = 0.52 → 1.
    void channelScaling_data()
    {
        QTest::addColumn<int>("inMax");
        QTest::addColumn<int>("outMax");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("5>8 0") << 31 << 255 << 0 << 0;
        QTest::newRow("5>8 1") << 31 << 255 << 1 << 8;
        QTest::newRow("5>8 15") << 31 << 255 << 15 << 123;
        QTest::newRow("5>8 16") << 31 << 255 << 16 << 132;
        QTest::newRow("5>8 31") << 31 << 255 << 31 << 255;
        QTest::newRow("6>8 31") << 63 << 255 << 31 << 125;
        QTest::newRow("6>8 32") << 63 << 255 << 32 << 130;
        QTest::newRow("6>8 63") << 63 << 255 << 63 << 255;
        QTest::newRow("8>3 18") << 255 << 7 << 18 << 0;
        QTest::newRow("8>3 19") << 255 << 7 << 19 << 1;
        QTest::newRow("8>3 255") << 255 << 7 << 255 << 7;
    }

    void channelScaling()
    {
        QFETCH(int, inMax);
        QFETCH(int, outMax);
        QFETCH(int, value);
        QFETCH(int, expected);
        // The call allocates the table; with channelFormat's zero shifts, entry value holds
        // exactly the scaled channel.
        rfbPixelFormat in = channelFormat(32, uint16_t(inMax));
        rfbPixelFormat out = channelFormat(32, uint16_t(outMax));
        char* table = nullptr;
        rfbInitTrueColourTripleLut32(&table, &in, &out);
        QVERIFY(table != nullptr);
        QCOMPARE(int(reinterpret_cast<uint32_t*>(table)[value]), expected);
        free(table);
    }

    // "565 mid": 16, 32, 16 scale to 0x84, 0x82, 0x84 and lie little-endian as 84 82 84 00. "32 >
    // BE 565": 0xFF8000 gives red 31, green 128 × 63 / 255 = 31.6 → 32, blue 0, so 0xF800 | 0x0400
    // = 0xFC00, sent as fc 00. BGR233: grey 128 gives red 4, green 4, blue 2, i.e. 4 | 4 << 3 | 2
    // << 6 = 0xA4; 0x123456 gives 0, 1, 1 → 0x48.
    void translation_data()
    {
        QTest::addColumn<QByteArray>("localName");
        QTest::addColumn<QByteArray>("remoteName");
        QTest::addColumn<uint32_t>("input");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("565 > 32 white") << QByteArray("565") << QByteArray("32") << 0xFFFFu
                                        << QByteArray::fromHex("ffffff00");
        QTest::newRow("565 > 32 mid") << QByteArray("565") << QByteArray("32") << ((16u << 11) | (32u << 5) | 16u)
                                      << QByteArray::fromHex("8482" "8400");
        QTest::newRow("565 > 32 black") << QByteArray("565") << QByteArray("32") << 0u
                                        << QByteArray::fromHex("00000000");
        QTest::newRow("32 > BE 565") << QByteArray("32") << QByteArray("be565") << 0xFF8000u
                                     << QByteArray::fromHex("fc00");
        QTest::newRow("32 > BGR233 white") << QByteArray("32") << QByteArray("map8") << 0xFFFFFFu
                                           << QByteArray::fromHex("ff");
        QTest::newRow("32 > BGR233 grey") << QByteArray("32") << QByteArray("map8") << 0x808080u
                                          << QByteArray::fromHex("a4");
        QTest::newRow("32 > BGR233 colour") << QByteArray("32") << QByteArray("map8") << 0x123456u
                                            << QByteArray::fromHex("48");
    }

    // The plain vncEncoder writes a 12-byte header and the translated pixel raw, so the size is 12
    // plus the expected bytes. The log line tells which kind of table was built: a single one for
    // the 16-bit local format, three for the 32-bit one.
    void translation()
    {
        QFETCH(QByteArray, localName);
        QFETCH(QByteArray, remoteName);
        QFETCH(uint32_t, input);
        QFETCH(QByteArray, output);
        const rfbPixelFormat local = localName == "565" ? Local565 : True32;
        const rfbPixelFormat remote = remoteName == "32" ? True32 : remoteName == "be565" ? Big565 : Palette8;
        vncEncoder encoder;
        QVERIFY(encoder.SetLocalFormat(local, 1, 1));
        QVERIFY(encoder.SetRemoteFormat(remote));
        BYTE source[4];
        memcpy(source, &input, 4);
        BYTE dest[12 + 4] = {};
        QCOMPARE(encoder.EncodeRect(source, dest, rfb::Rect(0, 0, 1, 1)), UINT(12 + output.size()));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest + 12), int(output.size())), output);
        QVERIFY(logged(local.bitsPerPixel == 16 ? "single LUT used" : "triple LUT used"));
    }

    // Every colour of a 32-bit screen through the translation of whole rows (where the rows are
    // computed rather than read from the three tables), against the scaling and byte order the
    // tables are made of; also for an output the tables alone can serve.
    void translationOfEveryColour_data()
    {
        QTest::addColumn<int>("localRedShift");
        QTest::addColumn<QList<int>>("remote");
        // bits per pixel, big-endian, maxima, shifts
        for (const int localRedShift : {16, 0}) {
            // Red shift 16 is 888; shift 0 puts red and blue the other way round.
            const QByteArray local = localRedShift == 16 ? "888" : "bgr888";
            QTest::addRow("%s > BGR233", local.constData()) << localRedShift << QList<int>{8, 0, 7, 7, 3, 0, 3, 6};
            QTest::addRow("%s > 565", local.constData()) << localRedShift << QList<int>{16, 0, 31, 63, 31, 11, 5, 0};
            QTest::addRow("%s > BE 565", local.constData()) << localRedShift << QList<int>{16, 1, 31, 63, 31, 11, 5, 0};
            QTest::addRow("%s > 555", local.constData()) << localRedShift << QList<int>{16, 0, 31, 31, 31, 10, 5, 0};
            QTest::addRow("%s > 32", local.constData()) << localRedShift << QList<int>{32, 0, 255, 255, 255, 16, 8, 0};
            QTest::addRow("%s > BE 32", local.constData()) << localRedShift << QList<int>{32, 1, 255, 255, 255, 16, 8, 0};
            QTest::addRow("%s > 32 RGB", local.constData()) << localRedShift << QList<int>{32, 0, 255, 255, 255, 0, 8, 16};
            QTest::addRow("%s > 10 bits", local.constData()) << localRedShift << QList<int>{32, 0, 1023, 1023, 1023, 20, 10, 0};
        }
    }

    void translationOfEveryColour()
    {
        // The local red and blue shifts are 16/0 or 0/16 and green stays at 8. The output's depth
        // equals its bits per pixel except at 32, where it is 24, or 30 for the 10-bit maxima.
        QFETCH(int, localRedShift);
        QFETCH(QList<int>, remote);
        rfbPixelFormat local = True32;
        local.redShift = uint8_t(localRedShift);
        local.blueShift = uint8_t(16 - localRedShift);
        const rfbPixelFormat out = {uint8_t(remote[0]), uint8_t(remote[0] == 32 ? (remote[2] > 255 ? 30 : 24) : remote[0]), uint8_t(remote[1]), 1,
            uint16_t(remote[2]), uint16_t(remote[3]), uint16_t(remote[4]), uint8_t(remote[5]), uint8_t(remote[6]),
            uint8_t(remote[7]), 0, 0};
        // 4096 × 256 = 1 048 576 pixels per pass, so 2^24 / that = 16 passes cover every 24-bit
        // colour once.
        constexpr int width = 4096;
        constexpr int height = 256;
        vncEncoder encoder;
        QVERIFY(encoder.SetLocalFormat(local, width, height));
        QVERIFY(encoder.SetRemoteFormat(out));
        const int bytes = out.bitsPerPixel / 8;
        std::vector<uint32_t> frame(size_t(width) * height);
        std::vector<BYTE> translated(frame.size() * size_t(bytes));
        // Rounds to nearest: 128 for a maximum of 31 is (3968 + 127) / 255 = 16.
        const auto scaled = [](uint32_t v, uint32_t max) { return (v * max + 127) / 255; };
        // When the output is 32-bit little-endian 8-8-8 with the local shifts the translation is a
        // copy; the noise byte then passes too, so the whole input pixel is expected.
        const bool copies = bytes == 4 && !out.bigEndian && out.redMax == 255 && out.greenMax == 255
            && out.blueMax == 255 && out.redShift == local.redShift && out.greenShift == 8
            && out.blueShift == local.blueShift;
        for (uint32_t block = 0; block < (1u << 24) / frame.size(); ++block) {
            for (size_t i = 0; i < frame.size(); ++i) {
                // The byte above the colour is noise the translation must ignore.
                frame[i] = uint32_t(block * frame.size() + i) | uint32_t((i * 2654435761u) & 0xFF000000u);
            }
            // A rectangle that leaves a column out on either side, so rows are read with a pitch.
            encoder.Translate(reinterpret_cast<BYTE*>(frame.data()), translated.data(), rfb::Rect(1, 0, width - 1, height));
            for (int y = 0; y < height; ++y) {
                for (int x = 1; x < width - 1; ++x) {
                    const uint32_t p = frame[size_t(y) * width + x];
                    // Channels are read at the local shifts, rescaled to each output maximum and
                    // placed at the output shifts.
                    const uint32_t r = (p >> local.redShift) & 255, g = (p >> 8) & 255, b = (p >> local.blueShift) & 255;
                    uint32_t expected = (scaled(r, out.redMax) << out.redShift) | (scaled(g, out.greenMax) << out.greenShift)
                        | (scaled(b, out.blueMax) << out.blueShift);
                    if (copies) {
                        // The same format both sides: the pixels pass as they are.
                        expected = p;
                    } else if (out.bigEndian && bytes == 2) {
                        // A big-endian 16-bit pixel has its two bytes swapped in the expected
                        // value, e.g. 0xFC00 as 0x00FC.
                        expected = ((expected & 0xFF) << 8) | ((expected >> 8) & 0xFF);
                    } else if (out.bigEndian && bytes == 4) {
                        expected = __builtin_bswap32(expected);
                    }
                    uint32_t got = 0;
                    // The output has no pitch: width − 2 pixels per row, so pixel (x, y) sits at y
                    // × 4094 + x − 1 pixels in.
                    memcpy(&got, translated.data() + (size_t(y) * (width - 2) + x - 1) * bytes, size_t(bytes));
                    // Only the output's own bytes count: the low 16 bits of a 2-byte pixel, the
                    // low 8 of a 1-byte one.
                    if (got != (bytes == 4 ? expected : expected & ((1u << (8 * bytes)) - 1))) {
                        QFAIL(qPrintable(QStringLiteral("pixel %1: %2, expected %3").arg(p, 8, 16).arg(got, 0, 16)
                                             .arg(expected, 0, 16)));
                    }
                }
            }
        }
    }

    void byteOrderOfTableEntries()
    {
        rfbPixelFormat in = True32;
        rfbPixelFormat out = Big565;
        char* table = nullptr;
        rfbInitTrueColourTripleLut16(&table, &in, &out);
        // Red 255 → 31 << 11 = 0xF800, stored swapped.
        QCOMPARE(reinterpret_cast<uint16_t*>(table)[255], uint16_t(0x00F8));
        // With bigEndian cleared the same entry is kept in plain order.
        out.bigEndian = 0;
        rfbInitTrueColourTripleLut16(&table, &in, &out);
        QCOMPARE(reinterpret_cast<uint16_t*>(table)[255], uint16_t(0xF800));
        // 8-bit entries are never swapped.
        rfbPixelFormat bgr = vncEncoder::BGR233;
        bgr.bigEndian = 1;
        rfbInitTrueColourTripleLut8(&table, &in, &bgr);
        QCOMPARE(int(reinterpret_cast<uint8_t*>(table)[255]), 7);
        free(table);
    }

    void sameFormatsCopy()
    {
        vncEncoder encoder;
        QVERIFY(encoder.SetLocalFormat(True32, 4, 4));
        QVERIFY(encoder.SetRemoteFormat(True32));
        // Identical local and remote formats select rfbTranslateCopy and log that none is
        // required.
        QVERIFY(encoder.TranslateFunction() == rfbTranslateCopy);
        QVERIFY(logged("no translation required"));
    }

    void requiredBufferAndRawRect()
    {
        vncEncoder encoder;
        encoder.SetLocalFormat(True32, 100, 100);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        // 10 × 10 at one byte per pixel is 100 plus the 12-byte header; at four bytes 400 + 12.
        QCOMPARE(encoder.RequiredBuffSize(10, 10), 112u);
        encoder.SetRemoteFormat(True32);
        QCOMPARE(encoder.RequiredBuffSize(10, 10), 412u);

        rfbPixelFormat client16 = Local565;
        encoder.SetRemoteFormat(client16);
        encoder.SetScreenOffset(100, 50);
        std::vector<BYTE> frame(100 * 100 * 4, 0x11);
        std::vector<BYTE> dest(512);
        // The screen offset is subtracted from the rectangle: x 90 − 100 = −10 goes out as 0xFFF6
        // and y 50 − 50 = 0; 10 × 10 pixels at 2 bytes add 200 to the 12 of the header.
        QCOMPARE(encoder.EncodeRect(frame.data(), dest.data(), rfb::Rect(100 - 10, 50, 100, 60)), 212u);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data()), 12), QByteArray::fromHex("fff6000000 0a000a00000000"
                                                                                                 ));
    }

    void unsupportedFormats()
    {
        vncEncoder encoder;
        encoder.SetLocalFormat(True32, 8, 8);
        rfbPixelFormat f24 = True32;
        f24.bitsPerPixel = 24;
        // 24 bits per pixel is refused with a log line naming the size.
        QVERIFY(!encoder.SetRemoteFormat(f24));
        QVERIFY(logged("only 8, 16 or 32-bit supported remotely - 24 requested"));

        rfbPixelFormat zero = True32;
        zero.greenMax = 0;
        // A zero channel maximum is refused as well.
        QVERIFY(!encoder.SetRemoteFormat(zero));

        rfbPixelFormat palette16 = Palette8;
        palette16.bitsPerPixel = 16;
        // A colour-map format is accepted only at 8 bits.
        QVERIFY(!encoder.SetRemoteFormat(palette16));
        QVERIFY(logged("only 8-bit palette format supported remotely"));
    }

    void tuningSetters()
    {
        vncEncoder encoder;
        // An out-of-range compression level, 10 or UINT(−1), sets 6 rather than keeping the
        // previous 9; quality 10 and fine quality 101 become −1.
        encoder.SetCompressLevel(9);
        QCOMPARE(encoder.CompressLevel(), 9);
        encoder.SetCompressLevel(10);
        QCOMPARE(encoder.CompressLevel(), 6);
        encoder.SetCompressLevel(UINT(-1));
        QCOMPARE(encoder.CompressLevel(), 6);
        encoder.SetQualityLevel(10);
        QCOMPARE(encoder.QualityLevel(), -1);
        encoder.SetFineQualityLevel(100);
        QCOMPARE(encoder.FineQualityLevel(), 100);
        encoder.SetFineQualityLevel(101);
        QCOMPARE(encoder.FineQualityLevel(), -1);
    }

    void bgr233Palette()
    {
        vncEncoder encoder;
        encoder.SetLocalFormat(True32, 8, 8);
        // A true-colour local screen with a colour-map viewer uses the BGR233 palette.
        QVERIFY(encoder.SetRemoteFormat(Palette8));
        QVERIFY(logged("local truecolour, remote palettized. using BGR233 palette"));
        RGBQUAD quads[256];
        QVERIFY(encoder.GetRemotePalette(quads, 256));
        // Index 0x47 is red 7 → 255, green 0, blue 1 → 85.
        QCOMPARE(int(quads[0x47].rgbRed), 255);
        QCOMPARE(int(quads[0x47].rgbGreen), 0);
        QCOMPARE(int(quads[0x47].rgbBlue), 85);
        // Never more than the table: a request for 300 copies 256.
        std::vector<RGBQUAD> many(300, RGBQUAD{1, 2, 3, 4});
        QVERIFY(encoder.GetRemotePalette(many.data(), 300));
        // RGBQUAD's fields run rgbBlue, rgbGreen, rgbRed, rgbReserved, so {1, 2, 3, 4} puts 1 in
        // rgbBlue; element 299 still holding it shows that nothing was written past 256.
        QCOMPARE(int(many[299].rgbBlue), 1);

        encoder.SetRemoteFormat(True32);
        // A true-colour viewer has no palette to give.
        QVERIFY(!encoder.GetRemotePalette(quads, 256));
    }

    void colourMapTables_data()
    {
        QTest::addColumn<int>("obtained");
        QTest::newRow("no palette") << 0;
        QTest::newRow("16 entries") << 16;
    }

    void colourMapTables()
    {
        QFETCH(int, obtained);
        // The source fills the first obtained entries with 0x12, 0x34, 0x56 and reports the count;
        // entries come out as 0x123456, so byte 0 is red.
        rfbTesting::setPaletteSource([obtained](BYTE palette[256][4]) {
            for (int i = 0; i < obtained; ++i) {
                palette[i][0] = 0x12;
                palette[i][1] = 0x34;
                palette[i][2] = 0x56;
            }
            return unsigned(obtained);
        });
        rfbPixelFormat in = Palette8;
        rfbPixelFormat out = True32;
        char* table = nullptr;
        rfbInitColourMapSingleTable32(&table, &in, &out);
        const auto* entries = reinterpret_cast<uint32_t*>(table);
        // With no entries obtained the table holds defaults: 0 black, 1 red, 6 cyan, 7 and 15
        // white.
        if (obtained == 0) {
            QCOMPARE(entries[0], 0u);
            QCOMPARE(entries[1], 0xFF0000u);
            QCOMPARE(entries[6], 0x00FFFFu);
            QCOMPARE(entries[7], 0xFFFFFFu);
            QCOMPARE(entries[15], 0xFFFFFFu);
        } else {
            // With 16 obtained, entries 16 and 17 read as entries 0 and 1 do when none are
            // obtained.
            QCOMPARE(entries[15], 0x123456u);
            QCOMPARE(entries[16], 0u);
            QCOMPARE(entries[17], 0xFF0000u);
        }
        QVERIFY(logged(QStringLiteral("got %1 palette entries").arg(obtained)));
        // A 5-bit channel rounds: 0, 4, 5, 9, 255 → 0, 0, 1, 1, 31.
        rfbTesting::setPaletteSource([](BYTE palette[256][4]) {
            const BYTE values[5] = {0, 4, 5, 9, 255};
            for (int i = 0; i < 5; ++i) {
                palette[i][0] = values[i];
                palette[i][1] = 0;
                palette[i][2] = 0;
            }
            return 5u;
        });
        // 5-6-5 little-endian keeps red in the top 5 bits, read by >> 11: 4 × 31 / 255 = 0.49 → 0,
        // 5 → 0.61 → 1, 9 → 1.09 → 1.
        rfbPixelFormat red5 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
        rfbInitColourMapSingleTable16(&table, &in, &red5);
        const auto* small = reinterpret_cast<uint16_t*>(table);
        const int expected[5] = {0, 0, 1, 1, 31};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(int(small[i] >> 11), expected[i]);
        }
        // The palette quads of a palettized desktop lie as blue, green, red, 0.
        rfbTesting::setPaletteSource([](BYTE palette[256][4]) {
            palette[0][0] = 0x12;
            palette[0][1] = 0x34;
            palette[0][2] = 0x56;
            return 1u;
        });
        vncEncoder encoder;
        encoder.SetLocalFormat(Palette8, 4, 4);
        // Viewers send a colour-map format with maxima; zero maxima give no palette.
        QVERIFY(encoder.SetRemoteFormat(Palette8));
        RGBQUAD none[1];
        QVERIFY(!encoder.GetRemotePalette(none, 1));
        rfbPixelFormat viewer = Palette8;
        viewer.redMax = viewer.greenMax = viewer.blueMax = 255;
        QVERIFY(encoder.SetRemoteFormat(viewer));
        RGBQUAD quads[256];
        QVERIFY(encoder.GetRemotePalette(quads, 256));
        // Quad bytes 56 34 12 00 put the source's byte 0 (0x12) in rgbRed.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(quads), 4), QByteArray::fromHex("56341200"));
        free(table);
    }

    void rreFallsBackUntilTheWorkBufferGrew()
    {
        vncEncodeRRE encoder;
        encoder.SetLocalFormat(Local565, 20, 20);
        encoder.SetRemoteFormat(Local565);
        std::vector<uint16_t> frame(20 * 20, 0x1111);
        const uint16_t row[8] = {0xA, 0xA, 0xB, 0xB, 0xB, 0xA, 0xA, 0xA};
        memcpy(frame.data(), row, sizeof(row));
        std::vector<BYTE> dest(encoder.RequiredBuffSize(20, 20));
        BYTE* source = reinterpret_cast<BYTE*>(frame.data());
        // The first small rectangle goes out raw: encoding 0 at dest[11] and 12 + 8 × 2 = 28
        // bytes.
        QCOMPARE(encoder.EncodeRect(source, dest.data(), rfb::Rect(0, 0, 8, 1)), 28u);
        QCOMPARE(int(dest[11]), 0);
        // After a 20 × 20 rectangle has been encoded, the same row comes out as RRE (encoding 2).
        encoder.EncodeRect(source, dest.data(), rfb::Rect(0, 0, 20, 20));
        QCOMPARE(encoder.EncodeRect(source, dest.data(), rfb::Rect(0, 0, 8, 1)), 28u);
        QCOMPARE(int(dest[11]), 2);
        // Count 1, background 0x000A, then one sub-rectangle: colour 0x000B, x 2, y 0, width 3,
        // height 1, geometry big-endian and pixels little-endian; 12 + 4 + 2 + 2 + 8 = 28 again.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data() + 12), 16),
            QByteArray::fromHex("000000010a000b00000200000003 0001"));
        // One colour: no sub-rectangles.
        std::vector<uint16_t> solid(20 * 20, 0x2222);
        // Header, count 0 and the background: 12 + 4 + 2 = 18.
        QCOMPARE(encoder.EncodeRect(reinterpret_cast<BYTE*>(solid.data()), dest.data(), rfb::Rect(0, 0, 20, 20)), 18u);
    }

    void rreBackgroundRules()
    {
        vncEncodeRRE encoder;
        encoder.SetLocalFormat(vncEncoder::BGR233, 20, 20);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        std::vector<BYTE> frame(400, 5);
        frame[0] = 9;
        std::vector<BYTE> dest(encoder.RequiredBuffSize(20, 20));
        encoder.EncodeRect(frame.data(), dest.data(), rfb::Rect(0, 0, 20, 20));
        // RRE; dest[12] to dest[15] are the sub-rectangle count and dest[16] the one-byte
        // background.
        QCOMPARE(int(dest[11]), 2);
        QCOMPARE(int(dest[16]), 5); // most frequent, not the first pixel
    }

    void correTiles()
    {
        vncEncodeCoRRE encoder;
        encoder.SetLocalFormat(True32, 100, 50);
        encoder.SetRemoteFormat(True32);
        // Default tiles are at most 24 × 24: 100 wide splits into 24, 24, 24, 24 and 4, 50 high
        // into 24, 24 and 2, so 5 × 3 = 15.
        QCOMPARE(encoder.NumCodedRects(rfb::Rect(0, 0, 100, 50)), 15u);
        std::vector<uint32_t> frame(100 * 50, 0x123456);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(100, 50));
        const UINT length = encoder.EncodeRect(reinterpret_cast<BYTE*>(frame.data()), dest.data(),
            rfb::Rect(0, 0, 100, 50));
        // A tile of one colour is a 12-byte header, a 4-byte count of 0 and a 4-byte background:
        // 20 bytes.
        QCOMPARE(length, 15u * 20u);
        // Bands of 24, 24 and 2 rows, each left to right.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data()), 8), QByteArray::fromHex("0000000000180018"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data() + 20 * 5), 8), QByteArray::fromHex("0000001800180018"));
        // The fifteenth tile: x 96, y 48, 4 × 2.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data() + 20 * 14), 8), QByteArray::fromHex("0060003000040002"));

        // With the random source fixed at 0 the tiles become 25 × 25 and the threshold 51.
        encoder.SetRandomSource([] { return 0; });
        QCOMPARE(encoder.NumCodedRects(rfb::Rect(0, 0, 100, 50)), 8u); // 25 × 25 tiles: 2 bands × 4
        QCOMPARE(encoder.MaxWidth(), 25);
        QCOMPARE(encoder.MaxHeight(), 25);
        QCOMPARE(encoder.Threshold(), 51);
    }

    void correLimitsStayInRange()
    {
        vncEncodeCoRRE encoder;
        encoder.SetLocalFormat(True32, 200, 200);
        encoder.SetRemoteFormat(True32);
        std::vector<uint32_t> frame(200 * 200);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
        }
        int step = 0;
        // The source cycles 0, 40, 80, so the limits change between calls; over 300 encodes of
        // noise the output must fit RequiredBuffSize and the limits stay in the checked ranges.
        encoder.SetRandomSource([&step] { return (step++ % 3) * 40; });
        const UINT size = encoder.RequiredBuffSize(200, 200);
        std::vector<BYTE> dest(size);
        for (int i = 0; i < 300; ++i) {
            const rfb::Rect area(0, 0, 200, 200);
            const UINT tiles = encoder.NumCodedRects(area);
            const UINT length = encoder.EncodeRect(reinterpret_cast<BYTE*>(frame.data()), dest.data(), area);
            QVERIFY(length <= size);
            QVERIFY(tiles >= 1);
            QVERIFY(encoder.MaxWidth() >= 8 && encoder.MaxWidth() <= 255);
            QVERIFY(encoder.Threshold() >= 5 && encoder.Threshold() <= 95);
        }
    }

    void zlibStream()
    {
        ZlibStream stream;
        stream.Reset();
        stream.SetMinimumOutput(true);
        // With minimum output on, a request for 100 bytes gets 8192; 10000 stays 10000.
        QCOMPARE(stream.OutputSize(100), 8192u);
        QCOMPARE(stream.OutputSize(10000), 10000u);
        std::vector<BYTE> input(1000);
        for (size_t i = 0; i < input.size(); ++i) {
            input[i] = BYTE((i * 7919) >> 3);
        }
        std::vector<BYTE> output(ZlibStream::Bound(1000));
        const int first = stream.Compress(6, 1000, int(output.size()), input.data(), output.data());
        QVERIFY(first > 4);
        // Each call ends with a sync flush, whose empty stored block ends in 00 00 ff ff.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(output.data() + first - 4), 4), QByteArray::fromHex("0000ffff"));
        const int second = stream.Compress(6, 1000, int(output.size()), input.data(), output.data());
        // The same 1000 bytes are still in deflate's window from the first call, so the second
        // result must be under a quarter of the first.
        QVERIFY2(second * 4 < first, qPrintable(QStringLiteral("%1 vs %2").arg(second).arg(first)));
        const int third = stream.Compress(9, 1000, int(output.size()), input.data(), output.data());
        QVERIFY(third > 0);
        // The level in use follows the last call.
        QCOMPARE(stream.level, 9);
        stream.End();
        // Reset and End with nothing compressed in between.
        ZlibStream unused;
        unused.Reset();
        unused.End();
    }

    // Includes Z_DEFAULT_COMPRESSION and level 0 as starting levels, and level changes in the
    // middle.
    void zlibStreamIsZlibsOwn_data()
    {
        QTest::addColumn<QList<int>>("levels");
        QTest::newRow("level 1") << QList<int>{1, 1, 1};
        QTest::newRow("level 2, then 6") << QList<int>{2, 2, 6, 6};
        QTest::newRow("level 6, then 9 and 1") << QList<int>{6, 9, 1, 6};
        QTest::newRow("level 9") << QList<int>{9, 9};
        QTest::newRow("default level, then 4") << QList<int>{Z_DEFAULT_COMPRESSION, 4};
        QTest::newRow("level 0, then 5") << QList<int>{0, 0, 5};
    }

    // The stream, header included, is byte for byte what zlib's wrapped deflate makes of the same
    // calls with the same levels, so any viewer's inflate reads it.
    void zlibStreamIsZlibsOwn()
    {
        QFETCH(QList<int>, levels);
        ZlibStream* stream = ZlibStream::Create();
        z_stream reference{};
        // The reference uses window bits 15 and memory level 9; ZlibStream's output must match it
        // call for call.
        QCOMPARE(deflateInit2(&reference, levels.first(), Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        int referenceLevel = levels.first();
        QRandomGenerator random(3);
        for (int call = 0; call < levels.size(); ++call) {
            // Call 1 is 17 bytes and the others 40000 + 9000 × call; in every 97 bytes 40 are a
            // slow ramp (i / 5) and the rest random, so deflate meets both matches and literals.
            std::vector<BYTE> input(size_t(call == 1 ? 17 : 40000 + 9000 * call));
            for (size_t i = 0; i < input.size(); ++i) {
                input[i] = BYTE((i % 97) < 40 ? i / 5 : random.generate());
            }
            std::vector<BYTE> ours(ZlibStream::Bound(UINT(input.size())));
            std::vector<BYTE> theirs(ours.size());
            const int n = stream->CompressChecked(levels[call], int(input.size()), input.data(), ours.data());
            reference.next_in = input.data();
            reference.avail_in = uInt(input.size());
            reference.next_out = theirs.data();
            reference.avail_out = uInt(theirs.size());
            // A new level is set with the input in place, as the encoders' stream does it.
            if (levels[call] != referenceLevel) {
                deflateParams(&reference, levels[call], Z_DEFAULT_STRATEGY);
                referenceLevel = levels[call];
            }
            QCOMPARE(deflate(&reference, Z_SYNC_FLUSH), Z_OK);
            const int m = int(theirs.size() - reference.avail_out);
            QCOMPARE(n, m);
            QVERIFY2(memcmp(ours.data(), theirs.data(), size_t(n)) == 0, qPrintable(QString::number(call)));
        }
        deflateEnd(&reference);
        ZlibStream::Destroy(stream);
    }

    void zlibStreamRoomHoldsIncompressibleInput_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("length");
        for (int level = 1; level <= 9; ++level) {
            for (const int length : {32768, 65536 * 4, 1921 * 1081 * 4}) {
                QTest::addRow("level %d, %d bytes", level, length) << level << length;
            }
        }
    }

    // Noise does not shrink: with the memory level the streams use, deflate needs more room than
    // compressBound promises, and with too little the flush stays unfinished inside the stream.
    // Every call must come out whole and inflate back in step.
    void zlibStreamRoomHoldsIncompressibleInput()
    {
        QFETCH(int, level);
        QFETCH(int, length);
        ZlibStream* stream = ZlibStream::Create();
        z_stream inflater{};
        QCOMPARE(inflateInit(&inflater), Z_OK);
        QRandomGenerator random(quint32(level * 31 + length));
        for (int call = 0; call < 2; ++call) {
            // The lengths are multiples of 4, so fillRange's quint32 count covers every byte.
            std::vector<BYTE> input(static_cast<size_t>(length), BYTE(0));
            random.fillRange(reinterpret_cast<quint32*>(input.data()), input.size() / 4);
            std::vector<BYTE> output(ZlibStream::Bound(UINT(length)));
            const int n = stream->CompressChecked(level, length, input.data(), output.data());
            QVERIFY2(n > 0, qPrintable(QString::number(call)));
            QVERIFY(size_t(n) <= output.size());
            QCOMPARE(QByteArray(reinterpret_cast<char*>(output.data() + n - 4), 4), QByteArray::fromHex("0000ffff"));
            // Sixteen spare bytes, so an inflate producing more than the input would show in the
            // size check.
            std::vector<BYTE> back(input.size() + 16);
            inflater.next_in = output.data();
            inflater.avail_in = uInt(n);
            inflater.next_out = back.data();
            inflater.avail_out = uInt(back.size());
            // One inflater serves both calls, so the second call's bytes must continue the first
            // call's stream.
            QCOMPARE(inflate(&inflater, Z_SYNC_FLUSH), Z_OK);
            QCOMPARE(inflater.avail_in, 0u);
            QCOMPARE(size_t(back.size() - inflater.avail_out), input.size());
            QVERIFY(memcmp(back.data(), input.data(), input.size()) == 0);
        }
        inflateEnd(&inflater);
        ZlibStream::Destroy(stream);
    }

    void xCursorIs262BytesAfterItsHeader()
    {
        // The pointer size is cached; resetting first makes the test read the current setting.
        vncEncoder::ResetPointerSizeCache();
        standin::testing::setCurrentCursor(standin::testing::addCursor(monochromeArrow(32)));
        vncEncoder encoder;
        encoder.SetLocalFormat(True32, 8, 8);
        encoder.SetRemoteFormat(True32);
        SocketPair pair;
        // Without the X cursor flag the shape is not sent, and nothing mentioning SendCursorShape
        // is logged.
        QVERIFY(!encoder.SendCursorShape(pair.near, nullptr));
        QVERIFY(logLines.isEmpty() || !logged("SendCursorShape"));
        encoder.m_use_xcursor = 1;
        QVERIFY(encoder.IsCursorShapeEnabled());
        QVERIFY(encoder.SendCursorShape(pair.near, nullptr));
        const QByteArray sent = pair.sent();
        // Header plus 6 colour bytes, then a 32 × 32 bitmap and mask of 128 bytes each: 6 + 256 =
        // 262.
        QCOMPARE(sent.size(), 12 + 262);
        // x 0 and y 0 (the hotspot), 32 × 32, and 0xFFFFFF10, the X cursor pseudo-encoding; then
        // black foreground and white background.
        QCOMPARE(sent.left(12), QByteArray::fromHex("000000000020 0020ffffff10"));
        QCOMPARE(sent.mid(12, 6), QByteArray::fromHex("000000ffffff"));
        // Row 2: the two leftmost pixels are opaque; every bitmap bit is black (the XOR half is 0).
        QCOMPARE(uchar(sent[18 + 2 * 4]), uchar(0xFF));
        QCOMPARE(uchar(sent[18 + 128 + 2 * 4]), uchar(0xC0));

        encoder.m_use_xcursor = 0;
        encoder.m_use_richcursor = 1;
        QVERIFY(encoder.SendEmptyCursorShape(pair.near));
        // An empty rich cursor is the header only: 0 × 0 with 0xFFFFFF11, the rich cursor
        // pseudo-encoding.
        QCOMPARE(pair.sent(), QByteArray::fromHex("0000000000000000ffffff11"));
        standin::testing::setCurrentCursor(0);
    }

    void largerPointerSize()
    {
        QTemporaryDir dir;
        qputenv("CORLAN_STANDIN_REGISTRY", dir.filePath("registry.ini").toUtf8());
        standin::registry::setValue(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Accessibility"),
            QStringLiteral("CursorSize"), standin::registry::Value::fromDWord(3));
        vncEncoder::ResetPointerSizeCache();

        // A colour cursor is drawn at the larger size.
        standin::cursor::IconInfo colour;
        colour.hotX = 10;
        colour.hotY = 4;
        colour.mask.width = 32;
        colour.mask.height = 32;
        colour.mask.bytesPerRow = 4;
        colour.mask.bits = QByteArray(128, 0);
        colour.colour = standin::cursor::Bitmap{32, 32, 1, 32, 128, QByteArray(32 * 128, char(0x40))};
        standin::testing::setCurrentCursor(standin::testing::addCursor(colour));
        vncDesktop desktop;
        desktop.m_serverInit.format = True32;
        vncEncoder encoder;
        encoder.SetLocalFormat(True32, 8, 8);
        encoder.SetRemoteFormat(True32);
        encoder.m_use_xcursor = 1;
        encoder.m_use_richcursor = 1;
        SocketPair pair;
        QVERIFY(encoder.SendCursorShape(pair.near, &desktop));
        QByteArray sent = pair.sent();
        // With CursorSize 3 the 32-pixel cursor goes out at 48 × 48 and the hotspot 10, 4 as 15,
        // 6, all scaled by 1.5.
        QCOMPARE(sent.left(12), QByteArray::fromHex("000f000600300030ffffff11"));
        // A rich cursor body is 4 bytes per pixel followed by a mask of 48 rows at 6 bytes (48
        // bits) each.
        QCOMPARE(sent.size(), 12 + 48 * 48 * 4 + 48 * 6);

        // A monochrome one grows too, its mask with it.
        standin::testing::setCurrentCursor(standin::testing::addCursor(monochromeArrow(32)));
        encoder.m_use_richcursor = 0;
        QVERIFY(encoder.SendCursorShape(pair.near, &desktop));
        sent = pair.sent();
        // As an X cursor: 6 colour bytes, then bitmap and mask of 48 × 6 bytes each.
        QCOMPARE(sent.size(), 12 + 6 + 2 * 48 * 6);

        // A colour cursor is never sent as an X cursor.
        standin::testing::setCurrentCursor(standin::testing::addCursor(colour));
        // With rich cursors off the colour cursor is refused.
        QVERIFY(!encoder.SendCursorShape(pair.near, &desktop));

        standin::cursor::IconInfo fourBits = monochromeArrow(32);
        fourBits.mask.bitsPerPixel = 4;
        standin::testing::setCurrentCursor(standin::testing::addCursor(fourBits));
        // A 4-bit mask is refused with a log line, and so is the lack of any current cursor.
        QVERIFY(!encoder.SendCursorShape(pair.near, &desktop));
        QVERIFY(logged("incorrect data in cursor bitmap."));
        standin::testing::setCurrentCursor(0);
        QVERIFY(!encoder.SendCursorShape(pair.near, &desktop));
        QVERIFY(logged("cursor handle is NULL."));
        // Environment and cache are reset so the larger size does not reach later tests.
        qunsetenv("CORLAN_STANDIN_REGISTRY");
        vncEncoder::ResetPointerSizeCache();
    }

    void managerSelection()
    {
        TestDesktop test(64, 32, True32);
        vncDesktop& desktop = test.desktop;
        {
            vncEncodeMgr manager;
            manager.SetBuffer(&desktop.m_buffer);
            QVERIFY(manager.GetEncoder() != nullptr);
            // A new manager serves raw: 64 × 32 × 4 pixel bytes plus a 12-byte header.
            QCOMPARE(manager.GetClientBuffSize(), 64u * 32u * 4u + 12u);
            logLines.clear();
            // Unknown number 16 leaves the manager without any encoder.
            QVERIFY(!manager.SetEncoding(16, FALSE));
            QVERIFY(logged("unknown encoder requested: 16"));
            QVERIFY(manager.GetEncoder() == nullptr);
            QVERIFY(manager.SetEncoding(0, FALSE));
            logLines.clear();
            // Asking again for the encoding in use logs nothing.
            QVERIFY(manager.SetEncoding(0, FALSE));
            QVERIFY(logLines.isEmpty());

            QVERIFY(manager.SetEncoding(2, FALSE));
            QVERIFY(logged("RRE encoder requested"));
            // RRE's buffer is 4 bytes larger than raw's.
            QCOMPARE(manager.GetClientBuffSize(), 64u * 32u * 4u + 16u);
            QVERIFY(manager.SetEncoding(4, FALSE));
            // CoRRE with 24-pixel tiles: 64 → 24, 24, 16 and 32 → 24, 8, so 3 × 2 = 6.
            QCOMPARE(manager.GetNumCodedRects(rfb::Rect(0, 0, 64, 32)), 6u);

            rfbPixelFormat f24 = True32;
            f24.bitsPerPixel = 24;
            // Refused before anything keeps it: the session goes on in the previous format.
            QVERIFY(!manager.SetClientFormat(f24));
            QCOMPARE(int(manager.GetClientFormat().bitsPerPixel), 32);
            QVERIFY(manager.SetEncoding(0, FALSE));
            QCOMPARE(manager.GetClientBuffSize(), 64u * 32u * 4u + 12u);
            rfbPixelFormat f16 = Big565;
            QVERIFY(manager.SetClientFormat(f16));
            QVERIFY(manager.SetEncoding(0, FALSE));
            // 64 × 32 at 2 bytes plus 12 = 4108.
            QVERIFY(logged("request client buffer[4108]"));

            // Every number the manager serves.
            for (CARD32 number : {0u, 2u, 4u, 5u, 6u, 7u, 8u, 9u}) {
                QVERIFY(manager.SetEncoding(number, FALSE));
            }
            QVERIFY(!manager.SetEncoding(10, FALSE)); // a 16-bit viewer
            // Numbers 1 and 3 are not served.
            QVERIFY(!manager.SetEncoding(1, FALSE));
            QVERIFY(!manager.SetEncoding(3, FALSE));
        }
        // A manager without buffer or encoder refuses GetPalette and logs it.
        vncEncodeMgr idle;
        RGBQUAD quads[4];
        QVERIFY(!idle.GetPalette(quads, 4));
        QVERIFY(logged("GetPalette called but no encoder set"));
    }

    void hextileTiling()
    {
        vncEncodeHexT encoder;
        encoder.SetLocalFormat(True32, 40, 40);
        encoder.SetRemoteFormat(True32);
        std::vector<uint32_t> frame(40 * 40, 0x00ABCDEF);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(40, 40));
        BYTE* source = reinterpret_cast<BYTE*>(frame.data());
        // 1 × 1: header, mask 2, the pixel.
        QCOMPARE(encoder.EncodeRect(source, dest.data(), rfb::Rect(3, 4, 4, 5)), 12u + 1u + 4u);
        // (3, 4, 4, 5) is 1 × 1 at 3, 4 with encoding 5; mask 2 says only a background follows,
        // the pixel 0x00ABCDEF in bytes ef cd ab 00.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data()), 17), QByteArray::fromHex("0003000400010001 00000005 02efcdab00"));
        // 17 × 17 of one colour: four tiles, the first with its background, the rest one byte 0.
        QCOMPARE(encoder.EncodeRect(source, dest.data(), rfb::Rect(0, 0, 17, 17)), 12u + 5u + 3u);
        // 17 × 17 splits into 16 × 16, 1 × 16, 16 × 1 and 1 × 1; mask 0 repeats the previous
        // background.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data() + 12), 8), QByteArray::fromHex("02efcdab00000000"));
        // Negative coordinates count as 0.
        QCOMPARE(encoder.EncodeRect(source, dest.data(), rfb::Rect(-5, -5, 1, 1)), 17u);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data()), 8), QByteArray::fromHex("0000000000010001"));
    }

    void hextileTieTakesTheSecondColour()
    {
        vncEncodeHexT encoder;
        encoder.SetLocalFormat(vncEncoder::BGR233, 8, 1);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        BYTE frame[8] = {0xA, 0xA, 0xA, 0xA, 0xB, 0xB, 0xB, 0xB};
        std::vector<BYTE> dest(encoder.RequiredBuffSize(8, 1));
        // Four of each: B (found second) is the background, A the foreground of one sub-rectangle.
        QCOMPARE(encoder.EncodeRect(frame, dest.data(), rfb::Rect(0, 0, 8, 1)), 12u + 6u);
        // Mask 0x0e is background 2, foreground 4 and sub-rectangles 8; then background 0x0b,
        // foreground 0x0a, count 1 and the sub-rectangle 00 (x 0, y 0) and 30 (width − 1 = 3 high,
        // height − 1 = 0), i.e. 4 × 1.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(dest.data() + 12), 6), QByteArray::fromHex("0e0b0a01 0030"));
    }

    void hextileCheckerboardTileGoesRaw()
    {
        vncEncodeHexT encoder;
        encoder.SetLocalFormat(vncEncoder::BGR233, 32, 16);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        std::vector<BYTE> frame(32 * 16);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 32; ++x) {
                // The left tile alternates 0x11 and 0x22 like a checkerboard; the right tile is
                // 0x22 throughout.
                frame[size_t(y) * 32 + x] = x < 16 ? BYTE(((x + y) & 1) ? 0x11 : 0x22) : BYTE(0x22);
            }
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(32, 16));
        // The checkerboard needs 128 sub-rectangles (257 bytes), more than its 256 raw bytes.
        QCOMPARE(encoder.EncodeRect(frame.data(), dest.data(), rfb::Rect(0, 0, 32, 16)), 12u + 257u + 2u);
        // Mask 1 is a raw tile, 1 + 256 bytes, so the next tile starts at 12 + 257.
        QCOMPARE(int(dest[12]), 1);
        // The next tile repeats its background: the raw tile cleared it.
        QCOMPARE(int(dest[12 + 257]), 2);
        QCOMPARE(int(dest[12 + 258]), 0x22);
    }

    void zlibRawBelow25Bytes()
    {
        vncEncodeZlib encoder;
        encoder.SetLocalFormat(True32, 100, 100);
        encoder.SetRemoteFormat(True32);
        std::vector<uint32_t> frame(100 * 100, 0x123456);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(100, 100));
        BYTE* source = reinterpret_cast<BYTE*>(frame.data());
        // 2 × 3 at 4 bytes is 24 bytes, under 25, so it goes raw: 12 + 24 = 36 and encoding 0.
        QCOMPARE(encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 2, 3), false), 36u);
        QCOMPARE(int(dest[11]), 0);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        // 5 × 5 at one byte is 25: Zlib (6), its 4-byte length at 12 and its data from 16.
        const UINT first = encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 5, 5), false);
        QCOMPARE(int(dest[11]), 6);
        QCOMPARE(first, 16u + rfbGet32(dest.data() + 12));
        QCOMPARE(int(dest[16]), 0x78); // the stream's header, first rectangle only
        encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 5, 5), false);
        // The second call continues the stream, so its data does not start with 78 9c.
        QVERIFY(dest[16] != 0x78 || dest[17] != 0x9C);
        // A zero-height rectangle produces nothing.
        QCOMPARE(encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 5, 0), false), 0u);

        // The pixel buffer keeps 1000 bytes of slack and never shrinks.
        encoder.SetRemoteFormat(True32);
        encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 50, 25), false);
        // 50 × 25 × 4 = 5000 gives 5999; 59 × 1 needs less, and 60 × 100 = 6000 grows it to 6999.
        QCOMPARE(encoder.BufferCapacity(), 5999);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 59, 1), false);
        QCOMPARE(encoder.BufferCapacity(), 5999);
        encoder.EncodeRectZlib(source, nullptr, dest.data(), rfb::Rect(0, 0, 60, 100), false);
        QCOMPARE(encoder.BufferCapacity(), 6999);
    }

    void zlibHexForms_data()
    {
        QTest::addColumn<QString>("tile");
        QTest::addColumn<int>("mask");
        // A mono tile's area is odd (1 + 2n), so 127 and 129 bytes stand either side of 128.
        QTest::newRow("127 bytes of sub-rectangles stay plain") << "subrects 63" << (2 | 4 | 8);
        QTest::newRow("129 bytes of sub-rectangles are compressed") << "subrects 64" << (2 | 4 | 8 | 64);
        QTest::newRow("64 raw bytes stay raw") << "stripes 8x8" << 1;
        QTest::newRow("65 raw bytes are compressed") << "stripes 13x5" << 32;
    }

    void zlibHexForms()
    {
        QFETCH(QString, tile);
        QFETCH(int, mask);
        std::vector<BYTE> frame(16 * 16, 0x22);
        rfb::Rect area(0, 0, 16, 16);
        if (tile.startsWith(QLatin1String("subrects"))) {
            const int count = tile.section(' ', 1).toInt();
            for (int i = 0; i < count; ++i) {
                // Isolated pixels at every other column of every other row, 8 per row, so each is
                // its own 1 × 1 foreground sub-rectangle on the 0x22 background.
                frame[size_t(i / 8) * 2 * 16 + (i % 8) * 2] = 0x11;
            }
        } else {
            const int w = tile.endsWith(QLatin1String("8x8")) ? 8 : 13;
            const int h = w == 8 ? 8 : 5;
            area = rfb::Rect(0, 0, w, h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // 0x11, 0x22 and 0x33 along diagonals, a tile these rows expect raw (mask 1 or
                    // 32).
                    frame[size_t(y) * 16 + x] = BYTE(0x11 * (1 + (x + y) % 3));
                }
            }
        }
        vncEncodeZlibHex encoder;
        encoder.SetLocalFormat(vncEncoder::BGR233, 16, 16);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        // ZlibHex reports 0 coded rectangles.
        QCOMPARE(encoder.NumCodedRectsTight(area), 0u);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(16, 16));
        SocketPair pair;
        // Only the 12-byte header with encoding 8 reaches the socket; the tile is returned in dest
        // and appended to rebuild the stream.
        const UINT left = encoder.EncodeRectTight(frame.data(), pair.near, dest.data(), area);
        QByteArray sent = pair.sent();
        QCOMPARE(sent.size(), 12);
        QCOMPARE(int(sent[11]), 8);
        sent.append(reinterpret_cast<char*>(dest.data()), int(left));
        QCOMPARE(int(uchar(sent[12])), mask);
        if (mask & (32 | 64)) {
            // A compressed form carries a 2-byte big-endian length, and its data starts with the
            // zlib header byte 0x78 because the encoder is new.
            const int length = (uchar(sent[13]) << 8) | uchar(sent[14]);
            QCOMPARE(sent.size(), 15 + length);
            QCOMPARE(uchar(sent[15]), uchar(0x78));
        }
    }

    void zlibHexRowsGoToTheQueue()
    {
        // Noise rows of 16 tiles of 32-bit pixels pass 1400 bytes each; the queue takes them.
        vncEncodeZlibHex encoder;
        encoder.SetLocalFormat(True32, 256, 24);
        encoder.SetRemoteFormat(True32);
        auto frame = noiseFrame(256 * 24);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(256, 24));
        SocketPair pair;
        const UINT left = encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
            rfb::Rect(0, 0, 256, 24));
        // Nothing is left in dest and the queue is empty; more than half of the raw 24 576 bytes
        // arrived.
        QCOMPARE(left, 0u);
        QCOMPARE(encoder.QueueFill(), 0);
        QVERIFY(pair.sent().size() > 256 * 24 * 4 / 2);
    }

    void managerKeepsZlib()
    {
        TestDesktop test(64, 32, True32);
        vncDesktop& desktop = test.desktop;
        vncEncodeMgr manager;
        manager.SetBuffer(&desktop.m_buffer);
        QVERIFY(manager.SetEncoding(6, FALSE));
        vncEncoder* zlib = manager.GetEncoder();
        QVERIFY(dynamic_cast<vncEncodeZlib*>(zlib) != nullptr);
        SocketPair pair;
        manager.EncodeRect(rfb::Rect(0, 0, 64, 32), pair.near);
        // The first Zlib rectangle's data at offset 16 starts with the stream header.
        QCOMPARE(int(manager.GetClientBuffer()[16]), 0x78);
        QVERIFY(manager.SetEncoding(5, FALSE));
        QVERIFY(dynamic_cast<vncEncodeHexT*>(manager.GetEncoder()) != nullptr);
        QVERIFY(manager.SetEncoding(6, FALSE));
        // Switching away and back returns the same encoder object.
        QCOMPARE(manager.GetEncoder(), zlib);
        // The stream went on: no second header.
        test.bits[0] = 1;
        manager.EncodeRect(rfb::Rect(0, 0, 64, 32), pair.near);
        QVERIFY(manager.GetClientBuffer()[16] != 0x78);
        QVERIFY(manager.SetEncoding(8, FALSE));
        QCOMPARE(manager.GetNumCodedRects(rfb::Rect(0, 0, 8, 8)), 0u);
        QVERIFY(manager.SetEncoding(6, FALSE));
        QCOMPARE(manager.GetEncoder(), zlib);
    }

    void ultra2OnA16BitDesktopIsHextile()
    {
        TestDesktop test(64, 32, Local565);
        vncDesktop& desktop = test.desktop;
        vncEncodeMgr manager;
        manager.SetBuffer(&desktop.m_buffer);
        logLines.clear();
        // On a 16-bit desktop number 10 gives Hextile, with Hextile's log line.
        QVERIFY(manager.SetEncoding(10, FALSE));
        QVERIFY(logged("Hextile encoder requested"));
        QVERIFY(dynamic_cast<vncEncodeHexT*>(manager.GetEncoder()) != nullptr);
    }

    void ultraBands()
    {
        vncEncodeUltra encoder;
        encoder.SetLocalFormat(True32, 1024, 100);
        encoder.SetRemoteFormat(True32);
        // Ultra reports 0 coded rectangles.
        QCOMPARE(encoder.NumCodedRects(rfb::Rect(0, 0, 8, 8)), 0u);
        // Band heights: 16 rows at width 1024, 2 rows at 10000.
        QCOMPARE(vncEncodeUltra::BandRows(1024), 16);
        QCOMPARE(vncEncodeUltra::BandRows(10000), 2);
        std::vector<uint32_t> frame(1024 * 100);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = uint32_t((i / 7) & 0xFF) * 0x010101;
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(1024, 100));
        SocketPair pair;
        // 100 rows make six full bands of 16 sent to the socket; the last 4 rows (96 to 99) stay
        // in dest for the caller.
        const UINT last = encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
            rfb::Rect(0, 0, 1024, 100));
        const QByteArray sent = pair.sent();
        int at = 0;
        int bands = 0;
        while (at < sent.size()) {
            const auto* head = reinterpret_cast<const BYTE*>(sent.constData() + at);
            QCOMPARE(int(rfbGet32(head + 8)), 9);
            QCOMPARE((head[2] << 8) | head[3], bands * 16);
            QCOMPARE((head[6] << 8) | head[7], 16);
            // Each band is a 12-byte rectangle header, a 4-byte LZO length and the data.
            at += 16 + int(rfbGet32(head + 12));
            ++bands;
        }
        QCOMPARE(at, sent.size());
        QCOMPARE(bands, 6);
        QCOMPARE((dest[2] << 8) | dest[3], 96);
        QCOMPARE((dest[6] << 8) | dest[7], 4);
        QCOMPARE(last, 16 + rfbGet32(dest.data() + 12));
        // Every band decodes to its pixels.
        std::vector<BYTE> back(1024 * 4 * 4);
        // The last band decompresses to frame rows 96 to 99.
        QVERIFY(PixelDecode::lzo(dest.data() + 16, rfbGet32(dest.data() + 12), back.data(), back.size()));
        QCOMPARE(memcmp(back.data(), frame.data() + 96 * 1024, back.size()), 0);

        // 3 × 2 at 32 bits is 192 bits: raw. Empty: nothing.
        QCOMPARE(encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
                     rfb::Rect(0, 0, 3, 2)), 36u);
        QCOMPARE(int(dest[11]), 0);
        QCOMPARE(encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
                     rfb::Rect(0, 0, 0, 2)), 0u);
    }

    // A rectangle of many bands, part noise (bands that go out raw) and part smooth (LZO), for a
    // viewer whose pixels are translated: every band arrives once, in order, with its pixels.
    void ultraManyBands()
    {
        // Rows 0 to 99 of every 200 are noise, the others a ramp that changes every 64 pixels.
        constexpr int width = 1921;
        constexpr int height = 1081;
        vncEncodeUltra encoder;
        encoder.SetLocalFormat(True32, width, height);
        QVERIFY(encoder.SetRemoteFormat(Local565));
        std::vector<uint32_t> frame(size_t(width) * height);
        uint32_t seed = 12345;
        for (size_t i = 0; i < frame.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            frame[i] = (i / width) % 200 < 100 ? seed >> 8 : uint32_t(i / 64 % 256) * 0x010203;
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(width, height));
        SocketPair pair;
        const UINT last = encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
            rfb::Rect(0, 0, width, height));
        QByteArray all = pair.sent();
        all.append(reinterpret_cast<const char*>(dest.data()), int(last));
        std::vector<uint16_t> expected(frame.size());
        // The encoder's own translation to 5-6-5 gives the expected bytes.
        encoder.Translate(reinterpret_cast<BYTE*>(frame.data()), reinterpret_cast<BYTE*>(expected.data()),
            rfb::Rect(0, 0, width, height));
        const int rows = vncEncodeUltra::BandRows(width);
        int at = 0;
        int top = 0;
        int raw = 0;
        int packed = 0;
        while (at < all.size()) {
            QVERIFY(all.size() - at >= 12);
            const auto* head = reinterpret_cast<const BYTE*>(all.constData() + at);
            const int bandHeight = (head[6] << 8) | head[7];
            QCOMPARE((head[2] << 8) | head[3], top);
            QCOMPARE(bandHeight, std::min(rows, height - top));
            const size_t size = size_t(width) * bandHeight * 2;
            std::vector<BYTE> pixels(size);
            // Encoding 0 is a 12-byte header and the band raw; 9 is a 16-byte header ending in the
            // LZO length.
            if (rfbGet32(head + 8) == 0) {
                QVERIFY(size_t(all.size() - at - 12) >= size);
                memcpy(pixels.data(), head + 12, size);
                at += 12 + int(size);
                ++raw;
            } else {
                QCOMPARE(int(rfbGet32(head + 8)), 9);
                const UINT n = rfbGet32(head + 12);
                QVERIFY(UINT(all.size() - at - 16) >= n);
                QVERIFY(PixelDecode::lzo(head + 16, n, pixels.data(), size));
                at += 16 + int(n);
                ++packed;
            }
            // Each band must hold exactly the translated rows starting at top.
            QCOMPARE(memcmp(pixels.data(), expected.data() + size_t(top) * width, size), 0);
            top += bandHeight;
        }
        QCOMPARE(top, height);
        QVERIFY(raw > 0);
        QVERIFY(packed > 0);
    }

    void ultra2Forms_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("noise");
        QTest::addColumn<QList<int>>("encodings");
        QTest::newRow("40x40 JPEG") << 40 << 40 << false << QList<int>{10};
        QTest::newRow("7x100 LZO") << 7 << 100 << false << QList<int>{9};
        QTest::newRow("7x100 noise: LZO or raw") << 7 << 100 << true << QList<int>{9, 0};
        QTest::newRow("3x5 raw") << 3 << 5 << false << QList<int>{0};
        QTest::newRow("4x4 LZO tried") << 4 << 4 << false << QList<int>{9, 0};
    }

    void ultra2Forms()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, noise);
        QFETCH(QList<int>, encodings);
        vncEncodeUltra2 encoder;
        encoder.SetLocalFormat(True32, 64, 128);
        encoder.SetRemoteFormat(True32);
        encoder.SetQualityLevel(5);
        std::vector<uint32_t> frame(64 * 128);
        for (int y = 0; y < 128; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Noise, or blocks of 8 × 16 pixels stepping red by 40 and green by 30 over blue
                // 0x40.
                frame[size_t(y) * 64 + x] = noise ? (uint32_t(y * 64 + x) * 2654435761u) >> 8
                                                  : uint32_t((x / 8 * 40) << 16 | (y / 16 * 30) << 8 | 0x40);
            }
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(64, 128));
        // The area starts at 3, 5 inside the 64 × 128 screen, so rows are read with a pitch.
        const rfb::Rect area(3, 5, 3 + width, 5 + height);
        const UINT length = encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), nullptr, dest.data(), area);
        Ultra2Rect rect;
        QVERIFY(decodeUltra2(dest.data(), length, rect));
        QVERIFY2(encodings.contains(rect.encoding), qPrintable(QString::number(rect.encoding)));
        QCOMPARE(rect.width, width);
        QCOMPARE(rect.height, height);
        std::vector<uint32_t> expected;
        for (int y = area.top; y < area.bottom; ++y) {
            for (int x = area.left; x < area.right; ++x) {
                expected.push_back(frame[size_t(y) * 64 + x] & 0xFFFFFF);
            }
        }
        if (rect.encoding == 10) {
            // Small images are coded at quality 90 whatever the level.
            QCOMPARE(encoder.CachedQuality(), 90);
            QVERIFY2(psnr(rect.pixels, expected) > 30, qPrintable(QString::number(psnr(rect.pixels, expected))));
        } else {
            // LZO and raw are lossless, so the pixels must match exactly.
            QVERIFY(rect.pixels == expected);
        }
    }

    // The test decoder the network tests rely on: a cut or damaged Ultra2 body is refused (not
    // shown as a picture, not libjpeg's exit of the process).
    void ultra2DecoderRefusesBrokenBodies()
    {
        vncEncodeUltra2 encoder;
        encoder.SetLocalFormat(True32, 40, 40);
        encoder.SetRemoteFormat(True32);
        auto frame = noiseFrame(40 * 40);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(40, 40));
        const UINT length = encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), nullptr, dest.data(),
            rfb::Rect(0, 0, 40, 40));
        Ultra2Rect rect;
        QVERIFY(decodeUltra2(dest.data(), length, rect));
        QCOMPARE(rect.encoding, 10);
        // The image cut short, its length field matching the cut: libjpeg only warns.
        std::vector<BYTE> cut(dest.begin(), dest.begin() + length / 2);
        // The head is 12 bytes plus the 4-byte length at offset 12, so the body of the cut copy is
        // its size − 16.
        rfbtest::put32(cut.data() + 12, uint32_t(cut.size() - 16));
        QVERIFY(!decodeUltra2(cut.data(), UINT(cut.size()), rect));
        // A length field that does not match the body.
        QVERIFY(!decodeUltra2(dest.data(), length - 1, rect));
        // Garbage where the image's header belongs.
        std::vector<BYTE> garbage(dest.begin(), dest.begin() + length);
        // 0x5A overwrites the first 64 bytes after the 16-byte head.
        memset(garbage.data() + 16, 0x5A, 64);
        QVERIFY(!decodeUltra2(garbage.data(), length, rect));
    }

    void ultra2Settings()
    {
        int components = 0;
        rfbPixelFormat format = True32;
        // Little-endian 888 with red at 16 lies in memory as B, G, R, X; big-endian as X, R, G, B;
        // red at 0 as R, G, B, X. The 10-bit channels fit none of these and are given as
        // 3-component RGB.
        QCOMPARE(vncEncodeUltra2::InputColourSpace(format, components), JCS_EXT_BGRX);
        QCOMPARE(components, 4);
        format.bigEndian = 1;
        QCOMPARE(vncEncodeUltra2::InputColourSpace(format, components), JCS_EXT_XRGB);
        format = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16, 0, 0};
        QCOMPARE(vncEncodeUltra2::InputColourSpace(format, components), JCS_EXT_RGBX);
        format = {32, 24, 0, 1, 1023, 1023, 1023, 20, 10, 0, 0, 0};
        QCOMPARE(vncEncodeUltra2::InputColourSpace(format, components), JCS_RGB);
        QCOMPARE(components, 3);

        // Level 9 on a large rectangle: quality 90, luma 1 × 1, no CCIR 601 sampling, JPEG made.
        vncEncodeUltra2 encoder;
        encoder.SetLocalFormat(True32, 100, 100);
        encoder.SetRemoteFormat(True32);
        encoder.SetQualityLevel(9);
        std::vector<uint32_t> frame(100 * 100, 0x336699);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(100, 100));
        encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), nullptr, dest.data(), rfb::Rect(0, 0, 60, 50));
        QCOMPARE(int(dest[11]), 10);
        QCOMPARE(encoder.CachedQuality(), 90);
        // Luma sampling is 1 × 1 at level 9 and 2 across at level 6.
        QCOMPARE(encoder.Compressor().comp_info[0].h_samp_factor, 1);
        QVERIFY(!encoder.Compressor().CCIR601_sampling);
        encoder.SetQualityLevel(6);
        encoder.EncodeRectUltra(reinterpret_cast<BYTE*>(frame.data()), nullptr, dest.data(), rfb::Rect(0, 0, 60, 50));
        QCOMPARE(int(dest[11]), 10);
        QCOMPARE(encoder.Compressor().comp_info[0].h_samp_factor, 2);
        // A JPEG larger than its room fails and the object is made anew.
        std::vector<BYTE> tiny(20);
        // With room for 20 bytes CompressJpeg returns 0 and the cached quality drops to 0.
        QCOMPARE(encoder.CompressJpeg(reinterpret_cast<BYTE*>(frame.data()), tiny.data(), 20, 60, 50, 60, True32), 0u);
        QCOMPARE(encoder.CachedQuality(), 0);
    }

    void managerUltraSideEffects()
    {
        TestDesktop test(64, 32, True32);
        vncDesktop& desktop = test.desktop;
        vncEncodeMgr manager;
        manager.SetBuffer(&desktop.m_buffer);
        manager.EnableXCursor(TRUE);
        manager.EnableRichCursor(TRUE);
        manager.EnableCache(TRUE);
        // Takes any pending cursor resend, so the check below sees only the one that selecting 9
        // asks for.
        desktop.m_buffer.TakeCursorResend();
        // Ultra (9) turns off X cursor, rich cursor and cache and asks for one cursor resend.
        QVERIFY(manager.SetEncoding(9, FALSE));
        QVERIFY(!manager.IsXCursorEnabled() && !manager.IsRichCursorEnabled() && !manager.IsCacheEnabled());
        QVERIFY(!manager.GetEncoder()->IsCursorShapeEnabled());
        QCOMPARE(desktop.m_buffer.TakeCursorResend(), 1);
        QCOMPARE(manager.GetNumCodedRects(rfb::Rect(0, 0, 8, 8)), 0u);

        rfbPixelFormat f16 = Local565;
        manager.SetClientFormat(f16);
        logLines.clear();
        // With a 16-bit client Ultra2 (10) is refused and leaves no encoder; at 32 bits it is
        // accepted.
        QVERIFY(!manager.SetEncoding(10, FALSE));
        QVERIFY(logged("Ultra encoder requested"));
        QVERIFY(logged("jpeg encoder is only supported on 32-bit color display"));
        QVERIFY(manager.GetEncoder() == nullptr);
        rfbPixelFormat f32 = True32;
        manager.SetClientFormat(f32);
        QVERIFY(manager.SetEncoding(10, FALSE));
        QVERIFY(dynamic_cast<vncEncodeUltra2*>(manager.GetEncoder()) != nullptr);
    }

    void tightPieces_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("pieces");
        // 3000 × 100 gives 8 pieces, the last 952 × 4 at (2048, 96); 256 × 256 = 65536 pixels is
        // one piece and one more row makes two.
        QTest::newRow("3000x100") << 3000 << 100 << 8;
        QTest::newRow("256x256") << 256 << 256 << 1;
        QTest::newRow("256x257") << 256 << 257 << 2;
    }

    // LastRect off: the pieces, every one decoding to its pixels, and the count for the session.
    void tightPieces()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, pieces);
        vncEncodeTight encoder;
        encoder.SetLocalFormat(True32, width, height);
        encoder.SetRemoteFormat(True32);
        encoder.SetCompressLevel(5);
        std::vector<uint32_t> frame(size_t(width) * height);
        for (size_t i = 0; i < frame.size(); ++i) {
            // Columns alternate every 50 pixels between a flat colour and a cycle of five colours.
            frame[i] = ((i % width) / 50 % 2) ? 0x102030 : uint32_t(i % 5) * 0x332211;
        }
        const rfb::Rect area(0, 0, width, height);
        // The count NumCodedRectsTight gives must equal the pieces the reader finds below.
        QCOMPARE(encoder.NumCodedRectsTight(area), UINT(pieces));
        std::vector<BYTE> dest(encoder.RequiredBuffSize(width, height));
        // A whole piece deflated at its worst (zlib's bound for any memory level), whatever the level.
        QCOMPARE(encoder.RequiredBuffSize(1, 1), ZlibStream::Bound(65536u * 4) + 16);
        QVERIFY(encoder.RequiredBuffSize(1, 1) >= UINT(deflateBound(nullptr, 65536u * 4)) + 16);
        SocketPair pair;
        // Pieces go to the socket except the last, which stays in dest; joined they form the whole
        // stream.
        const UINT left = encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(), area);
        QByteArray all = pair.sent();
        all.append(reinterpret_cast<char*>(dest.data()), int(left));
        TightReader reader(width, height);
        QVERIFY(reader.read(all));
        QCOMPARE(int(reader.rects.size()), pieces);
        if (width == 3000) {
            QCOMPARE(reader.rects.back().x, 2048);
            QCOMPARE(reader.rects.back().y, 96);
            QCOMPARE(reader.rects.back().w, 952);
            QCOMPARE(reader.rects.back().h, 4);
        }
        for (size_t i = 0; i < frame.size(); ++i) {
            QCOMPARE(reader.frame[i], frame[i] & 0xFFFFFF);
        }
    }

    void tightUniformArea()
    {
        // Noise with a 64 × 64 area of one colour: the area goes out as one fill.
        vncEncodeTight encoder;
        encoder.SetLocalFormat(True32, 160, 128);
        encoder.SetRemoteFormat(True32);
        // LastRect on: NumCodedRectsTight gives 0 and every piece goes to the socket, nothing left
        // in dest.
        encoder.m_use_lastrect = 1;
        auto frame = noiseFrame(160 * 128);
        for (int y = 40; y < 104; ++y) {
            for (int x = 48; x < 112; ++x) {
                frame[size_t(y) * 160 + x] = 0x00C08040;
            }
        }
        const rfb::Rect area(0, 0, 160, 128);
        QCOMPARE(encoder.NumCodedRectsTight(area), 0u);
        std::vector<BYTE> dest(encoder.RequiredBuffSize(160, 128));
        SocketPair pair;
        QCOMPARE(encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(), area), 0u);
        TightReader reader(160, 128);
        QVERIFY(reader.read(pair.sent()));
        int fills = 0;
        for (const auto& r : reader.rects) {
            if (r.control == 0x80) {
                ++fills;
                QCOMPARE(r.x, 48);
                QCOMPARE(r.y, 40);
                QCOMPARE(r.w, 64);
                QCOMPARE(r.h, 64);
            }
        }
        QCOMPARE(fills, 1);
        for (size_t i = 0; i < frame.size(); ++i) {
            QCOMPARE(reader.frame[i], frame[i] & 0xFFFFFF);
        }

        // A whole rectangle of one colour is one fill and nothing else.
        std::vector<uint32_t> solid(64 * 64, 0x123456);
        vncEncodeTight small;
        small.SetLocalFormat(True32, 64, 64);
        small.SetRemoteFormat(True32);
        small.m_use_lastrect = 1;
        QCOMPARE(small.EncodeRectTight(reinterpret_cast<BYTE*>(solid.data()), pair.near, dest.data(),
                     rfb::Rect(0, 0, 64, 64)), 0u);
        const QByteArray sent = pair.sent();
        // The 12-byte header, control 0x80 and the colour packed as 12 34 56.
        QCOMPARE(sent.size(), 12 + 1 + 3);
        QCOMPARE(sent.mid(12), QByteArray::fromHex("80123456"));
    }

    void tightCompactLengths()
    {
        BYTE out[3];
        // 127 fits in 7 bits; 128 → 80 01; 16383 → ff 7f; 16384 → 80 80 01.
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), vncEncodeTight::CompactLength(127, out)), QByteArray::fromHex("7f"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), vncEncodeTight::CompactLength(128, out)), QByteArray::fromHex("8001"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), vncEncodeTight::CompactLength(16383, out)), QByteArray::fromHex("ff7f"));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(out), vncEncodeTight::CompactLength(16384, out)), QByteArray::fromHex("808001"));
    }

    void tightPaletteLimit_data()
    {
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("colours");
        QTest::addColumn<QString>("viewer");
        QTest::addColumn<int>("control");
        // 32 × 32 at compression level 5: limit 1024 / 96 = 10 colours. 160 × 160: 25600 / 96 =
        // 266, so the palette's own 256 entries are the limit. The viewers: pixels as the frame
        // holds them, translated to 16 bits, and analysed on the frame but stored byte-swapped.
        for (const QString viewer : {"frame", "16 bpp", "big-endian"}) {
            QTest::addRow("%s: at the limit", qPrintable(viewer)) << 32 << 10 << viewer << 0x60;
            QTest::addRow("%s: one over", qPrintable(viewer)) << 32 << 11 << viewer << 0x00;
            QTest::addRow("%s: 256 entries", qPrintable(viewer)) << 160 << 256 << viewer << 0x60;
            QTest::addRow("%s: 257 colours", qPrintable(viewer)) << 160 << 257 << viewer << 0x00;
        }
    }

    // The piece's colours decide between palette and full colour, also when the count of colours
    // stops the analysis early.
    void tightPaletteLimit()
    {
        QFETCH(int, side);
        QFETCH(int, colours);
        QFETCH(QString, viewer);
        QFETCH(int, control);
        vncEncodeTight encoder;
        encoder.SetLocalFormat(True32, side, side);
        rfbPixelFormat remote = True32;
        if (viewer == "16 bpp") {
            remote = Local565;
        } else if (viewer == "big-endian") {
            remote.bigEndian = 1;
        }
        QVERIFY(encoder.SetRemoteFormat(remote));
        encoder.SetCompressLevel(5);
        // Colours apart also at 5-6-5, the rarest last, so that the extra one comes late.
        const auto colour = [](uint32_t k) {
            // k's low 5 bits set red's top 5 bits, the next 3 bits green's top bits and bit 8
            // blue, so up to 512 values stay apart after 5-6-5 truncation.
            return ((((k & 31) << 3) | 4) << 16) | (((((k >> 5) & 7) << 2) | 2) << 8) | (((k >> 8) & 31) << 3 | 4);
        };
        std::vector<uint32_t> frame(size_t(side) * side);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = colour(uint32_t((i / 3) % colours));
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(side, side));
        SocketPair pair;
        const UINT left = encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
            rfb::Rect(0, 0, side, side));
        QByteArray all = pair.sent();
        all.append(reinterpret_cast<char*>(dest.data()), int(left));
        QVERIFY(all.size() > 15);
        // Control 0x60 is a palette on stream 2; 0x00 is full colour on stream 0.
        QCOMPARE(int(uchar(all[12])), control);
        if (control == 0x60) {
            // Filter byte 1 (palette), then the size − 1.
            QCOMPARE(int(uchar(all[13])), 1);
            QCOMPARE(int(uchar(all[14])) + 1, colours);
        }
        // TightReader reads only 32-bit 8-8-8 pixels, so the 16-bit viewer stops at the control
        // byte.
        if (viewer == "16 bpp") {
            return;
        }
        TightReader reader(side, side);
        QVERIFY(reader.read(all));
        QCOMPARE(reader.rects.size(), size_t(1));
        if (control == 0x60) {
            QCOMPARE(reader.rects[0].paletteSize, colours);
        }
        for (size_t i = 0; i < frame.size(); ++i) {
            QCOMPARE(reader.frame[i], frame[i] & 0xFFFFFF);
        }
    }

    // Level 0: no zlib at all. libvncclient refuses these control bytes (it takes 0xA0 and 0xE0
    // for subencodings it does not know), so a small reader of the uncompressed forms checks them.
    void tightLevelZero()
    {
        vncEncodeTight encoder;
        encoder.SetLocalFormat(True32, 64, 16);
        encoder.SetRemoteFormat(True32);
        encoder.SetCompressLevel(0);
        std::vector<uint32_t> frame(64 * 16);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 64; ++x) {
                uint32_t& p = frame[size_t(y) * 64 + x];
                // Columns 0 to 15 have two colours, 16 to 31 three, 32 to 63 many.
                p = x < 16 ? ((x + y) % 2 ? 0xFFFFFF : 0x000080) // two colours
                    : x < 32 ? uint32_t((x + y) % 3) * 0x224466 // three colours
                             : (uint32_t(x * 16 + y) * 2654435761u) >> 8; // many
            }
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(64, 16));
        SocketPair pair;
        QByteArray all;
        QList<int> controls;
        // Rectangles 0–15, 16–31 and 32–63; the loop stops at 48, inside the last.
        for (int left = 0; left < 64; left += 16) {
            const int width = left < 32 ? 16 : 32;
            if (left == 48) {
                break;
            }
            const UINT length = encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
                rfb::Rect(left, 0, left + width, 16));
            all += pair.sent();
            all.append(reinterpret_cast<char*>(dest.data()), int(length));
        }
        TightReader reader(64, 16);
        QVERIFY(reader.read(all));
        for (const auto& r : reader.rects) {
            controls.append(r.control);
        }
        // Uncompressed palettes (0xE0) for the two- and three-colour parts, uncompressed full
        // colour (0xA0) for the noise.
        QCOMPARE(controls, (QList<int>{0xE0, 0xE0, 0xA0}));
        for (size_t i = 0; i < frame.size(); ++i) {
            QCOMPARE(reader.frame[i], frame[i] & 0xFFFFFF);
        }
    }

    void tightJpegForms()
    {
        vncEncodeTight encoder;
        encoder.SetLocalFormat(True32, 64, 64);
        encoder.SetRemoteFormat(True32);
        // Fine quality 80 with subsampling 3; the JPEG then decodes with a single component.
        encoder.SetFineQualityLevel(80);
        encoder.SetSubsampling(3);
        std::vector<uint32_t> frame(64 * 64);
        for (size_t i = 0; i < frame.size(); ++i) {
            // Red ramps by column and green by row, four per step, over blue 0x80.
            frame[i] = uint32_t(((i % 64) * 4) << 16 | ((i / 64) * 4) << 8 | 0x80);
        }
        std::vector<BYTE> dest(encoder.RequiredBuffSize(64, 64));
        SocketPair pair;
        const UINT left = encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(),
            rfb::Rect(0, 0, 64, 64));
        QByteArray all = pair.sent();
        all.append(reinterpret_cast<char*>(dest.data()), int(left));
        TightReader reader(64, 64);
        QVERIFY(reader.read(all));
        QCOMPARE(reader.rects.size(), size_t(1));
        // 0x90 is JPEG.
        QCOMPARE(reader.rects[0].control, 0x90);
        // Greyscale: one component.
        std::vector<uint32_t> grey;
        int components = 0;
        QVERIFY(PixelDecode::jpeg(reinterpret_cast<const uint8_t*>(reader.rects[0].jpeg.constData()),
            size_t(reader.rects[0].jpeg.size()), 64, 64, grey, &components));
        QCOMPARE(components, 1);

        // An 8-bit viewer never gets JPEG.
        encoder.SetSubsampling(0);
        encoder.SetRemoteFormat(vncEncoder::BGR233);
        const int before = encoder.JpegPieces();
        encoder.EncodeRectTight(reinterpret_cast<BYTE*>(frame.data()), pair.near, dest.data(), rfb::Rect(0, 0, 64, 64));
        // Drains the 8-bit encode's bytes so nothing is left in the pair.
        pair.sent();
        QCOMPARE(encoder.JpegPieces(), before);
    }

private:
    // The handler init replaced, put back in cleanup.
    QtMessageHandler m_previous{nullptr};
};

CORLAN_TEST_GUILESS_MAIN(EncoderTablesTest)
#include "test_encodertables.moc"
