#include <QDateTime>
#include <QFile>
#include <QNetworkDatagram>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

#include "BuiltinFeatures.h"
#include "CorlanCore.h"
#include "FeatureWorkerManager.h"
#include "Filesystem.h"
#include "LbxPairAgent.h"
#include "LbxPairInviteDialog.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"
#include "SecureArray.h"

namespace
{

const char* const DoneProperty = "lbxpairDone";

LbxPairInviteDialog& inviteDialog()
{
    return CorlanCore::instance()->builtinFeatures()->pairInviteDialog();
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

}

LbxPairAgent::LbxPairAgent(FeatureWorkerManager* workerManager, QObject* parent) :
    QObject(parent),
    m_workerManager(workerManager)
{
    m_clock.start();
    m_retryTimer.setInterval(RetryInterval);
    m_invitationTimer.setSingleShot(true);
    m_invitationTimer.setInterval(DefaultInvitationTimeout);

    connect(&m_discoverySocket, &QUdpSocket::readyRead, this, &LbxPairAgent::readDiscover);
    connect(&m_invitationServer, &QTcpServer::newConnection, this, &LbxPairAgent::acceptConnections);
    connect(&m_retryTimer, &QTimer::timeout, this, &LbxPairAgent::retryStart);
    connect(&m_invitationTimer, &QTimer::timeout, this, [this]() { inviteDialog().abort(m_workerManager); });
    connect(&inviteDialog(), &LbxPairInviteDialog::finished, this, &LbxPairAgent::finishInvite, Qt::DirectConnection);
}

LbxPairAgent::~LbxPairAgent()
{
    // Neither the dialog's report nor a closing teacher connection may reach an agent that is half
    // gone; open connections are not answered.
    disconnect(&inviteDialog(), nullptr, this, nullptr);
    const auto sockets = m_invitationServer.findChildren<QTcpSocket*>();
    for (auto* socket : sockets) {
        socket->disconnect(this);
    }
}

bool LbxPairAgent::sessionHasUser()
{
    return CorlanCore::instance()->platformPlugin()->sessionFunctions().currentSessionHasUser();
}

void LbxPairAgent::start()
{
    if (sessionHasUser()) {
        tryStart();
    }
    if (!m_invitationServer.isListening()) {
        m_retryTimer.start();
    }
}

void LbxPairAgent::retryStart()
{
    if (sessionHasUser()) {
        tryStart();
    }
}

void LbxPairAgent::tryStart()
{
    // Retried every few seconds: a port that stays taken is one event, logged once. A port another
    // server of this machine holds (one of the same session number, started by hand or by a test)
    // is no fault here: this server just does not pair, which is said as information.
    QStringList problems;
    bool portTaken = false;
    const auto report = [this, &problems, &portTaken]() {
        const auto problem = problems.join(QLatin1Char('\n'));
        if (problem != m_startProblem) {
            m_startProblem = problem;
            for (const auto& line : std::as_const(problems)) {
                if (portTaken) {
                    vInfo() << qUtf8Printable(line) << "- pairing is off in this server";
                } else {
                    vWarning() << qUtf8Printable(line);
                }
            }
        }
    };

    if (m_discoverySocket.state() != QAbstractSocket::BoundState &&
        !m_discoverySocket.bind(QHostAddress::AnyIPv4, LbxPairing::DiscoveryPort,
                                QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        problems.append(QStringLiteral("lbxpair: cannot bind UDP %1 %2")
                            .arg(LbxPairing::DiscoveryPort)
                            .arg(m_discoverySocket.errorString()));
    }

    const auto port = LbxPairing::InvitationBasePort + CorlanCore::instance()->sessionId();
    if (port > std::numeric_limits<quint16>::max()) {
        // A large session id must not wrap round to some other program's port.
        problems.append(QStringLiteral("lbxpair: cannot listen TCP %1 port out of range").arg(port));
        report();
        return;
    }
    if (!m_invitationServer.isListening() && !m_invitationServer.listen(QHostAddress::AnyIPv4, quint16(port))) {
        problems.append(
            QStringLiteral("lbxpair: cannot listen TCP %1 %2").arg(port).arg(m_invitationServer.errorString()));
        portTaken = m_invitationServer.serverError() == QAbstractSocket::AddressInUseError;
        report();
        return;
    }

    report();
    if (m_discoverySocket.state() != QAbstractSocket::BoundState) {
        return;
    }

    vInfo() << "lbxpair: listening on" << LbxPairing::DiscoveryPort << m_invitationServer.serverPort();
    m_retryTimer.stop();
}

QString LbxPairAgent::addressText(const QHostAddress& address)
{
    bool isIPv4 = false;
    const auto ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4).toString() : address.toString();
}

void LbxPairAgent::readDiscover()
{
    // Whatever is left when a budget is used up makes the socket report readyRead again on the next
    // turn of the event loop.
    int reads = 0;
    int answers = 0;
    while (reads < DiscoverReadsPerTurn && answers < DiscoverAnswersPerTurn &&
           m_discoverySocket.hasPendingDatagrams()) {
        const auto datagram = m_discoverySocket.receiveDatagram(LbxPairing::MaximumMessageSize);
        ++reads;
        if (!datagram.isValid() || !takeDiscoverAllowance(datagram.senderAddress())) {
            continue;
        }
        // What is decoded counts against the sender's allowance as much as what is answered.
        ++answers;

        QString fingerprint;
        if (!LbxPairing::decodeDiscover(datagram.data(), &fingerprint)) {
            continue;
        }

        auto peer =
            LbxPairing::localPeer(datagram.senderAddress(), m_invitationServer.serverPort(), localFacts());
        peer.user = sessionUser();
        peer.paired = LbxPairing::isTrusted(fingerprint);

        m_discoverySocket.writeDatagram(LbxPairing::encodeHere(peer), datagram.senderAddress(),
                                        quint16(datagram.senderPort()));
    }
}

bool LbxPairAgent::takeDiscoverAllowance(const QHostAddress& sender)
{
    const auto time = m_clock.elapsed();

    auto it = m_discoverAllowances.find(sender);
    if (it == m_discoverAllowances.end()) {
        // Senders that would have their full allowance again are the same as unknown ones.
        if (m_discoverAllowances.size() >= MaximumDiscoverSenders && time - m_discoverSendersPruned >= 1000) {
            m_discoverSendersPruned = time;
            const auto idle = qint64(1000 * DiscoverBurst / DiscoverAnswersPerSecond);
            for (auto entry = m_discoverAllowances.begin(); entry != m_discoverAllowances.end();) {
                entry = time - entry->time >= idle ? m_discoverAllowances.erase(entry) : std::next(entry);
            }
        }
        // Too many at once: the newcomers share the allowance of the null address.
        const auto key = m_discoverAllowances.size() < MaximumDiscoverSenders ? sender : QHostAddress();
        it = m_discoverAllowances.find(key);
        if (it == m_discoverAllowances.end()) {
            it = m_discoverAllowances.insert(key, {DiscoverBurst, time});
        }
    }

    auto& allowance = it.value();
    allowance.answers = std::min(DiscoverBurst, allowance.answers + double(time - allowance.time) *
                                                                        DiscoverAnswersPerSecond / 1000.0);
    allowance.time = time;
    if (allowance.answers < 1) {
        return false;
    }
    allowance.answers -= 1;
    return true;
}

const LbxPairing::LocalFacts& LbxPairAgent::localFacts()
{
    const auto time = m_clock.elapsed();
    if (m_localFactsTime < 0 || time - m_localFactsTime > LocalFactsCacheTime) {
        m_localFacts = LbxPairing::localFacts();
        m_localFactsTime = time;
    }
    return m_localFacts;
}

QString LbxPairAgent::sessionUser()
{
    const auto time = now();
    if (m_sessionUserQueryTime == 0 || time - m_sessionUserQueryTime > SessionUserCacheTime) {
        m_sessionUser = CorlanCore::instance()->platformPlugin()->userFunctions().currentUser(
            PlatformUserFunctions::UserProperty::LoginName);
        m_sessionUserQueryTime = time;
    }
    return m_sessionUser;
}

void LbxPairAgent::acceptConnections()
{
    while (auto* socket = m_invitationServer.nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { readInvite(socket); });

        // A connection that never sends its line must not hold a socket for ever.
        QTimer::singleShot(m_idleTimeout, Qt::CoarseTimer, socket, [this, socket]() {
            if (socket != m_pendingConnection && !socket->property(DoneProperty).toBool()) {
                socket->abort();
            }
        });
    }
}

void LbxPairAgent::readInvite(QTcpSocket* socket)
{
    if (socket->property(DoneProperty).toBool()) {
        socket->readAll();
        return;
    }

    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > LbxPairing::MaximumMessageSize) {
            socket->abort();
        }
        return;
    }

    socket->setProperty(DoneProperty, true);
    const auto line = socket->readLine(LbxPairing::MaximumMessageSize);
    // Only the first line counts.
    socket->readAll();

    const auto address = addressText(socket->peerAddress());

    LbxPairing::Invite invite;
    if (!LbxPairing::decodeInvite(line, &invite)) {
        sendResult(socket, LbxPairing::InvalidInvitation, true);
        return;
    }

    const auto result = checkInvite(invite, address);
    if (result != LbxPairing::Pending) {
        vInfo() << "lbxpair: invite from" << address << "->" << int(result);
        sendResult(socket, result, true);
        return;
    }

    m_lastInvitation[address] = now();
    m_pendingConnection = socket;
    m_pendingInvite = invite;
    m_pendingAddress = address;

    sendResult(socket, LbxPairing::Pending, false);

    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
        if (socket == m_pendingConnection) {
            clearPending();
        }
    });

    vInfo() << "lbxpair: asking user to accept invite from" << invite.teacher << address;

    inviteDialog().exec(m_workerManager, invite, address);
    m_invitationTimer.start();
}

bool LbxPairAgent::isInvitePending() const
{
    return !m_pendingConnection.isNull() || !m_pendingAddress.isEmpty();
}

LbxPairing::Result LbxPairAgent::checkInvite(const LbxPairing::Invite& invite, const QString& address)
{
    const auto time = now();
    forgetStaleAddresses(time);

    if (time < m_blockedUntil.value(address, 0)) {
        return LbxPairing::Blocked;
    }
    if (!LbxPairing::invitesAllowed()) {
        return LbxPairing::InvitationsDisabled;
    }
    if (isInvitePending() && !m_pendingConnection.isNull()) {
        return LbxPairing::Busy;
    }
    if (time - m_lastInvitation.value(address, 0) < InvitationSpacing) {
        return LbxPairing::Busy;
    }
    if (!sessionHasUser()) {
        return LbxPairing::NobodyLoggedOn;
    }
    if (LbxPairing::isTrusted(LbxPairing::fingerprint(invite.pem))) {
        return LbxPairing::AlreadyPaired;
    }
    if (QFile::exists(CorlanCore::instance()->filesystem()->publicKeyPath(invite.name))) {
        return LbxPairing::KeyConflict;
    }
    return LbxPairing::Pending;
}

// Entries that can no longer change an answer go, so that a stream of addresses cannot make the
// tables grow without end.
void LbxPairAgent::forgetStaleAddresses(qint64 time)
{
    for (auto it = m_blockedUntil.begin(); it != m_blockedUntil.end();) {
        it = time >= it.value() ? m_blockedUntil.erase(it) : std::next(it);
    }
    for (auto it = m_lastInvitation.begin(); it != m_lastInvitation.end();) {
        it = time - it.value() >= InvitationSpacing ? m_lastInvitation.erase(it) : std::next(it);
    }
}

void LbxPairAgent::finishInvite(int result, const QString& code)
{
    if (!isInvitePending()) {
        return;
    }

    m_invitationTimer.stop();

    if (result == LbxPairing::Connected) {
        // The worker's word is not taken for it: the code must really make the invitation's proof.
        if (!crypto::SecureArray::constantTimeEquals(
                LbxPairing::proof(code, m_pendingInvite.salt, m_pendingInvite.pem), m_pendingInvite.proof)) {
            result = LbxPairing::WrongCode;
        } else {
            result = LbxPairing::storeTrustedKey(m_pendingInvite, m_pendingAddress);
        }
    } else if (result <= LbxPairing::Pending || result > LbxPairing::Failed) {
        // Whatever the worker reported, the teacher gets a final result.
        result = LbxPairing::Failed;
    }

    if (result == LbxPairing::WrongCode) {
        m_blockedUntil[m_pendingAddress] = now() + m_blockDuration;
    }

    vInfo() << "lbxpair: invite from" << m_pendingInvite.teacher << m_pendingAddress << "->" << result;

    // Nothing is pending any more before the teacher's connection closes: a close that completes at
    // once must not look like a teacher leaving early.
    const QPointer<QTcpSocket> connection = m_pendingConnection;
    m_pendingConnection = nullptr;
    m_pendingInvite = {};
    m_pendingAddress.clear();
    if (connection) {
        sendResult(connection, LbxPairing::Result(result), true);
    }
}

void LbxPairAgent::clearPending()
{
    m_invitationTimer.stop();

    // A teacher that leaves before the student has answered counts as a failed attempt, as a wrong
    // code does: otherwise leaving and coming back would put one dialog after another on the
    // student's screen, each a fresh guess, without ever meeting the block.
    if (!m_pendingAddress.isEmpty()) {
        m_blockedUntil[m_pendingAddress] = now() + m_blockDuration;
        vInfo() << "lbxpair: invite from" << m_pendingInvite.teacher << m_pendingAddress << "-> connection closed";
    }

    m_pendingConnection = nullptr;
    m_pendingAddress.clear();
    m_pendingInvite = {};

    inviteDialog().abort(m_workerManager);
}

void LbxPairAgent::sendResult(QTcpSocket* socket, LbxPairing::Result result, bool close)
{
    socket->write(LbxPairing::encodeResult(result));
    socket->flush();
    if (close) {
        socket->disconnectFromHost();
    }
}
