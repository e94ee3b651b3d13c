#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include "CorlanCoreExport.h"

// The login session this process runs in.
class CORLAN_CORE_EXPORT PlatformSessionFunctions
{
    Q_GADGET
public:
    // -1 means unknown.
    using SessionId = qint32;
    static constexpr SessionId InvalidSessionId = -1;

    using EnvironmentVariables = QMap<QString, QString>;

    enum class SessionMetaDataContent {
        None,
        EnvironmentVariable,
        RegistryKey
    };
    Q_ENUM(SessionMetaDataContent)

    struct SessionInfo
    {
        SessionId id{InvalidSessionId};
        // Seconds since the session began.
        qint32 uptime{0};
        QString clientAddress;
        QString clientName;
        QString hostName;
        QString metaData;

        bool operator==(const SessionInfo& other) const
        {
            return id == other.id && uptime == other.uptime && clientAddress == other.clientAddress &&
                   clientName == other.clientName && hostName == other.hostName && metaData == other.metaData;
        }

        bool operator!=(const SessionInfo& other) const
        {
            return !(*this == other);
        }
    };

    virtual ~PlatformSessionFunctions() = default;

    // InvalidSessionId when none can be given.
    virtual SessionId currentSessionId() = 0;
    virtual int currentSessionUptime() = 0;
    // Address and name of the client of a remote session.
    virtual QString currentSessionClientAddress() = 0;
    virtual QString currentSessionClientName() = 0;
    virtual QString currentSessionHostName() = 0;
    // The kind of session, checked against VncServerPluginInterface::supportedSessionTypes().
    virtual QString currentSessionType() = 0;
    virtual bool currentSessionHasUser() = 0;
    // The environment of the session user's desktop processes.
    virtual EnvironmentVariables currentSessionEnvironmentVariables() = 0;
    // A value from the session user's settings store; invalid when absent.
    virtual QVariant querySettingsValueInCurrentSession(const QString& key) = 0;
};
