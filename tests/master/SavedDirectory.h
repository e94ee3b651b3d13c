#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "LbxUserConfig.h"
#include "NetworkObject.h"

// The internal directory's list as the tests write it and as the saved per-user file holds it.
namespace SavedDirectory
{

inline QJsonArray toJson(const NetworkObjectList& objects)
{
    QJsonArray array;
    for (const auto& object : objects) {
        array.append(object.toJson());
    }
    return array;
}

// The stored value of InternalDirectory/NetworkObjects in the saved file; invalid without a file.
inline QVariant savedNetworkObjects()
{
    QFile file(LbxUserConfig::userConfigFile());
    if (!file.open(QFile::ReadOnly)) {
        return {};
    }
    Configuration::Object saved(Configuration::Store::Backend::None, Configuration::Store::Scope::User);
    Configuration::JsonStore::loadJson(QJsonDocument::fromJson(file.readAll()).object(), &saved);
    return saved.value(QStringLiteral("NetworkObjects"), QStringLiteral("InternalDirectory"));
}

}
