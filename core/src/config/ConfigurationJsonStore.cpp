/*
 * Maps a configuration Object's data to a JSON file and back. Nested maps become nested JSON
 * objects, and on loading, their keys are joined with '/' into parent keys. Values that are
 * themselves QJsonArray or QJsonObject are wrapped in a one-key object, so loading can tell them
 * apart from nested sections. The file path is either the one given or derived from scope and
 * store name under the expanded configuration folder.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "ConfigurationFiles.h"
#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"

namespace Configuration
{

namespace
{

// Both keys act as markers on the way back: an object holding either one is a stored value, not a
// section.
const auto arrayWrapperKey = QStringLiteral("JsonStoreArray");
const auto objectWrapperKey = QStringLiteral("JsonStoreObject");

QJsonObject toJsonTree(const Object::DataMap& tree)
{
    QJsonObject json;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const auto& value = it.value();
        switch (value.metaType().id()) {
        case QMetaType::QVariantMap:
            json[it.key()] = toJsonTree(value.toMap());
            break;
        case QMetaType::QJsonArray:
            json[it.key()] = QJsonObject{{arrayWrapperKey, value.toJsonArray()}};
            break;
        case QMetaType::QJsonObject:
            json[it.key()] = QJsonObject{{objectWrapperKey, value.toJsonObject()}};
            break;
        default:
            // Enumeration values are written as plain integers, because QJsonValue::fromVariant
            // cannot represent them directly.
            if (value.metaType().flags().testFlag(QMetaType::IsEnumeration)) {
                json[it.key()] = value.toInt();
            } else {
                json[it.key()] = QJsonValue::fromVariant(value);
            }
            break;
        }
    }
    return json;
}

void loadJsonTree(const QJsonObject& json, Object* object, const QString& parentKey)
{
    for (auto it = json.constBegin(); it != json.constEnd(); ++it) {
        // Scalars and plain arrays are set under the current parent key as they are.
        if (!it->isObject()) {
            object->setValue(it.key(), it->toVariant(), parentKey);
            continue;
        }
        const auto member = it->toObject();
        if (member.contains(arrayWrapperKey)) {
            object->setValue(it.key(), member.value(arrayWrapperKey).toArray(), parentKey);
        } else if (member.contains(objectWrapperKey)) {
            object->setValue(it.key(), member.value(objectWrapperKey).toObject(), parentKey);
        } else {
            // For example, {"a":{"b":{"c":1}}} ends as setValue("c", 1, "a/b").
            loadJsonTree(member, object, parentKey.isEmpty() ? it.key() : parentKey + QLatin1Char('/') + it.key());
        }
    }
}

}

JsonStore::JsonStore(Scope scope, const QString& file) :
    Store(Backend::JsonFile, scope),
    m_file(file)
{
}

// Without a given file, a User store uses the configured user folder and a System store uses
// %GLOBALAPPDATA%. The base name is the store name, or else UserConfig or SystemConfig, plus
// ".json". The folder is created as a side effect.
QString JsonStore::configurationFilePath() const
{
    if (!m_file.isEmpty()) {
        return m_file;
    }

    QString directory = QStringLiteral("%GLOBALAPPDATA%");
    if (scope() == Scope::User) {
        const auto core = CorlanCore::instance();
        // Without a core (only in tests) the setting's default applies.
        directory = core && core->configuration() ? core->configuration()->userConfigurationDirectory()
                                                  : QStringLiteral("%APPDATA%/Config");
    }
    directory = Files::expandPath(directory);
    QDir().mkpath(directory);

    const auto baseName = !name().isEmpty() ? name()
                          : scope() == Scope::User ? QStringLiteral("UserConfig")
                                                   : QStringLiteral("SystemConfig");
    return QDir::toNativeSeparators(QDir(directory).filePath(baseName + QStringLiteral(".json")));
}

void JsonStore::load(Object* object)
{
    QFile file(configurationFilePath());
    // No file yet is how every user starts (the master's own settings before its first save):
    // nothing to warn about. One that is there and cannot be read is.
    if (!file.exists()) {
        vDebug() << "no file yet at" << file.fileName();
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        vWarning() << "could not open" << file.fileName();
        return;
    }
    // Malformed JSON gives a null document, whose object() is empty, so nothing is loaded and no
    // warning is logged.
    loadJson(QJsonDocument::fromJson(file.readAll()).object(), object);
}

bool JsonStore::flush(const Object* object)
{
    // Returns false when the atomic write fails.
    return Files::writeFileAtomically(configurationFilePath(), QJsonDocument(toJson(*object)).toJson(QJsonDocument::Indented));
}

bool JsonStore::isWritable() const
{
    const auto filePath = configurationFilePath();
    QFile file(filePath);
    // Append mode tests writability without truncating an existing file, but it creates the file
    // when it is missing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return false;
    }
    file.close();
    return QFileInfo(filePath).isWritable();
}

bool JsonStore::clear()
{
    // Writes an empty file, which load() then reads as an empty object and so loads nothing.
    return Files::writeFileAtomically(configurationFilePath(), {});
}

QJsonObject JsonStore::toJson(const Object& object)
{
    return toJsonTree(object.data());
}

void JsonStore::loadJson(const QJsonObject& json, Object* object)
{
    loadJsonTree(json, object, {});
}

}
