#pragma once

#include <QStyledItemDelegate>

// Draws an item's display value as a percentage bar (0 to 100).
class ProgressItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The percentage the bar shows for a display value.
    static int progress(const QVariant& value);
};
