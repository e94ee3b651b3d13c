/*
 * Keeps one row per student address together with the pairing state behind each row's status cell,
 * filter visibility and check box. updatePeer folds scan replies into m_peers and into the row
 * that rowFor finds or creates. setStatus stores a status number next to the translated text, and
 * the filter, tick and count helpers read that number back. Sorting is switched off around every
 * step that writes cells by row index, then restored.
 */
#include <QHeaderView>

#include <iterator>

#include "ComputerImages.h"
#include "PairingTable.h"

namespace
{

// The status number sits under this role in the status cell, apart from its translated text, so
// filters and counters compare numbers and not wording.
constexpr int StatusRole = Qt::UserRole;

QString firstWord(const QString& text)
{
    const auto blank = text.indexOf(QLatin1Char(' '));
    // Example: "1.2 beta" gives "1.2"; text without a blank is returned whole.
    return blank < 0 ? text : text.left(blank);
}

bool isTicked(const QTableWidgetItem* item)
{
    // The checkable flag is required as well, so the teacher's own row, which loses it, never
    // counts as ticked.
    return item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked;
}

}

PairingTable::PairingTable(const LocalHostTest& isLocalHost, QWidget* parent) :
    QTableWidget(0, ColumnCount, parent),
    m_isLocalHost(isLocalHost)
{
    setHorizontalHeaderLabels({tr("Computer"), tr("IP address"), tr("MAC address"), tr("Operating system"),
                               tr("Logged on user"), tr("Labrix"), tr("Status")});
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    verticalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    const int widths[] = {180, 120, 140, 170, 110, 80};
    for (int column = 0; column < int(std::size(widths)); ++column) {
        setColumnWidth(column, widths[column]);
    }
    sortByColumn(ComputerColumn, Qt::AscendingOrder);
    setSortingEnabled(true);
}

QColor PairingTable::statusColor(int status)
{
    switch (status) {
    case Paired:
    case PairedNow:
        return QColor(0x43a047);
    case Waiting:
        return QColor(0xf9a825);
    case Failed:
        return QColor(0xe53935);
    case InvitationsDisabled:
        return QColor(0x546e7a);
    case ThisComputer:
        return QColor(0x1e88e5);
    default:
        return QColor(0x9e9e9e);
    }
}

bool PairingTable::isLocal(const QString& address) const
{
    return m_isLocalHost ? m_isLocalHost(address) : LbxPairing::isLocalHost(address);
}

int PairingTable::rowFor(const QString& address)
{
    for (int row = 0; row < rowCount(); ++row) {
        const auto* addressItem = item(row, AddressColumn);
        if (addressItem && addressItem->text() == address) {
            return row;
        }
    }

    const bool sorting = isSortingEnabled();
    // With sorting on, the table may move a row as soon as an item is set in it, and later cells
    // would land in other rows. Every row made here gets all its items, which later code reads
    // without null checks.
    setSortingEnabled(false);
    const int row = rowCount();
    insertRow(row);
    for (int column = 0; column < ColumnCount; ++column) {
        setItem(row, column, new QTableWidgetItem);
    }
    auto* first = item(row, ComputerColumn);
    first->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    first->setCheckState(Qt::Unchecked);
    item(row, AddressColumn)->setText(address);
    setSortingEnabled(sorting);

    // Sorting may have moved the new row.
    for (int r = 0; r < rowCount(); ++r) {
        if (item(r, AddressColumn)->text() == address) {
            return r;
        }
    }
    return row;
}

int PairingTable::rowStatus(int row) const
{
    const auto* statusItem = item(row, StatusColumn);
    // A row without a status cell counts as NotPaired.
    return statusItem ? statusItem->data(StatusRole).toInt() : NotPaired;
}

void PairingTable::setStatus(int row, int status, const QString& text)
{
    auto* statusItem = item(row, StatusColumn);
    if (!statusItem) {
        statusItem = new QTableWidgetItem;
        setItem(row, StatusColumn, statusItem);
    }
    statusItem->setData(StatusRole, status);
    statusItem->setText(text);
    statusItem->setToolTip(text);
    statusItem->setIcon(dotIcon(statusColor(status)));
}

void PairingTable::updatePeer(LbxPairing::Peer& peer)
{
    const auto stored = m_peers.constFind(peer.address);
    // A reply without a host name for a known address takes back the stored data. Because peer is
    // a reference, the caller sees that stored peer too.
    if (stored != m_peers.constEnd() && peer.host.isEmpty()) {
        peer = *stored;
    }
    m_peers.insert(peer.address, peer);

    // The table's signals stay silent while the cells change, so itemChanged listeners hear
    // nothing of this refill.
    const QSignalBlocker blocker(this);
    const bool sorting = isSortingEnabled();
    setSortingEnabled(false);

    const int row = rowFor(peer.address);
    item(row, ComputerColumn)->setText(peer.host.isEmpty() ? peer.address : peer.host);
    item(row, MacAddressColumn)->setText(peer.mac);
    item(row, OperatingSystemColumn)->setText(peer.os);
    item(row, UserColumn)->setText(peer.user);
    item(row, VersionColumn)->setText(firstWord(peer.ver));

    if (isLocal(peer.address)) {
        auto* first = item(row, ComputerColumn);
        // The teacher's own row loses its check box: the checkable flag goes and the check state
        // is cleared.
        first->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        first->setData(Qt::CheckStateRole, QVariant());
        setStatus(row, ThisComputer, tr("This computer (teacher)"));
    } else if (peer.host.isEmpty()) {
        setStatus(row, NotPaired, tr("Not scanned yet"));
    } else {
        const int status = rowStatus(row);
        // A Waiting or PairedNow row keeps its status here even when the reply says paired; only a
        // direct setStatus changes it.
        if (status != Waiting && status != PairedNow) {
            if (peer.paired) {
                setStatus(row, Paired, tr("Connected (paired)"));
            } else if (peer.inv) {
                setStatus(row, NotPaired, tr("Not paired"));
            } else {
                setStatus(row, InvitationsDisabled, tr("Invitations disabled"));
            }
        }
    }

    setSortingEnabled(sorting);
}

LbxPairing::Peer PairingTable::peer(const QString& address) const
{
    // An unknown address gives a default-constructed Peer.
    return m_peers.value(address);
}

void PairingTable::storePeer(const LbxPairing::Peer& peer)
{
    // Changes only the stored data; the row keeps its cells until the next updatePeer for the
    // address.
    m_peers.insert(peer.address, peer);
}

void PairingTable::applyFilter(int filter, const QString& search)
{
    for (int row = 0; row < rowCount(); ++row) {
        const int status = rowStatus(row);
        bool hidden = false;
        // Example: FailedComputers shows rows in Failed and in InvitationsDisabled. A row the
        // filter keeps stays shown only if some cell's text contains the search, ignoring case.
        // Hidden rows stay in the table.
        switch (filter) {
        case NotPairedComputers:
            hidden = status != NotPaired;
            break;
        case ConnectedComputers:
            hidden = status != Paired && status != PairedNow;
            break;
        case WaitingComputers:
            hidden = status != Waiting;
            break;
        case FailedComputers:
            hidden = status != Failed && status != InvitationsDisabled;
            break;
        default:
            break;
        }
        if (!hidden && !search.isEmpty()) {
            hidden = true;
            for (int column = 0; column < ColumnCount; ++column) {
                const auto* cell = item(row, column);
                if (cell && cell->text().contains(search, Qt::CaseInsensitive)) {
                    hidden = false;
                    break;
                }
            }
        }
        setRowHidden(row, hidden);
    }
}

void PairingTable::selectNotPaired()
{
    // Sorting by the check column would move rows under the loop.
    const bool sorting = isSortingEnabled();
    setSortingEnabled(false);
    for (int row = 0; row < rowCount(); ++row) {
        const int status = rowStatus(row);
        if (status == ThisComputer) {
            continue;
        }
        // Hidden rows and rows in any other status are unticked, not left as they were.
        item(row, ComputerColumn)->setCheckState(status == NotPaired && !isRowHidden(row) ? Qt::Checked : Qt::Unchecked);
    }
    setSortingEnabled(sorting);
}

QStringList PairingTable::tickedAddresses() const
{
    QStringList addresses;
    for (int row = 0; row < rowCount(); ++row) {
        // Ticked rows count even when hidden, and they come in the table's current row order.
        if (isTicked(item(row, ComputerColumn))) {
            addresses.append(item(row, AddressColumn)->text());
        }
    }
    return addresses;
}

int PairingTable::connectedCount() const
{
    int connected = 0;
    for (int row = 0; row < rowCount(); ++row) {
        const int status = rowStatus(row);
        connected += status == Paired || status == PairedNow ? 1 : 0;
    }
    return connected;
}
