/*
 * Declares a QWidget built around a tab widget that holds two matching sets of list, stacked page
 * area, line input and placeholder label: one set for students and one for groups. Conversation
 * pages are kept in a hash keyed by string. The slots for received texts and files take the same
 * arguments as the hub's direct, group, file and throttle signals. The other slots match buttons
 * and selection changes. The public accessors expose the lists, inputs and per-key conversation
 * details, so the window can be driven and inspected from outside.
 */
#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>

#include "LbxChatServer.h"
#include "LbxChatTheme.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QScrollArea;
class QStackedWidget;
class QTabWidget;
class QVBoxLayout;

// The teacher's chat window over the hub: group and student tabs, one conversation per student
// and per group, permissions, attachments and the stored history.
class LbxChatMasterWindow : public QWidget
{
    Q_OBJECT
public:
    // Rows all conversations together keep in memory (a row costs some tens of KiB); beyond it the
    // oldest rows of the longest conversation leave the view.
    static constexpr int MaxRowsInWindow = 2000;

    LbxChatMasterWindow(LbxChatServer* hub, QWidget* parent = nullptr);
    ~LbxChatMasterWindow() override;

    QTabWidget* tabs() const { return m_tabs; }
    QListWidget* studentsList() const { return m_studentsList; }
    QListWidget* groupsList() const { return m_groupsList; }
    QLineEdit* directInput() const { return m_directInput; }
    QLineEdit* groupInput() const { return m_groupInput; }
    // These methods all take the same conversation keys used by m_conversations; hasConversation
    // tells whether a key has a page yet.
    int bubbleCount(const QString& conversationKey) const;
    QString historyKeyFor(const QString& conversationKey) const;
    QString conversationTitle(const QString& conversationKey) const;
    bool hasConversation(const QString& conversationKey) const { return m_conversations.contains(conversationKey); }

    // Sends a file to the selected student or group without asking (what the attach button does
    // after its dialog).
    bool sendFile(const QString& path, bool toGroup);

public Q_SLOTS:
    void refreshRoster();
    void refreshGroups();
    void onRosterItemChanged(QListWidgetItem* item);
    void onDirectSelected();
    void onGroupSelected();
    void onSendDirect();
    void onSendGroup();
    void onAttachDirect();
    void onAttachGroup();
    void onAllowAll();
    void onBlockAll();
    void onCreateGroup();
    void onEditMembers();
    void onRemoveGroup();
    // The sender name is the one the hub recorded when the student joined, not a name carried in
    // the frame, so a student cannot appear under another name here.
    void onDirectTextReceived(int peerId, const QString& fromName, const QString& text);
    void onGroupTextReceived(int groupId, const QString& fromName, const QString& text);
    void onDirectFileReceived(int peerId, const QString& fromName, const QString& fileName, const QByteArray& data);
    void onGroupFileReceived(int groupId, const QString& fromName, const QString& fileName, const QByteArray& data);
    // The conversation argument is a group id when the throttled student belongs to the group the
    // message went to, otherwise 0, meaning the student's own conversation.
    void onSenderThrottled(int peerId, int conversation, const QString& fromName);

private:
    using ConversationView = ChatConversationPage;

    int selectedPeerId() const;
    int selectedGroupId() const;
    QString currentConversationKey() const;
    // Takes the stack the page lives in, so the students tab and the groups tab each keep their
    // pages in their own stacked widget.
    ConversationView ensureConversation(QStackedWidget* stack, const QString& key);
    void loadHistory(const QString& key);
    void appendText(const QString& key, const QString& sender, const QString& text, bool mine, const QDateTime& time,
                    bool store);
    void appendFile(const QString& key, const QString& sender, const QString& fileName, qint64 size, bool mine,
                    const QByteArray& data, const QString& path, const QDateTime& time, bool store);
    void clearConversationView(const QString& key);
    void place(const ConversationView& view, QWidget* row);
    void attachFile(bool toGroup);
    bool editGroupDialog(const QString& title, QString& name, QList<int>& ids);
    QWidget* buildTab(bool groups);

    // Held through a QPointer, so it reads as null once the hub object is destroyed instead of
    // dangling.
    QPointer<LbxChatServer> m_hub;
    QTabWidget* m_tabs{nullptr};
    QListWidget* m_studentsList{nullptr};
    QStackedWidget* m_studentsStack{nullptr};
    QLineEdit* m_directInput{nullptr};
    QLabel* m_studentsPlaceholder{nullptr};
    QListWidget* m_groupsList{nullptr};
    QStackedWidget* m_groupsStack{nullptr};
    QLineEdit* m_groupInput{nullptr};
    QLabel* m_groupsPlaceholder{nullptr};
    // Values are stored under the ConversationView alias of ChatConversationPage, one entry per
    // conversation key.
    QHash<QString, ConversationView> m_conversations;
    bool m_updatingRoster{false};
    bool m_rosterRefreshQueued{false};
};
