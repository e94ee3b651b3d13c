/*
 * Builds the operator's settings object. Each entry of USER_CONFIG_PROPERTIES becomes a typed
 * property with its key, section and default. The file-backed constructor then merges a template
 * file, read through a system-scope JsonStore, into those properties.
 */
#include <QDir>
#include <QFileInfo>

#include "ConfigurationJsonStore.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "UserConfig.h"

UserConfig::UserConfig(const QString& storeName) :
    Configuration::Object(Configuration::Store::Backend::JsonFile, Configuration::Store::Scope::User, storeName)
{
    // Runs before the merge so that every property exists when the template's values are added.
    createProperties();

    const auto templateFile = templateFilePath(storeName);
    // An empty path or an unreadable file skips the template without any message.
    if (!templateFile.isEmpty() && QFileInfo(templateFile).isReadable()) {
        Configuration::JsonStore templateStore(Configuration::Store::Scope::System, templateFile);
        // Uses the store constructor, so reading the template never looks for a template of its
        // own.
        const UserConfig templateConfig(&templateStore);
        *this += templateConfig;
    }
}

UserConfig::UserConfig(Configuration::Store* store) :
    Configuration::Object(store)
{
    createProperties();
}

QString UserConfig::templateFilePath(const QString& storeName)
{
    const auto core = CorlanCore::instance();
    // With no core, configuration or filesystem, returns an empty path and the constructor uses no
    // template.
    if (core == nullptr || core->configuration() == nullptr || core->filesystem() == nullptr) {
        return {};
    }
    const auto directory = core->filesystem()->expandPath(core->configuration()->configurationTemplatesDirectory());
    // For the store name "Master" this gives "<expanded templates directory>/Master.json".
    return QDir(directory).filePath(storeName + QStringLiteral(".json"));
}

void UserConfig::createProperties()
{
// Runs once per property. The spotlightRealtime entry, for example, becomes m_spotlightRealtime, a
// TypedProperty<bool> with key "SpotlightRealtime" in section "UI" and default true.
#define USER_CONFIG_CREATE(type, getter, Setter, section, key, defaultValue) \
    m_##getter = new Configuration::TypedProperty<type>(this, QStringLiteral(#key), QStringLiteral(#section), \
                                                         QVariant::fromValue(defaultValue), \
                                                         Configuration::Property::Flag::Standard);
    USER_CONFIG_PROPERTIES(USER_CONFIG_CREATE)
#undef USER_CONFIG_CREATE
}
