/*
 * Filters the source model down to the single row whose control interface is the current one, and
 * moves that current row on through selectRow and step. step advances row by row, wrapping at the
 * end, until it meets a computer that is connected and has a valid framebuffer; if none is, it
 * clears the current computer. The timer calls step forward, and each step restarts an active
 * timer.
 */
#include "SlideshowModel.h"

#include <QImage>

#include "ComputerControlListModel.h"
#include "ComputerImages.h"

SlideshowModel::SlideshowModel(QAbstractItemModel* sourceModel, QObject* parent) :
    QSortFilterProxyModel(parent)
{
    setSourceModel(sourceModel);

    // Rows inserted at or before the current one push the current computer down. With one row
    // inserted, the step's first try is the current computer's new row.
    connect(sourceModel, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int) {
        if (first <= m_currentRow) {
            showNextComputer();
        }
    });
    // A removal at or before the current row steps back one. After a single removal before it,
    // that is the current computer's new row; if the current row itself was removed, it is the
    // previous computer.
    connect(sourceModel, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int) {
        if (first <= m_currentRow) {
            showPreviousComputer();
        }
    });
    // A reload replaces every interface; the replaced one (with its connection) must not stay here.
    connect(sourceModel, &QAbstractItemModel::modelReset, this, [this]() {
        if (m_currentControlInterface) {
            selectRow(m_currentRow);
        }
    });
    connect(&m_timer, &QTimer::timeout, this, &SlideshowModel::showNextComputer);
}

void SlideshowModel::setImageSize(const QSize& size)
{
    m_imageSize = size;
    if (rowCount() > 0) {
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DisplayRole, Qt::DecorationRole});
    }
}

void SlideshowModel::setTimerRunning(bool running, int interval)
{
    m_timer.stop();
    m_timer.setInterval(interval);
    if (running) {
        m_timer.start();
    }
}

void SlideshowModel::selectRow(int row)
{
    const auto* source = sourceModel();
    const auto count = source->rowCount();
    if (count > 0) {
        // Rows wrap past the end but not below zero: with 5 rows, row 5 gives 0 and row -1 also
        // gives 0.
        m_currentRow = qMax(0, row) % qMax(1, count);
        m_currentControlInterface = source->index(m_currentRow, 0)
                                        .data(ComputerControlListModel::ControlInterfaceRole)
                                        .value<ComputerControlInterface::Pointer>();
    } else {
        m_currentRow = 0;
        m_currentControlInterface.clear();
    }
    // Re-runs filterAcceptsRow so that only the new current computer's row passes.
    invalidateRowsFilter();
}

void SlideshowModel::showPreviousComputer()
{
    step(-1);
}

void SlideshowModel::showNextComputer()
{
    step(1);
}

bool SlideshowModel::step(int direction)
{
    bool found = false;
    // Tries at most once per source row, so a full circle without a connected computer ends. With
    // 3 rows and only row 0 connected, a step from row 0 tries 1, 2 and then 0.
    for (int tries = 0; tries < sourceModel()->rowCount(); ++tries) {
        selectRow(m_currentRow + direction);
        if (m_currentControlInterface && m_currentControlInterface->state() == ComputerControlInterface::State::Connected &&
            m_currentControlInterface->hasValidFramebuffer()) {
            found = true;
            break;
        }
    }
    if (!found) {
        clearCurrentComputer();
    }
    // Restarting an active timer gives the computer just shown, whether reached by hand or by the
    // timer, a whole interval.
    if (m_timer.isActive()) {
        m_timer.stop();
        m_timer.start();
    }
    return found;
}

void SlideshowModel::clearCurrentComputer()
{
    m_currentRow = 0;
    m_currentControlInterface.clear();
    invalidateRowsFilter();
}

QVariant SlideshowModel::data(const QModelIndex& index, int role) const
{
    if (!mapToSource(index).isValid()) {
        return {};
    }
    if (role == Qt::DecorationRole) {
        return computerImage(this, index, m_imageSize);
    }
    return QSortFilterProxyModel::data(index, role);
}

bool SlideshowModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto* source = sourceModel();
    if (sourceRow >= source->rowCount()) {
        return false;
    }
    const auto controlInterface = source->index(sourceRow, 0, sourceParent)
                                      .data(ComputerControlListModel::ControlInterfaceRole)
                                      .value<ComputerControlInterface::Pointer>();
    // Rows are matched by object identity; while there is no current computer, no row passes.
    return !m_currentControlInterface.isNull() && controlInterface.data() == m_currentControlInterface.data();
}
