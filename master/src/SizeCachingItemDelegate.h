#pragma once

#include <QFont>
#include <QHash>
#include <QSize>
#include <QStyledItemDelegate>

// The styled delegate, remembering the sizes it worked out. A tree view without uniform row heights
// asks for a row's size hint on every change of the row, and working one out lays the text out
// again; a classroom changes every computer's row each second while its size stays the same.
class SizeCachingItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // More distinct cells than a school's directory shows: beyond it the cache starts again from empty.
    static constexpr int MaximumCachedSizes = 4096;

    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    int cachedSizeCount() const
    {
        return int(m_sizes.size());
    }

private:
    // Everything of an item's option that its size depends on.
    struct Key
    {
        QString text;
        QFont font;
        int features{0};
        int state{0};
        QSize decorationSize;
        int decorationPosition{0};
        int displayAlignment{0};
        int elideMode{0};
        int direction{0};
        int checkState{0};
        int wrapWidth{0};
        const QStyle* style{nullptr};

        bool operator==(const Key& other) const;
    };
    friend size_t qHash(const Key& key, size_t seed);

    mutable QHash<Key, QSize> m_sizes;
};
