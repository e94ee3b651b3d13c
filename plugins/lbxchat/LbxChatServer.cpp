/*
 * Runs the hub side of the chat over TCP. Accepted sockets become Client records that stay pending
 * until a valid hello is read; a timer, per-address and total caps, and eviction limit how long
 * and how many stay pending. Joined clients send Text and File frames through a per-client token
 * bucket: direct messages go up as signals, and group messages are re-encoded with the hub's own
 * record of the sender name and forwarded to the other joined members. Groups store member names,
 * so membership outlives reconnects. Client records are removed in one place and deleted on a
 * later event-loop turn, because a removal can happen while a reader still holds the pointer.
 */
#include "LbxChatServer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <tuple>

#include "CorlanCore.h"
#include "SecureArray.h"

using namespace LbxChatProtocol;

// Listens on every address. A failure is only logged: the object stays usable and isListening
// reports false.
LbxChatServer::LbxChatServer(const QByteArray& token, int port, QObject* parent) :
    QObject(parent),
    m_token(token),
    m_listener(new QTcpServer(this))
{
    // The single clock for every token bucket and for the ages of departed buckets.
    m_clock.start();
    connect(m_listener, &QTcpServer::newConnection, this, &LbxChatServer::acceptConnections);
    if (m_listener->listen(QHostAddress::Any, quint16(port))) {
        vInfo() << "LbxChatServer: hub listening on port" << m_listener->serverPort();
    } else {
        vCritical() << "LbxChatServer: cannot listen on port" << port << m_listener->errorString();
    }
}

LbxChatServer::~LbxChatServer()
{
    // The sockets may report their end while they go; nothing of this object may hear it then.
    for (auto* client : std::as_const(m_clients)) {
        client->socket->disconnect(this);
    }
    // Deleted before the client records so that no new connection is accepted while they are torn
    // down.
    delete m_listener;
    m_listener = nullptr;
    qDeleteAll(m_clients);
    // Records waiting for deferred deletion are freed here; their single-shot lambdas are bound to
    // this object, so Qt drops them with it.
    qDeleteAll(m_removed);
}

bool LbxChatServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 LbxChatServer::serverPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void LbxChatServer::setExpectedPeers(const QMap<QString, QList<QHostAddress>>& expected)
{
    m_expected = expected;
}

QString LbxChatServer::addressText(const QHostAddress& address)
{
    bool isV4 = false;
    const auto v4 = address.toIPv4Address(&isV4);
    if (isV4) {
        return QHostAddress(v4).toString();
    }
    return address.toString();
}

QList<LbxChatServer::Peer> LbxChatServer::roster() const
{
    QList<Peer> peers;
    // Pending and closing connections are left out; only joined clients are listed.
    for (const auto* client : m_clients) {
        if (client->joined) {
            peers.append({client->id, client->name, client->address, client->allowed});
        }
    }
    return peers;
}

QList<LbxChatServer::Group> LbxChatServer::groups() const
{
    return m_groups;
}

// Members are stored by name, so only members currently joined yield an id; an absent member is
// simply missing from the list.
QList<int> LbxChatServer::groupMemberIds(int groupId) const
{
    QList<int> ids;
    if (const auto* group = groupById(groupId)) {
        for (const auto& name : group->members) {
            if (const auto* client = joinedClientByName(name)) {
                ids.append(client->id);
            }
        }
    }
    return ids;
}

int LbxChatServer::createGroup(const QString& name)
{
    // Group ids only grow and are never reused, so a late frame for a removed group cannot reach a
    // new group with the same id.
    const int id = m_nextGroupId++;
    m_groups.append({id, name, {}});
    Q_EMIT groupsChanged();
    return id;
}

void LbxChatServer::renameGroup(int groupId, const QString& name)
{
    auto* group = groupById(groupId);
    if (!group || group->name == name) {
        return;
    }
    group->name = name;
    // Renaming reuses a Membership frame with member set to true, carrying the new name.
    const auto frame = encodeMembership(groupId, name, true);
    for (const auto& member : std::as_const(group->members)) {
        if (auto* client = joinedClientByName(member)) {
            send(client, frame);
        }
    }
    Q_EMIT groupsChanged();
}

void LbxChatServer::setGroupMembers(int groupId, const QList<int>& peerIds)
{
    auto* group = groupById(groupId);
    if (!group) {
        return;
    }
    QStringList members;
    // Ids that match no record are dropped, and two records with the same name count once because
    // membership is by name.
    for (const int id : peerIds) {
        const auto* client = clientById(id);
        if (client && !members.contains(client->name)) {
            members.append(client->name);
        }
    }
    QStringList added;
    QStringList removed;
    for (const auto& name : std::as_const(members)) {
        if (!group->members.contains(name)) {
            added.append(name);
        }
    }
    for (const auto& name : std::as_const(group->members)) {
        if (!members.contains(name)) {
            removed.append(name);
        }
    }
    group->members = members;
    const auto groupName = group->name;
    // Only joined clients are told now; a member who joins later receives the membership during
    // the handshake.
    for (const auto& name : std::as_const(added)) {
        if (auto* client = joinedClientByName(name)) {
            send(client, encodeMembership(groupId, groupName, true));
        }
    }
    for (const auto& name : std::as_const(removed)) {
        if (auto* client = joinedClientByName(name)) {
            send(client, encodeMembership(groupId, groupName, false));
        }
    }
    Q_EMIT groupsChanged();
}

void LbxChatServer::removeGroup(int groupId)
{
    for (int i = 0; i < m_groups.size(); ++i) {
        if (m_groups[i].id != groupId) {
            continue;
        }
        // Taken out before sending, so the group no longer exists by the time any reply is read.
        const auto group = m_groups.takeAt(i);
        const auto frame = encodeMembership(groupId, group.name, false);
        for (const auto& member : group.members) {
            if (auto* client = joinedClientByName(member)) {
                send(client, frame);
            }
        }
        Q_EMIT groupsChanged();
        return;
    }
}

void LbxChatServer::setAllowed(int peerId, bool allowed)
{
    auto* client = clientById(peerId);
    // An unchanged flag sends nothing and emits nothing.
    if (!client || client->allowed == allowed) {
        return;
    }
    client->allowed = allowed;
    send(client, encodePermission(allowed));
    Q_EMIT rosterChanged();
}

void LbxChatServer::setAllowedAll(bool allowed)
{
    bool changed = false;
    const auto frame = encodePermission(allowed);
    for (auto* client : std::as_const(m_clients)) {
        if (client->joined && client->allowed != allowed) {
            client->allowed = allowed;
            send(client, frame);
            changed = true;
        }
    }
    if (changed) {
        Q_EMIT rosterChanged();
    }
}

void LbxChatServer::sendDirectText(int peerId, const QString& text)
{
    auto* client = clientById(peerId);
    if (client && client->joined) {
        // Conversation 0 marks a direct message; the empty sender name marks the teacher.
        send(client, encodeText(0, QString(), text));
    }
}

void LbxChatServer::sendDirectFile(int peerId, const QString& fileName, const QByteArray& data)
{
    auto* client = clientById(peerId);
    if (client && client->joined) {
        send(client, encodeFile(0, QString(), fileName, data));
    }
}

void LbxChatServer::sendGroupText(int groupId, const QString& text)
{
    const auto* group = groupById(groupId);
    if (!group) {
        return;
    }
    const auto frame = encodeText(groupId, QString(), text);
    for (const auto& member : group->members) {
        if (auto* client = joinedClientByName(member)) {
            send(client, frame);
        }
    }
}

void LbxChatServer::sendGroupFile(int groupId, const QString& fileName, const QByteArray& data)
{
    const auto* group = groupById(groupId);
    if (!group) {
        return;
    }
    const auto frame = encodeFile(groupId, QString(), fileName, data);
    for (const auto& member : group->members) {
        if (auto* client = joinedClientByName(member)) {
            send(client, frame);
        }
    }
}

qint64 LbxChatServer::bufferedBytes() const
{
    qint64 total = 0;
    for (const auto* client : m_clients) {
        // Counts bytes parsed but not yet taken plus bytes still unread in the socket.
        total += client->reader.bufferedBytes() + client->socket->bytesAvailable();
    }
    return total;
}

int LbxChatServer::pendingCount() const
{
    return int(std::count_if(m_clients.cbegin(), m_clients.cend(),
                             [](const Client* client) { return !client->joined && !client->closing; }));
}

QString LbxChatServer::throttledNotice()
{
    return tr("You are sending messages too fast: some of them were not delivered.");
}

void LbxChatServer::acceptConnections()
{
    // Loops because one newConnection signal may stand for several queued connections.
    while (m_listener->hasPendingConnections()) {
        auto* socket = m_listener->nextPendingConnection();
        if (!socket) {
            break;
        }
        auto* client = new Client;
        client->socket = socket;
        client->id = m_nextPeerId++;
        client->address = addressText(socket->peerAddress());
        client->bucket.refilledAt = m_clock.elapsed();
        // Limits how much Qt buffers per socket before readData takes it, so a fast sender is read
        // in chunks.
        socket->setReadBufferSize(ReadChunk);
        // Parented to the socket, so the timer goes away with it.
        client->helloTimer = new QTimer(socket);
        client->helloTimer->setSingleShot(true);
        client->helloTimer->setInterval(HelloTimeout);
        m_clients.append(client);

        connect(client->helloTimer, &QTimer::timeout, this, [this, client]() {
            // The lambda holds the raw record; the flags keep it from acting on a client already
            // joined or removed.
            if (!client->joined && !client->removed) {
                vWarning() << "LbxChatServer: no hello in time from" << client->address;
                closeGracefully(client);
            }
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, client]() { readData(client); });
        connect(socket, &QTcpSocket::disconnected, this, [this, client]() { removeClient(client); });
        client->helloTimer->start();

        // A peer that already hung up is removed right away and is never counted as pending.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            removeClient(client);
            continue;
        }
        // Checked after the new client is in the list, so it counts toward the caps and may itself
        // be pushed out.
        enforcePendingCaps(client->address);
        // Data that arrived before the signals were connected is read at once rather than waiting
        // for a later arrival.
        if (!client->removed && socket->bytesAvailable() > 0) {
            readData(client);
        }
    }
}

void LbxChatServer::enforcePendingCaps(const QString& address)
{
    const auto isPending = [](const Client* client) { return !client->joined && !client->closing && !client->removed; };
    const auto over = [&]() {
        int fromAddress = 0;
        int total = 0;
        for (const auto* client : std::as_const(m_clients)) {
            if (isPending(client)) {
                ++total;
                fromAddress += client->address == address ? 1 : 0;
            }
        }
        return std::pair{fromAddress > MaxPendingPerAddress, total > MaxPendingTotal};
    };
    // Oldest first: the clients are in order of acceptance.
    auto [addressOver, totalOver] = over();
    // Works on a copy because evict removes records from m_clients during the loop.
    const auto clients = m_clients;
    for (auto* client : clients) {
        if (!addressOver && !totalOver) {
            break;
        }
        // When only the address cap is exceeded, only clients from that address are candidates;
        // when the total cap is exceeded, any pending client is.
        if (!isPending(client) || (!totalOver && client->address != address)) {
            continue;
        }
        // A hello that has already arrived is read before its connection is judged silent: a
        // class starting at once behind one address must not push itself out.
        if (client->socket->bytesAvailable() == 0) {
            // With a zero timeout this only takes bytes already delivered; any readyRead it emits
            // runs readData, which may join the client.
            client->socket->waitForReadyRead(0);
        }
        if (isPending(client)) {
            evict(client);
        }
        // Recomputed after each step, so the loop evicts no more than needed to bring both counts
        // back under their caps.
        std::tie(addressOver, totalOver) = over();
    }
}

void LbxChatServer::evict(Client* client)
{
    // One line for the first and then one per hundred: a flood of connections must not become a
    // flood of log lines.
    if (m_evictions++ % 100 == 0) {
        // Logs at the 1st, 101st, 201st eviction and so on, printing the running count.
        vWarning() << "LbxChatServer: too many connections without hello; closing the oldest from" << client->address
                   << "evicted so far:" << m_evictions;
    }
    // The socket pointer is kept because removeClient schedules its deletion and disconnects its
    // signals; it is still alive until the event loop runs.
    auto* socket = client->socket;
    removeClient(client);
    // Given back at once: a graceful close would hold the descriptor until the peer answers.
    socket->abort();
}

void LbxChatServer::readData(Client* client)
{
    if (client->removed || client->closing) {
        // Whatever still arrives on a link being closed is not read.
        client->socket->readAll();
        return;
    }
    client->reader.append(client->socket->readAll());
    // The hello and any frames sent right behind it in the same arrival are read in one call.
    if (!client->joined && !readHandshake(client)) {
        return;
    }
    readFrames(client);
}

bool LbxChatServer::readHandshake(Client* client)
{
    Hello hello;
    const auto result = client->reader.readHello(&hello);
    if (result == Reader::Result::NeedMore) {
        return false;
    }
    // The token is compared in constant time; an empty configured token refuses every client.
    if (result != Reader::Result::Message || hello.magic != Magic || hello.version != Version ||
        !crypto::SecureArray::constantTimeEquals(hello.token, m_token) || m_token.isEmpty()) {
        reject(client);
        return false;
    }
    // A student sending no name is shown and grouped under its address.
    const auto name = hello.name.isEmpty() ? client->address : hello.name;
    if (nameBelongsElsewhere(name, client->address)) {
        vWarning() << "LbxChatServer: name claimed from another computer's address" << client->address;
        reject(client);
        return false;
    }

    // The bucket is restored before any frame is read, so leaving and rejoining does not reset a
    // drained rate limit.
    client->joined = true;
    client->name = name;
    client->helloTimer->stop();
    restoreBucket(client);
    // The order is status, then permission, then one membership per group holding this name.
    send(client, encodeStatus(Joined));
    send(client, encodePermission(client->allowed));
    for (const auto& group : std::as_const(m_groups)) {
        if (group.members.contains(client->name)) {
            send(client, encodeMembership(group.id, group.name, true));
        }
    }
    vInfo() << "LbxChatServer: client joined" << client->name << client->address;
    Q_EMIT rosterChanged();
    // Frames are read only while the connection remains open.
    return !client->removed && !client->closing;
}

void LbxChatServer::readFrames(Client* client)
{
    while (!client->removed && !client->closing) {
        Frame frame;
        const auto result = client->reader.readFrame(&frame);
        switch (result) {
        case Reader::Result::NeedMore:
            return;
        case Reader::Result::Skipped:
            // An oversized attachment is being dropped; reading continues in case complete frames
            // follow it.
            continue;
        case Reader::Result::Unknown:
            vWarning() << "LbxChatServer: unexpected frame" << int(client->reader.unknownType()) << "from" << client->name;
            closeGracefully(client);
            return;
        case Reader::Result::Invalid:
            vWarning() << "LbxChatServer: malformed frame from" << client->name;
            closeGracefully(client);
            return;
        case Reader::Result::Message:
            // Every complete frame costs a token, and a frame without one is dropped unseen.
            if (takeToken(client, frame)) {
                handleFrame(client, frame);
            }
            break;
        }
    }
}

void LbxChatServer::handleFrame(Client* client, const Frame& frame)
{
    const int peerId = client->id;
    const auto fromName = client->name;
    if (frame.conversation == 0) {
        // Direct messages need the permission flag; group messages need only membership.
        if (!client->allowed) {
            return;
        }
        if (frame.type == Text) {
            Q_EMIT directTextReceived(peerId, fromName, frame.text);
        } else {
            Q_EMIT directFileReceived(peerId, fromName, frame.text, frame.data);
        }
        return;
    }

    const auto* group = groupById(frame.conversation);
    // A frame for an unknown group, or from a non-member, is dropped without a reply.
    if (!group || !group->members.contains(fromName)) {
        return;
    }
    // Re-encoded with the hub's record of the sender name; a name the student wrote into the frame
    // is never passed on.
    const auto forwarded = frame.type == Text ? encodeText(frame.conversation, fromName, frame.text)
                                              : encodeFile(frame.conversation, fromName, frame.text, frame.data);
    for (const auto& member : group->members) {
        if (member == fromName) {
            continue;
        }
        auto* other = joinedClientByName(member);
        if (!other) {
            continue;
        }
        // Such a member misses the message; the frame is not queued for it later.
        if (other->socket->bytesToWrite() > MaxQueuedForRecipient) {
            // A member that does not read must not make the teacher's computer hold the class's
            // messages for it.
            vDebug() << "LbxChatServer: not forwarding to a member that does not read" << other->name;
            continue;
        }
        send(other, forwarded);
    }
    // The teacher's copy is emitted whether or not any member received it.
    if (frame.type == Text) {
        Q_EMIT groupTextReceived(frame.conversation, fromName, frame.text);
    } else {
        Q_EMIT groupFileReceived(frame.conversation, fromName, frame.text, frame.data);
    }
}

void LbxChatServer::refill(Bucket& bucket) const
{
    const auto now = m_clock.elapsed();
    // Tokens grow with elapsed time up to the burst size. For example, at 2 messages per second,
    // 1500 ms add 3 tokens.
    bucket.tokens = qMin(double(BurstMessages), bucket.tokens + double(now - bucket.refilledAt) * MessagesPerSecond / 1000.0);
    bucket.refilledAt = now;
    if (bucket.tokens >= BurstMessages) {
        // A full bucket ends the episode: the next flood is told again.
        bucket.noticeSent = false;
    }
}

bool LbxChatServer::takeToken(Client* client, const Frame& frame)
{
    auto& bucket = client->bucket;
    refill(bucket);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    // The student and the teacher are told once per episode; further drops are silent until the
    // bucket is full again.
    if (!bucket.noticeSent) {
        bucket.noticeSent = true;
        vWarning() << "LbxChatServer: dropping messages of a student sending too fast:" << client->name << client->address;
        send(client, encodeText(0, QString(), throttledNotice()));
        // The teacher sees it in the group it went to, else in the student's own conversation.
        const auto* group = groupById(frame.conversation);
        const bool inGroup = group && group->members.contains(client->name);
        Q_EMIT senderThrottled(client->id, inGroup ? frame.conversation : 0, client->name);
    }
    return false;
}

void LbxChatServer::keepDepartedBucket(const Client* client)
{
    const auto now = m_clock.elapsed();
    // The time an empty bucket takes to fill. For example, a burst of 10 at 2 per second gives
    // 5000 ms; older entries would be full anyway and are pruned.
    const qint64 refillTime = qint64(BurstMessages) * 1000 / MessagesPerSecond;
    for (auto it = m_departedBuckets.begin(); it != m_departedBuckets.end();) {
        it = now - it->departedAt > refillTime ? m_departedBuckets.erase(it) : std::next(it);
    }
    auto bucket = client->bucket;
    refill(bucket);
    // A full bucket carries no penalty, so it is not kept; at the cap a departing bucket is not
    // kept either.
    if (bucket.tokens >= BurstMessages || m_departedBuckets.size() >= MaxDepartedBuckets) {
        return;
    }
    // Keyed by name, so a reconnect under the same name inherits the drained bucket.
    m_departedBuckets.insert(client->name, {bucket, now});
}

void LbxChatServer::restoreBucket(Client* client)
{
    const auto it = m_departedBuckets.constFind(client->name);
    if (it != m_departedBuckets.cend()) {
        // The stored refill time is the one from departure, so the next refill credits the time
        // spent away.
        client->bucket = it->bucket;
        m_departedBuckets.erase(it);
    }
}

void LbxChatServer::reject(Client* client)
{
    vWarning() << "LbxChatServer: rejected client" << client->address;
    // The status byte is queued before the close, and disconnectFromHost sends pending data before
    // closing.
    send(client, encodeStatus(Rejected));
    closeGracefully(client);
}

void LbxChatServer::closeGracefully(Client* client)
{
    if (client->closing || client->removed) {
        return;
    }
    // Only marks and starts the close; the record is removed when the socket's disconnected signal
    // arrives.
    client->closing = true;
    client->helloTimer->stop();
    client->socket->disconnectFromHost();
}

void LbxChatServer::removeClient(Client* client)
{
    // Idempotent, because it can be reached both from eviction and from the disconnected signal.
    if (client->removed) {
        return;
    }
    client->removed = true;
    m_clients.removeAll(client);
    if (client->joined) {
        keepDepartedBucket(client);
    }
    // Cut before deleteLater, so a signal the socket emits while going cannot call back into this
    // object.
    client->socket->disconnect(this);
    client->socket->deleteLater();
    // The record may still be on the stack of a reader: it goes on the next turn of the event loop.
    m_removed.append(client);
    QTimer::singleShot(0, this, [this, client]() {
        // The check guards against the destructor having freed the record first.
        if (m_removed.removeAll(client) > 0) {
            delete client;
        }
    });
    if (client->joined) {
        Q_EMIT rosterChanged();
    }
}

bool LbxChatServer::nameBelongsElsewhere(const QString& name, const QString& address) const
{
    const auto it = m_expected.constFind(name);
    // A name with no expected addresses may join from anywhere.
    if (it == m_expected.cend() || it->isEmpty()) {
        return false;
    }
    const QHostAddress peer(address);
    for (const auto& expected : *it) {
        // Matches either by address equality, with IPv4-mapped IPv6 folded to IPv4, or by the same
        // text form addressText gives the peer.
        if (expected.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4) || addressText(expected) == address) {
            return false;
        }
    }
    return true;
}

void LbxChatServer::send(Client* client, const QByteArray& bytes)
{
    // Writes to removed, closing or disconnected clients are dropped silently.
    if (client->removed || client->closing || client->socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    client->socket->write(bytes);
}

LbxChatServer::Client* LbxChatServer::clientById(int id) const
{
    // Also finds pending clients that have not joined.
    for (auto* client : m_clients) {
        if (client->id == id) {
            return client;
        }
    }
    return nullptr;
}

LbxChatServer::Client* LbxChatServer::joinedClientByName(const QString& name) const
{
    for (auto* client : m_clients) {
        // If two joined clients share a name, the one accepted first is returned.
        if (client->joined && client->name == name) {
            return client;
        }
    }
    return nullptr;
}

LbxChatServer::Group* LbxChatServer::groupById(int id)
{
    for (auto& group : m_groups) {
        if (group.id == id) {
            return &group;
        }
    }
    return nullptr;
}

const LbxChatServer::Group* LbxChatServer::groupById(int id) const
{
    for (const auto& group : m_groups) {
        if (group.id == id) {
            return &group;
        }
    }
    return nullptr;
}
