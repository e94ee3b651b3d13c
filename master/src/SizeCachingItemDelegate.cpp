/*
 * Answers item size hints from a hash of the option fields a size depends on, and asks the style
 * only on a miss. sizeHint fills a copy of the option as the styled delegate would, builds a Key
 * from it and returns the stored size when one matches. Otherwise it stores the style's size,
 * emptying the cache first once it is full.
 */
#include "SizeCachingItemDelegate.h"

#include <QApplication>

bool SizeCachingItemDelegate::Key::operator==(const Key& other) const
{
    return text == other.text && font == other.font && features == other.features && state == other.state &&
           decorationSize == other.decorationSize && decorationPosition == other.decorationPosition &&
           displayAlignment == other.displayAlignment && elideMode == other.elideMode && direction == other.direction &&
           checkState == other.checkState && wrapWidth == other.wrapWidth && style == other.style;
}

// Hashes only some of the fields that operator== compares. Keys that compare equal still agree on
// every hashed field, so they always hash alike.
size_t qHash(const SizeCachingItemDelegate::Key& key, size_t seed)
{
    return qHashMulti(seed, key.text, key.features, key.state, key.decorationSize.width(), key.decorationSize.height(),
                      key.checkState, key.wrapWidth);
}

QSize SizeCachingItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // What the styled delegate does, with the style's answer kept for the same option.
    const auto sizeHintData = index.data(Qt::SizeHintRole);
    if (sizeHintData.isValid()) {
        return qvariant_cast<QSize>(sizeHintData);
    }

    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const auto* style = option.widget ? option.widget->style() : QApplication::style();
    // The row width counts only for wrapping text, so items that do not wrap share one entry
    // whatever their width.
    const Key key{opt.text,
                  opt.font,
                  int(opt.features),
                  int(opt.state),
                  opt.decorationSize,
                  int(opt.decorationPosition),
                  int(opt.displayAlignment),
                  int(opt.textElideMode),
                  int(opt.direction),
                  int(opt.checkState),
                  opt.features.testFlag(QStyleOptionViewItem::WrapText) ? opt.rect.width() : 0,
                  style};
    const auto cached = m_sizes.constFind(key);
    if (cached != m_sizes.constEnd()) {
        return *cached;
    }

    const auto size = style->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), option.widget);
    // The cache holds at most 4096 entries; the next miss empties it and leaves it holding just
    // the new size.
    if (m_sizes.size() >= MaximumCachedSizes) {
        m_sizes.clear();
    }
    m_sizes.insert(key, size);
    return size;
}
