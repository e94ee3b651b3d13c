#pragma once

#include "ZlibStream.h"
#include "vncEncoder.h"

// Tight (7): rectangles cut into pieces of at most 2048 columns and 65536 pixels, uniform areas
// sent as fills (with LastRect), and per piece a fill, two-colour bitmap, palette, full-colour or
// JPEG form over persistent zlib streams. Queues all but the last piece's data itself.
class vncEncodeTight : public vncEncoder
{
public:
    static constexpr int HeaderBufferSize = 12 + 8 + 256 * 4;
    static constexpr int MaxArea = 65536;
    static constexpr int MaxWidth = 2048;

    vncEncodeTight();
    ~vncEncodeTight() override;

    UINT RequiredBuffSize(UINT width, UINT height) override;
    UINT NumCodedRectsTight(rfb::Rect rect) override;
    UINT EncodeRectTight(BYTE* source, VSocket* outConn, BYTE* dest, rfb::Rect rect) override;

    void PrepareStreams(BYTE unused);

    // Appends a compact length to the header buffer (for tests: into out, returning its bytes).
    static int CompactLength(UINT n, BYTE* out);
    int PaletteCount() const { return m_paletteCount; }
    int JpegPieces() const { return m_jpegPieces; }

    struct ErrorManager;

protected:
    struct PaletteNode
    {
        PaletteNode* next;
        int index;
        uint32_t colour;
    };
    struct PaletteEntry
    {
        PaletteNode* node;
        int count;
    };

    UINT EncodeSplit(int x, int y, int w, int h);
    int EncodePiece(int x, int y, int w, int h);
    void WriteRectHeader(int x, int y, int w, int h);
    int WriteFill();
    int WriteTwoColour(int w, int h);
    int WritePaletteRect(int w, int h);
    // Appends the palette's colours and compresses the n index bytes in workBuffer.
    int WritePaletteColours(int n);
    int WriteFullColour(int w, int h);
    int WriteJpeg(int x, int y, int w, int h);
    int CompressToOutput(int streamId, int n, int level);
    void AppendCompactLength(UINT n);
    void Queue(const BYTE* data, UINT length);

    // Colour analysis in raster order over w × h pixels, rows pitch pixels apart; clientColour
    // turns a (masked) pixel into the client format.
    // exactColours: clientColour keeps different pixels apart, so that counting pixel values
    // counts palette colours.
    template <typename P, typename ClientColour>
    void Analyse(const P* pixels, int w, int h, int pitch, P mask, ClientColour clientColour, bool exactColours);
    // Notes a pixel value among those seen in this piece; true when it is new.
    bool SeenFirst(uint32_t value);
    void SeenReset();
    template <typename P>
    void AnalyseColours(const P* pixels, int n);
    template <typename P>
    void AnalyseLocalColours(const P* pixels, int w, int h, int pitch);
    void PaletteReset();
    int PaletteAdd(uint32_t colour, int count, int bits);
    int PaletteIndex(uint32_t colour, int bits) const;
    uint32_t TranslatedColour(uint32_t local);
    // Where a 32-bit client pixel's red, green and blue bytes sit, as shifts of its value read in
    // host order.
    struct Rgb24
    {
        int red;
        int green;
        int blue;
        BYTE* Put(uint32_t p, BYTE* out) const
        {
            out[0] = BYTE(p >> red);
            out[1] = BYTE(p >> green);
            out[2] = BYTE(p >> blue);
            return out + 3;
        }
    };
    Rgb24 Rgb24Shifts() const;
    // Packs w × h 32-bit pixels, rows pitch bytes apart, to three bytes each from the start of
    // workBuffer; the byte count.
    int PackRgb24(const BYTE* from, int w, int h, size_t pitch);
    int PackRgb24(int count);
    void JpegRowFromBuffer(BYTE* row, int r, int w) const;
    // Translates the piece in progress into workBuffer unless that happened already.
    void EnsureTranslated();

    bool IsUniformBlock(int x, int y, int w, int h, uint32_t& colour, bool mustMatch) const;
    uint32_t LocalPixel(int x, int y) const;
    void FindUniformArea(int x, int y, int w, int h, uint32_t colour, int& wBest, int& hBest) const;
    void GrowUniformArea(int x, int y, int w, int h, uint32_t colour, int& xB, int& yB, int& wB, int& hB) const;
    // Whether every local pixel of the area is colour.
    bool AreaIs(int x, int y, int w, int h, uint32_t colour) const;
    bool JpegAllowed() const;

    int m_paletteCount{0};
    int m_paletteLimit{0};
    uint32_t m_background{0};
    uint32_t m_foreground{0};
    PaletteEntry m_entries[256]{};
    PaletteNode* m_buckets[256]{};
    PaletteNode m_nodes[256]{};
    ZlibStream* m_streams[4]{};
    BYTE* m_headerBuffer{nullptr};
    int m_headerLength{0};
    BYTE* m_workBuffer{nullptr};
    // The palette node of each pixel of the piece, from the last colour analysis when it found a
    // palette with the first two colours apart (m_nodeMapValid); MaxArea bytes.
    BYTE* m_nodeMap{nullptr};
    bool m_nodeMapValid{false};
    int m_lastNode{0};
    int m_workSize{0};
    // The pixel values seen by the colour count: a hash set whose slots belong to the piece
    // whose stamp they carry, so that a new piece clears nothing.
    static constexpr int SeenSlots = 1024;
    uint32_t m_seenValues[SeenSlots]{};
    uint32_t m_seenStamps[SeenSlots]{};
    uint32_t m_seenStamp{0};
    bool m_pack24{false};
    int m_levelIndex{0};

    // The call in progress.
    BYTE* m_source{nullptr};
    BYTE* m_dest{nullptr};
    VSocket* m_conn{nullptr};
    rfb::Rect m_piece;
    bool m_translated{false};
    bool m_failed{false};
    int m_jpegPieces{0};
};
