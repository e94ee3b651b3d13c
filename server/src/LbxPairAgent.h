#pragma once

#include <QHash>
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
    QTimer m_invitationTimer{this};

    QPointer<QTcpSocket> m_pendingConnection;
    LbxPairing::Invite m_pendingInvite;
    QString m_pendingAddress;

    QHash<QString, qint64> m_lastInvitation;
    QHash<QString, qint64> m_blockedUntil;

    QString m_sessionUser;
    qint64 m_sessionUserQueryTime{0};

    int m_idleTimeout{DefaultIdleTimeout};
    qint64 m_blockDuration{DefaultBlockDuration};
};
