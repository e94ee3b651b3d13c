#pragma once

#include <QColor>
#include <QImage>

namespace ImagePixels
{

// Pixels of the image that are clearly of one hue family (channel 0 red, 1 green, 2 blue): the
// strong channel well over both others. Screenshot tests use it to see a coloured picture.
inline int strongPixels(const QImage& image, int channel)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int values[3] = {c.red(), c.green(), c.blue()};
            if (values[channel] > values[(channel + 1) % 3] + 60 && values[channel] > values[(channel + 2) % 3] + 60) {
                ++count;
            }
        }
    }
    return count;
}

}
