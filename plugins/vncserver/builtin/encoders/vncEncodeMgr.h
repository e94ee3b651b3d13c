#pragma once

#include "../capture/rfbRegion.h"
#include "../capture/rfbServerInit.h"
#include "EncoderTypes.h"

class VSocket;
class vncBuffer;
class vncEncoder;

// The per-viewer encoder manager: turns encoding numbers into encoders, keeps the compressing
// encoders for the whole session, holds the viewer's format and the output buffer, and hands
// every changed rectangle to the current encoder. Used from the session's threads under the
// desktop's lock; takes no lock of its own.
class vncEncodeMgr
{
public:
    vncEncodeMgr();
    ~vncEncodeMgr();

    vncEncodeMgr(const vncEncodeMgr&) = delete;
    vncEncodeMgr& operator=(const vncEncodeMgr&) = delete;

    BOOL SetEncoding(CARD32 encoding, BOOL reinitialize);
    BOOL CheckBuffer();
    void SetBuffer(vncBuffer* buffer);
    BOOL SetClientFormat(rfbPixelFormat& format);
    BOOL GetPalette(RGBQUAD* quadlist, UINT ncolours);
    UINT GetNumCodedRects(const rfb::Rect& rect);
    UINT EncodeRect(const rfb::Rect& rect, VSocket* outConn);

    // The values the session keeps here and hands to the current encoder as well.
    void SetCompressLevel(int level);
    void SetQualityLevel(int level);
    void SetFineQualityLevel(int level);
    void SetSubsampling(int value);
    void EnableLastRect(BOOL on);
    void EnableXCursor(BOOL on);
    void EnableRichCursor(BOOL on);
    void EnableCache(BOOL on);
    void SetScreenOffset(int x, int y);

    vncEncoder* GetEncoder() const { return m_encoder; }
    vncBuffer* Buffer() const { return m_buffer; }
    BYTE* GetClientBuffer() const { return m_clientbuff; }
    UINT GetClientBuffSize() const { return m_clientbuffsize; }
    const rfbPixelFormat& GetClientFormat() const { return m_clientformat; }
    const rfbServerInitMsg& GetScreenInfo() const { return m_scrinfo; }
    CARD32 GetEncoding() const { return m_encoding; }
    BOOL IsXCursorEnabled() const { return m_use_xcursor; }
    BOOL IsRichCursorEnabled() const { return m_use_richcursor; }
    BOOL IsCacheEnabled() const { return m_use_cache; }

private:
    // The buffer check of CheckBuffer; `selectRaw` picks encoding 0 when none is current.
    BOOL CheckClientBuffer();
    void CopyScreenInfo();

    BYTE* m_clientbuff{nullptr};
    UINT m_clientbuffsize{0};
    rfbPixelFormat m_clientformat{};
    BOOL m_clientfmtset{FALSE};
    vncEncoder* m_encoder{nullptr};
    bool zlib_encoder_in_use{false};
    vncEncoder* m_hold_zlib_encoder{nullptr};
    bool ultra_encoder_in_use{false};
    vncEncoder* m_hold_ultra_encoder{nullptr};
    vncEncoder* m_hold_ultra2_encoder{nullptr};
    bool zlibhex_encoder_in_use{false};
    vncEncoder* m_hold_zlibhex_encoder{nullptr};
    bool tight_encoder_in_use{false};
    vncEncoder* m_hold_tight_encoder{nullptr};
    int m_compresslevel{6};
    int m_qualitylevel{-1};
    int m_finequalitylevel{-1};
    int m_subsampling{2};
    int m_use_lastrect{0};
    int m_use_xcursor{0};
    int m_use_richcursor{0};
    int m_use_cache{0};
    int m_SWOffsetx{0};
    int m_SWOffsety{0};
    vncBuffer* m_buffer{nullptr};
    rfbServerInitMsg m_scrinfo{};
    CARD32 m_encoding{0};
    bool ultra2_encoder_in_use{false};
};
