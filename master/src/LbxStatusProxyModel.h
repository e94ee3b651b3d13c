#pragma once

#include <QSortFilterProxyModel>

#include <functional>

#include "ComputerControlInterface.h"

// Between the computer select panel's tree and the directory models: a coloured dot and a tool tip
// per computer that tell whether it is monitored, connected, offline or not paired with this
// teacher. Both are computed whenever a view asks, from the live state of the computer's
// interface; nothing is announced when a state changes, the panel repaints instead.
class LbxStatusProxyModel : public QSortFilterProxyModel
{
public:
    using ComputerLookup = std::function<ComputerControlInterface::Pointer(const QUuid&)>;

    explicit LbxStatusProxyModel(QObject* parent = nullptr);

    void setComputerLookup(const ComputerLookup& lookup)
    {
        m_lookup = lookup;
    }

    QVariant data(const QModelIndex& index, int role) const override;

    // The dot colour and the status text of a computer's state; a null interface is one the
    // master does not monitor.
    static QColor statusColor(const ComputerControlInterface::Pointer& controlInterface);
    static QString statusText(const ComputerControlInterface::Pointer& controlInterface);

private:
    ComputerLookup m_lookup;
};
