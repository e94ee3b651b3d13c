/*
 * Lists the controller's files and derives each row's icon from the controller's current file
 * index, refreshing on controller signals.
 */
#include "FileRelayController.h"
#include "FileRelayListModel.h"

FileRelayListModel::FileRelayListModel(FileRelayController* controller, QObject* parent) :
    QStringListModel(parent),
    m_controller(controller),
    m_scheduledIcon(QStringLiteral(":/filerelay/file-scheduled.png")),
    m_transferringIcon(QStringLiteral(":/filerelay/file-transferring.png")),
    m_finishedIcon(QStringLiteral(":/filerelay/file-finished.png"))
{
    setStringList(m_controller->files());
    const auto refill = [this]() { setStringList(m_controller->files()); };
    connect(m_controller, &FileRelayController::filesChanged, this, refill);
    connect(m_controller, &FileRelayController::started, this, refill);
    // Every progress signal marks the icons of all rows as changed, since the row that moved is
    // not known here.
    connect(m_controller, &FileRelayController::progressChanged, this, [this]() {
        if (rowCount() > 0) {
            Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::DecorationRole});
        }
    });
}

// Rows before the current index show as finished, the current row shows as transferring only while
// the controller runs, and the rest show as scheduled. For example, with 3 files and index 1 while
// running, row 0 is finished, row 1 transferring and row 2 scheduled. Once all files are done the
// index is 3 and every row shows finished, skipped files included.
QVariant FileRelayListModel::data(const QModelIndex& index, int role) const
{
    if (index.isValid() && role == Qt::DecorationRole) {
        const auto current = m_controller->currentFileIndex();
        if (index.row() < current) {
            return m_finishedIcon;
        }
        if (index.row() == current && m_controller->isRunning()) {
            return m_transferringIcon;
        }
        return m_scheduledIcon;
    }
    return QStringListModel::data(index, role);
}
