/*
 * Picture helpers for the master: dotIcon paints a small antialiased coloured disc, and
 * computerImage reads a row's picture through a proxy over the monitoring list model, preferring
 * the full framebuffer over the state image.
 */
#include <QAbstractProxyModel>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include "ComputerControlListModel.h"
#include "ComputerImages.h"

QIcon dotIcon(const QColor& color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(color.darker(130));
    painter.setBrush(color);
    // A 10×10 disc with a 3-pixel margin on each side, centred in 16×16 and outlined in a darker
    // shade of its colour.
    painter.drawEllipse(QRect(3, 3, 10, 10));
    painter.end();
    return QIcon(pixmap);
}

QVariant computerImage(const QAbstractProxyModel* model, const QModelIndex& index, QSize size)
{
    const auto sourceIndex = model->mapToSource(index);
    if (!sourceIndex.isValid()) {
        return {};
    }
    auto image = sourceIndex.data(ComputerControlListModel::FramebufferRole).value<QImage>();
    if (image.isNull()) {
        image = sourceIndex.data(Qt::DecorationRole).value<QImage>();
    }
    // An invalid size means the picture is returned unscaled.
    if (image.isNull() || !size.isValid()) {
        return image;
    }
    return image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}
