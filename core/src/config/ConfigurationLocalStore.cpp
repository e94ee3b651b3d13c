#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include "ConfigurationFiles.h"
#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "CorlanCore.h"

namespace Configuration
{

namespace
{

bool isEnumeration(const QVariant& value)
{
    return value.metaType().flags().testFlag(QMetaType::IsEnumeration);
}

void saveSettingsTree(const Object::DataMap& tree, QSettings* settings)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const auto& value = it.value();
        switch (value.metaType().id()) {
        case QMetaType::QVariantMap:
            settings->beginGroup(it.key());
            saveSettingsTree(value.toMap(), settings);
            settings->endGroup();
            break;
        case QMetaType::QJsonArray:
            settings->setValue(it.key(), serializeJsonValue(value.toJsonArray()));
            break;
        case QMetaType::QJsonObject:
            settings->setValue(it.key(), serializeJsonValue(value.toJsonObject()));
            break;
        default:
            settings->setValue(it.key(), isEnumeration(value) ? QVariant(value.toInt()) : value);
            break;
        }
    }
}

// The array or object of an "@JsonValue(...)" text; an empty variant when the text is damaged or
// holds neither.
QVariant deserializeJsonValue(const QString& base64)
{
    // Every character outside the Base64 alphabet (the enclosing parentheses too) is skipped.
    const auto json = QJsonDocument::fromJson(QByteArray::fromBase64(base64.toUtf8())).object();
    const auto array = json.constFind(QLatin1String("a"));
    if (array != json.constEnd()) {
        return array->isArray() ? QVariant(array->toArray()) : QVariant();
    }
    const auto object = json.constFind(QLatin1String("o"));
    if (object != json.constEnd() && object->isObject()) {
        return object->toObject();
    }
    return {};
}

}

LocalStore::LocalStore(Scope scope) :
    Store(Backend::Local, scope)
{
}

QString LocalStore::filePath() const
{
    const auto directory = scope() == Scope::System
                               ? Files::systemConfigurationDirectory()
                               : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(directory).filePath(QStringLiteral("Labrix/Labrix.ini"));
}

std::unique_ptr<QSettings> LocalStore::createSettingsObject() const
{
    return std::make_unique<QSettings>(filePath(), QSettings::IniFormat);
}

void LocalStore::load(Object* object)
{
    const auto settings = createSettingsObject();
    loadSettingsTree(object, settings.get(), {});
}

bool LocalStore::flush(const Object* object)
{
    const auto settings = createSettingsObject();
    settings->setFallbacksEnabled(false);
    settings->clear();
    saveSettingsTree(object->data(), settings.get());
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        vCritical() << "could not write to configuration file" << filePath();
        return false;
    }
    return true;
}

bool LocalStore::isWritable() const
{
    return createSettingsObject()->isWritable();
}

bool LocalStore::clear()
{
    const auto settings = createSettingsObject();
    settings->setFallbacksEnabled(false);
    settings->clear();
    settings->sync();
    if (settings->status() != QSettings::NoError) {
        vCritical() << "could not write to configuration file" << filePath();
        return false;
    }
    return true;
}

QString serializeJsonValue(const QJsonValue& value)
{
    QJsonObject json;
    if (value.isArray()) {
        json[QLatin1String("a")] = value;
    } else if (value.isObject()) {
        json[QLatin1String("o")] = value;
    }
    return QStringLiteral("@JsonValue(%1)")
        .arg(QString::fromLatin1(QJsonDocument(json).toJson(QJsonDocument::Compact).toBase64()));
}

void loadSettingsTree(Object* object, QSettings* settings, const QString& parentKey)
{
    static const QRegularExpression jsonValuePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("@JsonValue(\\(.*\\))")));

    const auto groups = settings->childGroups();
    for (const auto& group : groups) {
        const QString subParentKey = parentKey.isEmpty() ? group : parentKey + QLatin1Char('/') + group;
        settings->beginGroup(group);
        loadSettingsTree(object, settings, subParentKey);
        settings->endGroup();
    }

    const auto keys = settings->childKeys();
    for (const auto& key : keys) {
        const auto value = settings->value(key);
        const auto match = jsonValuePattern.match(value.toString());
        if (!match.hasMatch()) {
            object->setValue(key, value, parentKey);
            continue;
        }
        const auto jsonValue = deserializeJsonValue(match.captured(1));
        if (jsonValue.isValid()) {
            object->setValue(key, jsonValue, parentKey);
        } else {
            vCritical() << "trying to load unknown JSON value type!";
        }
    }
}

}
