#pragma once

#include <QList>
#include <QMutex>
#include <QWaitCondition>

#include "AuthenticationCredentials.h"
#include "RfbCorlanAuth.h"

// Lets a component supply the credentials and the method of one connection while it connects
// (the connection thread asks initCredentials() once the server has offered its methods). All
// members are guarded by the mutex; waiters are woken when the offered methods are known or the
// attempt has been aborted.
class CORLAN_CORE_EXPORT AuthenticationProxy
{
public:
    using AuthenticationMethod = RfbCorlanAuth::Type;
    using AuthenticationTypes = QList<RfbCorlanAuth::Type>;

    AuthenticationProxy() = default;
    virtual ~AuthenticationProxy() = default;

    AuthenticationProxy(const AuthenticationProxy&) = delete;
    AuthenticationProxy& operator=(const AuthenticationProxy&) = delete;

    // Called in the connection thread; Invalid means that no method could be chosen.
    virtual AuthenticationMethod initCredentials() = 0;

    AuthenticationCredentials credentials() const;
    void setCredentials(const AuthenticationCredentials& credentials);

    AuthenticationTypes authenticationTypes() const;
    void setAuthenticationTypes(const AuthenticationTypes& types);

    bool isAborted() const;
    void abort();

    // The connection ended, or never came about, before the server offered its methods.
    bool isConnectionLost() const;
    void setConnectionLost();

    // Waits until the server's methods are known (true) or the attempt was aborted, the
    // connection was lost or the time-out passed (false).
    bool waitForAuthenticationTypes(int timeout);

protected:
    mutable QMutex m_mutex;
    bool m_abort{false};
    bool m_connectionLost{false};
    AuthenticationCredentials m_credentials;
    AuthenticationTypes m_authenticationTypes;
    QWaitCondition m_waitCondition;
};
