/*
 * A teacher's chat window with a groups tab and a students tab; each tab is a list beside a stack
 * of conversation pages, and the history menu sits in the tab corner. Conversations are keyed
 * "g:<id>" or "d:<id>" in m_conversations. ensureConversation makes a page only on first need and
 * replays its stored history once. Sent and received messages both go through appendText or
 * appendFile, which store them under owner "teacher" and a name-based key from historyKeyFor.
 * place then adds the row and trims the oldest rows across all pages to MaxRowsInWindow. Hub
 * signals drive the roster and group refreshes and the incoming messages.
 */
#include "LbxChatMasterWindow.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "LbxChatHistory.h"
#include "LbxChatTheme.h"

namespace
{

// Every conversation of this window is stored under this one owner, so one history folder.
const QString HistoryOwner = QStringLiteral("teacher");

// Window-internal keys by id; refreshGroups and historyKeyFor read the id back with mid(2) after
// the two-character prefix.
QString directKey(int peerId)
{
    return QStringLiteral("d:%1").arg(peerId);
}

QString groupKey(int groupId)
{
    return QStringLiteral("g:%1").arg(groupId);
}

}

LbxChatMasterWindow::LbxChatMasterWindow(LbxChatServer* hub, QWidget* parent) :
    QWidget(parent, Qt::Window),
    m_hub(hub)
{
    setWindowTitle(tr("Chat"));
    resize(820, 540);
    setStyleSheet(chatStyleSheet());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* historyButton = new QToolButton;
    historyButton->setText(tr("Lịch sử ▾"));
    historyButton->setToolTip(tr("Quản lý lịch sử chat lưu trên máy này"));
    LbxChatHistory::installMenu(
        historyButton, this,
        [this]() -> LbxChatHistory::Target {
            // The key is empty when nothing is selected or the name lookup fails, and the menu
            // then shows its notice.
            const auto key = currentConversationKey();
            return {HistoryOwner, historyKeyFor(key), conversationTitle(key)};
        },
        [this]() { clearConversationView(currentConversationKey()); },
        [this]() {
            // Only pages already made are cleared; conversations never opened have no view to
            // clear.
            const auto keys = m_conversations.keys();
            for (const auto& key : keys) {
                clearConversationView(key);
            }
        });

    m_tabs = new QTabWidget;
    // The groups tab must stay at index 0: currentConversationKey decides by that index.
    m_tabs->addTab(buildTab(true), tr("Nhóm"));
    m_tabs->addTab(buildTab(false), tr("Học sinh"));
    m_tabs->setCornerWidget(historyButton, Qt::TopRightCorner);
    layout->addWidget(m_tabs);

    // Without a hub, nothing is connected and every refresh returns early, leaving both lists
    // empty.
    if (m_hub) {
        connect(m_hub, &LbxChatServer::rosterChanged, this, &LbxChatMasterWindow::refreshRoster);
        connect(m_hub, &LbxChatServer::groupsChanged, this, &LbxChatMasterWindow::refreshGroups);
        connect(m_hub, &LbxChatServer::directTextReceived, this, &LbxChatMasterWindow::onDirectTextReceived);
        connect(m_hub, &LbxChatServer::groupTextReceived, this, &LbxChatMasterWindow::onGroupTextReceived);
        connect(m_hub, &LbxChatServer::directFileReceived, this, &LbxChatMasterWindow::onDirectFileReceived);
        connect(m_hub, &LbxChatServer::groupFileReceived, this, &LbxChatMasterWindow::onGroupFileReceived);
        connect(m_hub, &LbxChatServer::senderThrottled, this, &LbxChatMasterWindow::onSenderThrottled);
    }
    // The first fill of both lists; later fills come from the hub's signals.
    refreshRoster();
    refreshGroups();
}

LbxChatMasterWindow::~LbxChatMasterWindow() = default;

// One routine builds either tab and hands its list, stack, input and placeholder to the group or
// student members. The placeholder is the stack's first page and is shown whenever nothing is
// selected.
QWidget* LbxChatMasterWindow::buildTab(bool groups)
{
    auto* page = new QWidget;
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(6, 10, 6, 6);
    layout->setSpacing(10);

    auto* box = new QGroupBox(groups ? tr("Nhóm chat") : tr("Học sinh"));
    auto* boxLayout = new QVBoxLayout(box);
    auto* list = new QListWidget;
    boxLayout->addWidget(list);
    if (groups) {
        for (const auto& [text, slot] : {std::pair{tr("Tạo nhóm"), &LbxChatMasterWindow::onCreateGroup},
                                         std::pair{tr("Thành viên"), &LbxChatMasterWindow::onEditMembers},
                                         std::pair{tr("Xóa nhóm"), &LbxChatMasterWindow::onRemoveGroup}}) {
            auto* button = new QPushButton(text);
            connect(button, &QPushButton::clicked, this, slot);
            boxLayout->addWidget(button);
        }
    } else {
        list->setToolTip(tr("Tích để cho phép học sinh nhắn lại; bấm tên để mở hội thoại riêng"));
        auto* row = new QHBoxLayout;
        auto* allow = new QPushButton(tr("Cho phép tất cả"));
        auto* block = new QPushButton(tr("Chặn tất cả"));
        connect(allow, &QPushButton::clicked, this, &LbxChatMasterWindow::onAllowAll);
        connect(block, &QPushButton::clicked, this, &LbxChatMasterWindow::onBlockAll);
        row->addWidget(allow);
        row->addWidget(block);
        boxLayout->addLayout(row);
    }
    layout->addWidget(box, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(8);
    auto* stack = new QStackedWidget;
    auto* placeholder = new QLabel(groups ? tr("Tạo hoặc chọn một nhóm để bắt đầu trò chuyện.")
                                          : tr("Chọn một học sinh để trò chuyện riêng."));
    placeholder->setAlignment(Qt::AlignCenter);
    placeholder->setStyleSheet(QStringLiteral("color:%1;").arg(QString::fromLatin1(LbxChatTheme::mutedText)));
    stack->addWidget(placeholder);
    right->addWidget(stack, 1);

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    auto* attach = new QPushButton(QStringLiteral("\U0001F4CE"));
    attach->setToolTip(tr("Gửi tệp"));
    attach->setFixedWidth(40);
    auto* input = new QLineEdit;
    // The input stays disabled until a conversation is selected.
    input->setEnabled(false);
    input->setPlaceholderText(groups ? tr("Nhắn cho nhóm…") : tr("Nhắn riêng…"));
    auto* send = new QPushButton(tr("Gửi"));
    inputRow->addWidget(attach);
    inputRow->addWidget(input, 1);
    inputRow->addWidget(send);
    right->addLayout(inputRow);
    layout->addLayout(right, 2);

    if (groups) {
        m_groupsList = list;
        m_groupsStack = stack;
        m_groupInput = input;
        m_groupsPlaceholder = placeholder;
        connect(list, &QListWidget::currentItemChanged, this, &LbxChatMasterWindow::onGroupSelected);
        connect(send, &QPushButton::clicked, this, &LbxChatMasterWindow::onSendGroup);
        connect(input, &QLineEdit::returnPressed, this, &LbxChatMasterWindow::onSendGroup);
        connect(attach, &QPushButton::clicked, this, &LbxChatMasterWindow::onAttachGroup);
    } else {
        m_studentsList = list;
        m_studentsStack = stack;
        m_directInput = input;
        m_studentsPlaceholder = placeholder;
        // itemChanged reports the check box toggles, which set whether that student may write
        // back.
        connect(list, &QListWidget::itemChanged, this, &LbxChatMasterWindow::onRosterItemChanged);
        connect(list, &QListWidget::currentItemChanged, this, &LbxChatMasterWindow::onDirectSelected);
        connect(send, &QPushButton::clicked, this, &LbxChatMasterWindow::onSendDirect);
        connect(input, &QLineEdit::returnPressed, this, &LbxChatMasterWindow::onSendDirect);
        connect(attach, &QPushButton::clicked, this, &LbxChatMasterWindow::onAttachDirect);
    }
    return page;
}

void LbxChatMasterWindow::refreshRoster()
{
    if (!m_hub) {
        return;
    }
    // m_updatingRoster stops a rebuild that starts from inside another one, such as item signals
    // fired while the list is filled.
    if (m_updatingRoster || m_studentsList->signalsBlocked()) {
        return;
    }
    // While a check-box change is in flight, the rebuild is left to the call queued in
    // onRosterItemChanged.
    if (m_rosterRefreshQueued) {
        return;
    }
    m_updatingRoster = true;
    // The selection is kept by peer id, because clearing the list drops it; the item with the same
    // id is made current again while the list is refilled.
    const int selected = selectedPeerId();
    const auto roster = m_hub->roster();
    m_studentsList->clear();
    for (const auto& peer : roster) {
        auto* item = new QListWidgetItem(peer.name);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // The check state is set before the item joins the list, so no itemChanged reaches
        // onRosterItemChanged.
        item->setCheckState(peer.allowed ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, peer.id);
        m_studentsList->addItem(item);
        if (peer.id == selected) {
            m_studentsList->setCurrentItem(item);
        }
    }
    m_updatingRoster = false;
}

void LbxChatMasterWindow::onRosterItemChanged(QListWidgetItem* item)
{
    if (m_updatingRoster || !item || !m_hub) {
        return;
    }
    // The hub answers with rosterChanged while the list is still delivering this change: the
    // rebuild waits for the next turn of the event loop.
    m_rosterRefreshQueued = true;
    // The peer id stored in UserRole by refreshRoster picks the student.
    m_hub->setAllowed(item->data(Qt::UserRole).toInt(), item->checkState() == Qt::Checked);
    QTimer::singleShot(0, this, [this]() {
        m_rosterRefreshQueued = false;
        refreshRoster();
    });
}

void LbxChatMasterWindow::onAllowAll()
{
    if (m_hub) {
        m_hub->setAllowedAll(true);
    }
}

void LbxChatMasterWindow::onBlockAll()
{
    if (m_hub) {
        m_hub->setAllowedAll(false);
    }
}

void LbxChatMasterWindow::refreshGroups()
{
    if (!m_hub) {
        return;
    }
    const int selected = selectedGroupId();
    const auto groups = m_hub->groups();
    // Signals are blocked so that clearing and refilling the list do not open and close
    // conversations on the way.
    m_groupsList->blockSignals(true);
    m_groupsList->clear();
    for (const auto& group : groups) {
        auto* item = new QListWidgetItem(QStringLiteral("%1  (%2)").arg(group.name).arg(group.members.size()));
        item->setData(Qt::UserRole, group.id);
        m_groupsList->addItem(item);
        if (group.id == selected) {
            m_groupsList->setCurrentItem(item);
        }
    }
    m_groupsList->blockSignals(false);

    // Pages of groups that no longer exist are removed from the stack and deleted later, once the
    // current event is done with them.
    const auto keys = m_conversations.keys();
    for (const auto& key : keys) {
        if (!key.startsWith(QLatin1String("g:"))) {
            continue;
        }
        const int id = key.mid(2).toInt();
        const bool exists = std::any_of(groups.cbegin(), groups.cend(), [id](const auto& g) { return g.id == id; });
        if (!exists) {
            const auto view = m_conversations.take(key);
            m_groupsStack->removeWidget(view.page);
            view.page->deleteLater();
        }
    }
    // If the selected group disappeared, the selection change was hidden by the blocked signals,
    // so onGroupSelected is called here to show the placeholder and disable the input.
    if (selected != 0 && selectedGroupId() == 0) {
        onGroupSelected();
    }
}

int LbxChatMasterWindow::selectedPeerId() const
{
    const auto* item = m_studentsList->currentItem();
    // 0 stands for no selection; every caller treats it so.
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

int LbxChatMasterWindow::selectedGroupId() const
{
    const auto* item = m_groupsList->currentItem();
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

QString LbxChatMasterWindow::currentConversationKey() const
{
    // Index 0 is the groups tab; the students tab gives a direct key.
    if (m_tabs->currentIndex() == 0) {
        return selectedGroupId() ? groupKey(selectedGroupId()) : QString();
    }
    return selectedPeerId() ? directKey(selectedPeerId()) : QString();
}

QString LbxChatMasterWindow::historyKeyFor(const QString& key) const
{
    if (!m_hub) {
        return {};
    }
    // "d:5" and "g:5" both give id 5; the prefix then picks the list to search.
    const int id = key.mid(2).toInt();
    if (key.startsWith(QLatin1String("d:"))) {
        for (const auto& peer : m_hub->roster()) {
            if (peer.id == id) {
                // The key follows the name, so a renamed group or student gets another history
                // file from then on. An id not found, or a missing hub, gives an empty key, and
                // callers then neither load nor store.
                return QStringLiteral("d-") + peer.name;
            }
        }
    } else if (key.startsWith(QLatin1String("g:"))) {
        for (const auto& group : m_hub->groups()) {
            if (group.id == id) {
                return QStringLiteral("g-") + group.name;
            }
        }
    }
    return {};
}

QString LbxChatMasterWindow::conversationTitle(const QString& key) const
{
    const auto historyKey = historyKeyFor(key);
    // Anything without the group prefix, an empty key included, gets the direct title with
    // whatever follows the first two characters.
    if (historyKey.startsWith(QLatin1String("g-"))) {
        return tr("Nhóm %1").arg(historyKey.mid(2));
    }
    return tr("Chat với %1").arg(historyKey.mid(2));
}

void LbxChatMasterWindow::onDirectSelected()
{
    // A selected student gets their page, made when missing, and the input; otherwise the
    // placeholder is shown.
    const int id = selectedPeerId();
    if (id != 0) {
        const auto view = ensureConversation(m_studentsStack, directKey(id));
        m_studentsStack->setCurrentWidget(view.page);
        m_directInput->setEnabled(true);
        m_directInput->setFocus();
    } else {
        m_directInput->setEnabled(false);
        m_studentsStack->setCurrentWidget(m_studentsPlaceholder);
    }
}

void LbxChatMasterWindow::onGroupSelected()
{
    const int id = selectedGroupId();
    if (id != 0) {
        const auto view = ensureConversation(m_groupsStack, groupKey(id));
        m_groupsStack->setCurrentWidget(view.page);
        m_groupInput->setEnabled(true);
        m_groupInput->setFocus();
    } else {
        m_groupInput->setEnabled(false);
        m_groupsStack->setCurrentWidget(m_groupsPlaceholder);
    }
}

LbxChatMasterWindow::ConversationView LbxChatMasterWindow::ensureConversation(QStackedWidget* stack, const QString& key)
{
    // An existing page is returned as it is, so its history is loaded only once.
    const auto it = m_conversations.constFind(key);
    if (it != m_conversations.cend()) {
        return *it;
    }
    const auto view = makeConversationPage();
    stack->addWidget(view.page);
    // The view is inserted before loadHistory because appendText and appendFile look the page up
    // in m_conversations and ignore unknown keys.
    m_conversations.insert(key, view);
    loadHistory(key);
    return view;
}

void LbxChatMasterWindow::loadHistory(const QString& key)
{
    const auto historyKey = historyKeyFor(key);
    if (historyKey.isEmpty()) {
        return;
    }
    const auto entries = LbxChatHistory::load(HistoryOwner, historyKey);
    for (const auto& entry : entries) {
        if (!entry.file.isEmpty()) {
            // store is false so that replayed entries are not written back again; a file entry has
            // no data, only its stored path.
            appendFile(key, entry.who, entry.file, entry.size, entry.mine, {}, entry.path, entry.time, false);
        } else {
            appendText(key, entry.who, entry.text, entry.mine, entry.time, false);
        }
    }
}

void LbxChatMasterWindow::appendText(const QString& key, const QString& sender, const QString& text, bool mine,
                                     const QDateTime& time, bool store)
{
    // Messages for a conversation without a page are dropped; the receive handlers make the page
    // first.
    const auto it = m_conversations.constFind(key);
    if (it == m_conversations.cend()) {
        return;
    }
    const auto historyKey = historyKeyFor(key);
    if (store && !historyKey.isEmpty()) {
        LbxChatHistory::Entry entry;
        // The stored time is always now, while the time given only dates the bubble; live messages
        // pass an empty time.
        entry.time = QDateTime::currentDateTime();
        entry.who = sender;
        entry.text = text;
        entry.mine = mine;
        LbxChatHistory::append(HistoryOwner, historyKey, entry);
    }
    // Bubbles take 72% of the scroll area's width but never less than 220 pixels; a 500-pixel area
    // gives 360.
    const int width = qMax(220, int(it->scrollArea->width() * 0.72));
    place(*it, makeTextBubble(sender, text, mine, width, time));
}

void LbxChatMasterWindow::appendFile(const QString& key, const QString& sender, const QString& fileName, qint64 size,
                                     bool mine, const QByteArray& data, const QString& path, const QDateTime& time,
                                     bool store)
{
    const auto it = m_conversations.constFind(key);
    if (it == m_conversations.cend()) {
        return;
    }
    // Only the name, size and path are stored; received bytes are kept by the attachment alone and
    // are gone after a reload.
    const auto historyKey = historyKeyFor(key);
    if (store && !historyKey.isEmpty()) {
        LbxChatHistory::Entry entry;
        entry.time = QDateTime::currentDateTime();
        entry.who = sender;
        entry.mine = mine;
        entry.file = fileName;
        entry.size = size;
        entry.path = path;
        LbxChatHistory::append(HistoryOwner, historyKey, entry);
    }
    const int width = qMax(240, int(it->scrollArea->width() * 0.72));
    QPushButton* openButton = nullptr;
    QPushButton* saveButton = nullptr;
    auto* bubble = makeFileBubble(sender, fileName, size, mine, width, &openButton, &saveButton, time);
    // Received files carry their bytes and sent files their path; the message given here is what
    // the attachment shows when neither is there any more.
    const auto attachment = ChatFileAttachment::make(
        this, fileName, mine, data, path, tr("Tệp \"%1\" không còn trên máy (lịch sử chỉ lưu tên tệp)."));
    connectAttachmentButtons(this, openButton, saveButton, attachment);
    place(*it, bubble);
}

int LbxChatMasterWindow::bubbleCount(const QString& key) const
{
    const auto it = m_conversations.constFind(key);
    // -1 marks a conversation without a page. The count leaves out one layout item that is not a
    // row, as place's total does.
    return it == m_conversations.cend() ? -1 : it->messages->count() - 1;
}

void LbxChatMasterWindow::clearConversationView(const QString& key)
{
    const auto it = m_conversations.constFind(key);
    if (it == m_conversations.cend()) {
        return;
    }
    clearConversationBubbles(*it);
}

void LbxChatMasterWindow::onSendDirect()
{
    const auto text = m_directInput->text().trimmed();
    const int id = selectedPeerId();
    // Blank text, no selection or no hub sends nothing.
    if (text.isEmpty() || id == 0 || !m_hub) {
        return;
    }
    m_hub->sendDirectText(id, text);
    // The text is shown and stored as the teacher's own message once it has been handed to the
    // hub.
    appendText(directKey(id), tr("Teacher"), text, true, {}, true);
    m_directInput->clear();
}

void LbxChatMasterWindow::onSendGroup()
{
    const auto text = m_groupInput->text().trimmed();
    const int id = selectedGroupId();
    if (text.isEmpty() || id == 0 || !m_hub) {
        return;
    }
    m_hub->sendGroupText(id, text);
    appendText(groupKey(id), tr("Teacher"), text, true, {}, true);
    m_groupInput->clear();
}

void LbxChatMasterWindow::onAttachDirect()
{
    // The attach button needs a selected student first.
    if (selectedPeerId() == 0) {
        QMessageBox::information(this, tr("Học sinh"), tr("Hãy chọn một học sinh trước."));
        return;
    }
    attachFile(false);
}

void LbxChatMasterWindow::onAttachGroup()
{
    if (selectedGroupId() == 0) {
        QMessageBox::information(this, tr("Nhóm"), tr("Hãy chọn một nhóm trước."));
        return;
    }
    attachFile(true);
}

void LbxChatMasterWindow::attachFile(bool toGroup)
{
    const auto path = QFileDialog::getOpenFileName(this, tr("Chọn tệp để gửi"));
    if (!path.isEmpty()) {
        sendFile(path, toGroup);
    }
}

bool LbxChatMasterWindow::sendFile(const QString& path, bool toGroup)
{
    // The id is read at send time, so the file goes to whatever is selected now.
    const int id = toGroup ? selectedGroupId() : selectedPeerId();
    if (id == 0 || !m_hub) {
        return false;
    }
    QByteArray data;
    // Too large or unreadable files are refused with a warning before anything is sent or stored.
    switch (readAttachment(path, &data)) {
    case AttachmentRead::TooLarge:
        QMessageBox::warning(this, tr("Tệp quá lớn"),
                             tr("Tệp vượt quá giới hạn %1.").arg(formatSize(LbxChatProtocol::MaxFileSize)));
        return false;
    case AttachmentRead::Unreadable:
        QMessageBox::warning(this, tr("Không đọc được tệp"), path);
        return false;
    case AttachmentRead::Ok:
        break;
    }
    const auto name = QFileInfo(path).fileName();
    if (toGroup) {
        m_hub->sendGroupFile(id, name, data);
    } else {
        m_hub->sendDirectFile(id, name, data);
    }
    // The absolute path is stored so that the teacher's own bubble can still open the file after a
    // reload, as long as it stays there.
    appendFile(toGroup ? groupKey(id) : directKey(id), tr("Teacher"), name, data.size(), true, {},
               QFileInfo(path).absoluteFilePath(), {}, true);
    return true;
}

// name and ids are both in and out: they change only when the dialog is accepted. Ids of students
// no longer in the roster are not offered and so are dropped on accept.
bool LbxChatMasterWindow::editGroupDialog(const QString& title, QString& name, QList<int>& ids)
{
    QDialog dialog(this);
    dialog.setWindowTitle(title);
    dialog.setStyleSheet(chatStyleSheet());
    dialog.resize(320, 420);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(tr("Tên nhóm:")));
    auto* nameEdit = new QLineEdit(name);
    layout->addWidget(nameEdit);
    layout->addWidget(new QLabel(tr("Thành viên:")));
    auto* list = new QListWidget;
    for (const auto& peer : m_hub->roster()) {
        auto* item = new QListWidgetItem(peer.name, list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(ids.contains(peer.id) ? Qt::Checked : Qt::Unchecked);
        item->setData(Qt::UserRole, peer.id);
    }
    layout->addWidget(list, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    name = nameEdit->text().trimmed();
    if (name.isEmpty()) {
        // An empty name falls back to the default group name.
        name = tr("Nhóm mới");
    }
    ids.clear();
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->checkState() == Qt::Checked) {
            ids.append(list->item(i)->data(Qt::UserRole).toInt());
        }
    }
    return true;
}

void LbxChatMasterWindow::onCreateGroup()
{
    if (!m_hub) {
        return;
    }
    QString name = tr("Nhóm mới");
    QList<int> ids;
    if (!editGroupDialog(tr("Tạo nhóm"), name, ids)) {
        return;
    }
    const int id = m_hub->createGroup(name);
    m_hub->setGroupMembers(id, ids);
    // The new group is selected only if the list already holds its id, that is, if the hub's
    // groupsChanged refresh has run by now.
    for (int i = 0; i < m_groupsList->count(); ++i) {
        if (m_groupsList->item(i)->data(Qt::UserRole).toInt() == id) {
            m_groupsList->setCurrentRow(i);
            break;
        }
    }
}

void LbxChatMasterWindow::onEditMembers()
{
    const int id = selectedGroupId();
    if (id == 0 || !m_hub) {
        QMessageBox::information(this, tr("Nhóm"), tr("Hãy chọn một nhóm trước."));
        return;
    }
    QString name;
    // The group's current name fills the dialog.
    for (const auto& group : m_hub->groups()) {
        if (group.id == id) {
            name = group.name;
        }
    }
    auto ids = m_hub->groupMemberIds(id);
    if (!editGroupDialog(tr("Thành viên nhóm"), name, ids)) {
        return;
    }
    // Both the name and the members are sent, even when unchanged.
    m_hub->renameGroup(id, name);
    m_hub->setGroupMembers(id, ids);
}

void LbxChatMasterWindow::onRemoveGroup()
{
    const int id = selectedGroupId();
    if (id == 0 || !m_hub) {
        return;
    }
    // The group's page goes once refreshGroups no longer finds its id.
    if (QMessageBox::question(this, tr("Xóa nhóm"), tr("Xóa nhóm đang chọn?"), QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes) {
        m_hub->removeGroup(id);
    }
}

void LbxChatMasterWindow::onDirectTextReceived(int peerId, const QString& fromName, const QString& text)
{
    const auto key = directKey(peerId);
    // The page is made first, even for a conversation not on screen, so appendText finds it; the
    // message is stored as not the teacher's own.
    ensureConversation(m_studentsStack, key);
    appendText(key, fromName, text, false, {}, true);
}

void LbxChatMasterWindow::onGroupTextReceived(int groupId, const QString& fromName, const QString& text)
{
    const auto key = groupKey(groupId);
    ensureConversation(m_groupsStack, key);
    appendText(key, fromName, text, false, {}, true);
}

void LbxChatMasterWindow::onDirectFileReceived(int peerId, const QString& fromName, const QString& fileName,
                                               const QByteArray& data)
{
    const auto key = directKey(peerId);
    ensureConversation(m_studentsStack, key);
    // The size stored is that of the bytes received.
    appendFile(key, fromName, fileName, data.size(), false, data, {}, {}, true);
}

void LbxChatMasterWindow::onGroupFileReceived(int groupId, const QString& fromName, const QString& fileName,
                                              const QByteArray& data)
{
    const auto key = groupKey(groupId);
    ensureConversation(m_groupsStack, key);
    appendFile(key, fromName, fileName, data.size(), false, data, {}, {}, true);
}

void LbxChatMasterWindow::onSenderThrottled(int peerId, int conversation, const QString& fromName)
{
    // Shown where the dropped messages would have gone; not a message, so not stored.
    const auto key = conversation == 0 ? directKey(peerId) : groupKey(conversation);
    const auto view = ensureConversation(conversation == 0 ? m_studentsStack : m_groupsStack, key);
    place(view, makeNoticeLine(tr("%1 is sending too fast").arg(fromName)));
}

void LbxChatMasterWindow::place(const ConversationView& view, QWidget* row)
{
    // After each new row, all rows are counted again across every page.
    placeBubble(view, row);
    int total = 0;
    for (const auto& conversation : std::as_const(m_conversations)) {
        total += conversation.messages->count() - 1;
    }
    // Example: with a limit of 1000 and pages of 600 and 401 rows, the 600-row page loses its
    // oldest row and the total drops to 1000.
    while (total > MaxRowsInWindow) {
        // The longest conversation gives up its oldest row.
        const ConversationView* longest = nullptr;
        for (const auto& conversation : std::as_const(m_conversations)) {
            // With a strict comparison, the first longest page met in the hash's order loses the
            // row when counts tie.
            if (!longest || conversation.messages->count() > longest->messages->count()) {
                longest = &conversation;
            }
        }
        removeOldestRows(*longest, 1);
        --total;
    }
}
