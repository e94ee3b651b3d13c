#include <QDir>
#include <QSaveFile>
#include <QStandardPaths>

#include "ConfigurationFiles.h"
#include "CorlanCore.h"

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
    auto expanded = path;
    const QString personal = personalAppDataPath();
    const QString global = globalAppDataPath();
    expanded.replace(QStringLiteral("%APPDATA%"), personal);
    expanded.replace(QStringLiteral("$APPDATA"), personal);
    expanded.replace(QStringLiteral("%GLOBALAPPDATA%"), global);
    expanded.replace(QStringLiteral("$GLOBALAPPDATA"), global);
    return QDir::toNativeSeparators(expanded);
}

bool writeFileAtomically(const QString& filePath, const QByteArray& data, QFileDevice::Permissions permissions)
{
    QDir().mkpath(QFileInfo(filePath).absolutePath());

    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) ||
        (permissions && !file.setPermissions(permissions)) ||
        file.write(data) != data.size() ||
        !file.commit()) {
        vCritical() << "could not write to configuration file" << filePath << file.errorString();
        return false;
    }
    return true;
}

}
