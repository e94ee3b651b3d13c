#pragma once

#include <QHash>
#include <QList>

#include "NetworkObjectDirectory.h"

class InternalDirectoryConfiguration;

// The directory tree of the stored array: every location at the top level and, below each
// location, the elements that name it as parent. Every update rebuilds the tree through the
// base's add, replace and remove, so only real changes are announced.
class InternalDirectory : public NetworkObjectDirectory
{
    Q_OBJECT
public:
    // The configuration object must outlive the directory.
    InternalDirectory(InternalDirectoryConfiguration& configuration, QObject* parent);

    void update() override;

private:
    // The stored elements in their order, each element's parent and the children of each uid.
    struct Elements
    {
        QList<NetworkObject> objects;
        QHash<QUuid, QUuid> parents;
        QHash<QUuid, QList<qsizetype>> children;

        bool isDescendantOrSelf(const QUuid& uid, const QUuid& ancestorUid) const;
    };

    void updateLocation(const NetworkObject& location, const Elements& elements);

    InternalDirectoryConfiguration& m_configuration;
};
