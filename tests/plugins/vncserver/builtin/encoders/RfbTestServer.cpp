/*
 * Serves one RFB viewer over loopback from a fixed-size desktop, so the real encode manager and
 * encoders can be tested. start binds a free port and runs serve on its own thread, which accepts
 * one connection, does the handshake and then alternates between reading client messages and
 * answering pending update requests. The test thread changes the picture with post and reads back
 * what was negotiated and sent through the getters. m_lock guards the state both threads share,
 * and m_desktop.m_bitmapLock is held around each use of the encode manager here.
 */
#include "RfbTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "RfbTestBytes.h"

#include "encoders/vncEncodeTight.h"
#include "encoders/vncEncoder.h"
#include "server/VSocket.h"

namespace
{

using rfbtest::get16;
using rfbtest::get32;
using rfbtest::put16;
using rfbtest::put32;

// The 16-byte RFB pixel format: bits per pixel, depth, big-endian and true-colour flags, three
// 16-bit maxima and three shifts; the last three bytes are padding.
rfbPixelFormat readFormat(const uint8_t* p)
{
    rfbPixelFormat f{};
    f.bitsPerPixel = p[0];
    f.depth = p[1];
    f.bigEndian = p[2];
    f.trueColour = p[3];
    f.redMax = get16(p + 4);
    f.greenMax = get16(p + 6);
    f.blueMax = get16(p + 8);
    f.redShift = p[10];
    f.greenShift = p[11];
    f.blueShift = p[12];
    return f;
}

void writeFormat(uint8_t* p, const rfbPixelFormat& f)
{
    // The whole 16 bytes are zeroed first so the padding goes out as zeros.
    memset(p, 0, 16);
    p[0] = f.bitsPerPixel;
    p[1] = f.depth;
    p[2] = f.bigEndian;
    p[3] = f.trueColour;
    put16(p + 4, f.redMax);
    put16(p + 6, f.greenMax);
    put16(p + 8, f.blueMax);
    p[10] = f.redShift;
    p[11] = f.greenShift;
    p[12] = f.blueShift;
}

}

RfbTestServer::RfbTestServer(int width, int height, const std::vector<uint32_t>& pixels) :
    m_width(width),
    m_height(height),
    m_pixels(pixels),
    m_dib(size_t(width) * height * 4, 0)
{
    rfbServerInitMsg& info = m_desktop.m_serverInit;
    info.framebufferWidth = uint16_t(width);
    info.framebufferHeight = uint16_t(height);
    // 32 bits per pixel, depth 24, little-endian true colour with 8-bit channels at shifts 16, 8
    // and 0, matching the 0x00RRGGBB pixels the test passes in.
    info.format = rfbPixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
    m_desktop.m_captureRect = rfb::Rect(0, 0, width, height);
    // The desktop's frame bits point into m_dib, which holds width × height × 4 bytes for as long
    // as the server exists.
    m_desktop.m_dibBits = m_dib.data();
    m_desktop.m_dibBytes = m_dib.size();
    m_desktop.m_buffer.SetDesktop(&m_desktop);
    m_desktop.m_buffer.CheckBuffer();
}

RfbTestServer::~RfbTestServer()
{
    // The flag ends the 100 ms polls in serve, and shutting the listener down wakes it at once;
    // the listener is closed only after the join, once serve no longer uses it.
    m_stop = true;
    if (m_listener >= 0) {
        ::shutdown(m_listener, SHUT_RDWR);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
    delete m_socket;
}

bool RfbTestServer::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then
    // reports for m_port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // A backlog of 1 is enough for the single connection serve accepts.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || ::listen(m_listener, 1) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    m_port = ntohs(address.sin_port);
    // serve runs until m_stop is set or its connection fails; the destructor joins it.
    m_thread = std::thread([this] { serve(m_listener); });
    return true;
}

void RfbTestServer::post(const std::vector<uint32_t>& pixels, const rfb::RectVector& areas, bool cursorChanged)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The whole picture is replaced at once, while areas pile up until the next update sends them;
    // the cursor flag stays set until then.
    m_pixels = pixels;
    m_pendingAreas.insert(m_pendingAreas.end(), areas.begin(), areas.end());
    m_cursorPending = m_cursorPending || cursorChanged;
}

QList<int> RfbTestServer::selectedEncodings() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_selected;
}

int RfbTestServer::tightJpegPieces()
{
    // Under the bitmap lock because the serve thread may switch encoders; answers 0 while the
    // current encoder is not Tight.
    RecursiveMutexLock lock(m_desktop.m_bitmapLock);
    auto* tight = dynamic_cast<vncEncodeTight*>(m_encodeMgr.GetEncoder());
    return tight != nullptr ? tight->JpegPieces() : 0;
}

std::vector<uint32_t> RfbTestServer::colourMap() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_colourMap;
}

QList<int> RfbTestServer::announcedCounts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_counts;
}

void RfbTestServer::paintFrame()
{
    // The frame is what the encoders read; the manager marks it invalid on every switch, so the
    // picture is painted again before each update.
    uint8_t* frame = m_desktop.m_buffer.Frame();
    std::lock_guard<std::mutex> guard(m_lock);
    memcpy(frame, m_pixels.data(), m_pixels.size() * 4);
}

void RfbTestServer::serve(int listener)
{
    pollfd waiting{listener, POLLIN, 0};
    // Wakes every 100 ms to check m_stop; only the first connection is ever accepted.
    while (!m_stop && ::poll(&waiting, 1, 100) == 0) {
    }
    const int fd = m_stop ? -1 : ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
        return;
    }
    m_socket = new VSocket(fd);
    if (!handshake()) {
        m_failed = true;
        return;
    }
    while (!m_stop) {
        pollfd readable{fd, POLLIN, 0};
        // The 20 ms wait bounds how late a posted change goes out when the viewer sends nothing.
        const int ready = ::poll(&readable, 1, 20);
        if (ready > 0) {
            if (!handleMessage()) {
                return;
            }
        }
        rfb::RectVector areas;
        bool cursor = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Nothing goes out without an outstanding request from the viewer, and a request waits
            // until there is a full refresh, a posted area or a cursor change.
            if (!m_requestPending || (!m_fullPending && m_pendingAreas.empty() && !m_cursorPending)) {
                continue;
            }
            // A non-incremental request sends the whole frame instead of the posted areas, which
            // are dropped as it covers them.
            if (m_fullPending) {
                areas.push_back(rfb::Rect(0, 0, m_width, m_height));
            } else {
                areas = m_pendingAreas;
            }
            m_pendingAreas.clear();
            cursor = m_cursorPending;
            m_cursorPending = false;
            m_requestPending = false;
            m_fullPending = false;
        }
        // Sent outside m_lock so post and the getters are not held up while encoding runs.
        if (!sendUpdate(areas, cursor)) {
            m_failed = true;
            return;
        }
    }
}

bool RfbTestServer::handshake()
{
    char version[12];
    if (!m_socket->SendExact("RFB 003.008\n", 12) || !m_socket->ReadExact(version, 12)) {
        return false;
    }
    // The security type list: a count of one and type None (1); the viewer must pick it, then gets
    // a SecurityResult of 0 for success.
    const uint8_t types[2] = {1, 1};
    uint8_t chosen = 0;
    uint8_t result[4] = {0, 0, 0, 0};
    uint8_t shared = 0;
    if (!m_socket->SendExact(reinterpret_cast<const char*>(types), 2)
        || !m_socket->ReadExact(reinterpret_cast<char*>(&chosen), 1) || chosen != 1
        || !m_socket->SendExact(reinterpret_cast<const char*>(result), 4)
        || !m_socket->ReadExact(reinterpret_cast<char*>(&shared), 1)) {
        return false;
    }
    RecursiveMutexLock lock(m_desktop.m_bitmapLock);
    // The encode manager gets the desktop buffer before any message can set a format or an
    // encoding.
    m_encodeMgr.SetBuffer(&m_desktop.m_buffer);
    static const char name[] = "encoder test";
    // ServerInit: 16-bit width and height, the 16-byte pixel format, a 32-bit name length and the
    // name without its terminator, 24 + 12 = 36 bytes here.
    uint8_t init[24 + sizeof(name) - 1];
    put16(init, uint32_t(m_width));
    put16(init + 2, uint32_t(m_height));
    writeFormat(init + 4, m_desktop.m_serverInit.format);
    put32(init + 20, sizeof(name) - 1);
    memcpy(init + 24, name, sizeof(name) - 1);
    return m_socket->SendExact(reinterpret_cast<const char*>(init), sizeof(init));
}

bool RfbTestServer::handleMessage()
{
    uint8_t type = 0;
    if (!m_socket->ReadExact(reinterpret_cast<char*>(&type), 1)) {
        return false;
    }
    switch (type) {
    // SetPixelFormat: three padding bytes, then the format.
    case 0: {
        uint8_t body[19];
        if (!m_socket->ReadExact(reinterpret_cast<char*>(body), 19)) {
            return false;
        }
        rfbPixelFormat format = readFormat(body + 3);
        RecursiveMutexLock lock(m_desktop.m_bitmapLock);
        // A format the manager rejects ends the connection.
        if (!m_encodeMgr.SetClientFormat(format)) {
            return false;
        }
        // For a colour-mapped format the palette is kept for the test as 0x00RRGGBB; the map goes
        // to the viewer only when m_sendColourMap is set.
        if (!format.trueColour) {
            RGBQUAD quads[256];
            if (!m_encodeMgr.GetPalette(quads, 256)) {
                return false;
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_colourMap.clear();
                for (const RGBQUAD& quad : quads) {
                    m_colourMap.push_back((uint32_t(quad.rgbRed) << 16) | (uint32_t(quad.rgbGreen) << 8) | quad.rgbBlue);
                }
            }
            if (!m_sendColourMap) {
                return true;
            }
            uint8_t map[6 + 256 * 6];
            // SetColourMapEntries from index 0 for 256 entries, each channel widened from 8 to 16
            // bits by ×257, so 255 becomes 65535 and 0 stays 0.
            map[0] = 1;
            map[1] = 0;
            put16(map + 2, 0);
            put16(map + 4, 256);
            for (int i = 0; i < 256; ++i) {
                put16(map + 6 + i * 6, quads[i].rgbRed * 257u);
                put16(map + 8 + i * 6, quads[i].rgbGreen * 257u);
                put16(map + 10 + i * 6, quads[i].rgbBlue * 257u);
            }
            return m_socket->SendExact(reinterpret_cast<const char*>(map), sizeof(map));
        }
        return true;
    }
    // SetEncodings: one padding byte and a 16-bit count, then count 32-bit encodings; a count of 0
    // reads nothing more.
    case 2: {
        uint8_t head[3];
        if (!m_socket->ReadExact(reinterpret_cast<char*>(head), 3)) {
            return false;
        }
        const int count = get16(head + 1);
        std::vector<uint8_t> list(size_t(count) * 4);
        if (count > 0 && !m_socket->ReadExact(reinterpret_cast<char*>(list.data()), VCard(list.size()))) {
            return false;
        }
        // Each quality level from 0 to 9 picks its fine quality and subsampling from these tables
        // by index.
        static const int fineQuality[10] = {15, 29, 41, 42, 62, 77, 79, 86, 92, 100};
        static const int subsampling[10] = {1, 1, 1, 2, 2, 2, 0, 0, 0, 0};
        RecursiveMutexLock lock(m_desktop.m_bitmapLock);
        // Options go back to these defaults on every SetEncodings, so a pseudo-encoding left out
        // of a later list is off again.
        m_encodeMgr.SetCompressLevel(6);
        m_encodeMgr.SetQualityLevel(-1);
        m_encodeMgr.SetFineQualityLevel(-1);
        m_encodeMgr.SetSubsampling(0);
        m_encodeMgr.EnableLastRect(FALSE);
        m_encodeMgr.EnableXCursor(FALSE);
        m_encodeMgr.EnableRichCursor(FALSE);
        m_encodeMgr.EnableCache(FALSE);
        for (int i = 0; i < count; ++i) {
            const int32_t e = int32_t(get32(list.data() + i * 4));
            // Pseudo-encodings are applied in list order, so a later one of the same kind wins;
            // -250, for example, gives compress level 6.
            if (e >= -256 && e <= -247) {
                m_encodeMgr.SetCompressLevel(e + 256);
            } else if (e >= -32 && e <= -23) {
                // -32 + q gives quality level q, so -27 is level 5.
                m_encodeMgr.SetQualityLevel(e + 32);
                m_encodeMgr.SetFineQualityLevel(fineQuality[e + 32]);
                m_encodeMgr.SetSubsampling(subsampling[e + 32]);
            } else if (e >= -512 && e <= -412) {
                m_encodeMgr.SetFineQualityLevel(e + 512);
            } else if (e >= -768 && e <= -763) {
                m_encodeMgr.SetSubsampling(e + 768);
            } else if (e == rfbEncoding::LastRect) {
                m_encodeMgr.EnableLastRect(TRUE);
            } else if (e == rfbEncoding::XCursor) {
                m_encodeMgr.EnableXCursor(TRUE);
            } else if (e == rfbEncoding::RichCursor) {
                m_encodeMgr.EnableRichCursor(TRUE);
            }
        }
        bool selected = false;
        // The first non-negative encoding the manager accepts is used, so the viewer's list order
        // is its preference; each choice is appended to m_selected, which keeps the history of
        // switches.
        for (int i = 0; i < count && !selected; ++i) {
            const int32_t e = int32_t(get32(list.data() + i * 4));
            if (e >= 0 && m_encodeMgr.SetEncoding(CARD32(e), FALSE)) {
                selected = true;
                std::lock_guard<std::mutex> guard(m_lock);
                m_selected.append(e);
            }
        }
        if (!selected) {
            // When none is accepted the server falls back to encoding 0 (Raw); failing even that
            // ends the connection.
            if (!m_encodeMgr.SetEncoding(0, FALSE)) {
                return false;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_selected.append(0);
        }
        return true;
    }
    case 3: {
        uint8_t body[9];
        if (!m_socket->ReadExact(reinterpret_cast<char*>(body), 9)) {
            return false;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_requestPending = true;
        // body[0] is the incremental flag: 0 asks for the whole frame, and that stays asked until
        // the next update even if an incremental request follows.
        m_fullPending = m_fullPending || body[0] == 0;
        return true;
    }
    // KeyEvent and PointerEvent bodies are read and dropped.
    case 4: {
        char body[7];
        return m_socket->ReadExact(body, 7);
    }
    case 5: {
        char body[5];
        return m_socket->ReadExact(body, 5);
    }
    case 6: {
        uint8_t body[7];
        if (!m_socket->ReadExact(reinterpret_cast<char*>(body), 7)) {
            return false;
        }
        const uint32_t length = get32(body + 3);
        // Cut text over 1 << 20 bytes ends the connection instead of being read.
        if (length > 1 << 20) {
            return false;
        }
        std::vector<char> text(length + 1);
        return length == 0 || m_socket->ReadExact(text.data(), length);
    }
    default:
        return false;
    }
}

bool RfbTestServer::sendUpdate(const rfb::RectVector& areas, bool cursor)
{
    RecursiveMutexLock lock(m_desktop.m_bitmapLock);
    // Painted again under the bitmap lock right before encoding, since the manager may have marked
    // the frame invalid while switching.
    paintFrame();
    vncEncoder* encoder = m_encodeMgr.GetEncoder();
    if (encoder == nullptr) {
        return false;
    }
    uint32_t count = 0;
    bool unknown = false;
    for (const rfb::Rect& area : areas) {
        // An area whose rectangle count the encoder cannot tell in advance gives 0; the update
        // then announces 0xFFFF rectangles and ends with a LastRect marker.
        const UINT n = m_encodeMgr.GetNumCodedRects(area);
        unknown = unknown || n == 0;
        count += n;
    }
    const bool sendCursor = cursor && encoder->IsCursorShapeEnabled();
    // The cursor shape counts as one more rectangle and goes out only when the encoder has cursor
    // shapes enabled.
    if (sendCursor) {
        ++count;
    }
    if (unknown) {
        count = 0xFFFF;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Recorded before sending, so announcedCounts shows what the header claims even if sending
        // fails.
        m_counts.append(int(count));
    }
    uint8_t header[4] = {0, 0, 0, 0};
    // FramebufferUpdate header: message type 0, a padding byte and the 16-bit rectangle count.
    put16(header + 2, count);
    if (!m_socket->SendExactQueue(reinterpret_cast<const char*>(header), 4)) {
        return false;
    }
    // When the real shape cannot be sent, an empty shape keeps the announced count right; failing
    // both ends the connection.
    if (sendCursor && !encoder->SendCursorShape(m_socket, &m_desktop) && !encoder->SendEmptyCursorShape(m_socket)) {
        return false;
    }
    for (const rfb::Rect& area : areas) {
        const UINT length = m_encodeMgr.EncodeRect(area, m_socket);
        if (!m_socket->SendExactQueue(reinterpret_cast<const char*>(m_encodeMgr.GetClientBuffer()), length)) {
            return false;
        }
    }
    if (unknown) {
        encoder->FlushQueue(m_socket);
        // After the encoder's own queue is flushed, a 12-byte rectangle header with zero position
        // and size and the LastRect encoding ends the update of unknown length.
        uint8_t last[12] = {};
        put32(last + 8, uint32_t(rfbEncoding::LastRect));
        if (!m_socket->SendExactQueue(reinterpret_cast<const char*>(last), 12)) {
            return false;
        }
    }
    // Everything above was only queued; this sends it together.
    return m_socket->FlushQueue();
}
