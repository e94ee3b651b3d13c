#pragma once

#include <QDialog>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QStringList>

#include <functional>

#include "LbxPairing.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTimer;
class QUdpSocket;

// A round coloured dot, 16×16, as the pairing dialog and the computer select panel draw states.
QIcon dotIcon(const QColor& color);

// The teacher's dialog for finding student computers on the local network, inviting them to trust
// the teacher's key with a short code, and filing those that accept into a location of the internal
// directory. It also holds the static operations on the internal directory the master uses to file
// computers.
class LbxConnectDialog : public QDialog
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

    static constexpr int MaximumRangeAddresses = 4096;
    static constexpr int DatagramsPerTick = 64;
    static constexpr int TickInterval = 20;
    static constexpr int IdleTicks = 125;
    static constexpr int InvitationTimeout = 130000;
    static constexpr int ComputersAddedDelay = 800;

    LbxConnectDialog(const QStringList& addresses, QWidget* parent);
    ~LbxConnectDialog() override;

    // Whether the configured directory is the internal one (or none is configured), so the master
    // may file computers at all.
    static bool usesInternalDirectory();
    static QJsonArray networkObjects();
    // False when a stored value is there but no list: whoever rewrites the list must leave it alone.
    static bool networkObjectsStoredAsList();
    // Replaces the list and saves the configuration; on failure the error text, when asked for.
    static bool saveNetworkObjects(const QJsonArray& objects, QString* error = nullptr);
    static QStringList locationNames();
    // Files the computer under the location (created when needed; matched by name, the last
    // namesake wins) and saves the configuration. A computer with the same host address in that
    // location is updated in place. False when nothing had to change, when the stored list is no
    // list (it is never replaced) or when saving failed.
    static bool addComputer(const QString& location, const QString& name, const QString& host, const QString& mac);

    static QColor statusColor(int status);

    // For tests: every loopback sender counts as this computer, so a test talking over loopback
    // replaces the check; an empty function restores it. The time-out of invitations in ms
    // (0 restores the default).
    static void setLocalHostTest(const std::function<bool(const QString&)>& test);
    static void setInvitationTimeout(int msec);

    QString code() const
    {
        return m_code;
    }

    QTableWidget* table() const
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
    static void appendRange(QList<QHostAddress>& list, quint32 first, quint32 last);
    static QList<QHostAddress> broadcastAddresses();

    void startInvitation(int row);
    void finishInvitation(const QString& address, LbxPairing::Result result);

Q_SIGNALS:
    void computersAdded();

public Q_SLOTS:
    void startScan();
    void scanTick();
    void readDatagrams();
    void sendInvitations();

private:
    bool isCurrentNetwork() const;
    bool isLocal(const QString& address) const;
    QByteArray discoverMessage() const;

    const QStringList m_addresses;
    QString m_code;
    QHash<QString, LbxPairing::Peer> m_peers;

    QUdpSocket* m_socket = nullptr;
    QTimer* m_scanTimer = nullptr;
    QList<QHostAddress> m_pending;
    int m_total = 0;

    int m_addedCount = 0;

    QLabel* m_codeLabel = nullptr;
    QRadioButton* m_currentNetworkButton = nullptr;
    QRadioButton* m_rangeButton = nullptr;
    QLineEdit* m_rangeEdit = nullptr;
    QPushButton* m_scanButton = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QComboBox* m_showFilter = nullptr;
    QLineEdit* m_searchEdit = nullptr;
    QTableWidget* m_table = nullptr;
    QComboBox* m_locationBox = nullptr;
    QPushButton* m_inviteButton = nullptr;
    QLabel* m_statusLabel = nullptr;
};
