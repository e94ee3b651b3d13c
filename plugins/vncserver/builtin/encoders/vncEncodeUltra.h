#pragma once

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "vncEncoder.h"

// Ultra (9): the translated pixels in bands of about 16384 pixels, each compressed with LZO1X-1 on
// its own; bands that are small or do not shrink go out raw. All bands but the last are queued on
// the socket by the encoder.
class vncEncodeUltra : public vncEncoder
{
public:
    vncEncodeUltra() = default;
    ~vncEncodeUltra() override;

    void Init() override;
    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRects(const rfb::Rect& rect) override;
    UINT EncodeRectUltra(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect) override;
    void FlushQueue(VSocket* outConn) override;

    virtual int EncodeBand(BYTE* source, BYTE* dest, const rfb::Rect& rect, VSocket* outConn);

    // Rows per band of a rectangle w pixels wide.
    static int BandRows(int width) { return std::max(2 * width, 16384) / width; }

    // Bands ahead of a rectangle's last are collected up to this many bytes before they are
    // queued, so that the socket takes them in a few large writes.
    static constexpr size_t BatchBytes = 32768;

protected:
    // Room the coded band may take at most: raw, or LZO's worst case after the 16-byte head.
    UINT BandRoom(const rfb::Rect& band) const;
    // Queues the collected bands.
    void SendBatch(VSocket* outConn);

    BYTE* m_bandBuffer{nullptr};
    int m_bandCapacity{0};
    bool m_lzoReady{false};
    unsigned long m_compressedLength{0};
    std::vector<BYTE> m_batch;
    size_t m_batched{0};
};

// Ultra2 (10): one JPEG image per rectangle for 32-bit viewers of a 32-bit desktop; small or failed
// rectangles go out in Ultra's LZO form or raw.
class vncEncodeUltra2 : public vncEncoder
{
public:
    vncEncodeUltra2();
    ~vncEncodeUltra2() override;

    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRects(const rfb::Rect& rect) override;
    UINT EncodeRectUltra(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect) override;

    UINT CompressJpeg(BYTE* pixels, BYTE* destination, UINT capacity, int width, int height, int quality,
        const rfbPixelFormat& format);

    // The input colour space and component count the client format gives (for tests).
    static J_COLOR_SPACE InputColourSpace(const rfbPixelFormat& format, int& components);
    int CachedQuality() const { return m_cachedQuality; }
    const jpeg_compress_struct& Compressor() const { return m_jpeg; }

    struct ErrorManager
    {
        jpeg_error_mgr pub;
        jmp_buf jump;
    };

private:
    void CreateCompressor();

    BYTE* m_bandBuffer{nullptr};
    int m_bandCapacity{0};
    bool m_lzoReady{false};
    unsigned long m_compressedLength{0};
    JSAMPROW* m_rows{nullptr};
    int m_rowCapacity{0};
    int m_cachedQuality{0};
    int m_quality{0};
    jpeg_compress_struct m_jpeg{};
    ErrorManager m_error{};
};

// The worst case of LZO1X-1 for n input bytes.
inline UINT rfbLzoBound(UINT n)
{
    return n + n / 16 + 64 + 3;
}
