#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>

#include "LbxChatProtocol.h"

class QTcpServer;
class QTcpSocket;
class QTimer;

// The teacher's chat hub: admits the students' chat clients, keeps the roster, the permissions and
// the groups, forwards group messages and hands the teacher's messages to the window.
class LbxChatServer : public QObject
{
    Q_OBJECT
public:
    struct Peer
    {
        int id{0};
        QString name;
        QString address;
        bool allowed{false};
    };

    struct Group
    {
        int id{0};
        QString name;
        QStringList members;
    };

    // A connection that has not sent a valid hello by then is closed.
    static constexpr int HelloTimeout = 10000;

    // What one student may send: a burst, then a steady rate; the excess is dropped.
    static constexpr int BurstMessages = 30;
    static constexpr int MessagesPerSecond = 5;

    // Connections still waiting for their hello, from one address and in all; at either cap the
    // oldest of them gives way to the newcomer.
    static constexpr int MaxPendingPerAddress = 16;
    static constexpr int MaxPendingTotal = 128;

    // Bytes taken from one connection per turn of the event loop, so that one busy sender cannot
    // keep the others waiting.
    static constexpr qint64 ReadChunk = 256 * 1024;

    // A student's frame is not forwarded to a member whose unsent output is already above this.
    static constexpr qint64 MaxQueuedForRecipient = 8 * 1024 * 1024;

    LbxChatServer(const QByteArray& token, int port, QObject* parent = nullptr);
    ~LbxChatServer() override;

    bool isListening() const;
    quint16 serverPort() const;

    // The names the started computers are expected to announce, with their host addresses. A hello
    // claiming one of these names from another address is refused.
    void setExpectedPeers(const QMap<QString, QList<QHostAddress>>& expected);
    const QMap<QString, QList<QHostAddress>>& expectedPeers() const { return m_expected; }

    QList<Peer> roster() const;
    QList<Group> groups() const;
    QList<int> groupMemberIds(int groupId) const;

    int createGroup(const QString& name);
    void renameGroup(int groupId, const QString& name);
    void setGroupMembers(int groupId, const QList<int>& peerIds);
    void removeGroup(int groupId);

    void setAllowed(int peerId, bool allowed);
    void setAllowedAll(bool allowed);

    void sendDirectText(int peerId, const QString& text);
    void sendDirectFile(int peerId, const QString& fileName, const QByteArray& data);
    void sendGroupText(int groupId, const QString& text);
    void sendGroupFile(int groupId, const QString& fileName, const QByteArray& data);

    // Bytes held for incomplete messages over all connections.
    qint64 bufferedBytes() const;

    // Connections accepted and not yet joined (nor going away).
    int pendingCount() const;

    // The text a student is sent once when the hub starts dropping its messages.
    static QString throttledNotice();

    static QString addressText(const QHostAddress& address);

Q_SIGNALS:
    void rosterChanged();
    void groupsChanged();
    void directTextReceived(int peerId, QString fromName, QString text);
    void groupTextReceived(int groupId, QString fromName, QString text);
    void directFileReceived(int peerId, QString fromName, QString fileName, QByteArray data);
    void groupFileReceived(int groupId, QString fromName, QString fileName, QByteArray data);
    // A student sends faster than the hub passes on; once per burst of dropped messages, with the
    // group of the first dropped one when the student is a member of it, else 0.
    void senderThrottled(int peerId, int conversation, QString fromName);

private:
    // A token bucket: full at BurstMessages, refilled at MessagesPerSecond.
    struct Bucket
    {
        double tokens{BurstMessages};
        qint64 refilledAt{0}; // milliseconds of the hub's clock
        bool noticeSent{false};
    };

    struct Client
    {
        QTcpSocket* socket{nullptr};
        int id{0};
        QString name;
        QString address;
        bool joined{false};
        bool allowed{false};
        bool closing{false};
        bool removed{false};
        QTimer* helloTimer{nullptr};
        Bucket bucket;
        LbxChatProtocol::Reader reader{LbxChatProtocol::Reader::Side::Hub};
    };

    // A departed student's bucket, kept by name until it would be full again, so that leaving and
    // coming back does not buy a new burst.
    struct DepartedBucket
    {
        Bucket bucket;
        qint64 departedAt{0};
    };
    static constexpr int MaxDepartedBuckets = 1024;

    void acceptConnections();
    void readData(Client* client);
    bool readHandshake(Client* client);
    void readFrames(Client* client);
    void handleFrame(Client* client, const LbxChatProtocol::Frame& frame);
    bool takeToken(Client* client, const LbxChatProtocol::Frame& frame);
    void refill(Bucket& bucket) const;
    void keepDepartedBucket(const Client* client);
    void restoreBucket(Client* client);
    void enforcePendingCaps(const QString& address);
    void evict(Client* client);
    void reject(Client* client);
    void closeGracefully(Client* client);
    void removeClient(Client* client);
    bool nameBelongsElsewhere(const QString& name, const QString& address) const;
    void send(Client* client, const QByteArray& bytes);

    Client* clientById(int id) const;
    Client* joinedClientByName(const QString& name) const;
    Group* groupById(int id);
    const Group* groupById(int id) const;

    QByteArray m_token;
    QTcpServer* m_listener{nullptr};
    QList<Client*> m_clients;
    QList<Group> m_groups;
    int m_nextPeerId{1};
    int m_nextGroupId{1};
    QMap<QString, QList<QHostAddress>> m_expected;
    QList<Client*> m_removed;
    QElapsedTimer m_clock;
    QHash<QString, DepartedBucket> m_departedBuckets;
    int m_evictions{0};
};
