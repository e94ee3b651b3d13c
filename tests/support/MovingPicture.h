#pragma once

#include <cstdint>

// Where the moving picture puts its parts, shared by the program that draws it and by the readers
// (bench, tests) that find the frame number in a captured or received frame.
namespace MovingPicture
{

// The frame number is drawn as CodeBits cells of CodeCell x CodeCell pixels from the window's top
// left corner, most significant bit first, white for 1 and black for 0.
constexpr int CodeBits = 16;
constexpr int CodeCell = 8;

// The moving block: BlockSize x BlockSize, never above row BlockTop so it leaves the code alone.
constexpr int BlockSize = 64;
constexpr int BlockTop = 2 * CodeCell;

// The top left quarter is this colour (0xRRGGBB) apart from the code cells: a large, unique area
// by which a scaled-down picture (a thumbnail) is recognised.
constexpr uint32_t MarkerColour = 0xd2691e;

struct Point
{
    int x;
    int y;
};

// The block's top left corner in frame number frame of a width x height picture: it bounces off
// the edges, 7 pixels a frame across and 5 down.
inline Point blockPosition(uint32_t frame, int width, int height)
{
    const auto bounce = [](uint32_t step, int range) {
        if (range <= 0) {
            return 0;
        }
        const auto period = uint32_t(2 * range);
        const auto phase = int(step % period);
        return phase <= range ? phase : 2 * range - phase;
    };
    return {bounce(frame * 7u, width - BlockSize), BlockTop + bounce(frame * 5u, height - BlockSize - BlockTop)};
}

// Reads the frame number from a picture of 32-bit pixels whose channels are bytes (any order), rows
// of stride pixels; -1 when a cell is neither white nor black. Lossy encodings keep the answer.
inline int readFrameNumber(const uint32_t* pixels, int stride)
{
    int value = 0;
    for (int bit = 0; bit < CodeBits; ++bit) {
        const auto pixel = pixels[CodeCell / 2 * stride + bit * CodeCell + CodeCell / 2];
        int bright = 0;
        int dark = 0;
        for (int shift = 0; shift < 24; shift += 8) {
            const auto channel = (pixel >> shift) & 0xff;
            bright += channel >= 0xc0;
            dark += channel <= 0x40;
        }
        if (bright == 3) {
            value = (value << 1) | 1;
        } else if (dark == 3) {
            value <<= 1;
        } else {
            return -1;
        }
    }
    return value;
}
}
