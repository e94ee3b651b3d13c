#pragma once

#include <QDir>
#include <QImage>
#include <QSet>

// Screenshots of the configurator's windows: whether one shows more than a blank area, and where
// it is kept for people to look at after the run (<build>/test-artifacts).
namespace Screenshots
{

inline int distinctColors(const QImage& image)
{
    QSet<QRgb> colors;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            colors.insert(image.pixel(x, y));
        }
    }
    return int(colors.size());
}

inline void save(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("CORLAN_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/test-artifacts");
    QDir().mkpath(folder);
    image.save(folder + QLatin1Char('/') + name);
}

}
