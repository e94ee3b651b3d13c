#pragma once

#include <QSortFilterProxyModel>

#include "VncConnection.h"

// Sorts the computer list for the views and filters it by state, by logged-on user and by the
// search text; all filters must accept a row.
class ComputerMonitoringModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit ComputerMonitoringModel(QObject* parent = nullptr);

    int stateRole() const
    {
        return m_stateRole;
    }

    int userLoginNameRole() const
    {
        return m_userLoginNameRole;
    }

    VncConnection::State stateFilter() const
    {
        return m_stateFilter;
    }

    bool filterNonEmptyUserLoginNames() const
    {
        return m_filterNonEmptyUserLoginNames;
    }

    // A negative role switches its filter off.
    void setStateRole(int role);
    void setUserLoginNameRole(int role);
    // None switches the state filter off.
    void setStateFilter(VncConnection::State state);
    void setFilterNonEmptyUserLoginNames(bool enabled);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    int m_stateRole{-1};
    int m_userLoginNameRole{-1};
    VncConnection::State m_stateFilter{VncConnection::State::None};
    bool m_filterNonEmptyUserLoginNames{false};
};
