/*
 * Adds two row filters in front of the inherited search-text filter. A row is dropped when its
 * state role differs from the wanted state, or when its login-name role is empty while that filter
 * is on. Only rows that pass both reach the regular-expression test. The setters reset the model,
 * so attached views rebuild from scratch instead of being re-filtered row by row.
 */
#include "ComputerMonitoringModel.h"

#include "ComputerControlListModel.h"

ComputerMonitoringModel::ComputerMonitoringModel(QObject* parent) :
    QSortFilterProxyModel(parent)
{
    setFilterCaseSensitivity(Qt::CaseInsensitive);

    // The login-name role is switched on from the start, so only the flag set by
    // setFilterNonEmptyUserLoginNames decides whether that filter applies.
    beginResetModel();
    m_userLoginNameRole = ComputerControlListModel::UserLoginNameRole;
    endResetModel();
}

void ComputerMonitoringModel::setStateRole(int role)
{
    beginResetModel();
    m_stateRole = role;
    endResetModel();
}

void ComputerMonitoringModel::setUserLoginNameRole(int role)
{
    beginResetModel();
    m_userLoginNameRole = role;
    endResetModel();
}

void ComputerMonitoringModel::setStateFilter(VncConnection::State state)
{
    beginResetModel();
    m_stateFilter = state;
    endResetModel();
}

// Resets only on a real change. Toggling to the value already set leaves views and their selection
// untouched.
void ComputerMonitoringModel::setFilterNonEmptyUserLoginNames(bool enabled)
{
    if (enabled != m_filterNonEmptyUserLoginNames) {
        beginResetModel();
        m_filterNonEmptyUserLoginNames = enabled;
        endResetModel();
    }
}

bool ComputerMonitoringModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto* source = sourceModel();
    if (m_stateFilter != VncConnection::State::None && m_stateRole >= 0) {
        const auto value = source->data(source->index(sourceRow, 0, sourceParent), m_stateRole);
        // The state can arrive either as the enum itself or as a plain integer, and both are
        // turned into the enum. This lets the comparison work with either kind of source data.
        const auto state = value.metaType() == QMetaType::fromType<VncConnection::State>()
                               ? value.value<VncConnection::State>()
                               : static_cast<VncConnection::State>(value.toInt());
        if (state != m_stateFilter) {
            return false;
        }
    }

    // An empty login name hides the row, for example a connected computer with nobody logged on.
    if (m_filterNonEmptyUserLoginNames && m_userLoginNameRole >= 0 &&
        source->data(source->index(sourceRow, 0, sourceParent), m_userLoginNameRole).toString().isEmpty()) {
        return false;
    }

    return QSortFilterProxyModel::filterAcceptsRow(sourceRow, sourceParent);
}
