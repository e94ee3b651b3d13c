#include "rfbTranslate.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <standin/Screen.h>

#include "../server/VNCLog.h"

namespace
{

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

template <typename Out>
Out ordered(uint32_t value, const rfbPixelFormat* in, const rfbPixelFormat* out)
{
    const Out entry = Out(value);
    return (sizeof(Out) > 1 && (in->bigEndian != 0) != (out->bigEndian != 0)) ? swapped(entry) : entry;
}

// Nearest value, halves upward.
inline uint32_t scaled(uint32_t v, uint32_t inMax, uint32_t outMax)
{
    return (v * outMax + inMax / 2) / inMax;
}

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

template <typename In, typename Out>
void translateTriple(char* table, rfbPixelFormat* in, char* iptr, char* optr, int bytesBetweenInputLines, int width,
    int height)
{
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
    free(*table);
    const size_t count = size_t(1) << in->bitsPerPixel;
    Out* lut = static_cast<Out*>(malloc(count * sizeof(Out)));
    *table = reinterpret_cast<char*>(lut);
    if (lut == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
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
    BYTE palette[256][4] = {};
    const unsigned n = rfbReadSystemPalette(palette);
    vnclog(9, signature, "got %u palette entries\n", n);
    for (unsigned i = n; i < 256; ++i) {
        palette[i][0] = (i & 1) ? 255 : 0;
        palette[i][1] = (i & 2) ? 255 : 0;
        palette[i][2] = (i & 4) ? 255 : 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const BYTE* e = palette[i & 255];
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
            return std::min(paletteSource(palette), 256u);
        }
    }
    const auto format = standin::screen::format();
    if (!format || format->trueColour) {
        return 0;
    }
    unsigned n = 0;
    for (quint32 colour : format->palette) {
        if (n == 256) {
            break;
        }
        palette[n][0] = BYTE(colour >> 16);
        palette[n][1] = BYTE(colour >> 8);
        palette[n][2] = BYTE(colour);
        palette[n][3] = 0;
        ++n;
    }
    return n;
}

void rfbTesting::setPaletteSource(std::function<unsigned(BYTE palette[256][4])> source)
{
    std::lock_guard<std::mutex> guard(paletteSourceLock);
    paletteSource = std::move(source);
}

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

void rfbTranslateBlank(char*, rfbPixelFormat*, rfbPixelFormat* out, char*, char* optr, int, int width, int height)
{
    if (width <= 0 || height <= 0) {
        return;
    }
    memset(optr, 0, size_t(width) * size_t(height) * (out->bitsPerPixel / 8));
}

#define RFB_SINGLE(name, In, Out) \
    void name(char* table, rfbPixelFormat*, rfbPixelFormat*, char* iptr, char* optr, int bytesBetweenInputLines, \
        int width, int height) \
    { \
        translateSingle<In, Out>(table, iptr, optr, bytesBetweenInputLines, width, height); \
    }
#define RFB_TRIPLE(name, In, Out) \
    void name(char* table, rfbPixelFormat* in, rfbPixelFormat*, char* iptr, char* optr, int bytesBetweenInputLines, \
        int width, int height) \
    { \
        translateTriple<In, Out>(table, in, iptr, optr, bytesBetweenInputLines, width, height); \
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
