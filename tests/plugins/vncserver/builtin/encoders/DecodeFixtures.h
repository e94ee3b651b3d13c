#pragma once

// Pictures for the encoder tests: the four kinds of content, random areas painted over a picture
// and how close a lossy picture is. Pixels are 0x00RRGGBB, rows of width pixels.

#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <vector>

namespace DecodeFixtures
{

// "solid", "checkerboard", "text" or "noise" (anything else); variant shifts the content.
inline std::vector<uint32_t> fixture(const QString& kind, int width, int height, int variant = 0)
{
    std::vector<uint32_t> pixels(size_t(width) * height);
    QRandomGenerator random(quint32(42 + variant));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t& p = pixels[size_t(y) * width + x];
            if (kind == QLatin1String("solid")) {
                p = 0x336699 + uint32_t(variant);
            } else if (kind == QLatin1String("checkerboard")) {
                p = ((x + y + variant) & 1) ? 0xFFFFFF : 0x102030;
            } else if (kind == QLatin1String("text")) {
                const int cx = (x + variant) % 7;
                const int cy = y % 11;
                const bool ink = (cx < 2 && cy < 8) || (cy == 3 && cx < 5) || (cy == 7 && cx > 3);
                p = ink ? 0x202020 : 0xF8F8F0;
            } else {
                p = random.generate() & 0xFFFFFF;
            }
        }
    }
    return pixels;
}

struct Area
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Paints a random area of the picture with one of the fixture kinds; returns the area.
inline Area paintRandomArea(std::vector<uint32_t>& pixels, int width, int height, QRandomGenerator& random)
{
    const int w = 1 + int(random.bounded(width));
    const int h = 1 + int(random.bounded(height));
    const int x = int(random.bounded(width - w + 1));
    const int y = int(random.bounded(height - h + 1));
    static const QStringList kinds = {"solid", "checkerboard", "text", "noise"};
    const auto patch = fixture(kinds[int(random.bounded(4))], w, h, int(random.bounded(100)));
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            pixels[size_t(y + j) * width + x + i] = patch[size_t(j) * w + i];
        }
    }
    return {x, y, w, h};
}

// Peak signal-to-noise ratio in dB of a picture against the original (both 0x00RRGGBB); infinite
// when they are equal.
inline double psnr(const std::vector<uint32_t>& original, const std::vector<uint32_t>& shown)
{
    double sum = 0;
    for (size_t i = 0; i < original.size() && i < shown.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            const double d = double((shown[i] >> shift) & 0xFF) - double((original[i] >> shift) & 0xFF);
            sum += d * d;
        }
    }
    const double mse = sum / (double(original.size()) * 3.0);
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : INFINITY;
}

}
