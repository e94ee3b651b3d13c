#include <QDir>
#include <QStandardPaths>

#include "ConfigurationFiles.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "SafeFile.h"

namespace Configuration::Files
{

namespace
{

const auto productFolder = QStringLiteral("Labrix");

QString personalAppDataPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(productFolder);
}

QString globalAppDataPath()
{
    return QDir(systemConfigurationDirectory()).filePath(productFolder);
}

}

QString systemConfigurationDirectory()
{
    const auto directory = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    return directory.isEmpty() ? QStringLiteral("/etc/xdg") : directory;
}

QString expandPath(const QString& path)
{
    // The core's path service knows every variable and the platform's folders; the short list
    // below only serves stores used before or without a core.
    if (const auto core = CorlanCore::instance(); core && core->filesystem()) {
        return core->filesystem()->expandPath(path);
    }

    auto expanded = path;
    const QString personal = personalAppDataPath();
    const QString global = globalAppDataPath();
    expanded.replace(QStringLiteral("%APPDATA%"), personal);
    expanded.replace(QStringLiteral("$APPDATA"), personal);
    expanded.replace(QStringLiteral("%GLOBALAPPDATA%"), global);
    expanded.replace(QStringLiteral("$GLOBALAPPDATA"), global);
    return QDir::toNativeSeparators(expanded);
}

bool writeFileAtomically(const QString& filePath, const QByteArray& data, QFileDevice::Permissions permissions,
                         QString* error)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());

    // A store kept behind a symbolic link is written where the link points.
    QString reason;
    if (!SafeFile::write(filePath, data, permissions, SafeFile::FollowSymlinks, &reason)) {
        vCritical() << "could not write to configuration file" << filePath << reason;
        if (error) {
            *error = reason;
        }
        return false;
    }
    return true;
}

}
