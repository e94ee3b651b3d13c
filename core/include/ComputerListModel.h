/*
 * Declares the shared base of the master's computer list models. Six enums name the presentation
 * choices, and each has a read-only getter over a private field. There are no setters, so a model
 * keeps the values it was created with.
 */
#pragma once

#include <QAbstractListModel>

#include "CorlanCoreExport.h"

// Base of the master's computer models: rows are moved by drag and drop, never copied, and the six
// presentation settings the models share are read once, when a model is created.
class CORLAN_CORE_EXPORT ComputerListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum class DisplayRoleContent {
        UserAndComputerName,
        UserName,
        ComputerName
    };
    // Q_ENUM registers each of these enums with the meta-object system, so QMetaEnum can convert
    // its values to and from their names.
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

    explicit ComputerListModel(QObject* parent = nullptr);

    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    DisplayRoleContent displayRoleContent() const
    {
        return m_displayRoleContent;
    }

    UidRoleContent uidRoleContent() const
    {
        return m_uidRoleContent;
    }

    GridSizingMode gridSizingMode() const
    {
        return m_gridSizingMode;
    }

    VisibilityMode visibilityMode() const
    {
        return m_visibilityMode;
    }

    SortOrder sortOrder() const
    {
        return m_sortOrder;
    }

    AspectRatio aspectRatio() const
    {
        return m_aspectRatio;
    }

private:
    // These fields have no default initialisers, so the constructor has to set all six before any
    // getter is read.
    DisplayRoleContent m_displayRoleContent;
    UidRoleContent m_uidRoleContent;
    GridSizingMode m_gridSizingMode;
    VisibilityMode m_visibilityMode;
    SortOrder m_sortOrder;
    AspectRatio m_aspectRatio;
};
