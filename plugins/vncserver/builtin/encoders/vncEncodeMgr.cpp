/*
 * Owns the encoder for one client connection and switches it when the client asks for another
 * encoding. Zlib, ZlibHex, Ultra, Ultra2 and Tight encoders are parked in the m_hold_* fields when
 * left and reused when chosen again; other encoders are deleted and rebuilt. The manager remembers
 * the client's format and the cursor, cache, compression and quality settings, and pushes them
 * into each new encoder. It sizes the client buffer to the encoder's RequiredBuffSize for the
 * screen reported by the vncBuffer's desktop. EncodeRect dispatches on the *_in_use flags and
 * needs SetBuffer to have been called first, since it reads the buffer's frame.
 */
#include "vncEncodeMgr.h"

#include <cstdlib>
#include <cstring>

#include "../capture/vncBuffer.h"
#include "../capture/vncDesktop.h"
#include "../server/VNCLog.h"
#include "vncEncodeHexT.h"
#include "vncEncodeRRE.h"
#include "vncEncodeTight.h"
#include "vncEncodeUltra.h"
#include "vncEncodeZlib.h"
#include "vncEncoder.h"

namespace
{
// Signatures passed to vnclog as the context of each message.
constexpr char SetEncodingSignature[] = "BOOL vncEncodeMgr::SetEncoding(CARD32, BOOL)";
constexpr char CheckBufferSignature[] = "BOOL vncEncodeMgr::CheckBuffer()";
constexpr char ClientFormatSignature[] = "BOOL vncEncodeMgr::SetClientFormat(rfbPixelFormat&)";
constexpr char PaletteSignature[] = "BOOL vncEncodeMgr::GetPalette(RGBQUAD*, UINT)";
}

vncEncodeMgr::vncEncodeMgr() = default;

vncEncodeMgr::~vncEncodeMgr()
{
    // A parked encoder that is also the current one is skipped here, so the delete of m_encoder
    // after the loop frees it exactly once.
    for (vncEncoder* kept : {m_hold_zlib_encoder, m_hold_ultra_encoder, m_hold_ultra2_encoder, m_hold_zlibhex_encoder,
             m_hold_tight_encoder}) {
        if (kept != nullptr && kept != m_encoder) {
            delete kept;
        }
    }
    delete m_encoder;
    free(m_clientbuff);
}

void vncEncodeMgr::CopyScreenInfo()
{
    if (m_buffer != nullptr && m_buffer->Desktop() != nullptr) {
        m_buffer->Desktop()->CopyScreenInfo(&m_scrinfo);
    }
}

BOOL vncEncodeMgr::CheckClientBuffer()
{
    CopyScreenInfo();
    // Until the client sends a format, the client is taken to use the screen's format.
    if (!m_clientfmtset) {
        m_clientformat = m_scrinfo.format;
        m_clientfmtset = TRUE;
    }
    // Creates a Raw encoder on first use so a buffer size can be asked for.
    if (m_encoder == nullptr && !SetEncoding(rfbEncoding::Raw, FALSE)) {
        return FALSE;
    }
    // The buffer is reallocated only when the size changes; a size of 0 still gets a 1-byte block,
    // and a failed allocation records size 0 so the next call tries again.
    const UINT size = m_encoder->RequiredBuffSize(m_scrinfo.framebufferWidth, m_scrinfo.framebufferHeight);
    if (size != m_clientbuffsize) {
        vnclog(9, CheckBufferSignature, "request client buffer[%u]\n", size);
        free(m_clientbuff);
        m_clientbuff = static_cast<BYTE*>(calloc(size ? size : 1, 1));
        if (m_clientbuff == nullptr) {
            m_clientbuffsize = 0;
            return FALSE;
        }
        m_clientbuffsize = size;
    }
    return TRUE;
}

BOOL vncEncodeMgr::CheckBuffer()
{
    return CheckClientBuffer();
}

void vncEncodeMgr::SetBuffer(vncBuffer* buffer)
{
    m_buffer = buffer;
    CheckClientBuffer();
}

BOOL vncEncodeMgr::SetEncoding(CARD32 encoding, BOOL reinitialize)
{
    // Ultra2 needs a 32-bit screen; on a 16-bit screen a request for it selects Hextile.
    if (m_scrinfo.format.bitsPerPixel != 32 && encoding == CARD32(rfbEncoding::Ultra2)) {
        encoding = rfbEncoding::Hextile;
    }
    // Asking for the current encoding while an encoder exists changes nothing, even with
    // reinitialize set.
    if (encoding == m_encoding && m_encoder != nullptr) {
        return TRUE;
    }
    if (reinitialize) {
        // Reinitializing rebuilds the current encoding, ignoring the argument, and only after the
        // buffer's own CheckBuffer succeeds.
        encoding = m_encoding;
        if (m_buffer == nullptr || !m_buffer->CheckBuffer()) {
            return FALSE;
        }
    } else {
        m_encoding = encoding;
    }

    // The flags tell which family the outgoing encoder belongs to: a kept family goes back to its
    // hold field, anything else is deleted.
    if (m_encoder != nullptr) {
        if (zlib_encoder_in_use) {
            m_hold_zlib_encoder = m_encoder;
        } else if (ultra_encoder_in_use) {
            m_hold_ultra_encoder = m_encoder;
        } else if (ultra2_encoder_in_use) {
            m_hold_ultra2_encoder = m_encoder;
        } else if (zlibhex_encoder_in_use) {
            m_hold_zlibhex_encoder = m_encoder;
        } else if (tight_encoder_in_use) {
            m_hold_tight_encoder = m_encoder;
        } else {
            delete m_encoder;
        }
        m_encoder = nullptr;
    }
    // All flags are cleared here and the chosen case sets at most one.
    zlib_encoder_in_use = false;
    ultra_encoder_in_use = false;
    ultra2_encoder_in_use = false;
    zlibhex_encoder_in_use = false;
    tight_encoder_in_use = false;

    switch (encoding) {
    case rfbEncoding::Raw:
        vnclog(9, SetEncodingSignature, "raw encoder requested\n");
        m_encoder = new vncEncoder;
        break;
    case rfbEncoding::RRE:
        vnclog(9, SetEncodingSignature, "RRE encoder requested\n");
        m_encoder = new vncEncodeRRE;
        break;
    case rfbEncoding::CoRRE:
        vnclog(9, SetEncodingSignature, "CoRRE encoder requested\n");
        m_encoder = new vncEncodeCoRRE;
        break;
    case rfbEncoding::Hextile:
        vnclog(9, SetEncodingSignature, "Hextile encoder requested\n");
        m_encoder = new vncEncodeHexT;
        break;
    case rfbEncoding::Zlib: {
        vnclog(9, SetEncodingSignature, "Zlib encoder requested\n");
        if (m_hold_zlib_encoder == nullptr) {
            m_hold_zlib_encoder = new vncEncodeZlib;
        }
        m_encoder = m_hold_zlib_encoder;
        zlib_encoder_in_use = true;
        // Streams are prepared again on every selection, whether the encoder is new or reused.
        static_cast<vncEncodeZlib*>(m_encoder)->PrepareStreams(0);
        break;
    }
    case rfbEncoding::ZlibHex: {
        vnclog(9, SetEncodingSignature, "ZlibHex encoder requested\n");
        if (m_hold_zlibhex_encoder == nullptr) {
            m_hold_zlibhex_encoder = new vncEncodeZlibHex;
        }
        m_encoder = m_hold_zlibhex_encoder;
        zlibhex_encoder_in_use = true;
        static_cast<vncEncodeZlibHex*>(m_encoder)->PrepareStreams(0);
        break;
    }
    case rfbEncoding::Ultra:
        vnclog(9, SetEncodingSignature, "Ultra encoder requested\n");
        if (m_hold_ultra_encoder == nullptr) {
            m_hold_ultra_encoder = new vncEncodeUltra;
        }
        m_encoder = m_hold_ultra_encoder;
        ultra_encoder_in_use = true;
        // Ultra viewers draw no cursor shapes and use no cache; the capture resends the cursor
        // (the cache clearing below raises that flag).
        m_use_xcursor = 0;
        m_use_richcursor = 0;
        m_use_cache = 0;
        if (m_buffer != nullptr) {
            m_buffer->EnableCache(FALSE);
        }
        break;
    case rfbEncoding::Ultra2:
        vnclog(9, SetEncodingSignature, "Ultra encoder requested\n");
        if (m_scrinfo.format.bitsPerPixel != 32 || m_clientformat.bitsPerPixel != 32) {
            vnclog(9, SetEncodingSignature, "jpeg encoder is only supported on 32-bit color display\n");
            // Refused before any encoder is set, so m_encoder stays null.
            return FALSE;
        }
        if (m_hold_ultra2_encoder == nullptr) {
            m_hold_ultra2_encoder = new vncEncodeUltra2;
        }
        m_encoder = m_hold_ultra2_encoder;
        ultra2_encoder_in_use = true;
        break;
    case rfbEncoding::Tight: {
        vnclog(9, SetEncodingSignature, "Tight encoder requested\n");
        if (m_hold_tight_encoder == nullptr) {
            m_hold_tight_encoder = new vncEncodeTight;
        }
        m_encoder = m_hold_tight_encoder;
        tight_encoder_in_use = true;
        static_cast<vncEncodeTight*>(m_encoder)->PrepareStreams(0);
        break;
    }
    default:
        vnclog(5, SetEncodingSignature, "unknown encoder requested: %i\n", int(encoding));
        // An unknown encoding leaves no encoder set.
        return FALSE;
    }

    // The local format is set before the remote one.
    m_encoder->Init();
    m_encoder->SetLocalFormat(m_scrinfo.format, m_scrinfo.framebufferWidth, m_scrinfo.framebufferHeight);
    // A stored client format that the new encoder refuses makes the switch fail.
    if (m_clientfmtset && !m_encoder->SetRemoteFormat(m_clientformat)) {
        vnclog(5, SetEncodingSignature, "client pixel format is not supported\n");
        return FALSE;
    }
    // Settings stored on the manager carry over, so the new encoder behaves like the one it
    // replaces.
    m_encoder->m_use_xcursor = m_use_xcursor;
    m_encoder->m_use_richcursor = m_use_richcursor;
    m_encoder->m_use_lastrect = m_use_lastrect;
    m_encoder->SetCompressLevel(UINT(m_compresslevel));
    m_encoder->SetQualityLevel(UINT(m_qualitylevel));
    m_encoder->SetFineQualityLevel(UINT(m_finequalitylevel));
    m_encoder->SetSubsampling(m_subsampling);

    if (m_buffer != nullptr) {
        // Clearing the cache and invalidating the frame make the new encoder send the whole
        // screen.
        m_buffer->ClearCache();
        // Makes the whole screen compare as changed.
        m_buffer->InvalidateFrame();
    }
    m_encoder->SetScreenOffset(m_SWOffsetx, m_SWOffsety);
    // The new encoder may need a different buffer size.
    return CheckClientBuffer();
}

BOOL vncEncodeMgr::SetClientFormat(rfbPixelFormat& format)
{
    vnclog(9, ClientFormatSignature, "SetClientFormat called\n");
    // The current encoder judges the format before it is kept anywhere: a refused one leaves the
    // previous format, its translation and the client buffer sized for it untouched.
    if (m_encoder == nullptr && !CheckClientBuffer()) {
        return FALSE;
    }
    if (!m_encoder->SetRemoteFormat(format)) {
        return FALSE;
    }
    m_clientformat = format;
    m_clientfmtset = TRUE;
    // The buffer size can depend on the client's depth, as Hextile's per-tile allowance does.
    return CheckBuffer();
}

BOOL vncEncodeMgr::GetPalette(RGBQUAD* quadlist, UINT ncolours)
{
    if (m_encoder == nullptr) {
        vnclog(8, PaletteSignature, "GetPalette called but no encoder set\n");
        return FALSE;
    }
    return m_encoder->GetRemotePalette(quadlist, ncolours);
}

UINT vncEncodeMgr::GetNumCodedRects(const rfb::Rect& rect)
{
    if (m_encoder == nullptr) {
        return 0;
    }
    if (tight_encoder_in_use || zlibhex_encoder_in_use) {
        // Tight and ZlibHex count their rectangles with their own method.
        return m_encoder->NumCodedRectsTight(rect);
    }
    return m_encoder->NumCodedRects(rect);
}

UINT vncEncodeMgr::EncodeRect(const rfb::Rect& rect, VSocket* outConn)
{
    // Returns 0 when there is no frame or no encoder, i.e. nothing was encoded.
    BYTE* frame = m_buffer != nullptr ? m_buffer->Frame() : nullptr;
    if (frame == nullptr || m_encoder == nullptr) {
        VNCLog::Print(5, "no client back-buffer available in EncodeRect\n");
        return 0;
    }
    // The zlib, ultra and tight families get the socket as well as the client buffer; Raw, RRE,
    // CoRRE and Hextile code into the client buffer only.
    if (zlib_encoder_in_use) {
        return m_encoder->EncodeRectZlib(frame, outConn, m_clientbuff, rect, false);
    }
    if (ultra_encoder_in_use || ultra2_encoder_in_use) {
        return m_encoder->EncodeRectUltra(frame, outConn, m_clientbuff, rect);
    }
    if (tight_encoder_in_use || zlibhex_encoder_in_use) {
        return m_encoder->EncodeRectTight(frame, outConn, m_clientbuff, rect);
    }
    return m_encoder->EncodeRect(frame, m_clientbuff, rect);
}

void vncEncodeMgr::SetCompressLevel(int level)
{
    // The value is kept so SetEncoding can give it to later encoders, and applied at once to the
    // current one.
    m_compresslevel = level;
    if (m_encoder != nullptr) {
        m_encoder->SetCompressLevel(UINT(level));
    }
}

void vncEncodeMgr::SetQualityLevel(int level)
{
    m_qualitylevel = level;
    if (m_encoder != nullptr) {
        m_encoder->SetQualityLevel(UINT(level));
    }
}

void vncEncodeMgr::SetFineQualityLevel(int level)
{
    m_finequalitylevel = level;
    if (m_encoder != nullptr) {
        m_encoder->SetFineQualityLevel(UINT(level));
    }
}

void vncEncodeMgr::SetSubsampling(int value)
{
    m_subsampling = value;
    if (m_encoder != nullptr) {
        m_encoder->SetSubsampling(value);
    }
}

void vncEncodeMgr::EnableLastRect(BOOL on)
{
    // Stored as 0 or 1, whatever non-zero BOOL is passed.
    m_use_lastrect = on ? 1 : 0;
    if (m_encoder != nullptr) {
        m_encoder->m_use_lastrect = m_use_lastrect;
    }
}

void vncEncodeMgr::EnableXCursor(BOOL on)
{
    m_use_xcursor = on ? 1 : 0;
    if (m_encoder != nullptr) {
        m_encoder->m_use_xcursor = m_use_xcursor;
    }
}

void vncEncodeMgr::EnableRichCursor(BOOL on)
{
    m_use_richcursor = on ? 1 : 0;
    if (m_encoder != nullptr) {
        m_encoder->m_use_richcursor = m_use_richcursor;
    }
}

void vncEncodeMgr::EnableCache(BOOL on)
{
    // The cache setting goes to the buffer, not the encoder; selecting Ultra turns it off again.
    m_use_cache = on ? 1 : 0;
    if (m_buffer != nullptr) {
        m_buffer->EnableCache(m_use_cache);
    }
}

void vncEncodeMgr::SetScreenOffset(int x, int y)
{
    // Kept for later encoders, which SetEncoding gives the same offset.
    m_SWOffsetx = x;
    m_SWOffsety = y;
    if (m_encoder != nullptr) {
        m_encoder->SetScreenOffset(x, y);
    }
}
