#pragma once

#include <QAbstractItemModel>

#include "CorlanCoreExport.h"

// The base of item models that present a network-object directory; the roles are shared by every
// model stacked on such a model, so a proxy can read any item's uid, type or address.
class CORLAN_CORE_EXPORT NetworkObjectModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Roles {
        UidRole = Qt::UserRole,
        TypeRole,
        HostAddressRole,
        MacAddressRole,
        DirectoryAddressRole
    };

    using QAbstractItemModel::QAbstractItemModel;
};
