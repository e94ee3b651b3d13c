#pragma once

#include <QList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/rfbRegion.h"
#include "capture/vncDesktop.h"
#include "encoders/vncEncodeMgr.h"

// A test-only RFB server: one viewer, security None, ServerInit from a desktop whose frame the
// test paints, and the encode manager driven as a session drives it (formats, encodings,
// pseudo-encodings, updates with cursor shapes and LastRect). Runs on its own thread.
class RfbTestServer
{
public:
    // A 32-bit 888 little-endian desktop of width × height showing pixels (0x00RRGGBB).
    RfbTestServer(int width, int height, const std::vector<uint32_t>& pixels);
    ~RfbTestServer();

    RfbTestServer(const RfbTestServer&) = delete;
    RfbTestServer& operator=(const RfbTestServer&) = delete;

    // Listens on a free loopback port and serves one viewer.
    bool start();
    int port() const { return m_port; }

    // Replaces the picture and sends the given areas at the viewer's next update request.
    void post(const std::vector<uint32_t>& pixels, const rfb::RectVector& areas, bool cursorChanged = false);

    // libvncclient skips the body of a SetColourMapEntries message and then reads it as further
    // messages; for it the colour map is only recorded (colourMap()), not sent.
    void setSendColourMap(bool send) { m_sendColourMap = send; }
    // The last colour map a palettized viewer was given: 256 entries of 0x00RRGGBB.
    std::vector<uint32_t> colourMap() const;

    // Encoding numbers SetEncoding accepted, in order, and the numbers of rectangles per update.
    QList<int> selectedEncodings() const;
    QList<int> announcedCounts() const;
    bool failed() const { return m_failed; }
    // JPEG pieces the session's Tight encoder sent so far.
    int tightJpegPieces();

private:
    void serve(int listener);
    bool handshake();
    bool handleMessage();
    bool sendUpdate(const rfb::RectVector& areas, bool cursor);
    void paintFrame();

    int m_width;
    int m_height;
    std::vector<uint32_t> m_pixels;
    std::vector<uint8_t> m_dib;
    vncDesktop m_desktop;
    vncEncodeMgr m_encodeMgr;
    class VSocket* m_socket{nullptr};
    std::thread m_thread;
    int m_listener{-1};
    int m_port{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};

    mutable std::mutex m_lock;
    bool m_requestPending{false};
    bool m_fullPending{false};
    rfb::RectVector m_pendingAreas;
    bool m_cursorPending{false};
    QList<int> m_selected;
    QList<int> m_counts;
    std::vector<uint32_t> m_colourMap;
    std::atomic<bool> m_sendColourMap{true};
};
