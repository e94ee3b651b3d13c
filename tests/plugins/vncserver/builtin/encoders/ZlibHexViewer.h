#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "RfbTestViewer.h"

// A small viewer that decodes ZlibHex (Hextile tiles plus two inflate streams), Hextile, Ultra (LZO),
// Ultra2 (JPEG, 32-bit viewers) and raw rectangles, and LastRect; libvncclient has no ZlibHex or
// Ultra2 decoder and hides LastRect and the rectangles of an update.
class ZlibHexViewer
{
public:
    using Format = RfbTestViewer::Format;

    explicit ZlibHexViewer(Format format);
    ~ZlibHexViewer();

    ZlibHexViewer(const ZlibHexViewer&) = delete;
    ZlibHexViewer& operator=(const ZlibHexViewer&) = delete;

    // Connects (with a password through VNC authentication, else security None), asks for
    // encodings (8 and LastRect by default) and the whole screen.
    bool connect(int port, const std::vector<int32_t>& encodings = {8, -224}, const char* password = nullptr);
    // Reads updates (asking for the next after each) until the frame shows pixels or 30 s passed.
    bool waitFor(const std::vector<uint32_t>& pixels);
    // Reads updates until cond holds (checked between updates once the frame exists); false when
    // the time ran out or reading failed (error() says which failure).
    bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 30000);
    // An area of the frame as 0x00RRGGBB, row after row (32-bit viewers; empty otherwise).
    std::vector<uint32_t> area(int x, int y, int width, int height) const;

    // A pixel rectangle as it came, with the number of the update that brought it (from 1).
    struct Rect
    {
        int update;
        int x, y, width, height;
        int32_t encoding;
    };
    const std::vector<Rect>& rects() const { return m_rects; }

    std::string error() const { return m_error; }
    // Tile masks seen, by value; updates read; updates that ended with LastRect.
    const std::map<int, int>& masks() const { return m_masks; }
    int updates() const { return m_updates; }
    // Both compressed ZlibHex tile forms were read: raw tiles through the stream (mask 32) and
    // sub-rectangle areas through it (mask bit 64).
    bool sawBothCompressedForms() const
    {
        bool areaForm = false;
        for (const auto& [mask, seen] : m_masks) {
            areaForm = areaForm || (mask & 64);
        }
        return m_masks.count(32) == 1 && areaForm;
    }
    int lastRectUpdates() const { return m_lastRectUpdates; }

private:
    bool readExact(void* data, size_t length);
    bool readUpdate();
    bool readHextile(int x, int y, int w, int h, bool zlib);
    bool inflateChunk(z_stream& stream, size_t inputLength, std::vector<uint8_t>& output, size_t outputLength);
    bool fail(const std::string& text);
    bool matches(const std::vector<uint32_t>& pixels) const;

    Format m_format;
    int m_bpp;
    int m_fd{-1};
    int m_width{0};
    int m_height{0};
    std::vector<uint8_t> m_frame;
    z_stream m_rawStream{};
    z_stream m_hexStream{};
    std::string m_error;
    std::map<int, int> m_masks;
    int m_updates{0};
    int m_lastRectUpdates{0};
    std::vector<Rect> m_rects;
};
