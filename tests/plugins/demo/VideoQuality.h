#pragma once

#include <cmath>

#include <QImage>

// Peak signal-to-noise ratio over the red, green and blue of two pictures of one size, in dB (0 for
// pictures of different sizes, 100 for equal ones).
inline double psnr(const QImage& a, const QImage& b)
{
    if (a.size() != b.size()) {
        return 0;
    }
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const double dr = qRed(la[x]) - qRed(lb[x]);
            const double dg = qGreen(la[x]) - qGreen(lb[x]);
            const double db = qBlue(la[x]) - qBlue(lb[x]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const auto mse = sum / (3.0 * a.width() * a.height());
    return mse <= 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}
