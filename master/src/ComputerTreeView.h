#pragma once

#include <QTreeView>

// The tree of the computer select panel. Every computer's row changes each second (its session's
// uptime), and a tree view without uniform row heights works out the height of each changed row
// at once, although a hidden tree shows nothing of it. While hidden, this tree leaves its rows'
// heights as they are and lays all rows out afresh once it is shown again.
class ComputerTreeView : public QTreeView
{
    Q_OBJECT
public:
    using QTreeView::QTreeView;

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void showEvent(QShowEvent* event) override;

private:
    bool m_layoutOutdated{false};
};
