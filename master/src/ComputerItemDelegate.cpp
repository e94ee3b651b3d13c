/*
 * Paints the monitoring list's computers as a thumbnail with a label, plus icons of the active
 * features on top. initStyleOption reads all roles in one multiData call; for rows whose
 * decoration is a QImage, it keeps an entry per interface in m_cache with the thumbnail as pixmap
 * and icon, rebuilt only when the picture's cache key changes. paint first tries paintFromCache,
 * which renders the cell without its picture into a pixmap once per LabelKey and then only blits
 * it and the thumbnail. Cells that path cannot handle are drawn by the style.
 */
#include "ComputerItemDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QIcon>
#include <QPainter>

#include <algorithm>
#include <array>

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
    // Without a core instance or a feature manager, no feature pixmaps are prepared, and
    // drawFeatureIcons then draws nothing.
    const auto* featureManager = CorlanCore::instance() ? CorlanCore::instance()->featureManager() : nullptr;
    if (featureManager == nullptr) {
        return;
    }
    for (const auto& feature : featureManager->features()) {
        // Pixmaps are rendered once, at IconSize, for each master feature with an icon and kept by
        // feature uid.
        if (feature.flags().testFlag(Feature::Flag::Master) && !feature.iconUrl().isEmpty()) {
            m_featurePixmaps[feature.uid()] =
                QIcon(feature.iconUrl()).pixmap(QSize(IconSize, IconSize), QIcon::Normal, QIcon::Off);
        }
    }
}

void ComputerItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (painter == nullptr) {
        return;
    }

    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);

    // The row's interface, or null for an invalid index; a null interface finds no cache entry.
    const auto controlInterface = index.isValid() && index.model() != nullptr
                                      ? index.data(ComputerControlListModel::ControlInterfaceRole)
                                            .value<ComputerControlInterface::Pointer>()
                                      : ComputerControlInterface::Pointer{};
    const auto entry = m_cache.find(controlInterface.data());
    // The style does the full drawing when the row has no entry or the cached path declines.
    if (entry == m_cache.end() || !paintFromCache(painter, opt, *entry)) {
        const auto* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, option.widget);
    }

    // Feature icons are drawn over the finished cell, from its top left corner.
    drawFeatureIcons(painter, option.rect.topLeft(), controlInterface);
}

void ComputerItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    // Without an option or a valid index, there is nothing to specialise.
    if (option == nullptr || !index.isValid() || index.model() == nullptr) {
        QStyledItemDelegate::initStyleOption(option, index);
        return;
    }

    std::array<QModelRoleData, 8> roles{{QModelRoleData(Qt::FontRole), QModelRoleData(Qt::TextAlignmentRole),
                                         QModelRoleData(Qt::ForegroundRole), QModelRoleData(Qt::CheckStateRole),
                                         QModelRoleData(Qt::DecorationRole), QModelRoleData(Qt::DisplayRole),
                                         QModelRoleData(Qt::BackgroundRole),
                                         QModelRoleData(ComputerControlListModel::ControlInterfaceRole)}};
    // One multiData call fetches all eight roles instead of one data call per role.
    index.multiData(roles);
    const auto& font = roles[0].data();
    const auto& alignment = roles[1].data();
    const auto& foreground = roles[2].data();
    const auto& checkState = roles[3].data();
    const auto& decoration = roles[4].data();
    const auto& display = roles[5].data();
    const auto& background = roles[6].data();

    // Only a computer's thumbnail is cached; anything else goes the styled delegate's way.
    auto* entry = decoration.userType() == QMetaType::QImage
                      ? cacheEntry(roles[7].data().value<ComputerControlInterface::Pointer>())
                      : nullptr;
    if (entry == nullptr) {
        QStyledItemDelegate::initStyleOption(option, index);
        return;
    }

    // The styled delegate's reading of the roles, with the thumbnail's pixmap made once per picture.
    option->index = index;
    if (font.isValid() && !font.isNull()) {
        option->font = qvariant_cast<QFont>(font).resolve(option->font);
        option->fontMetrics = QFontMetrics(option->font);
    }
    if (alignment.isValid() && !alignment.isNull()) {
        option->displayAlignment = Qt::Alignment(alignment.toInt());
    }
    if (foreground.canConvert<QBrush>()) {
        option->palette.setBrush(QPalette::Text, qvariant_cast<QBrush>(foreground));
    }
    if (checkState.isValid() && !checkState.isNull()) {
        option->features |= QStyleOptionViewItem::HasCheckIndicator;
        option->checkState = static_cast<Qt::CheckState>(checkState.toInt());
    }
    if (!decoration.isNull()) {
        const auto image = qvariant_cast<QImage>(decoration);
        // The pixmap and icon are only rebuilt when the model delivers a different picture; a new
        // icon also gets a new cache key, which paintFromCache compares against.
        if (entry->imageKey != image.cacheKey() || entry->thumbnail.isNull()) {
            entry->imageKey = image.cacheKey();
            entry->pixmap = QPixmap::fromImage(image);
            entry->thumbnail = QIcon(entry->pixmap);
        }
        option->features |= QStyleOptionViewItem::HasDecoration;
        option->icon = entry->thumbnail;
        // The decoration size follows the picture, so the thumbnail is laid out at its own size.
        option->decorationSize = image.deviceIndependentSize().toSize();
    }
    if (display.isValid() && !display.isNull()) {
        option->features |= QStyleOptionViewItem::HasDisplay;
        option->text = displayText(display, option->locale);
    }
    // An invalid background variant gives a brush with no pattern, which is what paintFromCache
    // requires.
    option->backgroundBrush = qvariant_cast<QBrush>(background);
    option->styleObject = nullptr;
}

ComputerItemDelegate::CacheEntry*
ComputerItemDelegate::cacheEntry(const ComputerControlInterface::Pointer& controlInterface) const
{
    // Rows without an interface get no entry.
    const auto* key = controlInterface.data();
    if (key == nullptr) {
        return nullptr;
    }

    auto it = m_cache.find(key);
    if (it == m_cache.end()) {
        // A full cache is emptied at once; the destroyed connections are cut first, so an
        // interface cached again later holds only one such connection.
        if (m_cache.size() >= MaximumCachedComputers) {
            for (auto cached = m_cache.cbegin(); cached != m_cache.cend(); ++cached) {
                disconnect(cached.key(), &QObject::destroyed, this, nullptr);
            }
            m_cache.clear();
        }
        // The entry goes with its computer.
        connect(key, &QObject::destroyed, this, [this, key]() { m_cache.remove(key); });
        it = m_cache.insert(key, {});
    }
    return &it.value();
}

int ComputerItemDelegate::cachedLabelCount() const
{
    // Counts the entries whose label pixmap has been rendered.
    return int(std::count_if(m_cache.cbegin(), m_cache.cend(),
                             [](const CacheEntry& entry) { return !entry.label.isNull(); }));
}

bool ComputerItemDelegate::LabelKey::operator==(const LabelKey& other) const
{
    // Any difference in text, geometry, font, palette, state, alignment, background, style or
    // pixel ratio calls for a new label pixmap; the ratio is compared fuzzily.
    return text == other.text && size == other.size && font == other.font && paletteKey == other.paletteKey &&
           state == other.state && features == other.features && decorationSize == other.decorationSize &&
           displayAlignment == other.displayAlignment && decorationAlignment == other.decorationAlignment &&
           elideMode == other.elideMode && direction == other.direction && background == other.background &&
           qFuzzyCompare(devicePixelRatio, other.devicePixelRatio) && style == other.style;
}

bool ComputerItemDelegate::paintFromCache(QPainter* painter, const QStyleOptionViewItem& option,
                                          CacheEntry& entry) const
{
    // The cell without its thumbnail is drawn once over the view's own plain background; where
    // the style paints more than that below the label (a selection, a focus frame, a background of
    // the item) or places the thumbnail beside the label, the style draws the cell every time.
    const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
    if (view == nullptr || option.decorationPosition != QStyleOptionViewItem::Top ||
        option.state.testAnyFlags(QStyle::State_Selected | QStyle::State_HasFocus) ||
        option.backgroundBrush.style() != Qt::NoBrush ||
        option.features.testFlag(QStyleOptionViewItem::HasCheckIndicator) ||
        !option.features.testFlag(QStyleOptionViewItem::HasDecoration)) {
        return false;
    }
    const auto* viewport = view->viewport();
    // The label pixmap is pre-filled with this colour, so it can only stand in for an opaque,
    // solid, auto-filled viewport background.
    const auto background = viewport->palette().brush(viewport->backgroundRole());
    if (!viewport->autoFillBackground() || background.style() != Qt::SolidPattern ||
        background.color().alpha() != 255 || painter->device() == nullptr) {
        return false;
    }

    const auto* style = view->style();
    const auto devicePixelRatio = painter->device()->devicePixelRatioF();
    // Every input that changes what the style draws for the cell goes into the key; when one of
    // them changes, the label is redrawn.
    const LabelKey key{option.text,
                       option.rect.size(),
                       option.font,
                       option.palette.cacheKey(),
                       int(option.state),
                       int(option.features),
                       option.decorationSize,
                       int(option.displayAlignment),
                       int(option.decorationAlignment),
                       int(option.textElideMode),
                       int(option.direction),
                       background.color().rgba(),
                       devicePixelRatio,
                       style};
    if (entry.label.isNull() || !(entry.labelKey == key)) {
        QStyleOptionViewItem labelOption(option);
        // The label is drawn at the origin of its own pixmap and moved to the cell only when
        // painted.
        labelOption.rect = QRect(QPoint(0, 0), option.rect.size());
        // Without a picture but with its size, so the label stays where the style puts it.
        labelOption.icon = QIcon();
        // Sized in device pixels: a 200×150 cell at ratio 2 gives a 400×300 pixmap, which is drawn
        // back at 200×150.
        QPixmap label(option.rect.size() * devicePixelRatio);
        if (label.isNull()) {
            // A null pixmap, as for an empty cell, leaves the drawing to the style.
            return false;
        }
        label.setDevicePixelRatio(devicePixelRatio);
        label.fill(background.color());
        {
            QPainter labelPainter(&label);
            style->drawControl(QStyle::CE_ItemViewItem, &labelOption, &labelPainter, option.widget);
        }
        // The decoration rect comes from the same option, so the thumbnail lands where the style
        // left room for it.
        entry.iconRect = style->subElementRect(QStyle::SE_ItemViewItemDecoration, &labelOption, option.widget);
        entry.labelKey = key;
        entry.label = label;
    }

    painter->save();
    // Clipping to the cell keeps the label and the picture out of neighbouring cells; save and
    // restore hand the painter back with its former clip.
    painter->setClipRect(option.rect, Qt::IntersectClip);
    painter->drawPixmap(option.rect.topLeft(), entry.label);
    const auto iconRect = entry.iconRect.translated(option.rect.topLeft());
    const auto enabled = option.state.testFlag(QStyle::State_Enabled);
    // Where the icon would draw its one pixmap as it is, the pixmap is drawn straight: the icon
    // looks each new picture up in the application's pixmap cache and stores it there, which with
    // every computer's picture changing each second only pushes other pixmaps out.
    if (enabled && option.icon.cacheKey() == entry.thumbnail.cacheKey() && qFuzzyCompare(devicePixelRatio, 1.0) &&
        qFuzzyCompare(entry.pixmap.devicePixelRatio(), 1.0) && entry.pixmap.width() <= iconRect.width() &&
        entry.pixmap.height() <= iconRect.height()) {
        painter->drawPixmap(QStyle::alignedRect(painter->layoutDirection(), option.decorationAlignment,
                                                entry.pixmap.size(), iconRect)
                                .topLeft(),
                            entry.pixmap);
    } else {
        // Otherwise the icon scales the picture into the rect, with the disabled look and the open
        // state taken into account.
        option.icon.paint(painter, iconRect, option.decorationAlignment, enabled ? QIcon::Normal : QIcon::Disabled,
                          option.state.testFlag(QStyle::State_Open) ? QIcon::On : QIcon::Off);
    }
    painter->restore();
    return true;
}

QSize ComputerItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem copy(option);
    const auto* style = QApplication::style();

    // With full-length labels, every row is measured and the largest width and height are used for
    // all cells, so each call costs one pass over the rows.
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
    // Otherwise the width is capped at the decoration width the view passes, so a long label
    // cannot make the cell wider than its thumbnail.
    return {qMin(size.width(), option.decorationSize.width()), size.height()};
}

void ComputerItemDelegate::drawFeatureIcons(QPainter* painter, const QPoint& pos,
                                            const ComputerControlInterface::Pointer& controlInterface) const
{
    // Feature icons are only drawn for connected computers.
    if (painter == nullptr || controlInterface.isNull() ||
        controlInterface->state() != ComputerControlInterface::State::Connected) {
        return;
    }

    const auto activeFeatures = controlInterface->activeFeatures();
    // Only features with a prepared pixmap count, so the plate is exactly as wide as the icons
    // drawn on it.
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
    // A rounded plate of count × IconPitch by IconSize, inset by OverlayInset from the cell's top
    // left corner.
    painter->drawRoundedRect(QRect(pos.x() + OverlayInset, pos.y() + OverlayInset, IconPitch * count, IconSize),
                             PlateCornerRadius, PlateCornerRadius, Qt::AbsoluteSize);

    int x = pos.x() + OverlayInset;
    // Icons go left to right in the order of the active set, and features without a pixmap take no
    // place.
    for (const auto& uid : activeFeatures) {
        const auto it = m_featurePixmaps.constFind(uid);
        if (it != m_featurePixmaps.constEnd()) {
            painter->drawPixmap(x, pos.y() + OverlayInset, *it);
            x += IconPitch;
        }
    }
}
