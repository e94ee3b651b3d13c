#pragma once

#include "ZlibStream.h"
#include "vncEncodeHexT.h"
#include "vncEncoder.h"

// Zlib (6): each rectangle's translated pixels through the session's one deflate stream.
class vncEncodeZlib : public vncEncoder
{
public:
    vncEncodeZlib();
    ~vncEncodeZlib() override;

    void Init() override;
    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRects(const rfb::Rect& rect) override;
    UINT EncodeRectZlib(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect, bool flag) override;
    void FlushQueue(VSocket* outConn) override;

    // Called by the manager each time Zlib becomes current; does not touch the stream.
    void PrepareStreams(BYTE unused);

    int BufferCapacity() const { return m_bufflen; }
    const ZlibStream& Stream() const { return *m_stream; }

protected:
    UINT EncodeOneRect(BYTE* source, VSocket* outConn, BYTE* dest, const rfb::Rect& rect);

    BYTE* m_buffer{nullptr};
    int m_bufflen{0};
    ZlibStream* m_stream{nullptr};
};

// ZlibHex (8): Hextile tiles whose larger bodies go through two deflate streams; the encoder
// queues most of its output on the socket itself and leaves the number of rectangles open.
class vncEncodeZlibHex : public vncEncoder, private rfbHextile::TileSink
{
public:
    static constexpr int QueueCapacity = 131072;
    static constexpr UINT RowFlush = 1400;

    vncEncodeZlibHex();
    ~vncEncodeZlibHex() override;

    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRectsTight(rfb::Rect rect) override;
    UINT EncodeRectTight(BYTE* source, VSocket* outConn, BYTE* dest, rfb::Rect rect) override;
    void FlushQueue(VSocket* outConn) override;

    void AppendToQueue(const BYTE* data, int length, VSocket* outConn);
    void SendQueue(VSocket* outConn);
    void PrepareStreams(BYTE unused);
    int CompressData(BYTE* input, BYTE* output, int length, ZlibStream* stream);

    virtual UINT EncodeTiles8(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h);
    virtual UINT EncodeTiles16(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h);
    virtual UINT EncodeTiles32(BYTE* source, BYTE* dest, VSocket* outConn, int x, int y, int w, int h);

    int QueueFill() const { return m_queueLength; }

private:
    int CompressHex(BYTE* input, BYTE* output, int length) override;
    int CompressRaw(BYTE* input, BYTE* output, int length) override;
    UINT RowDone(BYTE* output, UINT position) override;
    // A stream that took input and then failed leaves the viewer's out of step: the session ends.
    UINT StreamBroken(VSocket* outConn);

    BYTE* m_queue{nullptr};
    int m_queueLength{0};
    int m_queueSize{QueueCapacity};
    ZlibStream* m_rawStream{nullptr};
    ZlibStream* m_hexStream{nullptr};
    VSocket* m_conn{nullptr};
    bool m_failed{false};
};
