#pragma once

#include "../capture/rfbRegion.h"
#include "../capture/rfbServerInit.h"
#include "EncoderTypes.h"
#include "rfbTranslate.h"

#include <cstdlib>

class VSocket;
class vncDesktop;

// The base of every encoder and the raw encoder itself: formats, translation, tuning values,
// the rectangle header, the colour map of palettized viewers and cursor shape updates. One
// session owns it through its manager; it takes no lock.
class vncEncoder
{
public:
    // 8-bit true colour for palettized viewers of a true-colour desktop.
    static const rfbPixelFormat BGR233;
    static constexpr int HeaderSize = 12;

    vncEncoder();
    virtual ~vncEncoder();

    vncEncoder(const vncEncoder&) = delete;
    vncEncoder& operator=(const vncEncoder&) = delete;

    virtual void Init();
    virtual UINT RequiredBuffSize(UINT width, UINT height);
    virtual UINT NumCodedRects(const rfb::Rect& rect);
    virtual UINT NumCodedRectsTight(rfb::Rect rect);
    virtual void Translate(BYTE* source, BYTE* dest, const rfb::Rect& rect);
    virtual UINT EncodeRect(BYTE* source, BYTE* dest, const rfb::Rect& rect);
    virtual UINT EncodeRectZlib(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect, bool flag);
    virtual UINT EncodeRectUltra(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect);
    virtual UINT EncodeRectTight(BYTE* source, VSocket* outConn, BYTE* dest, rfb::Rect rect);
    // Ends an update whose rectangle count was announced as unknown (LastRect follows).
    virtual void FlushQueue(VSocket* outConn);

    BOOL SetLocalFormat(const rfbPixelFormat& format, int width, int height);
    BOOL SetRemoteFormat(const rfbPixelFormat& format);
    BOOL SetTranslateFunction();
    BOOL GetRemotePalette(RGBQUAD* quadlist, UINT ncolours);

    void SetCompressLevel(UINT level) { m_compresslevel = level >= 10 ? 6 : int(level); }
    void SetQualityLevel(UINT level) { m_qualitylevel = level >= 10 ? -1 : int(level); }
    void SetFineQualityLevel(UINT level) { m_finequalitylevel = level >= 101 ? -1 : int(level); }
    void SetSubsampling(int value) { m_subsampling = value; }
    void SetScreenOffset(int x, int y)
    {
        m_SWOffsetx = x;
        m_SWOffsety = y;
    }
    BOOL IsCursorShapeEnabled() const { return m_use_xcursor || m_use_richcursor; }

    BOOL SendEmptyCursorShape(VSocket* outConn);
    BOOL SendCursorShape(VSocket* outConn, vncDesktop* desktop);
    BOOL SendXCursorShape(VSocket* outConn, BYTE* maskBuffer, int hotX, int hotY, int width, int height);
    BOOL SendRichCursorShape(VSocket* outConn, BYTE* mask, BYTE* pixels, int hotX, int hotY, int width, int height);

    // Forgets the cached pointer size, so that the next cursor reads the user's settings again.
    static void ResetPointerSizeCache();

    const rfbPixelFormat& LocalFormat() const { return m_localformat; }
    const rfbPixelFormat& RemoteFormat() const { return m_remoteformat; }
    const rfbPixelFormat& TransFormat() const { return m_transformat; }
    rfbTranslateFn TranslateFunction() const { return m_transfunc; }
    int CompressLevel() const { return m_compresslevel; }
    int QualityLevel() const { return m_qualitylevel; }
    int FineQualityLevel() const { return m_finequalitylevel; }
    int Subsampling() const { return m_subsampling; }

    // Switches the manager writes directly.
    int m_use_lastrect{0};
    int m_use_xcursor{0};
    int m_use_richcursor{0};

    // Writes the 12-byte header at dest: position less the screen offset, size, encoding.
    void WriteHeader(BYTE* dest, const rfb::Rect& rect, int32_t encoding) const;
    // The rectangle's pixels as the client wants them, rows back to back: straight from the frame
    // when they need no translation and span whole frame rows, else translated into buffer.
    const BYTE* ClientPixels(BYTE* source, BYTE* buffer, const rfb::Rect& rect);

protected:
    // A translation built apart from the encoder's own, kept only when it is complete.
    struct Translation
    {
        rfbPixelFormat format{};
        rfbTranslateFn function{nullptr};
        char* table{nullptr};
        Translation() = default;
        Translation(const Translation&) = delete;
        Translation& operator=(const Translation&) = delete;
        ~Translation() { free(table); }
    };
    static BOOL BuildTranslation(const rfbPixelFormat& local, const rfbPixelFormat& remote, Translation& result);
    void CommitTranslation(Translation& translation);

    // The header of a cursor pseudo-rectangle: hot spot, size, encoding.
    static void WriteCursorHeader(BYTE* dest, int hotX, int hotY, int width, int height, int32_t encoding);
    UINT ClientBytesPerPixel() const { return m_remoteformat.bitsPerPixel / 8; }

    rfbTranslateFn m_transfunc{rfbTranslateCopy};
    char* m_transtable{nullptr};
    char* m_localpalette{nullptr};
    rfbPixelFormat m_localformat{};
    rfbPixelFormat m_remoteformat{};
    rfbPixelFormat m_transformat{};
    int m_bytesPerRow{0};
    int m_width{0};
    int m_height{0};
    int m_SWOffsetx{0};
    int m_SWOffsety{0};

public:
    // Byte counts the compressing encoders keep and log when they end.
    int rawdata{0};
    int protocol{0};
    int compressed{0};
    int transmitted{0};

protected:
    int m_compresslevel{6};
    int m_qualitylevel{-1};
    int m_finequalitylevel{-1};
    int m_subsampling{2};
};

// Big-endian stores of the wire formats.
inline void rfbPut16(BYTE* at, uint32_t value)
{
    at[0] = BYTE(value >> 8);
    at[1] = BYTE(value);
}
inline void rfbPut32(BYTE* at, uint32_t value)
{
    at[0] = BYTE(value >> 24);
    at[1] = BYTE(value >> 16);
    at[2] = BYTE(value >> 8);
    at[3] = BYTE(value);
}
