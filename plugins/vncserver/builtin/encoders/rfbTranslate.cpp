/*
 * Converts rectangles of local pixels into the viewer's pixel format through lookup tables, and
 * exports those converters and their table builders in one table indexed by pixel size. A single
 * table has an entry for every possible input pixel value. A triple table holds one run per
 * channel, and the entries picked from the three runs are ORed into the output pixel. Each init
 * function frees and rebuilds *table from the two formats, so the table must be rebuilt whenever
 * either format changes before the matching translate function uses it. For 32-bit input with
 * 8-bit channels, a triple table found to equal a fixed formula lets rows be computed
 * arithmetically in vectorised loops instead.
 */
#include "rfbTranslate.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <standin/Screen.h>

#include "../server/VNCLog.h"

namespace
{

// Reverses the bytes of a 2- or 4-byte value and leaves a single byte unchanged; for example
// 0x1234 becomes 0x3412.
template <typename T>
T swapped(T value)
{
    if constexpr (sizeof(T) == 2) {
        return T(((value & 0xFF) << 8) | (value >> 8));
    } else if constexpr (sizeof(T) == 4) {
        return T(((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24));
    } else {
        return value;
    }
}

// Truncates the packed pixel to the output width, then swaps its bytes when the two formats differ
// in byte order. Single-byte output is never swapped.
template <typename Out>
Out ordered(uint32_t value, const rfbPixelFormat* in, const rfbPixelFormat* out)
{
    const Out entry = Out(value);
    return (sizeof(Out) > 1 && (in->bigEndian != 0) != (out->bigEndian != 0)) ? swapped(entry) : entry;
}

// Nearest value, halves upward.
inline uint32_t scaled(uint32_t v, uint32_t inMax, uint32_t outMax)
{
    // Example: v = 15, inMax = 31, outMax = 63 gives (945 + 15) / 31 = 30. With v = 1, inMax = 3,
    // outMax = 255 the result is 85.
    return (v * outMax + inMax / 2) / inMax;
}

// The table is indexed by the raw input pixel. The stride is counted in input pixels, so
// bytesBetweenInputLines is expected to be a multiple of sizeof(In). Output rows are packed with
// no gap, and a width of zero or less writes nothing.
template <typename In, typename Out>
void translateSingle(char* table, char* iptr, char* optr, int bytesBetweenInputLines, int width, int height)
{
    const Out* lut = reinterpret_cast<const Out*>(table);
    const In* ip = reinterpret_cast<const In*>(iptr);
    Out* op = reinterpret_cast<Out*>(optr);
    const int stride = bytesBetweenInputLines / int(sizeof(In));
    for (; height > 0; --height) {
        if (width <= 0) {
            return;
        }
        for (int x = 0; x < width; ++x) {
            *op++ = lut[ip[x]];
        }
        ip += stride;
    }
}

// 32-bit local pixels with channels of 8 bits, as a screen has them: the triple table's entry k of a
// channel with output maximum M is (k * M + 127) / 255 in place, which the rows below compute
// instead of reading three tables per pixel, so that the compiler can do many pixels at once.
// They are used only where the table in hand holds exactly these entries, so the pixels are the
// table's to the bit.
struct Channels888
{
    // Bit position of each 8-bit channel in the input pixel (red, green, blue), followed by the
    // output channel maxima and the output shifts.
    unsigned inShift[3];
    uint16_t max[3];
    unsigned outShift[3];
};

template <typename Out, bool Swap>
__attribute__((always_inline)) inline void row888(
    const uint32_t* __restrict ip, Out* __restrict op, int width, const Channels888& c)
{
    const unsigned rs = c.inShift[0], gs = c.inShift[1], bs = c.inShift[2];
    const uint16_t rm = c.max[0], gm = c.max[1], bm = c.max[2];
    const unsigned ors = c.outShift[0], ogs = c.outShift[1], obs = c.outShift[2];
    for (int x = 0; x < width; ++x) {
        const uint32_t p = ip[x];
        // v * M + 127 stays below 65536, where (x + 1 + (x >> 8)) >> 8 is x / 255.
        uint16_t r = uint16_t(uint16_t((p >> rs) & 255) * rm + 127);
        uint16_t g = uint16_t(uint16_t((p >> gs) & 255) * gm + 127);
        uint16_t b = uint16_t(uint16_t((p >> bs) & 255) * bm + 127);
        // Example: v = 255 and M = 255 give 65152; (65152 + 1 + 254) >> 8 = 255, which matches
        // 65152 / 255. With v = 128 and M = 31: 4095 becomes 16.
        r = uint16_t((r + 1 + (r >> 8)) >> 8);
        g = uint16_t((g + 1 + (g >> 8)) >> 8);
        b = uint16_t((b + 1 + (b >> 8)) >> 8);
        uint32_t v = (uint32_t(r) << ors) | (uint32_t(g) << ogs) | (uint32_t(b) << obs);
        // The swap is applied to the packed pixel, so it agrees with the byte order that ordered
        // gives the table entries.
        if constexpr (Swap && sizeof(Out) == 4) {
            v = __builtin_bswap32(v);
        } else if constexpr (Swap && sizeof(Out) == 2) {
            v = __builtin_bswap16(uint16_t(v));
        }
        op[x] = Out(v);
    }
}

}

// One function per output kind, each also built for AVX2 and chosen when the processor has it.
namespace rfbTranslateRows
{
// Function multi-versioning is an x86 matter; elsewhere the compiler's own vectorising does. The
// sanitizers' run-time is not up yet when the loader picks a version, so they get the plain one.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define RFB_ROW888_ATTRIBUTES \
    __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic"), target_clones("avx2", "default")))
#else
// Same optimisation request, without clones.
#define RFB_ROW888_ATTRIBUTES __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#endif
// Each variant is an out-of-line function carrying the attributes, so every clone gets its own
// vectorised copy of the inlined row loop.
#define RFB_ROW888(name, Out, Swap) \
    RFB_ROW888_ATTRIBUTES void \
    name(const uint32_t* __restrict ip, Out* __restrict op, int width, const Channels888& c) \
    { \
        row888<Out, Swap>(ip, op, width, c); \
    }
// There is no swapped 8-bit variant, because a single byte has no byte order.
RFB_ROW888(to8, uint8_t, false)
RFB_ROW888(to16, uint16_t, false)
RFB_ROW888(to16Swapped, uint16_t, true)
RFB_ROW888(to32, uint32_t, false)
RFB_ROW888(to32Swapped, uint32_t, true)
#undef RFB_ROW888
#undef RFB_ROW888_ATTRIBUTES
}

namespace
{

// Whether the triple table holds the entries row888 computes for these formats, filling c. The
// last answer is kept: a table is built from its two formats alone.
template <typename Out>
bool arithmeticTable(const Out* table, const rfbPixelFormat* in, const rfbPixelFormat* out, Channels888& c, bool& swap)
{
    // Requires 32-bit input with 8-bit channels placed within the pixel (shift up to 24). Output
    // maxima up to 255 keep v * M + 127 below 65536, which the row division needs (255 * 255 + 127
    // = 65152). Output shifts below 32 keep the shift defined.
    if (in->bitsPerPixel != 32 || in->redMax != 255 || in->greenMax != 255 || in->blueMax != 255 || out->redMax > 255
        || out->greenMax > 255 || out->blueMax > 255 || in->redShift > 24 || in->greenShift > 24
        || in->blueShift > 24 || out->redShift > 31 || out->greenShift > 31 || out->blueShift > 31) {
        return false;
    }
    c = {{in->redShift, in->greenShift, in->blueShift}, {out->redMax, out->greenMax, out->blueMax},
        {out->redShift, out->greenShift, out->blueShift}};
    swap = sizeof(Out) > 1 && (in->bigEndian != 0) != (out->bigEndian != 0);
    struct Checked
    {
        const void* table = nullptr;
        rfbPixelFormat in{};
        rfbPixelFormat out{};
        bool same = false;
    };
    // Comparing 768 entries per call would be wasted on repeated rectangles. So each thread keeps
    // the answer for the last table pointer and format pair it checked.
    thread_local Checked last;
    if (last.table == table && memcmp(&last.in, in, sizeof(*in)) == 0 && memcmp(&last.out, out, sizeof(*out)) == 0) {
        return last.same;
    }
    bool same = true;
    // With all input maxima at 255, each channel's run is exactly 256 entries long, so channel c
    // starts at c * 256.
    for (int channel = 0; channel < 3 && same; ++channel) {
        for (uint32_t k = 0; k < 256; ++k) {
            // This is scaled(k, 255, M) shifted into place, the same value initTriple stores for
            // these formats.
            const Out entry = Out(((k * c.max[channel] + 127) / 255) << c.outShift[channel]);
            if (table[channel * 256 + int(k)] != (swap ? swapped(entry) : entry)) {
                same = false;
                break;
            }
        }
    }
    last = {table, *in, *out, same};
    return same;
}

template <typename Out>
bool translateArithmetic(const char* table, rfbPixelFormat* in, rfbPixelFormat* out, const uint32_t* ip, Out* op,
    int stride, int width, int height)
{
    Channels888 c;
    bool swap = false;
    if (!arithmeticTable(reinterpret_cast<const Out*>(table), in, out, c, swap)) {
        return false;
    }
    // Input advances by the stride in 32-bit pixels, and output by exactly one packed row.
    for (; height > 0; --height, ip += stride, op += width) {
        if constexpr (sizeof(Out) == 1) {
            rfbTranslateRows::to8(ip, op, width, c);
        } else if constexpr (sizeof(Out) == 2) {
            swap ? rfbTranslateRows::to16Swapped(ip, op, width, c) : rfbTranslateRows::to16(ip, op, width, c);
        } else {
            swap ? rfbTranslateRows::to32Swapped(ip, op, width, c) : rfbTranslateRows::to32(ip, op, width, c);
        }
    }
    return true;
}

template <typename In, typename Out>
void translateTriple(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr,
    int bytesBetweenInputLines, int width, int height)
{
    // Only 32-bit input can pass arithmeticTable, so smaller inputs go straight to the table loop.
    if constexpr (sizeof(In) == 4) {
        // Worth the check of the table only for more than a few pixels.
        if (width >= 16 && height > 0 && size_t(width) * size_t(height) >= 256
            && translateArithmetic(table, in, out, reinterpret_cast<const uint32_t*>(iptr), reinterpret_cast<Out*>(optr),
                bytesBetweenInputLines / 4, width, height)) {
            return;
        }
    }
    // The runs lie back to back. With redMax 31 and greenMax 63, green starts at entry 32 and blue
    // at entry 96.
    const Out* red = reinterpret_cast<const Out*>(table);
    const Out* green = red + in->redMax + 1;
    const Out* blue = green + in->greenMax + 1;
    const unsigned rs = in->redShift, gs = in->greenShift, bs = in->blueShift;
    const uint32_t rm = in->redMax, gm = in->greenMax, bm = in->blueMax;
    const In* ip = reinterpret_cast<const In*>(iptr);
    Out* op = reinterpret_cast<Out*>(optr);
    const int stride = bytesBetweenInputLines / int(sizeof(In));
    for (; height > 0; --height) {
        if (width <= 0) {
            return;
        }
        for (int x = 0; x < width; ++x) {
            const uint32_t p = ip[x];
            *op++ = Out(red[(p >> rs) & rm] | green[(p >> gs) & gm] | blue[(p >> bs) & bm]);
        }
        ip += stride;
    }
}

template <typename Out>
void initSingle(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    // The old table is freed first. If allocation fails, *table is left null.
    free(*table);
    // 256 entries for 8-bit input and 65536 for 16-bit input. The function table has no single
    // translators for 32-bit input.
    const size_t count = size_t(1) << in->bitsPerPixel;
    Out* lut = static_cast<Out*>(malloc(count * sizeof(Out)));
    *table = reinterpret_cast<char*>(lut);
    if (lut == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        // Each possible pixel value is split into its channels and each channel is rescaled to the
        // output maximum.
        const uint32_t r = scaled((uint32_t(i) >> in->redShift) & in->redMax, in->redMax, out->redMax);
        const uint32_t g = scaled((uint32_t(i) >> in->greenShift) & in->greenMax, in->greenMax, out->greenMax);
        const uint32_t b = scaled((uint32_t(i) >> in->blueShift) & in->blueMax, in->blueMax, out->blueMax);
        lut[i] = ordered<Out>((r << out->redShift) | (g << out->greenShift) | (b << out->blueShift), in, out);
    }
}

template <typename Out>
void initTriple(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    free(*table);
    // One entry per possible channel value: for 5-6-5 input that is 32 + 64 + 32 = 128 entries.
    const size_t count = size_t(in->redMax) + in->greenMax + in->blueMax + 3;
    Out* lut = static_cast<Out*>(malloc(count * sizeof(Out)));
    *table = reinterpret_cast<char*>(lut);
    if (lut == nullptr) {
        return;
    }
    Out* at = lut;
    for (uint32_t k = 0; k <= in->redMax; ++k) {
        *at++ = ordered<Out>(scaled(k, in->redMax, out->redMax) << out->redShift, in, out);
    }
    for (uint32_t k = 0; k <= in->greenMax; ++k) {
        *at++ = ordered<Out>(scaled(k, in->greenMax, out->greenMax) << out->greenShift, in, out);
    }
    for (uint32_t k = 0; k <= in->blueMax; ++k) {
        *at++ = ordered<Out>(scaled(k, in->blueMax, out->blueMax) << out->blueShift, in, out);
    }
}

// Guards paletteSource, which the test hook replaces and rfbReadSystemPalette reads.
std::mutex paletteSourceLock;
std::function<unsigned(BYTE palette[256][4])> paletteSource;

template <typename Out>
void initColourMap(const char* signature, char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    vnclog(10, signature, "rfbInitColourMapSingleTable called\n");
    free(*table);
    const size_t count = size_t(1) << in->bitsPerPixel;
    Out* lut = static_cast<Out*>(malloc(count * sizeof(Out)));
    *table = reinterpret_cast<char*>(lut);
    if (lut == nullptr) {
        vnclog(5, signature, "failed to allocate translation table\n");
        return;
    }
    // No mirror display driver exists here; the palette is always the screen's.
    vnclog(10, signature, "Using video Palette\n");
    // Entries at or beyond the count returned are filled below with the eight corner colours,
    // repeating by index bits. Index 5 becomes red 255, green 0, blue 255.
    BYTE palette[256][4] = {};
    const unsigned n = rfbReadSystemPalette(palette);
    vnclog(9, signature, "got %u palette entries\n", n);
    for (unsigned i = n; i < 256; ++i) {
        palette[i][0] = (i & 1) ? 255 : 0;
        palette[i][1] = (i & 2) ? 255 : 0;
        palette[i][2] = (i & 4) ? 255 : 0;
    }
    // For 16-bit input the 256 palette entries repeat across the 65536 table entries, chosen by
    // the low byte of the pixel value.
    for (size_t i = 0; i < count; ++i) {
        const BYTE* e = palette[i & 255];
        // Byte 0 of an entry is taken as red, byte 1 as green and byte 2 as blue. Each is rounded
        // to the output maximum, so 200 with a maximum of 7 becomes 5.
        const uint32_t r = (uint32_t(out->redMax) * e[0] + 127) / 255;
        const uint32_t g = (uint32_t(out->greenMax) * e[1] + 127) / 255;
        const uint32_t b = (uint32_t(out->blueMax) * e[2] + 127) / 255;
        lut[i] = ordered<Out>((r << out->redShift) | (g << out->greenShift) | (b << out->blueShift), in, out);
    }
    vnclog(10, signature, "rfbInitColourMapSingleTable done\n");
}

}

unsigned rfbReadSystemPalette(BYTE palette[256][4])
{
    {
        std::lock_guard<std::mutex> guard(paletteSourceLock);
        if (paletteSource) {
            // A source reporting more than 256 entries is capped to the array's size.
            return std::min(paletteSource(palette), 256u);
        }
    }
    const auto format = standin::screen::format();
    // With no format or a true-colour screen, no entries are read, and the caller falls back to
    // the corner colours for all 256.
    if (!format || format->trueColour) {
        return 0;
    }
    unsigned n = 0;
    for (quint32 colour : format->palette) {
        if (n == 256) {
            break;
        }
        // Bits 16 to 23 go to byte 0, which initColourMap reads as red. Bits 0 to 7 go to byte 2.
        palette[n][0] = BYTE(colour >> 16);
        palette[n][1] = BYTE(colour >> 8);
        palette[n][2] = BYTE(colour);
        palette[n][3] = 0;
        ++n;
    }
    return n;
}

// Replaces the palette source for every later table build. An empty function returns reading to
// the screen format.
void rfbTesting::setPaletteSource(std::function<unsigned(BYTE palette[256][4])> source)
{
    std::lock_guard<std::mutex> guard(paletteSourceLock);
    paletteSource = std::move(source);
}

// Used when input and output pixels are byte-identical. Row length comes from the output format,
// and the output is written as packed rows.
void rfbTranslateCopy(char*, rfbPixelFormat*, rfbPixelFormat* out, char* iptr, char* optr, int bytesBetweenInputLines,
    int width, int height)
{
    if (width <= 0) {
        return;
    }
    const size_t rowBytes = size_t(width) * (out->bitsPerPixel / 8);
    for (; height > 0; --height) {
        memcpy(optr, iptr, rowBytes);
        iptr += bytesBetweenInputLines;
        optr += rowBytes;
    }
}

// Writes zero pixels over the whole packed output rectangle and never reads the input.
void rfbTranslateBlank(char*, rfbPixelFormat*, rfbPixelFormat* out, char*, char* optr, int, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    memset(optr, 0, size_t(width) * size_t(height) * (out->bitsPerPixel / 8));
}

// Wrappers with the common translate signature. Single-table converters have no use for the
// formats.
#define RFB_SINGLE(name, In, Out) \
    void name(char* table, rfbPixelFormat*, rfbPixelFormat*, char* iptr, char* optr, int bytesBetweenInputLines, \
        int width, int height) \
    { \
        translateSingle<In, Out>(table, iptr, optr, bytesBetweenInputLines, width, height); \
    }
#define RFB_TRIPLE(name, In, Out) \
    void name(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr, \
        int bytesBetweenInputLines, int width, int height) \
    { \
        translateTriple<In, Out>(table, in, out, iptr, optr, bytesBetweenInputLines, width, height); \
    }
RFB_SINGLE(rfbTranslateSingleLut8to8, uint8_t, uint8_t)
RFB_SINGLE(rfbTranslateSingleLut8to16, uint8_t, uint16_t)
RFB_SINGLE(rfbTranslateSingleLut8to32, uint8_t, uint32_t)
RFB_SINGLE(rfbTranslateSingleLut16to8, uint16_t, uint8_t)
RFB_SINGLE(rfbTranslateSingleLut16to16, uint16_t, uint16_t)
RFB_SINGLE(rfbTranslateSingleLut16to32, uint16_t, uint32_t)
RFB_TRIPLE(rfbTranslateTripleLut8to8, uint8_t, uint8_t)
RFB_TRIPLE(rfbTranslateTripleLut8to16, uint8_t, uint16_t)
RFB_TRIPLE(rfbTranslateTripleLut8to32, uint8_t, uint32_t)
RFB_TRIPLE(rfbTranslateTripleLut16to8, uint16_t, uint8_t)
RFB_TRIPLE(rfbTranslateTripleLut16to16, uint16_t, uint16_t)
RFB_TRIPLE(rfbTranslateTripleLut16to32, uint16_t, uint32_t)
RFB_TRIPLE(rfbTranslateTripleLut32to8, uint32_t, uint8_t)
RFB_TRIPLE(rfbTranslateTripleLut32to16, uint32_t, uint16_t)
RFB_TRIPLE(rfbTranslateTripleLut32to32, uint32_t, uint32_t)
#undef RFB_SINGLE
#undef RFB_TRIPLE

void rfbInitTrueColourSingleLut8(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initSingle<uint8_t>(table, in, out);
}
void rfbInitTrueColourSingleLut16(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initSingle<uint16_t>(table, in, out);
}
void rfbInitTrueColourSingleLut32(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initSingle<uint32_t>(table, in, out);
}
void rfbInitTrueColourTripleLut8(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initTriple<uint8_t>(table, in, out);
}
void rfbInitTrueColourTripleLut16(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initTriple<uint16_t>(table, in, out);
}
void rfbInitTrueColourTripleLut32(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initTriple<uint32_t>(table, in, out);
}
void rfbInitColourMapSingleTable8(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initColourMap<uint8_t>("void rfbInitColourMapSingleTable8(char**, rfbPixelFormat*, rfbPixelFormat*)", table, in, out);
}
void rfbInitColourMapSingleTable16(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initColourMap<uint16_t>("void rfbInitColourMapSingleTable16(char**, rfbPixelFormat*, rfbPixelFormat*)", table, in,
        out);
}
void rfbInitColourMapSingleTable32(char** table, rfbPixelFormat* in, rfbPixelFormat* out)
{
    initColourMap<uint32_t>("void rfbInitColourMapSingleTable32(char**, rfbPixelFormat*, rfbPixelFormat*)", table, in,
        out);
}

// Indexed by size: 8, 16 and 32 bits map to 0, 1 and 2. The 32-bit single-table row stays null,
// because such a table would need 2^32 entries.
const rfbTranslateFnTableType rfbTranslateFnTable = {
    {{rfbTranslateSingleLut8to8, rfbTranslateSingleLut8to16, rfbTranslateSingleLut8to32},
        {rfbTranslateSingleLut16to8, rfbTranslateSingleLut16to16, rfbTranslateSingleLut16to32},
        {nullptr, nullptr, nullptr}},
    {{rfbTranslateTripleLut8to8, rfbTranslateTripleLut8to16, rfbTranslateTripleLut8to32},
        {rfbTranslateTripleLut16to8, rfbTranslateTripleLut16to16, rfbTranslateTripleLut16to32},
        {rfbTranslateTripleLut32to8, rfbTranslateTripleLut32to16, rfbTranslateTripleLut32to32}},
    {rfbInitTrueColourSingleLut8, rfbInitTrueColourSingleLut16, rfbInitTrueColourSingleLut32},
    {rfbInitTrueColourTripleLut8, rfbInitTrueColourTripleLut16, rfbInitTrueColourTripleLut32},
    {rfbInitColourMapSingleTable8, rfbInitColourMapSingleTable16, rfbInitColourMapSingleTable32},
};
