#pragma once

#include <QSortFilterProxyModel>
#include <QTimer>

#include "ComputerControlInterface.h"

// Lets exactly one row of the monitoring model through, the current computer's, and steps on to
// the next computer that is connected and has a framebuffer, by hand or on its timer.
class SlideshowModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SlideshowModel(QAbstractItemModel* sourceModel, QObject* parent = nullptr);

    void setImageSize(const QSize& size);

    QSize imageSize() const
    {
        return m_imageSize;
    }

    void setTimerRunning(bool running, int interval);

    const QTimer& timer() const
    {
        return m_timer;
    }

    int currentRow() const
    {
        return m_currentRow;
    }

    const ComputerControlInterface::Pointer& currentComputer() const
    {
        return m_currentControlInterface;
    }

    void selectRow(int row);
    void showPreviousComputer();
    void showNextComputer();

    QVariant data(const QModelIndex& index, int role) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool step(int direction);
    void clearCurrentComputer();

    QSize m_imageSize{-1, -1};
    QTimer m_timer;
    int m_currentRow{0};
    ComputerControlInterface::Pointer m_currentControlInterface;
};
