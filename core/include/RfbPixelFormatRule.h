#pragma once

#include <cstdint>

// The viewer pixel formats Corlan's VNC servers can produce, and so the only ones the server's
// proxy passes on: 8, 16 or 32 bits per pixel, depth not above that, and either a colour map at
// 8 bits or true colour with every channel present (no zero maximum) and shifted by less than 32.
// A format outside these has no translation; taking it would leave buffers sized for one format
// and filled in another. (A channel shifted beyond the pixel only loses its bits: odd, but safe.)
//
// A template, so that both RFB pixel format structures (LibVNC's and the built-in server's, which
// share the field names but not a header) are judged by the same rule.
namespace RfbPixelFormatRule
{

template <typename Format>
bool isServable(const Format& format)
{
    const unsigned bits = format.bitsPerPixel;
    if (bits != 8 && bits != 16 && bits != 32) {
        return false;
    }
    if (unsigned(format.depth) > bits) {
        return false;
    }
    if (!format.trueColour) {
        return bits == 8;
    }
    const auto present = [](unsigned max, unsigned shift) { return max != 0 && shift < 32; };
    return present(format.redMax, format.redShift) && present(format.greenMax, format.greenShift)
        && present(format.blueMax, format.blueShift);
}

}
