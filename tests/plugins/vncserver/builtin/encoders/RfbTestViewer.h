#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// A libvncclient viewer for the encoder tests. Kept apart from the server's headers, whose RFB
// types share names with libvncclient's.
class RfbTestViewer
{
public:
    // Map8: BGR233 through a colour map; True8: BGR233 as true colour. The rest as named: bits
    // per pixel, byte order, depth (32-bit ones) or channel sizes (16-bit ones).
    enum class Format { True32, Big16, Map8, True8, Big32, True32Depth32, Big32Depth32, Little16, Little555, Rgb332 };

    // The pixel format a Format stands for, as SetPixelFormat carries it.
    struct Spec
    {
        int bitsPerPixel, depth, bigEndian, trueColour;
        int redMax, greenMax, blueMax, redShift, greenShift, blueShift;
    };
    static Spec spec(Format format);

    struct Cursor
    {
        int count = 0;
        int width = 0;
        int height = 0;
        int hotX = 0;
        int hotY = 0;
        std::vector<uint8_t> mask;
        std::vector<uint8_t> source;
    };

    // encodings as libvncclient takes them ("raw", "rre corre", ...).
    RfbTestViewer(Format format, const char* encodings, bool remoteCursor = false);
    ~RfbTestViewer();

    RfbTestViewer(const RfbTestViewer&) = delete;
    RfbTestViewer& operator=(const RfbTestViewer&) = delete;

    // Tight settings, before connect: a compression level and a quality level (-1: no JPEG).
    void setTightLevels(int compressLevel, int qualityLevel);
    // With a password the viewer answers VNC authentication.
    bool connect(int port, const char* password = nullptr);
    // The frame buffer as the viewer holds it.
    const uint8_t* frame() const;
    // Asks for other encodings mid-session.
    bool setEncodings(const char* encodings);
    // Reads messages until the frame buffer shows pixels (0x00RRGGBB, converted to the viewer's
    // format) and cond holds, or 30 s passed.
    bool waitFor(const std::vector<uint32_t>& pixels, const std::function<bool()>& cond = {});
    bool matches(const std::vector<uint32_t>& pixels) const;

    const Cursor& cursor() const { return m_cursor; }
    int bytesPerPixel() const;

    // The pixel as the format holds it, bytes as they lie in the frame buffer.
    static void expectedPixel(Format format, uint32_t rgb, uint8_t* out);

private:
    struct Private;
    Format m_format;
    Private* d;
    Cursor m_cursor;
};
