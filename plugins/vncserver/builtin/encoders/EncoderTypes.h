#pragma once

#include <cstdint>

#include "../server/VncTypes.h"

// The plain types the encoders are written in.
using BYTE = uint8_t;
using UINT = unsigned int;
using CARD8 = uint8_t;
using CARD16 = uint16_t;
using CARD32 = uint32_t;

// One colour-map entry as the viewer's colour map is built from: blue, green, red, reserved.
struct RGBQUAD
{
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
static_assert(sizeof(RGBQUAD) == 4, "a colour-map entry is 4 bytes");

// RFB encoding numbers the encoders write and read.
namespace rfbEncoding
{
constexpr int32_t Raw = 0;
constexpr int32_t RRE = 2;
constexpr int32_t CoRRE = 4;
constexpr int32_t Hextile = 5;
constexpr int32_t Zlib = 6;
constexpr int32_t Tight = 7;
constexpr int32_t ZlibHex = 8;
constexpr int32_t Ultra = 9;
constexpr int32_t Ultra2 = 10;
constexpr int32_t XCursor = -240;
constexpr int32_t RichCursor = -239;
constexpr int32_t LastRect = -224;
}
