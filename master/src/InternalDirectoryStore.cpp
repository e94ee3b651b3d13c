#include <QJsonValue>

#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryStore.h"
#include "NetworkObject.h"

namespace
{

const auto networkObjectsKey = QStringLiteral("NetworkObjects");
const auto internalDirectorySection = QStringLiteral("InternalDirectory");
const QUuid internalDirectoryPluginUid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}"));

// Array forms a stored value may take: a JSON array as the stores load it, a variant or string
// list as a program may have set it, a JSON value that holds an array.
bool isArrayValue(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QJsonArray:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return true;
    case QMetaType::QJsonValue:
        return value.toJsonValue().isArray();
    default:
        return false;
    }
}

QJsonArray toArray(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QJsonValue) {
        return value.toJsonValue().toArray();
    }
    return isArrayValue(value) ? value.toJsonArray() : QJsonArray();
}

}

bool InternalDirectoryStore::usesInternalDirectory()
{
    const auto plugin = CorlanCore::instance()->configuration()->networkObjectDirectoryPlugin();
    return plugin.isNull() || plugin == internalDirectoryPluginUid;
}

QJsonArray InternalDirectoryStore::networkObjects()
{
    return toArray(CorlanCore::instance()->configuration()->value(networkObjectsKey, internalDirectorySection, QJsonArray()));
}

bool InternalDirectoryStore::networkObjectsStoredAsList()
{
    auto* configuration = CorlanCore::instance()->configuration();
    return !configuration->hasValue(networkObjectsKey, internalDirectorySection) ||
           isArrayValue(configuration->value(networkObjectsKey, internalDirectorySection));
}

QStringList InternalDirectoryStore::locationNames()
{
    QStringList names;
    for (const auto& item : networkObjects()) {
        const NetworkObject object(item.toObject());
        if (object.type() == NetworkObject::Type::Location) {
            names.append(object.name());
        }
    }
    return names;
}

namespace
{

// Files the computer into the list; false when nothing had to change.
bool addComputerTo(QJsonArray& result, const QString& location, const QString& name, const QString& host,
                   const QString& mac)
{
    const auto objects = result;

    QUuid locationUid;
    for (const auto& item : objects) {
        const NetworkObject object(item.toObject());
        if (object.type() == NetworkObject::Type::Location && object.name() == location) {
            locationUid = object.uid();
        }
    }

    if (locationUid.isNull()) {
        const NetworkObject newLocation(NetworkObject::Type::Location, location);
        result.append(newLocation.toJson());
        locationUid = newLocation.uid();
    }

    const NetworkObject* existing = nullptr;
    NetworkObjectList objectList;
    objectList.reserve(objects.size());
    for (const auto& item : objects) {
        objectList.append(NetworkObject(item.toObject()));
    }
    for (const auto& object : std::as_const(objectList)) {
        if (object.type() == NetworkObject::Type::Host && object.parentUid() == locationUid &&
            object.hostAddress() == host) {
            existing = &object;
            break;
        }
    }

    if (existing) {
        if (existing->name() == name && (mac.isEmpty() || mac == existing->macAddress())) {
            return false;
        }

        const NetworkObject updated(NetworkObject::Type::Host, name, host, mac.isEmpty() ? existing->macAddress() : mac,
                                    {}, existing->uid(), locationUid);
        bool replaced = false;
        for (int i = 0; i < result.size(); ++i) {
            if (NetworkObject(result.at(i).toObject()).uid() == existing->uid()) {
                result[i] = updated.toJson();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            result.append(updated.toJson());
        }
    } else {
        result.append(NetworkObject(NetworkObject::Type::Host, name, host, mac, {}, {}, locationUid).toJson());
    }

    return true;
}


}

bool InternalDirectoryStore::addComputer(const QString& location, const QString& name, const QString& host, const QString& mac)
{
    // A value that is there but no list is something this function does not understand:
    // replacing it would lose it, so it is left for the administrator.
    if (!networkObjectsStoredAsList()) {
        vWarning() << "the stored network objects are no list - not adding" << host;
        return false;
    }

    auto objects = networkObjects();
    if (!addComputerTo(objects, location, name, host, mac)) {
        return false;
    }

    // Filed again into the list as stored when the configuration is written: computers and
    // settings an administrator stored meanwhile stay.
    if (!editNetworkObjects([location, name, host, mac](QJsonArray& list) { addComputerTo(list, location, name, host, mac); })) {
        vWarning() << "failed to save location";
        return false;
    }
    return true;
}

bool InternalDirectoryStore::editNetworkObjects(const std::function<void(QJsonArray&)>& edit, QString* error)
{
    CorlanCore::instance()->configuration()->editValue(
        networkObjectsKey, internalDirectorySection, [edit](const QVariant& current) {
            // Another program may have stored something that is no list: it is left alone.
            if (current.isValid() && !isArrayValue(current)) {
                return current;
            }
            auto objects = toArray(current);
            edit(objects);
            return QVariant(objects);
        });
    ConfigurationManager configurationManager;
    if (configurationManager.saveConfiguration()) {
        return true;
    }
    if (error) {
        *error = configurationManager.errorString();
    }
    return false;
}
