#pragma once

#include <QAbstractListModel>

#include "CorlanCoreExport.h"

// Base of the master's computer models. Only the enumerations stored in the configuration exist so far.
class CORLAN_CORE_EXPORT ComputerListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum class DisplayRoleContent {
        UserAndComputerName,
        UserName,
        ComputerName
    };
    Q_ENUM(DisplayRoleContent)

    enum class UidRoleContent {
        NetworkObjectUid,
        SessionMetaDataHash
    };
    Q_ENUM(UidRoleContent)

    enum class GridSizingMode {
        FullLengthLabels,
        MaximizedThumbnails
    };
    Q_ENUM(GridSizingMode)

    enum class VisibilityMode {
        Normal,
        Blurred,
        Hidden
    };
    Q_ENUM(VisibilityMode)

    enum class SortOrder {
        ComputerAndUserName,
        UserName,
        ComputerName,
        LastPartOfUserName
    };
    Q_ENUM(SortOrder)

    enum class AspectRatio {
        Auto,
        AR16_9,
        AR16_10,
        AR3_2,
        AR4_3
    };
    Q_ENUM(AspectRatio)

    using QAbstractListModel::QAbstractListModel;
};
