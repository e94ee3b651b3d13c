#pragma once

#include <QDialog>
#include <QHostAddress>
#include <QList>
#include <QStringList>

#include <functional>

#include "LbxPairing.h"
#include "PairingTable.h"

class PairingInvitations;
class PairingScan;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

// What tests put in the place of the real world for the pairing dialog.
struct LbxConnectDialogOptions
{
    // Tells the teacher's own computer from the students'; empty for the real check.
    PairingTable::LocalHostTest isLocalHost;
    // The time-out of one invitation in ms; 0 for the dialog's own.
    int invitationTimeout{0};
};

// The teacher's dialog for finding student computers on the local network, inviting them to trust
// the teacher's key with a short code, and filing those that accept into a location of the internal
// directory. The table, the scan, the invitations and the directory each have a class of their own;
// the dialog joins them to its controls.
class LbxConnectDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int InvitationTimeout = 130000;
    static constexpr int ComputersAddedDelay = 800;

    using Options = LbxConnectDialogOptions;

    LbxConnectDialog(const QStringList& addresses, QWidget* parent, const Options& options = {});
    ~LbxConnectDialog() override;

    QString code() const
    {
        return m_code;
    }

    PairingTable* table() const
    {
        return m_table;
    }

    int rowFor(const QString& address);
    int rowStatus(int row) const;
    void setStatus(int row, int status, const QString& text);
    void updatePeer(LbxPairing::Peer& peer);

    void applyFilter();
    void updateInviteButton();
    void selectNotPaired();
    void renewCode();
    void fillLocations(const QString& name);
    QString locationName();
    void locationActivated(int index);
    void showCodeFullScreen();

    // The addresses a scan probes; ok is false for an unreadable range text.
    QList<QHostAddress> targetAddresses(bool* ok) const;
    static QList<QHostAddress> broadcastAddresses();

    void startInvitation(int row);
    void finishInvitation(const QString& address, LbxPairing::Result result);

Q_SIGNALS:
    void computersAdded();

public Q_SLOTS:
    void startScan();
    void scanTick();
    void sendInvitations();

private:
    bool isCurrentNetwork() const;
    void showScanProgress(int value, int maximum);
    void finishScan();

    const QStringList m_addresses;
    QString m_code;
    int m_addedCount = 0;

    PairingTable* m_table = nullptr;
    PairingScan* m_scan = nullptr;
    PairingInvitations* m_invitations = nullptr;

    QLabel* m_codeLabel = nullptr;
    QRadioButton* m_currentNetworkButton = nullptr;
    QRadioButton* m_rangeButton = nullptr;
    QLineEdit* m_rangeEdit = nullptr;
    QPushButton* m_scanButton = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QComboBox* m_showFilter = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QComboBox* m_locationBox = nullptr;
    QPushButton* m_inviteButton = nullptr;
    QLabel* m_statusLabel = nullptr;
};
