#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "RfbTestViewer.h"

// A small viewer that decodes ZlibHex (Hextile tiles plus two inflate streams), Hextile, Ultra (LZO)
// and raw rectangles, and LastRect; libvncclient has no ZlibHex decoder and hides LastRect.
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
};
