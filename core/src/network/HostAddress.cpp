/*
 * Classifies a host address string as an IP address, a short host name or a dotted name, and
 * converts between these forms through blocking resolver lookups. Conversions return an empty
 * string when a lookup fails, and tryConvert falls back to the original text instead. A
 * process-wide cache holds the local fully qualified name, filled once under a mutex. The static
 * parse helpers wrap the text in a URL with a private scheme so that QUrl splits host and port,
 * with special handling for bare IPv6 addresses.
 */
#include <algorithm>

#include <QHostAddress>
#include <QHostInfo>
#include <QMutex>
#include <QNetworkInterface>
#include <QUrl>

#include "CorlanCore.h"
#include "HostAddress.h"

// Empty means not resolved yet, so a resolution that yields an empty name is tried again on the
// next call to localFQDN().
QString HostAddress::s_cachedLocalFQDN;

namespace
{
// Resolving the local name can take seconds; concurrent first callers wait for one lookup
// instead of each starting their own and racing on the cache.
QMutex localFQDNMutex;

// The scheme only makes the text a URL whose authority QUrl splits into host and port.
const auto urlScheme = QStringLiteral("corlan://");

// True only for text that QHostAddress parses as a whole IPv6 address; text with a port appended
// fails to parse and returns false.
bool isIpv6Address(const QString& text)
{
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}
}

// The type is fixed here once and is never recomputed for the stored text.
HostAddress::HostAddress(const QString& address) :
    m_type(determineType(address)),
    m_address(address)
{
}

// A target equal to the stored type returns the text unchanged with no lookup; the other targets
// may block on DNS and give an empty string on failure.
QString HostAddress::convert(Type targetType) const
{
    if (targetType == m_type) {
        return m_address;
    }

    switch (targetType) {
    case Type::Invalid:
        return {};
    case Type::IpAddress:
        return toIpAddress(m_address);
    case Type::HostName:
        return toHostName(m_type, m_address);
    case Type::FullyQualifiedDomainName:
        return toFQDN(m_type, m_address);
    }

    // Reached only for a value outside the enumerators, since every enumerator returns above.
    vWarning() << "invalid address type" << targetType;
    return {};
}

// Never empty unless the stored text is empty, because a failed conversion yields the original
// text.
QString HostAddress::tryConvert(Type targetType) const
{
    const auto result = convert(targetType);
    return result.isEmpty() ? m_address : result;
}

// An IP address is compared directly; a name is resolved first, with blocking, and counts as local
// if any of its addresses is a loopback address or belongs to a local interface.
bool HostAddress::isLocalHost() const
{
    if (m_type == Type::Invalid || m_address.isEmpty()) {
        return false;
    }

    const auto localAddresses = QNetworkInterface::allAddresses();
    const auto isLocal = [&localAddresses](const QHostAddress& address) {
        return address.isLoopback() || localAddresses.contains(address);
    };

    if (m_type == Type::IpAddress) {
        return isLocal(QHostAddress(m_address));
    }

    // A failed lookup gives no addresses, so any_of returns false.
    const auto addresses = QHostInfo::fromName(m_address).addresses();
    return std::any_of(addresses.cbegin(), addresses.cend(), isLocal);
}

// Resolves via the dotted form of the name; an empty conversion makes the lookup fail and the
// result is an empty list.
QStringList HostAddress::lookupIpAddresses() const
{
    const auto fqdn = convert(Type::FullyQualifiedDomainName);
    const auto hostInfo = QHostInfo::fromName(fqdn);
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty()) {
        vWarning() << "could not lookup IP addresses of host" << fqdn << "error:" << hostInfo.errorString();
        return {};
    }

    QStringList addresses;
    addresses.reserve(hostInfo.addresses().size());
    for (const auto& address : hostInfo.addresses()) {
        addresses.append(address.toString());
    }
    return addresses;
}

HostAddress::Type HostAddress::determineType(const QString& address)
{
    if (address.isEmpty()) {
        return Type::Invalid;
    }

    QHostAddress hostAddress;
    if (hostAddress.setAddress(address) && hostAddress.protocol() != QAbstractSocket::UnknownNetworkLayerProtocol) {
        return Type::IpAddress;
    }

    return address.contains(QLatin1Char('.')) ? Type::FullyQualifiedDomainName : Type::HostName;
}

// Static helper that accepts any resolvable text, IP addresses included.
QString HostAddress::toIpAddress(const QString& hostName)
{
    if (hostName.isEmpty()) {
        vWarning() << "empty hostname";
        return {};
    }

    const auto hostInfo = QHostInfo::fromName(hostName);
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty()) {
        vWarning() << "could not lookup IP address of host" << hostName << "error:" << hostInfo.errorString();
        return {};
    }

    // Only the first of possibly several addresses is kept; whether it is IPv4 or IPv6 depends on
    // the resolver's order.
    const auto ipAddress = hostInfo.addresses().constFirst().toString();
    vDebug() << "Resolved IP address of host" << hostName << "to" << ipAddress;
    return ipAddress;
}

// Only the first label of a dotted name is kept, e.g. "pc1.lan" gives "pc1".
QString HostAddress::toHostName(Type type, const QString& address)
{
    if (address.isEmpty()) {
        vWarning() << "empty address";
        return {};
    }

    switch (type) {
    case Type::HostName:
        return address;
    case Type::FullyQualifiedDomainName:
        return fqdnToHostName(address);
    case Type::IpAddress: {
        const auto name = reverseLookup(address);
        // Without a reverse entry the resolver hands back the address itself, whose first
        // "label" (e.g. "10" of 10.0.0.5) would pass for a host name.
        if (determineType(name) == Type::IpAddress) {
            vWarning() << "no hostname known for IP address" << address;
            return {};
        }
        return fqdnToHostName(name);
    }
    case Type::Invalid:
        break;
    }

    return {};
}

QString HostAddress::toFQDN(Type type, const QString& address)
{
    if (address.isEmpty()) {
        vWarning() << "empty address";
        return {};
    }

    switch (type) {
    case Type::FullyQualifiedDomainName:
        return address;
    case Type::IpAddress:
        // May return the address itself when no reverse entry exists, or empty on error.
        return reverseLookup(address);
    case Type::HostName: {
        const auto ipAddress = toIpAddress(address);
        const auto fqdn = toFQDN(Type::IpAddress, ipAddress);
        // A reverse lookup without an entry gives the address back; the short name is then
        // the best name there is.
        if (fqdn == ipAddress) {
            return address;
        }
        return fqdn;
    }
    case Type::Invalid:
        break;
    }

    return {};
}

// Text without a dot comes back whole.
QString HostAddress::fqdnToHostName(const QString& fqdn)
{
    return fqdn.section(QLatin1Char('.'), 0, 0);
}

// The lock is held for the whole resolution, so later callers block until the first one finishes.
QString HostAddress::localFQDN()
{
    QMutexLocker locker(&localFQDNMutex);
    if (s_cachedLocalFQDN.isEmpty()) {
        s_cachedLocalFQDN = resolveLocalFQDN();
    }
    return s_cachedLocalFQDN;
}

// A short local name is joined with the local domain, e.g. "pc1" and "lan" give "pc1.lan"; with no
// domain the short name is returned as it is.
QString HostAddress::resolveLocalFQDN()
{
    const auto localHostName = QHostInfo::localHostName();
    switch (determineType(localHostName)) {
    case Type::HostName: {
        const auto domainName = QHostInfo::localDomainName();
        if (domainName.isEmpty()) {
            return localHostName;
        }
        return localHostName + QLatin1Char('.') + domainName;
    }
    case Type::FullyQualifiedDomainName:
        return localHostName;
    case Type::Invalid:
    case Type::IpAddress:
        break;
    }

    // Here the local name is empty or an IP address; an empty name stays empty because tryConvert
    // returns the original text.
    vWarning() << "Could not determine local host name:" << localHostName;
    return HostAddress(localHostName).tryConvert(Type::FullyQualifiedDomainName);
}

QString HostAddress::parseHost(const QString& address)
{
    return toUrl(address).host(QUrl::FullyDecoded);
}

// -1 when the text has no port or the URL is invalid.
int HostAddress::parsePortNumber(const QString& address)
{
    return toUrl(address).port(-1);
}

// QHostInfo::fromName given an IP address does a reverse lookup; hostName() is then the resolved
// name, or the address text when no entry exists.
QString HostAddress::reverseLookup(const QString& ipAddress)
{
    const auto hostInfo = QHostInfo::fromName(ipAddress);
    if (hostInfo.error() != QHostInfo::NoError) {
        vWarning() << "could not lookup hostname for IP address" << ipAddress << "error:" << hostInfo.errorString();
        return {};
    }
    return hostInfo.hostName();
}

QUrl HostAddress::toUrl(const QString& address)
{
    QString urlText;
    if (isIpv6Address(address)) {
        // Every group of a complete IPv6 address belongs to it; a port needs the bracketed form.
        urlText = urlScheme + QLatin1Char('[') + address + QLatin1Char(']');
    } else if (address.startsWith(QLatin1Char('[')) || address.count(QLatin1Char(':')) <= 1) {
        urlText = urlScheme + address;
    } else {
        // An unbracketed IPv6 address followed by a port, e.g. "::ffff:10.0.0.5:5900".
        const auto separator = address.lastIndexOf(QLatin1Char(':'));
        urlText = urlScheme + QLatin1Char('[') + address.left(separator) + QStringLiteral("]:") + address.mid(separator + 1);
    }

    const QUrl url(urlText, QUrl::TolerantMode);
    if (!url.isValid()) {
        // QUrl keeps the host of a text whose port is garbage; a mistyped port must not quietly
        // turn into the default port.
        vWarning() << "invalid host address" << address << url.errorString();
        return {};
    }
    return url;
}
