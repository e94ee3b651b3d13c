/*
 * Plans and runs the pairing scan over one UDP socket. targetAddresses turns either the teacher's
 * own interfaces or a typed range text into a capped list of IPv4 addresses. start queues that
 * list behind the current network's broadcast addresses. The timer then drives tick, which sends
 * one batch of discover datagrams per call and afterwards counts idle ticks until the scan
 * finishes. Replies may arrive at any time, and readDatagrams turns each one that decodes into
 * peerFound.
 */
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

#include "CorlanCore.h"
#include "PairingScan.h"

namespace
{

// Any run of commas, semicolons and blanks separates the parts of a range text.
const QRegularExpression rangeSeparators(QStringLiteral("[,;\\s]+"));

// Example: prefix 24 gives 0xffffff00 and prefix 32 gives all ones. A prefix of zero or less
// returns 0 directly, since shifting a 32-bit value by 32 is undefined.
quint32 prefixMask(int prefix)
{
    return prefix <= 0 ? 0 : quint32(0xffffffffu << (32 - prefix));
}

bool parseIPv4(const QString& text, quint32* address)
{
    const QHostAddress parsed(text);
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    *address = parsed.toIPv4Address();
    return true;
}

// The IPv4 entries of the interfaces that are up, loopback left out, in the system's order.
QList<QNetworkAddressEntry> networkAddressEntries()
{
    QList<QNetworkAddressEntry> entries;
    for (const auto& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) {
            continue;
        }
        for (const auto& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                entries.append(entry);
            }
        }
    }
    return entries;
}

QByteArray discoverMessage()
{
    return LbxPairing::encodeDiscover(LbxPairing::fingerprint(LbxPairing::teacherPublicKeyPem()));
}

}

PairingScan::PairingScan(QObject* parent) :
    QObject(parent),
    m_socket(new QUdpSocket(this)),
    m_timer(new QTimer(this))
{
    m_timer->setObjectName(QStringLiteral("scanTimer"));
    connect(m_socket, &QUdpSocket::readyRead, this, &PairingScan::readDatagrams);
    connect(m_timer, &QTimer::timeout, this, &PairingScan::tick);

    // Port 0 lets the system pick a free port, and readDatagrams reads whatever arrives on it. A
    // failed bind is only logged.
    if (!m_socket->bind(QHostAddress::AnyIPv4, 0)) {
        vWarning() << "could not bind the discovery socket:" << m_socket->errorString();
    }
}

void PairingScan::appendRange(QList<QHostAddress>& list, quint32 first, quint32 last)
{
    // The 64-bit counter lets a last of 0xffffffff end the loop instead of wrapping to 0. The cap
    // counts the whole list, so once earlier ranges have filled it, later ones add nothing.
    for (quint64 address = first; address <= last; ++address) {
        if (list.size() >= MaximumRangeAddresses) {
            return;
        }
        list.append(QHostAddress(quint32(address)));
    }
}

QList<QHostAddress> PairingScan::targetAddresses(bool currentNetwork, const QString& rangeText, bool* ok)
{
    QList<QHostAddress> targets;

    if (currentNetwork) {
        *ok = true;
        for (const auto& entry : networkAddressEntries()) {
            const auto ip = entry.ip();
            const int length = entry.prefixLength();
            if (ip.isLinkLocal() || length < 0 || length >= 32) {
                continue;
            }
            // Wider networks are cut to the block around the teacher's own address.
            const auto mask = prefixMask(std::max(length, 22));
            const quint32 network = ip.toIPv4Address() & mask;
            const quint32 broadcast = network | ~mask;
            appendRange(targets, network + 1, broadcast - 1);
        }
        return targets;
    }

    *ok = false;
    // Any part that cannot be read empties the whole result and leaves ok false.
    const auto parts = rangeText.split(rangeSeparators, Qt::SkipEmptyParts);
    for (const auto& part : parts) {
        if (part.contains(QLatin1Char('/'))) {
            const auto subnet = QHostAddress::parseSubnet(part);
            if (subnet.first.protocol() != QAbstractSocket::IPv4Protocol || subnet.second <= 19) {
                return {};
            }
            const int prefix = subnet.second;
            const auto mask = prefixMask(prefix);
            const quint32 network = subnet.first.toIPv4Address() & mask;
            const quint32 broadcast = network | ~mask;
            // A /32 probes its one address and a /31 both of its two; wider subnets leave out the
            // network and broadcast address.
            if (prefix >= 32) {
                appendRange(targets, network, network);
            } else if (prefix == 31) {
                appendRange(targets, network, broadcast);
            } else {
                appendRange(targets, network + 1, broadcast - 1);
            }
        } else if (part.contains(QLatin1Char('-'))) {
            const auto dash = part.indexOf(QLatin1Char('-'));
            const auto firstText = part.left(dash);
            auto lastText = part.mid(dash + 1);
            if (lastText.isEmpty() || !lastText.contains(QLatin1Char('.'))) {
                lastText = firstText.section(QLatin1Char('.'), 0, 2) + QLatin1Char('.') + lastText;
            }
            quint32 first = 0;
            quint32 last = 0;
            if (!parseIPv4(firstText, &first) || !parseIPv4(lastText, &last) || last < first) {
                return {};
            }
            appendRange(targets, first, last);
        } else {
            quint32 address = 0;
            if (!parseIPv4(part, &address)) {
                return {};
            }
            targets.append(QHostAddress(address));
        }
    }

    *ok = !targets.isEmpty();
    return targets;
}

QList<QHostAddress> PairingScan::broadcastAddresses()
{
    QList<QHostAddress> addresses{QHostAddress(QHostAddress::Broadcast)};
    for (const auto& entry : networkAddressEntries()) {
        const auto broadcast = entry.broadcast();
        if (!broadcast.isNull() && !addresses.contains(broadcast)) {
            addresses.append(broadcast);
        }
    }
    return addresses;
}

void PairingScan::start(const QList<QHostAddress>& targets, bool currentNetwork)
{
    m_currentNetwork = currentNetwork;
    m_pending.clear();
    if (currentNetwork) {
        m_pending.append(broadcastAddresses());
    }
    m_pending.append(targets);

    // Broadcasts count toward the total. For example, 1022 targets and three broadcasts give a
    // total of 1025 and a progress maximum of 1150.
    m_total = int(m_pending.size());
    m_progress = 0;
    Q_EMIT progressChanged(m_progress, m_total + IdleTicks);
    m_timer->start(TickInterval);
}

void PairingScan::tick()
{
    if (!m_pending.isEmpty()) {
        const auto message = discoverMessage();
        for (int i = 0; i < DatagramsPerTick && !m_pending.isEmpty(); ++i) {
            m_socket->writeDatagram(message, m_pending.takeFirst(), LbxPairing::DiscoveryPort);
        }
        m_progress = m_total - int(m_pending.size());
        Q_EMIT progressChanged(m_progress, m_total + IdleTicks);
        return;
    }

    // m_progress minus m_total is the number of idle ticks already passed. So on the current
    // network the broadcasts go out again after 25 and after 75 of them.
    if (m_currentNetwork && (m_progress - m_total == 25 || m_progress - m_total == 75)) {
        const auto message = discoverMessage();
        for (const auto& address : broadcastAddresses()) {
            m_socket->writeDatagram(message, address, LbxPairing::DiscoveryPort);
        }
    }
    m_progress = qMin(m_progress + 1, m_total + IdleTicks);
    Q_EMIT progressChanged(m_progress, m_total + IdleTicks);
    // IdleTicks of 125 at 20 ms each keep the scan listening for about 2.5 seconds after the last
    // send.
    if (m_progress >= m_total + IdleTicks) {
        m_timer->stop();
        Q_EMIT finished();
    }
}

bool PairingScan::isRunning() const
{
    return m_timer->isActive();
}

void PairingScan::readDatagrams()
{
    while (m_socket->hasPendingDatagrams()) {
        const auto datagram = m_socket->receiveDatagram(LbxPairing::MaximumMessageSize);
        if (!datagram.isValid()) {
            continue;
        }
        LbxPairing::Peer peer;
        // inv keeps this preset unless decodeHere changes it. Datagrams that do not decode are
        // skipped.
        peer.inv = true;
        if (!LbxPairing::decodeHere(datagram.data(), &peer)) {
            continue;
        }
        const auto sender = datagram.senderAddress();
        bool isIPv4 = false;
        // An IPv4-mapped IPv6 sender is written in plain dotted IPv4 form.
        const auto ipv4 = sender.toIPv4Address(&isIPv4);
        peer.address = isIPv4 ? QHostAddress(ipv4).toString() : sender.toString();
        Q_EMIT peerFound(peer);
    }
}
