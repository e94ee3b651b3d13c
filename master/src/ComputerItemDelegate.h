#pragma once

#include <QHash>
#include <QIcon>
#include <QMap>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QUuid>

#include "ComputerControlInterface.h"

// Draws a monitoring cell as the styled delegate does and lays a plate with one icon per active
// feature over its top-left corner; sizes cells for full labels or for the thumbnail alone.
//
// A classroom repaints every cell several times a second while only the thumbnails change, so
// each computer keeps its thumbnail as a pixmap until the picture changes, and its cell without
// the thumbnail (background and laid-out label, as the style draws them) until anything the label
// depends on changes.
class ComputerItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int IconSize = 32;
    static constexpr int IconPitch = 36;
    static constexpr int OverlayInset = 8;
    static constexpr int PlateCornerRadius = 6;
    // More computers than a room holds: beyond it the cache starts again from empty.
    static constexpr int MaximumCachedComputers = 1024;

    ComputerItemDelegate(bool fullLengthLabels, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void drawFeatureIcons(QPainter* painter, const QPoint& pos,
                          const ComputerControlInterface::Pointer& controlInterface) const;

    const QMap<QUuid, QPixmap>& featurePixmaps() const
    {
        return m_featurePixmaps;
    }

    int cachedComputerCount() const
    {
        return int(m_cache.size());
    }

    // How many computers have their cell without the thumbnail drawn and kept.
    int cachedLabelCount() const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    // What the cell without its thumbnail looks like depends on, besides the text.
    struct LabelKey
    {
        QString text;
        QSize size;
        QFont font;
        qint64 paletteKey{0};
        int state{0};
        int features{0};
        QSize decorationSize;
        int displayAlignment{0};
        int decorationAlignment{0};
        int elideMode{0};
        int direction{0};
        QRgb background{0};
        qreal devicePixelRatio{1};
        const QStyle* style{nullptr};

        bool operator==(const LabelKey& other) const;
    };

    struct CacheEntry
    {
        qint64 imageKey{0};
        QPixmap pixmap;
        QIcon thumbnail;
        LabelKey labelKey;
        QPixmap label;
        QRect iconRect;
    };

    void initFeaturePixmaps();
    CacheEntry* cacheEntry(const ComputerControlInterface::Pointer& controlInterface) const;
    bool paintFromCache(QPainter* painter, const QStyleOptionViewItem& option, CacheEntry& entry) const;

    QMap<QUuid, QPixmap> m_featurePixmaps;
    const bool m_fullLengthLabels;
    mutable QHash<const ComputerControlInterface*, CacheEntry> m_cache;
};
