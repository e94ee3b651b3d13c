#pragma once

#include <QSortFilterProxyModel>

#include "ComputerControlInterface.h"

// Lets through the rows of the computers put into the spotlight and sets their update mode:
// live while realtime is on, normal monitoring otherwise and once taken out.
class SpotlightModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit SpotlightModel(QAbstractItemModel* sourceModel, QObject* parent = nullptr);

    void addComputer(const ComputerControlInterface::Pointer& controlInterface);
    void removeComputer(const ComputerControlInterface::Pointer& controlInterface);

    void setRealtime(bool enabled);

    bool realtime() const
    {
        return m_realtime;
    }

    void setImageSize(const QSize& size);

    QSize imageSize() const
    {
        return m_imageSize;
    }

    const ComputerControlInterfaceList& computerControlInterfaces() const
    {
        return m_controlInterfaces;
    }

    QVariant data(const QModelIndex& index, int role) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

Q_SIGNALS:
    // The rows shown may have changed in number without an add or a removal here.
    void computersRefreshed();

private:
    ComputerControlInterface::UpdateMode updateMode() const;
    ComputerControlInterfaceList currentInterfaces() const;
    void followSourceInterfaces();

    QSize m_imageSize{-1, -1};
    bool m_realtime{false};
    ComputerControlInterfaceList m_controlInterfaces;
};
