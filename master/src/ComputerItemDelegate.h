#pragma once

#include <QMap>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QUuid>

#include "ComputerControlInterface.h"

// Draws a monitoring cell as the styled delegate does and lays a plate with one icon per active
// feature over its top-left corner; sizes cells for full labels or for the thumbnail alone.
class ComputerItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int IconSize = 32;
    static constexpr int IconPitch = 36;
    static constexpr int OverlayInset = 8;
    static constexpr int PlateCornerRadius = 6;

    ComputerItemDelegate(bool fullLengthLabels, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void drawFeatureIcons(QPainter* painter, const QPoint& pos,
                          const ComputerControlInterface::Pointer& controlInterface) const;

    const QMap<QUuid, QPixmap>& featurePixmaps() const
    {
        return m_featurePixmaps;
    }

private:
    void initFeaturePixmaps();

    QMap<QUuid, QPixmap> m_featurePixmaps;
    const bool m_fullLengthLabels;
};
