/*
 * Opens the student's chat window and keeps it connected to the teacher's chat hub over TCP. After
 * connecting, it sends a hello with its token and name and waits for a status reply, then reads
 * frames that carry text, files, send permission and group membership. Conversations are keyed by
 * an int id: 0 is the teacher conversation, which always exists, and other ids are groups the hub
 * adds or removes. Each conversation has its own page in a stack, an entry in the selector and a
 * history key for LbxChatHistory. A lost connection clears the joined state and permission, and a
 * single-shot timer retries.
 */
#include "LbxChatClient.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "LbxChatHistory.h"
#include "LbxChatTheme.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

using namespace LbxChatProtocol;

LbxChatClient::LbxChatClient(const QString& host, int port, const QByteArray& token, const QString& name,
                             QObject* parent) :
    QObject(parent),
    m_host(host),
    m_port(port),
    m_token(token),
    m_name(name)
{
    // The window has no parent, so the destructor deletes it; the stay-on-top flag keeps it above
    // other windows.
    auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    m_window = window;
    window->setWindowTitle(tr("Chat with teacher"));
    window->resize(380, 500);
    window->setStyleSheet(chatStyleSheet());

    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto* heading = new QLabel(tr("Chat with teacher"));
    heading->setStyleSheet(QStringLiteral("QLabel{font-size:15px;font-weight:700;color:%1;padding:2px 2px 4px 2px;}")
                               .arg(QString::fromLatin1(LbxChatTheme::accent)));
    layout->addWidget(heading);

    auto* selectorRow = new QHBoxLayout;
    m_selector = new QComboBox;
    selectorRow->addWidget(m_selector, 1);
    auto* historyButton = new QToolButton;
    historyButton->setText(tr("Lịch sử ▾"));
    historyButton->setToolTip(tr("Quản lý lịch sử chat lưu trên máy này"));
    selectorRow->addWidget(historyButton);
    layout->addLayout(selectorRow);

    m_pages = new QStackedWidget;
    layout->addWidget(m_pages, 1);

    auto* inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    m_attachButton = new QPushButton(QStringLiteral("\U0001F4CE"));
    m_attachButton->setToolTip(tr("Attach a file"));
    m_attachButton->setFixedWidth(40);
    m_input = new QLineEdit;
    m_sendButton = new QPushButton(tr("Send"));
    inputRow->addWidget(m_attachButton);
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(m_sendButton);
    layout->addLayout(inputRow);

    LbxChatHistory::installMenu(
        historyButton, window,
        [this]() -> LbxChatHistory::Target {
            // An empty Target tells the history menu that no conversation is selected.
            const int id = currentConversation();
            if (!m_conversations.contains(id)) {
                return {};
            }
            return {historyOwner(), m_conversations.value(id).historyKey, m_selector->currentText()};
        },
        [this]() { clearConversationView(currentConversation()); },
        [this]() {
            for (auto it = m_conversations.cbegin(); it != m_conversations.cend(); ++it) {
                clearConversationView(it.key());
            }
        });

    connect(m_sendButton, &QPushButton::clicked, this, &LbxChatClient::sendText);
    connect(m_input, &QLineEdit::returnPressed, this, &LbxChatClient::sendText);
    connect(m_attachButton, &QPushButton::clicked, this, &LbxChatClient::attachFile);
    // Switching the selector shows the matching page and re-enables or disables input, because the
    // teacher conversation needs permission and groups do not.
    connect(m_selector, &QComboBox::currentIndexChanged, this, [this]() {
        const int id = currentConversation();
        if (m_conversations.contains(id)) {
            m_pages->setCurrentWidget(m_conversations.value(id).page);
        }
        updateInputState();
    });

    // Adding the first selector item fires currentIndexChanged inside this call, so the page is
    // selected there; the permission is then set to false and the input state refreshed once more.
    ensureConversation(0, tr("Teacher"), false);
    m_allowed = false;
    updateInputState();
    window->show();
    const auto core = CorlanCore::instance();
    if (core && core->platformPlugin()) {
        // The platform's own raise is used when a platform plugin is loaded, since a plain raise()
        // may not bring the window to the front on every system.
        core->platformPlugin()->coreFunctions().raiseWindow(window, false);
    } else {
        window->raise();
    }

    m_reconnectTimer = new QTimer(this);
    // A single shot, restarted only from handleDisconnect(), so attempts are at least
    // ReconnectInterval apart.
    m_reconnectTimer->setSingleShot(true);
    m_reconnectTimer->setInterval(ReconnectInterval);
    connect(m_reconnectTimer, &QTimer::timeout, this, &LbxChatClient::connectToHub);
    connectToHub();
}

LbxChatClient::~LbxChatClient()
{
    // Disconnecting first stops the socket, a child of this object, from calling
    // handleDisconnect() while this object is being destroyed.
    if (m_socket) {
        m_socket->disconnect(this);
    }
    delete m_window;
}

QString LbxChatClient::historyOwner() const
{
    QHostAddress address;
    if (address.setAddress(m_host)) {
        bool isV4 = false;
        const auto v4 = address.toIPv4Address(&isV4);
        if (isV4) {
            return QStringLiteral("teacher-") + QHostAddress(v4).toString();
        }
    }
    return QStringLiteral("teacher-") + m_host;
}

QList<int> LbxChatClient::conversationIds() const
{
    QList<int> ids;
    // Ids come back in selector order, with the teacher conversation first because it is added in
    // the constructor.
    for (int i = 0; i < m_selector->count(); ++i) {
        ids.append(m_selector->itemData(i).toInt());
    }
    return ids;
}

QString LbxChatClient::conversationTitle(int id) const
{
    const int index = m_selector->findData(id);
    return index >= 0 ? m_selector->itemText(index) : QString();
}

QString LbxChatClient::conversationKey(int id) const
{
    return m_conversations.value(id).historyKey;
}

int LbxChatClient::bubbleCount(int id) const
{
    const auto it = m_conversations.constFind(id);
    // -1 for an unknown id; otherwise one less than the number of items in the conversation's
    // message container.
    return it == m_conversations.cend() ? -1 : it->messages->count() - 1;
}

void LbxChatClient::selectConversation(int id)
{
    const int index = m_selector->findData(id);
    if (index >= 0) {
        m_selector->setCurrentIndex(index);
    }
}

void LbxChatClient::connectToHub()
{
    // deleteLater() rather than delete, because this may run while a signal of the old socket is
    // still being delivered.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_joined = false;
    m_stalled = false;
    // A new reader drops any partial frame left over from the old connection.
    m_reader = Reader(Reader::Side::Student);

    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, &LbxChatClient::sendHandshake);
    connect(m_socket, &QTcpSocket::readyRead, this, [this]() {
        // The status reply and the first frames can arrive in one read: once the handshake sets
        // m_joined, readFrames() parses the rest of the same buffer.
        if (!m_joined) {
            processHandshakeReply();
        }
        if (m_joined) {
            readFrames();
        }
    });
    connect(m_socket, &QTcpSocket::disconnected, this, &LbxChatClient::handleDisconnect);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &LbxChatClient::handleDisconnect);
    m_socket->connectToHost(m_host, quint16(m_port));
}

void LbxChatClient::sendHandshake()
{
    m_socket->write(encodeHello(m_token, m_name));
}

void LbxChatClient::processHandshakeReply()
{
    // The bytes stay in the reader; whatever follows the status is left there for readFrames().
    m_reader.append(m_socket->readAll());
    qint8 status = 0;
    // Returns while the status is still incomplete, and tries again on the next readyRead.
    if (m_reader.readStatus(&status) != Reader::Result::Message) {
        return;
    }
    if (status == Joined) {
        m_joined = true;
        Q_EMIT joinedChanged(true);
        return;
    }
    vWarning() << "LbxChatClient: handshake rejected";
    // A refused handshake ends in disconnected, so handleDisconnect() schedules another attempt.
    m_socket->disconnectFromHost();
}

void LbxChatClient::readFrames()
{
    if (m_stalled) {
        return;
    }
    m_reader.append(m_socket->readAll());
    // Loops on m_socket because frame handling can open dialogs and events, and parsing stops at
    // NeedMore so the rest waits for more bytes.
    while (m_socket) {
        Frame frame;
        const auto result = m_reader.readFrame(&frame);
        if (result == Reader::Result::NeedMore) {
            return;
        }
        if (result == Reader::Result::Skipped) {
            continue;
        }
        if (result == Reader::Result::Unknown) {
            // The hub never sends other types: stop reading this connection.
            m_stalled = true;
            return;
        }
        if (result == Reader::Result::Invalid) {
            vWarning() << "LbxChatClient: malformed frame from the hub";
            m_stalled = true;
            // Aborting fires disconnected, which leads to a reconnect with a new reader.
            m_socket->abort();
            return;
        }
        switch (frame.type) {
        case Text: {
            const auto title = frame.senderName.isEmpty() ? tr("Teacher") : frame.senderName;
            // rename is false, so a text frame never renames an existing group; only membership
            // frames do.
            ensureConversation(frame.conversation, title, false);
            appendTextBubble(frame.conversation, title, frame.text, false, {}, true);
            Q_EMIT textReceived(frame.conversation, title, frame.text);
            break;
        }
        case Permission:
            m_allowed = frame.flag;
            updateInputState();
            break;
        case Membership:
            // Membership frames for the teacher conversation are ignored, so it cannot be removed.
            if (frame.conversation == 0) {
                break; // the teacher conversation is no group
            }
            if (frame.flag) {
                ensureConversation(frame.conversation, frame.text, true);
            } else {
                removeConversation(frame.conversation);
            }
            break;
        case File: {
            const auto title = frame.senderName.isEmpty() ? tr("Teacher") : frame.senderName;
            ensureConversation(frame.conversation, title, false);
            // The size comes from the bytes received, not from a field in the frame; the content
            // is handed to the bubble so it can be opened or saved.
            appendFileBubble(frame.conversation, title, frame.text, frame.data.size(), false, frame.data, {}, {}, true);
            Q_EMIT fileReceived(frame.conversation, title, frame.text, frame.data);
            break;
        }
        }
    }
}

void LbxChatClient::handleDisconnect()
{
    // A closed link takes the permission and the joined state with it: a message typed before the
    // next attempt is not shown as sent to nobody.
    if (m_joined) {
        m_joined = false;
        Q_EMIT joinedChanged(false);
    }
    m_allowed = false;
    updateInputState();
    // errorOccurred and disconnected can both fire for one failure; the isActive() check keeps a
    // single pending attempt.
    if (!m_reconnectTimer->isActive()) {
        m_reconnectTimer->start();
    }
}

int LbxChatClient::currentConversation() const
{
    return m_selector->currentData().toInt();
}

bool LbxChatClient::maySend(int conversation) const
{
    // Group conversations need only a joined connection, while the teacher conversation (id 0)
    // also needs the hub's permission.
    return m_socket && m_joined && (conversation != 0 || m_allowed);
}

void LbxChatClient::updateInputState()
{
    // The connection state is not looked at here; maySend() refuses the actual send while the hub
    // is unreachable.
    const bool group = currentConversation() != 0;
    const bool enabled = group || m_allowed;
    m_input->setEnabled(enabled);
    m_sendButton->setEnabled(enabled);
    m_attachButton->setEnabled(enabled);
    m_input->setPlaceholderText(enabled ? tr("Type a message…") : tr("The teacher has not allowed you to chat yet"));
}

void LbxChatClient::ensureConversation(int id, const QString& title, bool rename)
{
    if (m_conversations.contains(id)) {
        if (rename && id != 0) {
            const int index = m_selector->findData(id);
            if (index >= 0 && m_selector->itemText(index) != title) {
                m_selector->setItemText(index, title);
            }
        }
        return;
    }
    Conversation conversation;
    // Assigns only the page part that Conversation inherits, leaving historyKey to be set below.
    static_cast<ChatConversationPage&>(conversation) = makeConversationPage();
    m_pages->addWidget(conversation.page);

    if (id != 0) {
        // Group history is keyed by the title at creation, so a group renamed later keeps writing
        // to its first key.
        conversation.historyKey = QStringLiteral("g-") + title;
        // The map entry is inserted before addItem(), because adding an item can fire
        // currentIndexChanged, whose handler looks this id up.
        m_conversations.insert(id, conversation);
        m_selector->addItem(title, id);
    } else {
        conversation.historyKey = QStringLiteral("teacher");
        m_conversations.insert(id, conversation);
        m_selector->addItem(tr("Teacher"), 0);
    }
    // Stored entries are replayed with store set to false, so loading does not write them again.
    loadConversationHistory(id);
}

void LbxChatClient::removeConversation(int id)
{
    // The teacher conversation is never removed.
    if (id == 0 || !m_conversations.contains(id)) {
        return;
    }
    const auto conversation = m_conversations.take(id);
    const int index = m_selector->findData(id);
    m_pages->removeWidget(conversation.page);
    // deleteLater() because removal can happen while handling a frame from this page's own
    // signals.
    conversation.page->deleteLater();
    if (index >= 0) {
        // Removing the selected item changes the current index, and the selector handler then
        // shows another page.
        m_selector->removeItem(index);
    }
}

void LbxChatClient::clearConversationView(int id)
{
    const auto it = m_conversations.constFind(id);
    if (it == m_conversations.cend()) {
        return;
    }
    clearConversationBubbles(*it);
}

void LbxChatClient::loadConversationHistory(int id)
{
    const auto entries = LbxChatHistory::load(historyOwner(), m_conversations.value(id).historyKey);
    for (const auto& entry : entries) {
        if (!entry.file.isEmpty()) {
            appendFileBubble(id, entry.who, entry.file, entry.size, entry.mine, {}, entry.path, entry.time, false);
        } else {
            appendTextBubble(id, entry.who, entry.text, entry.mine, entry.time, false);
        }
    }
}

void LbxChatClient::appendTextBubble(int id, const QString& sender, const QString& text, bool mine,
                                     const QDateTime& time, bool store)
{
    if (!m_conversations.contains(id)) {
        return;
    }
    if (store) {
        LbxChatHistory::Entry entry;
        // The time saved is when the message arrived or was sent; the bubble itself gets the time
        // passed in, which is empty for live messages.
        entry.time = QDateTime::currentDateTime();
        entry.who = sender;
        entry.text = text;
        entry.mine = mine;
        LbxChatHistory::append(historyOwner(), m_conversations.value(id).historyKey, entry);
    }
    // 72% of the window width, at least 180 px: the starting 380 px window gives int(273.6) = 273.
    const int width = qMax(180, int(m_window->width() * 0.72));
    placeBubble(m_conversations.value(id), makeTextBubble(sender, text, mine, width, time));
}

void LbxChatClient::appendFileBubble(int id, const QString& sender, const QString& fileName, qint64 size, bool mine,
                                     const QByteArray& content, const QString& path, const QDateTime& time, bool store)
{
    if (!m_conversations.contains(id)) {
        return;
    }
    if (store) {
        LbxChatHistory::Entry entry;
        entry.time = QDateTime::currentDateTime();
        entry.who = sender;
        // Only the name, size and local path are stored, never the content, so a file received
        // earlier can no longer be opened once the window closes.
        entry.mine = mine;
        entry.file = fileName;
        entry.size = size;
        entry.path = path;
        LbxChatHistory::append(historyOwner(), m_conversations.value(id).historyKey, entry);
    }
    // Same rule as text with a 200 px floor: 380 px gives 273 px, and a 250 px window gives 200
    // px.
    const int width = qMax(200, int(m_window->width() * 0.72));
    QPushButton* openButton = nullptr;
    QPushButton* saveButton = nullptr;
    auto* bubble = makeFileBubble(sender, fileName, size, mine, width, &openButton, &saveButton, time);
    // The last argument is the text shown when the stored path no longer points to a file.
    const auto attachment = ChatFileAttachment::make(
        m_window, fileName, mine, content, path, tr("Tệp \"%1\" không còn trên máy (lịch sử chỉ lưu tên tệp)."));
    connectAttachmentButtons(this, openButton, saveButton, attachment);
    placeBubble(m_conversations.value(id), bubble);
}

void LbxChatClient::sendText()
{
    // Whitespace-only input is dropped; the input is cleared only after the text has been written
    // to the socket.
    const auto text = m_input->text().trimmed();
    const int conversation = currentConversation();
    if (text.isEmpty() || !maySend(conversation)) {
        return;
    }
    // The sender name is left empty in the outgoing frame; the local bubble shows "Me".
    m_socket->write(encodeText(conversation, QString(), text));
    appendTextBubble(conversation, tr("Me"), text, true, {}, true);
    m_input->clear();
}

void LbxChatClient::attachFile()
{
    // Checked before the dialog so that no file picker opens while sending is blocked; sendFile()
    // checks again because the modal dialog runs the event loop and the connection may drop
    // meanwhile.
    if (!maySend(currentConversation())) {
        return;
    }
    const auto path = QFileDialog::getOpenFileName(m_window, tr("Choose a file to send"));
    if (!path.isEmpty()) {
        sendFile(path);
    }
}

bool LbxChatClient::sendFile(const QString& path)
{
    const int conversation = currentConversation();
    if (!maySend(conversation)) {
        return false;
    }
    QByteArray content;
    // A file over MaxFileSize or one that cannot be read is reported in a dialog and nothing is
    // sent.
    switch (readAttachment(path, &content)) {
    case AttachmentRead::TooLarge:
        QMessageBox::warning(m_window, tr("File too large"), tr("The file exceeds the %1 limit.").arg(formatSize(MaxFileSize)));
        return false;
    case AttachmentRead::Unreadable:
        QMessageBox::warning(m_window, tr("Cannot read file"), path);
        return false;
    case AttachmentRead::Ok:
        break;
    }
    const auto name = QFileInfo(path).fileName();
    m_socket->write(encodeFile(conversation, QString(), name, content));
    // The bubble keeps the absolute path instead of the bytes, so opening it later reads the file
    // from disk.
    appendFileBubble(conversation, tr("Me"), name, content.size(), true, {}, QFileInfo(path).absoluteFilePath(), {}, true);
    return true;
}
