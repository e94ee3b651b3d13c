#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"

class QUrl;

// A computer's address as the user wrote it (IP address, short host name or fully qualified
// name), with conversions between the three forms through the operating system's resolver.
// Every conversion that needs the resolver blocks the calling thread.
class CORLAN_CORE_EXPORT HostAddress
{
    Q_GADGET
public:
    enum class Type {
        Invalid,
        IpAddress,
        HostName,
        FullyQualifiedDomainName
    };
    Q_ENUM(Type)

    explicit HostAddress(const QString& address);

    Type type() const
    {
        return m_type;
    }

    const QString& address() const
    {
        return m_address;
    }

    QString convert(Type targetType) const;
    QString tryConvert(Type targetType) const;

    bool isLocalHost() const;

    QStringList lookupIpAddresses() const;

    static Type determineType(const QString& address);

    static QString toIpAddress(const QString& hostName);
    static QString toHostName(Type type, const QString& address);
    static QString toFQDN(Type type, const QString& address);
    static QString fqdnToHostName(const QString& fqdn);

    static QString localFQDN();
    static QString resolveLocalFQDN();

    static QString parseHost(const QString& address);
    static int parsePortNumber(const QString& address);

private:
    static QString reverseLookup(const QString& ipAddress);
    static QUrl toUrl(const QString& address);

    Type m_type;
    QString m_address;

    static QString s_cachedLocalFQDN;
};
