#pragma once

#include <QHash>
#include <QTableWidget>

#include <functional>

#include "LbxPairing.h"

// The pairing dialog's table of student computers, one row per address, with each row's pairing
// state: what a scan reply or an invitation's outcome makes of it, and which rows are shown and
// ticked.
class PairingTable : public QTableWidget
{
    Q_OBJECT
public:
    enum RowStatus {
        NotPaired = 0,
        Paired = 1,
        Waiting = 2,
        PairedNow = 3,
        Failed = 4,
        InvitationsDisabled = 5,
        ThisComputer = 6
    };

    enum Column {
        ComputerColumn,
        AddressColumn,
        MacAddressColumn,
        OperatingSystemColumn,
        UserColumn,
        VersionColumn,
        StatusColumn,
        ColumnCount
    };

    // The entries of the dialog's "Show:" box, in its order.
    enum Filter {
        AllComputers,
        NotPairedComputers,
        ConnectedComputers,
        WaitingComputers,
        FailedComputers
    };

    using LocalHostTest = std::function<bool(const QString&)>;

    // The test tells the teacher's own computer from the students'; an empty one is the real check.
    explicit PairingTable(const LocalHostTest& isLocalHost, QWidget* parent = nullptr);

    static QColor statusColor(int status);

    bool isLocal(const QString& address) const;

    // The row of the address, added (unticked, not scanned) when there is none.
    int rowFor(const QString& address);
    int rowStatus(int row) const;
    void setStatus(int row, int status, const QString& text);

    // Takes a scan reply (or a typed address) into its row. A reply without a host name for an
    // address seen before leaves the row's data as it was; a row waiting for or just through an
    // invitation keeps its state.
    void updatePeer(LbxPairing::Peer& peer);
    LbxPairing::Peer peer(const QString& address) const;
    void storePeer(const LbxPairing::Peer& peer);

    void applyFilter(int filter, const QString& search);
    // Ticks exactly the shown rows that are not paired.
    void selectNotPaired();
    QStringList tickedAddresses() const;
    int connectedCount() const;

private:
    const LocalHostTest m_isLocalHost;
    QHash<QString, LbxPairing::Peer> m_peers;
};
