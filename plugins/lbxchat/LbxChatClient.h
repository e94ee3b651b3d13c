#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>

#include "LbxChatProtocol.h"
#include "LbxChatTheme.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTcpSocket;
class QTimer;
class QVBoxLayout;
#include <QWidget>

// The student's side of the chat: a small window with the teacher conversation and one conversation
// per group, connected to the teacher's hub for as long as the object lives.
class LbxChatClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReconnectInterval = 2000;

    LbxChatClient(const QString& host, int port, const QByteArray& token, const QString& name,
                  QObject* parent = nullptr);
    ~LbxChatClient() override;

    QString historyOwner() const;
    QWidget* window() const { return m_window; }
    bool isJoined() const { return m_joined; }
    bool isAllowed() const { return m_allowed; }
    QByteArray token() const { return m_token; }

    // The conversation ids in selector order, and a conversation's title and history key.
    QList<int> conversationIds() const;
    QString conversationTitle(int id) const;
    QString conversationKey(int id) const;
    int bubbleCount(int id) const;
    void selectConversation(int id);

    // What the send button and the attach button do, for a given file (no dialog).
    void sendText();
    bool sendFile(const QString& path);

Q_SIGNALS:
    void joinedChanged(bool joined);
    void textReceived(int conversation, const QString& sender, const QString& text);
    void fileReceived(int conversation, const QString& sender, const QString& fileName, const QByteArray& data);

private:
    struct Conversation : ChatConversationPage
    {
        QString historyKey;
    };

    void connectToHub();
    void sendHandshake();
    void processHandshakeReply();
    void readFrames();
    void handleDisconnect();
    void updateInputState();
    void ensureConversation(int id, const QString& title, bool rename);
    void removeConversation(int id);
    void clearConversationView(int id);
    void loadConversationHistory(int id);
    void appendTextBubble(int id, const QString& sender, const QString& text, bool mine, const QDateTime& time, bool store);
    void appendFileBubble(int id, const QString& sender, const QString& fileName, qint64 size, bool mine,
                          const QByteArray& content, const QString& path, const QDateTime& time, bool store);
    void attachFile();
    int currentConversation() const;
    bool maySend(int conversation) const;

    QString m_host;
    int m_port;
    QByteArray m_token;
    QString m_name;
    QTcpSocket* m_socket{nullptr};
    QTimer* m_reconnectTimer{nullptr};
    bool m_joined{false};
    bool m_allowed{false};
    bool m_stalled{false};
    LbxChatProtocol::Reader m_reader{LbxChatProtocol::Reader::Side::Student};

    QPointer<QWidget> m_window;
    QComboBox* m_selector{nullptr};
    QStackedWidget* m_pages{nullptr};
    QLineEdit* m_input{nullptr};
    QPushButton* m_attachButton{nullptr};
    QPushButton* m_sendButton{nullptr};
    QHash<int, Conversation> m_conversations;
};
