#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <QUdpSocket>

#include "LbxPairing.h"

class FeatureWorkerManager;
class QTcpSocket;

// The student side of pairing in the server of a session: answers teachers' "discover" datagrams,
// takes one invitation per TCP connection, screens it, lets the logged-on student confirm it with
// the code through the invitation dialog in a worker, and installs the teacher's key on the right
// code. One invitation is open at a time; an address that got the code wrong is refused for a
// while, so the four digits cannot simply be tried through.
class LbxPairAgent : public QObject
{
    Q_OBJECT
public:
    static constexpr int RetryInterval = 10000;
    static constexpr int DefaultInvitationTimeout = 120000;
    static constexpr int DefaultIdleTimeout = 10000;
    static constexpr qint64 DefaultBlockDuration = 600000;
    // Invitations from one address closer together than this are refused as Busy.
    static constexpr qint64 InvitationSpacing = 3000;
    static constexpr qint64 SessionUserCacheTime = 30000;

    // A stream of "discover" datagrams must not take the server's event loop from its masters: one
    // turn of the loop reads at most so many datagrams and answers at most so many of them; the
    // rest waits in the socket for the next turn, after whatever else became ready meanwhile.
    static constexpr int DiscoverReadsPerTurn = 256;
    static constexpr int DiscoverAnswersPerTurn = 16;
    // Each sender address is answered at most so many times in a row, and then at the rate below;
    // what it sends beyond that is read and dropped unanswered. A master asks a few times per scan.
    static constexpr double DiscoverBurst = 10;
    static constexpr double DiscoverAnswersPerSecond = 5;
    // Senders the agent keeps apart; beyond them (a flood from ever new addresses) the rest share
    // one allowance.
    static constexpr int MaximumDiscoverSenders = 1024;
    // How long the host name, system name and interface list serve for answers.
    static constexpr qint64 LocalFactsCacheTime = 5000;

    explicit LbxPairAgent(FeatureWorkerManager* workerManager, QObject* parent = nullptr);
    ~LbxPairAgent() override;

    // Binds and listens once a user is logged on in the session; keeps trying every 10 s until
    // the invitation port could be taken.
    void start();
    void tryStart();

    bool isListening() const
    {
        return m_invitationServer.isListening() && m_discoverySocket.state() == QAbstractSocket::BoundState;
    }

    quint16 invitationPort() const
    {
        return m_invitationServer.serverPort();
    }

    // For tests: the limits are otherwise fixed.
    void setInvitationTimeout(int milliseconds)
    {
        m_invitationTimer.setInterval(milliseconds);
    }
    void setIdleTimeout(int milliseconds)
    {
        m_idleTimeout = milliseconds;
    }
    void setBlockDuration(qint64 milliseconds)
    {
        m_blockDuration = milliseconds;
    }

    // How many addresses the agent remembers (recent invitations and blocks).
    int rememberedAddressCount() const
    {
        return int(m_lastInvitation.size() + m_blockedUntil.size());
    }

private:
    void retryStart();
    void readDiscover();
    bool takeDiscoverAllowance(const QHostAddress& sender);
    const LbxPairing::LocalFacts& localFacts();
    void acceptConnections();
    void readInvite(QTcpSocket* socket);
    LbxPairing::Result checkInvite(const LbxPairing::Invite& invite, const QString& address);
    void finishInvite(int result, const QString& code);
    void clearPending();
    void sendResult(QTcpSocket* socket, LbxPairing::Result result, bool close);
    QString sessionUser();
    bool isInvitePending() const;
    void forgetStaleAddresses(qint64 now);

    static QString addressText(const QHostAddress& address);
    static bool sessionHasUser();

    FeatureWorkerManager* m_workerManager;
    QUdpSocket m_discoverySocket{this};
    QTcpServer m_invitationServer{this};
    QTimer m_retryTimer{this};
    // What kept the last start from completing: the retries that fail alike are not logged again.
    QString m_startProblem;
    QTimer m_invitationTimer{this};

    QPointer<QTcpSocket> m_pendingConnection;
    LbxPairing::Invite m_pendingInvite;
    QString m_pendingAddress;

    QHash<QString, qint64> m_lastInvitation;
    QHash<QString, qint64> m_blockedUntil;

    // Per sender address: the answers it may still get now and when that was last worked out.
    struct DiscoverAllowance
    {
        double answers;
        qint64 time;
    };
    QHash<QHostAddress, DiscoverAllowance> m_discoverAllowances;
    qint64 m_discoverSendersPruned{0};
    QElapsedTimer m_clock;

    LbxPairing::LocalFacts m_localFacts;
    qint64 m_localFactsTime{-1};

    QString m_sessionUser;
    qint64 m_sessionUserQueryTime{0};

    int m_idleTimeout{DefaultIdleTimeout};
    qint64 m_blockDuration{DefaultBlockDuration};
};
