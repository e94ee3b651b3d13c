#include <QSet>

#include "InternalDirectory.h"
#include "InternalDirectoryConfiguration.h"
#include "NetworkObjectArray.h"

InternalDirectory::InternalDirectory(InternalDirectoryConfiguration& configuration, QObject* parent) :
    NetworkObjectDirectory(parent),
    m_configuration(configuration)
{
}

void InternalDirectory::update()
{
    m_configuration.reloadFromStore();

    const auto objects = m_configuration.networkObjects();
    const auto root = object(rootId(), rootId());

    QSet<QUuid> locationUids;
    for (const auto& value : objects) {
        const NetworkObject location(value.toObject());
        if (location.type() != NetworkObject::Type::Location) {
            continue;
        }
        locationUids.insert(location.uid());
        addOrUpdateObject(location, root);
        updateLocation(location, objects);
    }

    removeObjects(root, [&locationUids](const NetworkObject& object) {
        return object.type() == NetworkObject::Type::Location && !locationUids.contains(object.uid());
    });
}

void InternalDirectory::updateLocation(const NetworkObject& location, const QJsonArray& objects)
{
    QSet<QUuid> childUids;
    for (const auto& value : objects) {
        const NetworkObject child(value.toObject());
        if (child.parentUid() != location.uid()) {
            continue;
        }
        // A location below itself, directly or through its own descendants, would make the tree
        // a loop that every walk up or down it follows without end.
        if (child.type() == NetworkObject::Type::Location &&
            NetworkObjectArray::isDescendantOrSelf(objects, location.uid(), child.uid())) {
            continue;
        }
        childUids.insert(child.uid());
        addOrUpdateObject(child, location);
    }

    removeObjects(location, [&childUids](const NetworkObject& object) {
        return object.type() == NetworkObject::Type::Host && !childUids.contains(object.uid());
    });
}
