/*
 * Translates between configured paths holding placeholders such as %HOME%, $TEMP or %DESKTOP% and
 * concrete native paths, and derives program paths from them. expandPath substitutes in a fixed
 * order, then converts to native separators and collapses doubled separators; shrinkPath replaces
 * the first matching known folder with its placeholder. Key, screenshot and log folders run
 * configured values through expandPath, and ensurePathExists creates missing levels of such a
 * path. Placeholders for the user and application data are replaced only while a platform plugin
 * is loaded, otherwise they stay as written.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QStandardPaths>

#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "config/ConfigurationFiles.h"

namespace
{

QString standardLocation(QStandardPaths::StandardLocation location)
{
    return QStandardPaths::writableLocation(location);
}

QString nativeSeparators(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Built once and shared by expandPath and logFileDirectoryPath, so both recognise the same
// Windows-style and shell-style spellings.
const QStringList& temporaryFolderVariables()
{
    static const QStringList names{QStringLiteral("%TMP%"), QStringLiteral("$TMP"), QStringLiteral("%TEMP%"),
                                   QStringLiteral("$TEMP")};
    return names;
}

}

QString Filesystem::expandPath(QString path) const
{
    auto* platform = CorlanCore::instance()->platformPlugin();

    const auto home = QDir::homePath();
    const auto hostName = QHostInfo::localHostName();
    const auto temp = QDir::tempPath();

    // Each entry maps both spellings to one value, and %PROFILE% is another name for home.
    // Replacement is plain text: with home "/home/a", "$HOME/x" becomes "/home/a/x".
    const std::initializer_list<std::pair<QStringList, QString>> variables{
        {{QStringLiteral("%HOME%"), QStringLiteral("$HOME")}, home},
        {{QStringLiteral("%HOSTNAME%"), QStringLiteral("$HOSTNAME")}, hostName},
        {{QStringLiteral("%PROFILE%"), QStringLiteral("$PROFILE")}, home},
    };
    for (const auto& [names, value] : variables) {
        for (const auto& name : names) {
            path.replace(name, value);
        }
    }

    // The login name has only the percent spelling; without a platform plugin the placeholder
    // stays in the path.
    if (platform && path.contains(QLatin1String("%USER%"))) {
        path.replace(QStringLiteral("%USER%"),
                     platform->userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName));
    }

    // These folders also have only the percent spelling; a folder the platform cannot determine
    // comes back empty, which removes the placeholder.
    const std::initializer_list<std::pair<const char*, QStandardPaths::StandardLocation>> locations{
        {"%DESKTOP%", QStandardPaths::DesktopLocation},
        {"%DOCUMENTS%", QStandardPaths::DocumentsLocation},
        {"%DOWNLOADS%", QStandardPaths::DownloadLocation},
        {"%PICTURES%", QStandardPaths::PicturesLocation},
        {"%VIDEOS%", QStandardPaths::MoviesLocation},
    };
    for (const auto& [name, location] : locations) {
        const auto variable = QLatin1String(name);
        if (path.contains(variable)) {
            path.replace(variable, standardLocation(location));
        }
    }

    if (platform) {
        for (const auto& name : {QStringLiteral("%APPDATA%"), QStringLiteral("$APPDATA")}) {
            if (path.contains(name)) {
                path.replace(name, platform->filesystemFunctions().personalAppDataPath());
            }
        }
        for (const auto& name : {QStringLiteral("%GLOBALAPPDATA%"), QStringLiteral("$GLOBALAPPDATA")}) {
            if (path.contains(name)) {
                path.replace(name, platform->filesystemFunctions().globalAppDataPath());
            }
        }
    }

    // Temporary-folder placeholders go last; logFileDirectoryPath has already replaced them before
    // calling, so none remain there.
    for (const auto& name : temporaryFolderVariables()) {
        path.replace(name, temp);
    }

    path = nativeSeparators(path);
    // With three characters or fewer nothing lies past the first two that could hold a doubled
    // separator, so collapsing would change nothing.
    if (path.size() > 3) {
        return collapseDoubledSeparators(path);
    }
    return path;
}

QString Filesystem::shrinkPath(QString path) const
{
    path = nativeSeparators(path);

    auto* platform = CorlanCore::instance()->platformPlugin();
    const auto personalAppData = platform ? platform->filesystemFunctions().personalAppDataPath() : QString();
    const auto globalAppData = platform ? platform->filesystemFunctions().globalAppDataPath() : QString();

    // The temporary folder comes first: it often lies inside the home folder.
    const std::pair<const char*, QString> candidates[] = {
        {"%TEMP%", QDir::tempPath()},
        {"%APPDATA%", personalAppData},
        {"%GLOBALAPPDATA%", globalAppData},
        {"%DESKTOP%", standardLocation(QStandardPaths::DesktopLocation)},
        {"%DOCUMENTS%", standardLocation(QStandardPaths::DocumentsLocation)},
        {"%DOWNLOADS%", standardLocation(QStandardPaths::DownloadLocation)},
        {"%PICTURES%", standardLocation(QStandardPaths::PicturesLocation)},
        {"%VIDEOS%", standardLocation(QStandardPaths::MoviesLocation)},
        {"%HOME%", QDir::homePath()},
    };

    // The first match wins: with temp "/home/a/tmp", "/home/a/tmp/x" becomes "%TEMP%/x", not
    // "%HOME%/tmp/x".
    for (const auto& [variable, directory] : candidates) {
        // A folder that could not be determined would match every path.
        if (directory.isEmpty()) {
            continue;
        }
        const auto nativeDirectory = nativeSeparators(directory);
        if (path.startsWith(nativeDirectory)) {
            path.replace(nativeDirectory, QLatin1String(variable));
            break;
        }
    }

    // Same short-path shortcut as expandPath; output always uses the percent spelling.
    if (path.size() < 4) {
        return path;
    }
    return collapseDoubledSeparators(path);
}

bool Filesystem::ensurePathExists(const QString& path) const
{
    const auto expandedPath = expandPath(path);

    // An empty path counts as existing, so callers need not check for it.
    if (path.isEmpty() || QDir(expandedPath).exists()) {
        return true;
    }

    vDebug() << "creating" << path << "=>" << expandedPath;

    // Find the deepest folder that exists and create the missing levels below it.
    QStringList missingComponents;
    QString existingPath = QDir::cleanPath(expandedPath);
    // With only "/srv" present, "/srv/a/b" yields missing ["a", "b"] and existing "/srv". At the
    // root the parent equals itself, so an absent root ends the walk empty and the call fails.
    while (!existingPath.isEmpty() && !QDir(existingPath).exists()) {
        missingComponents.prepend(QDir(existingPath).dirName());
        const auto parent = QFileInfo(existingPath).path();
        existingPath = parent == existingPath ? QString() : parent;
    }

    if (existingPath.isEmpty()) {
        return false;
    }

    // mkpath creates the joined levels relative to the deepest existing folder.
    return QDir(existingPath).mkpath(missingComponents.join(QDir::separator()));
}

QString Filesystem::privateKeyPath(const QString& name) const
{
    return keyPath(CorlanCore::instance()->configuration()->privateKeyBaseDir(), name);
}

QString Filesystem::publicKeyPath(const QString& name) const
{
    return keyPath(CorlanCore::instance()->configuration()->publicKeyBaseDir(), name);
}

QString Filesystem::serverFilePath() const
{
    // Both executables are expected next to the running program, with the platform's executable
    // suffix.
    return nativeSeparators(QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral("corlan-server") + CorlanCore::executableSuffix()));
}

QString Filesystem::workerFilePath() const
{
    return nativeSeparators(QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral("corlan-worker") + CorlanCore::executableSuffix()));
}

QString Filesystem::screenshotDirectoryPath() const
{
    return expandPath(CorlanCore::instance()->configuration()->screenshotDirectory());
}

QString Filesystem::logFileDirectoryPath() const
{
    auto path = CorlanCore::instance()->configuration()->logFileDirectory();
    // In the log folder the temporary placeholders mean a per-user subfolder; replacing them
    // before expandPath keeps it from putting in the shared temp folder.
    for (const auto& name : temporaryFolderVariables()) {
        path.replace(name, personalTempPath());
    }
    return expandPath(path);
}

QString Filesystem::personalTempPath()
{
    // Keyed by effective user id, e.g. uid 1000 gives "<temp>/corlan-1000", so each user gets a
    // separate folder.
    return QDir(QDir::tempPath()).filePath(QStringLiteral("corlan-%1").arg(uint(::geteuid())));
}

QString Filesystem::programDataPath()
{
    // A non-empty ProgramData variable takes precedence over the system configuration folder.
    const auto programData = qEnvironmentVariable("ProgramData");
    return programData.isEmpty() ? Configuration::Files::systemConfigurationDirectory() : programData;
}

QString Filesystem::keyPath(const QString& baseDir, const QString& name) const
{
    // The name becomes a folder name: anything but word characters and hyphens could point elsewhere.
    if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        vWarning() << "invalid key name" << name;
        return {};
    }

    // The result is "<expanded base>/<name>/key" with native separators; an invalid name yields an
    // empty string instead.
    return nativeSeparators(QDir(expandPath(baseDir)).filePath(name + QStringLiteral("/key")));
}

QString Filesystem::collapseDoubledSeparators(const QString& path)
{
    // The first two characters stay as they are so that the leading pair of a UNC path survives.
    const QString doubled(2, QDir::separator());
    // On a system using "/", "//srv/a//b" keeps its leading "//" and becomes "//srv/a/b".
    return path.left(2) + path.mid(2).replace(doubled, QString(QDir::separator()));
}
