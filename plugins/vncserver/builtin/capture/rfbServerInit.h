#pragma once

#include <cstdint>

// The RFB pixel format and the ServerInit body, kept in host byte order.
struct rfbPixelFormat
{
    uint8_t bitsPerPixel;
    uint8_t depth;
    uint8_t bigEndian;
    uint8_t trueColour;
    uint16_t redMax;
    uint16_t greenMax;
    uint16_t blueMax;
    uint8_t redShift;
    uint8_t greenShift;
    uint8_t blueShift;
    uint8_t pad1;
    uint16_t pad2;
};
static_assert(sizeof(rfbPixelFormat) == 16, "RFB pixel format is 16 bytes");

struct rfbServerInitMsg
{
    uint16_t framebufferWidth;
    uint16_t framebufferHeight;
    rfbPixelFormat format;
    uint32_t nameLength;
};
static_assert(sizeof(rfbServerInitMsg) == 24, "ServerInit body is 24 bytes");
