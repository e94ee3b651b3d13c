#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QUuid>

#include "CorlanCoreExport.h"

// One student computer as the operator side knows it from the directory.
class CORLAN_CORE_EXPORT Computer
{
    Q_GADGET
public:
    enum class NameSource {
        Default,
        HostAddress,
        SessionClientAddress,
        SessionClientName,
        SessionHostName,
        SessionMetaData,
        UserFullName,
        UserLoginName
    };
    Q_ENUM(NameSource)

    explicit Computer(QUuid networkObjectUid = {}, const QString& displayName = {}, const QString& hostAddress = {},
                      const QString& macAddress = {}, const QString& location = {});

    QUuid networkObjectUid() const
    {
        return m_networkObjectUid;
    }

    const QString& displayName() const
    {
        return m_displayName;
    }

    // As given: a host name or an address.
    const QString& hostAddress() const
    {
        return m_hostAddress;
    }

    // A null address when the host address is a name.
    const QHostAddress& parsedHostAddress() const
    {
        return m_parsedHostAddress;
    }

    // Empty when unknown.
    const QString& macAddress() const
    {
        return m_macAddress;
    }

    const QString& location() const
    {
        return m_location;
    }

private:
    QUuid m_networkObjectUid;
    QString m_displayName;
    QString m_hostAddress;
    QHostAddress m_parsedHostAddress;
    QString m_macAddress;
    QString m_location;
};
