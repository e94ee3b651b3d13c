/*
 * Draws an item's view background, then a style progress bar over it with a centred percentage
 * text taken from the display value. sizeHint keeps rows at least 24 pixels high, which leaves
 * room for the bar inset by 4 pixels on each side.
 */
#include <QApplication>
#include <QPainter>

#include "ProgressItemDelegate.h"

int ProgressItemDelegate::progress(const QVariant& value)
{
    // An invalid value gives 0, and others are clamped: 150 gives 100 and -5 gives 0.
    return value.isValid() ? qBound(0, value.toInt(), 100) : 0;
}

void ProgressItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto percent = progress(index.data(Qt::DisplayRole));

    QStyleOptionViewItem itemOption(option);
    initStyleOption(&itemOption, index);
    auto* style = itemOption.widget ? itemOption.widget->style() : QApplication::style();
    // The background is drawn first, so selection and hover show around the bar.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &itemOption, painter, itemOption.widget);

    QStyleOptionProgressBar bar;
    bar.state = itemOption.state | QStyle::State_Horizontal;
    // In a 24-pixel row the 4-pixel inset leaves a 16-pixel bar.
    bar.rect = itemOption.rect.adjusted(4, 4, -4, -4);
    bar.direction = itemOption.direction;
    bar.fontMetrics = itemOption.fontMetrics;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = QString::number(percent) + QLatin1Char('%');
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, itemOption.widget);
}

QSize ProgressItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    auto size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(qMax(size.height(), 24));
    return size;
}
