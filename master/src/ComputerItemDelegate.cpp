#include "ComputerItemDelegate.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>

#include "ComputerControlListModel.h"
#include "FeatureManager.h"

ComputerItemDelegate::ComputerItemDelegate(bool fullLengthLabels, QObject* parent) :
    QStyledItemDelegate(parent),
    m_fullLengthLabels(fullLengthLabels)
{
    initFeaturePixmaps();
}

void ComputerItemDelegate::initFeaturePixmaps()
{
    const auto* featureManager = CorlanCore::instance() ? CorlanCore::instance()->featureManager() : nullptr;
    if (featureManager == nullptr) {
        return;
    }
    for (const auto& feature : featureManager->features()) {
        if (feature.flags().testFlag(Feature::Flag::Master) && !feature.iconUrl().isEmpty()) {
            m_featurePixmaps[feature.uid()] =
                QIcon(feature.iconUrl()).pixmap(QSize(IconSize, IconSize), QIcon::Normal, QIcon::Off);
        }
    }
}

void ComputerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);

    if (index.isValid() && index.model() != nullptr) {
        drawFeatureIcons(painter, option.rect.topLeft(),
                         index.data(ComputerControlListModel::ControlInterfaceRole).value<ComputerControlInterface::Pointer>());
    }
}

QSize ComputerItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem copy(option);
    const auto* style = QApplication::style();

    if (m_fullLengthLabels && index.model() != nullptr) {
        int width = -1;
        int height = -1;
        const auto* model = index.model();
        for (int row = 0; row < model->rowCount(); ++row) {
            initStyleOption(&copy, model->index(row, 0));
            const auto size = style->sizeFromContents(QStyle::CT_ItemViewItem, &copy, QSize(), nullptr);
            width = qMax(width, size.width());
            height = qMax(height, size.height());
        }
        return {width, height};
    }

    initStyleOption(&copy, index);
    const auto size = style->sizeFromContents(QStyle::CT_ItemViewItem, &copy, QSize(), nullptr);
    return {qMin(size.width(), option.decorationSize.width()), size.height()};
}

void ComputerItemDelegate::drawFeatureIcons(QPainter* painter, const QPoint& pos,
                                            const ComputerControlInterface::Pointer& controlInterface) const
{
    if (painter == nullptr || controlInterface.isNull() ||
        controlInterface->state() != ComputerControlInterface::State::Connected) {
        return;
    }

    const auto activeFeatures = controlInterface->activeFeatures();
    int count = 0;
    for (const auto& uid : activeFeatures) {
        count += m_featurePixmaps.contains(uid) ? 1 : 0;
    }
    if (count == 0) {
        return;
    }

    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(QColor(255, 255, 255, 192));
    painter->setPen(QColor(25, 140, 179));
    painter->drawRoundedRect(QRect(pos.x() + OverlayInset, pos.y() + OverlayInset, IconPitch * count, IconSize),
                             PlateCornerRadius, PlateCornerRadius, Qt::AbsoluteSize);

    int x = pos.x() + OverlayInset;
    for (const auto& uid : activeFeatures) {
        const auto it = m_featurePixmaps.constFind(uid);
        if (it != m_featurePixmaps.constEnd()) {
            painter->drawPixmap(x, pos.y() + OverlayInset, *it);
            x += IconPitch;
        }
    }
}
