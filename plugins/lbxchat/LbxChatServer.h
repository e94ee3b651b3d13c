#pragma once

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

    static QString addressText(const QHostAddress& address);

Q_SIGNALS:
    void rosterChanged();
    void groupsChanged();
    void directTextReceived(int peerId, QString fromName, QString text);
    void groupTextReceived(int groupId, QString fromName, QString text);
    void directFileReceived(int peerId, QString fromName, QString fileName, QByteArray data);
    void groupFileReceived(int groupId, QString fromName, QString fileName, QByteArray data);

private:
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
        LbxChatProtocol::Reader reader{LbxChatProtocol::Reader::Side::Hub};
    };

    void acceptConnections();
    void readData(Client* client);
    bool readHandshake(Client* client);
    void readFrames(Client* client);
    void handleFrame(Client* client, const LbxChatProtocol::Frame& frame);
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
};
