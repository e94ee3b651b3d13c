#pragma once

#include <QElapsedTimer>
#include <QObject>

#include "PrivateKey.h"
#include "RfbCorlanAuth.h"
#include "VncServerProtocol.h"

// Everything the server side of one master connection knows about that master. The protocol
// keeps its state here, and the server program's authentication and access-control handlers read
// and fill the rest.
class CORLAN_CORE_EXPORT VncServerClient : public QObject
{
    Q_OBJECT
public:
    enum class AuthState {
        Init,
        Challenge,
        Password,
        Token,
        Successful,
        Failed,
        // The master's answer is being checked off the event loop; the outcome comes later.
        Pending
    };
    Q_ENUM(AuthState)

    enum class AccessControlState {
        Init,
        Successful,
        Pending,
        Waiting,
        Failed
    };
    Q_ENUM(AccessControlState)

    explicit VncServerClient(QObject* parent = nullptr) :
        QObject(parent)
    {
    }

    VncServerProtocol::State protocolState() const
    {
        return m_protocolState;
    }

    void setProtocolState(VncServerProtocol::State protocolState)
    {
        m_protocolState = protocolState;
    }

    AuthState authState() const
    {
        return m_authState;
    }

    void setAuthState(AuthState authState)
    {
        m_authState = authState;
    }

    RfbCorlanAuth::Type authType() const
    {
        return m_authType;
    }

    void setAuthType(RfbCorlanAuth::Type authType)
    {
        m_authType = authType;
    }

    AccessControlState accessControlState() const
    {
        return m_accessControlState;
    }

    void setAccessControlState(AccessControlState accessControlState)
    {
        m_accessControlState = accessControlState;
    }

    const QString& accessControlDetails() const
    {
        return m_accessControlDetails;
    }

    void setAccessControlDetails(const QString& details)
    {
        m_accessControlDetails = details;
    }

    QElapsedTimer& accessControlTimer()
    {
        return m_accessControlTimer;
    }

    const QString& username() const
    {
        return m_username;
    }

    void setUsername(const QString& username)
    {
        m_username = username;
    }

    const QString& hostAddress() const
    {
        return m_hostAddress;
    }

    void setHostAddress(const QString& hostAddress)
    {
        m_hostAddress = hostAddress;
    }

    const QByteArray& challenge() const
    {
        return m_challenge;
    }

    void setChallenge(const QByteArray& challenge)
    {
        m_challenge = challenge;
    }

    // The logon method's key pair. The protocol fills it before the method's first step; all
    // clients of a process share the same pair.
    const crypto::PrivateKey& privateKey() const
    {
        return m_privateKey;
    }

    void setPrivateKey(const crypto::PrivateKey& privateKey)
    {
        m_privateKey = privateKey;
    }

public Q_SLOTS:
    void finishAccessControl()
    {
        Q_EMIT accessControlFinished(this);
    }

Q_SIGNALS:
    void accessControlFinished(VncServerClient* client);

private:
    VncServerProtocol::State m_protocolState{VncServerProtocol::Disconnected};
    AuthState m_authState{AuthState::Init};
    RfbCorlanAuth::Type m_authType{RfbCorlanAuth::Type::Invalid};
    AccessControlState m_accessControlState{AccessControlState::Init};
    QString m_accessControlDetails;
    QElapsedTimer m_accessControlTimer;
    QString m_username;
    QString m_hostAddress;
    QByteArray m_challenge;
    crypto::PrivateKey m_privateKey;
};
