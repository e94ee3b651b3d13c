/*
 * Finds plug-in libraries in a single directory, loads them with QPluginLoader and keeps parallel
 * lists of their interfaces, objects and loaders. Platform plug-ins can be loaded in an earlier
 * pass, and a later full pass skips files whose interface is already listed. Lookups by uid search
 * the interface list. upgradePlugins compares each plug-in's version with the version stored in
 * the configuration and lets newer plug-ins upgrade themselves. The destructor unloads every
 * library that was loaded.
 */
#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QPluginLoader>
#include <QVersionNumber>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PluginManager.h"

// Only the presence of the variable counts, not its value; when it is set, the discovery debug
// output is suppressed.
PluginManager::PluginManager(QObject* parent) :
    QObject(parent),
    m_noDebugMessages(qEnvironmentVariableIsSet("CORLAN_LOG_LEVEL"))
{
    initPluginSearchPath();
}

// Only plug-ins loaded from files have loaders; objects added through registerExtraPluginInterface
// are not unloaded here.
PluginManager::~PluginManager()
{
    vDebug();

    for (auto* pluginLoader : std::as_const(m_pluginLoaders)) {
        pluginLoader->unload();
    }

    m_pluginInterfaces.clear();
    // After unloading, the stored pointers may refer to unloaded code, so the lists are emptied
    // rather than used.
    m_pluginObjects.clear();
    m_pluginLoaders.clear();
}

// Checked in order: the environment override (returned without an existence check), the installed
// layout "../lib/corlan/<dir>" beside the executable, then "../<dir>".
QString PluginManager::pluginDirectoryPath()
{
    const auto overriddenPath = qEnvironmentVariable("CORLAN_PLUGIN_DIR");
    if (!overriddenPath.isEmpty()) {
        return overriddenPath;
    }

    const QDir applicationDir(QCoreApplication::applicationDirPath());
    const auto installedPath = applicationDir.filePath(QStringLiteral("../lib/corlan/") + CorlanCore::pluginDir());
    if (QDir(installedPath).exists()) {
        return QDir::cleanPath(installedPath);
    }

    return QDir::cleanPath(applicationDir.filePath(QStringLiteral("../") + CorlanCore::pluginDir()));
}

// Adds at most one path; if the directory is missing, no path is added and loadPlugins finds
// nothing.
void PluginManager::initPluginSearchPath()
{
    const QDir pluginDir(pluginDirectoryPath());
    if (!pluginDir.exists()) {
        return;
    }

    const auto path = pluginDir.absolutePath();
    if (!m_noDebugMessages) {
        vDebug() << "Adding plugin search path" << path;
    }
    m_pluginSearchPaths.append(path);
    // Qt's own library lookup will also search this directory.
    QCoreApplication::addLibraryPath(path);
}

// Only files named "*-platform" plus the shared-library suffix; a later loadPlugins() meets them
// again and drops them as duplicates.
void PluginManager::loadPlatformPlugins()
{
    loadPlugins(QStringLiteral("*-platform") + CorlanCore::sharedLibrarySuffix());
}

void PluginManager::loadPlugins()
{
    loadPlugins(QStringLiteral("*") + CorlanCore::sharedLibrarySuffix());
}

// Files are taken per search path, sorted case-insensitively by name, so the load order is stable.
void PluginManager::loadPlugins(const QString& nameFilter)
{
    QFileInfoList plugins;
    for (const auto& searchPath : std::as_const(m_pluginSearchPaths)) {
        plugins += QDir(searchPath).entryInfoList({nameFilter}, QDir::AllEntries | QDir::NoDotAndDotDot,
                                                  QDir::Name | QDir::IgnoreCase);
    }

    for (const auto& pluginFile : std::as_const(plugins)) {
        // Libraries next to the plug-ins (our own core excepted) are no plug-ins.
        const auto fileName = pluginFile.fileName();
        if (fileName.startsWith(QLatin1String("lib")) && !fileName.startsWith(QLatin1String("libcorlan"))) {
            continue;
        }

        // instance() returns null when the file cannot be loaded or is no Qt plug-in, and that
        // loader is then deleted.
        auto* pluginLoader = new QPluginLoader(pluginFile.filePath(), this);
        auto* pluginObject = pluginLoader->instance();
        auto* pluginInterface = qobject_cast<PluginInterface*>(pluginObject);

        // Deleting the loader keeps the library loaded, so a file met a second time yields the
        // interface already listed.
        if (pluginInterface == nullptr || m_pluginInterfaces.contains(pluginInterface)) {
            delete pluginLoader;
            continue;
        }

        if (!m_noDebugMessages) {
            vDebug() << "discovered plugin" << pluginInterface->name() << "at" << pluginFile.filePath();
        }

        m_pluginInterfaces.append(pluginInterface);
        m_pluginObjects.append(pluginObject);
        m_pluginLoaders.append(pluginLoader);
    }
}

// Objects that do not implement PluginInterface are ignored, and no duplicate check is made here.
void PluginManager::registerExtraPluginInterface(QObject* pluginObject)
{
    auto* pluginInterface = qobject_cast<PluginInterface*>(pluginObject);
    if (pluginInterface) {
        m_pluginInterfaces.append(pluginInterface);
        m_pluginObjects.append(pluginObject);
    }
}

// Linear search that returns the first match, or nullptr for an unknown uid.
PluginInterface* PluginManager::pluginInterface(Plugin::Uid pluginUid) const
{
    for (auto* pluginInterface : m_pluginInterfaces) {
        if (pluginInterface->uid() == pluginUid) {
            return pluginInterface;
        }
    }
    return nullptr;
}

QString PluginManager::pluginName(Plugin::Uid pluginUid) const
{
    const auto* plugin = pluginInterface(pluginUid);
    return plugin ? plugin->name() : QString();
}

QList<Plugin::Uid> PluginManager::pluginUids() const
{
    QList<Plugin::Uid> pluginUids;
    pluginUids.reserve(m_pluginInterfaces.size());
    for (auto* pluginInterface : m_pluginInterfaces) {
        pluginUids.append(pluginInterface->uid());
    }
    return pluginUids;
}

// Every plug-in's current version is recorded, even when nothing is upgraded, and the map is
// written back once. Records of plug-ins that are no longer present are kept, because the map
// starts from the stored one. Example: no record and version 2.0 calls upgrade(1.1); no record and
// version 1.0 only records "1.0".
void PluginManager::upgradePlugins()
{
    auto* configuration = CorlanCore::instance()->configuration();
    auto versions = configuration->pluginVersions();

    // A plug-in without a record is taken to come from the version before records were kept.
    static const QVersionNumber unrecordedVersion(1, 1);

    for (auto* pluginInterface : std::as_const(m_pluginInterfaces)) {
        const auto key = pluginInterface->uid().toString(QUuid::WithBraces);
        auto previousVersion = QVersionNumber::fromString(versions.value(key).toString());
        if (previousVersion.isNull()) {
            previousVersion = unrecordedVersion;
        }

        const auto currentVersion = pluginInterface->version();
        if (currentVersion > previousVersion) {
            vDebug() << "Upgrading plugin" << pluginInterface->name() << "from" << previousVersion.toString() << "to"
                     << currentVersion.toString();
            pluginInterface->upgrade(previousVersion);
        }

        versions[key] = currentVersion.toString();
    }

    configuration->setPluginVersions(versions);
}
