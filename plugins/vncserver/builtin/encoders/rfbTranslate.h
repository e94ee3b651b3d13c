#pragma once

#include <functional>

#include "../capture/rfbServerInit.h"
#include "EncoderTypes.h"

// Pixel translation: translators turn a rectangle of local pixels into the output format through
// a lookup table built once per pair of formats by a table builder.
typedef void (*rfbTranslateFn)(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr,
    int bytesBetweenInputLines, int width, int height);
typedef void (*rfbInitTableFn)(char** table, rfbPixelFormat* in, rfbPixelFormat* out);

void rfbTranslateCopy(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr,
    int bytesBetweenInputLines, int width, int height);
// Fills the output with zero pixels of the output format: what an encoder without a usable
// translation sends, sized as a real translation would be.
void rfbTranslateBlank(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr,
    int bytesBetweenInputLines, int width, int height);

#define RFB_DECLARE_TRANSLATOR(name) \
    void name(char* table, rfbPixelFormat* in, rfbPixelFormat* out, char* iptr, char* optr, \
        int bytesBetweenInputLines, int width, int height);
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut8to8)
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut8to16)
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut8to32)
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut16to8)
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut16to16)
RFB_DECLARE_TRANSLATOR(rfbTranslateSingleLut16to32)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut8to8)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut8to16)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut8to32)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut16to8)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut16to16)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut16to32)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut32to8)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut32to16)
RFB_DECLARE_TRANSLATOR(rfbTranslateTripleLut32to32)
#undef RFB_DECLARE_TRANSLATOR

void rfbInitTrueColourSingleLut8(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitTrueColourSingleLut16(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitTrueColourSingleLut32(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitTrueColourTripleLut8(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitTrueColourTripleLut16(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitTrueColourTripleLut32(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitColourMapSingleTable8(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitColourMapSingleTable16(char** table, rfbPixelFormat* in, rfbPixelFormat* out);
void rfbInitColourMapSingleTable32(char** table, rfbPixelFormat* in, rfbPixelFormat* out);

// Indexed by bits per pixel / 16 (8 -> 0, 16 -> 1, 32 -> 2). The 32-bit-input single-table
// translators would need 2^32 entries and are never chosen; their places stay empty.
struct rfbTranslateFnTableType
{
    rfbTranslateFn singleLut[3][3];
    rfbTranslateFn tripleLut[3][3];
    rfbInitTableFn initTrueColourSingleLut[3];
    rfbInitTableFn initTrueColourTripleLut[3];
    rfbInitTableFn initColourMapSingleTable[3];
};
extern const rfbTranslateFnTableType rfbTranslateFnTable;

// The system palette the colour-map builders read: up to 256 entries of red, green, blue; the
// number obtained is returned. There is no mirror display driver here, so this is the screen's
// palette (the stand-in screen facility's colour map).
unsigned rfbReadSystemPalette(BYTE palette[256][4]);

namespace rfbTesting
{
// Replaces the system palette for tests (an empty function restores the screen's).
void setPaletteSource(std::function<unsigned(BYTE palette[256][4])> source);
}
