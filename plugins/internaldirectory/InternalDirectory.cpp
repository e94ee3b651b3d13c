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

    // Each element is read once and its children are found through their parent's uid: the
    // directory of a school holds tens of thousands of computers in hundreds of rooms.
    const auto array = m_configuration.networkObjects();
    Elements elements;
    elements.objects.reserve(array.size());
    for (const auto& value : array) {
        elements.objects.append(NetworkObject(value.toObject()));
    }
    for (qsizetype i = 0; i < elements.objects.size(); ++i) {
        const auto& object = elements.objects.at(i);
        // The first element of a uid stands for it, as the array's own look-ups take it.
        if (!elements.parents.contains(object.uid())) {
            elements.parents.insert(object.uid(), object.parentUid());
        }
        elements.children[object.parentUid()].append(i);
    }

    const auto root = object(rootId(), rootId());

    QSet<QUuid> locationUids;
    for (const auto& location : std::as_const(elements.objects)) {
        if (location.type() != NetworkObject::Type::Location) {
            continue;
        }
        locationUids.insert(location.uid());
        addOrUpdateObject(location, root);
        updateLocation(location, elements);
    }

    removeObjects(root, [&locationUids](const NetworkObject& object) {
        return object.type() == NetworkObject::Type::Location && !locationUids.contains(object.uid());
    });
}

bool InternalDirectory::Elements::isDescendantOrSelf(const QUuid& uid, const QUuid& ancestorUid) const
{
    return NetworkObjectArray::isDescendantOrSelf(uid, ancestorUid,
                                                  [this](const QUuid& child) { return parents.value(child); });
}

void InternalDirectory::updateLocation(const NetworkObject& location, const Elements& elements)
{
    QSet<QUuid> childUids;
    static const QList<qsizetype> none;
    const auto it = elements.children.constFind(location.uid());
    for (const auto index : (it == elements.children.constEnd() ? none : it.value())) {
        const auto& child = elements.objects.at(index);
        // A location below itself, directly or through its own descendants, would make the tree
        // a loop that every walk up or down it follows without end.
        if (child.type() == NetworkObject::Type::Location && elements.isDescendantOrSelf(location.uid(), child.uid())) {
            continue;
        }
        childUids.insert(child.uid());
        addOrUpdateObject(child, location);
    }

    removeObjects(location, [&childUids](const NetworkObject& object) {
        return object.type() == NetworkObject::Type::Host && !childUids.contains(object.uid());
    });
}
