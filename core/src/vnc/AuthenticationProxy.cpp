/*
 * Shares authentication state between the connection thread and other threads: credentials, the
 * methods the server offered, and the abort and connection-lost flags, all guarded by one mutex.
 * waitForAuthenticationTypes blocks until methods arrive, an abort, a lost connection or its
 * deadline. Each setter that can end that wait wakes all waiters after releasing the lock.
 */
#include <QDeadlineTimer>

#include "AuthenticationProxy.h"

AuthenticationCredentials AuthenticationProxy::credentials() const
{
    QMutexLocker locker(&m_mutex);
    return m_credentials;
}

void AuthenticationProxy::setCredentials(const AuthenticationCredentials& credentials)
{
    QMutexLocker locker(&m_mutex);
    m_credentials = credentials;
}

AuthenticationProxy::AuthenticationTypes AuthenticationProxy::authenticationTypes() const
{
    QMutexLocker locker(&m_mutex);
    return m_authenticationTypes;
}

void AuthenticationProxy::setAuthenticationTypes(const AuthenticationTypes& types)
{
    {
        QMutexLocker locker(&m_mutex);
        m_authenticationTypes = types;
    }
    m_waitCondition.wakeAll();
}

bool AuthenticationProxy::isAborted() const
{
    QMutexLocker locker(&m_mutex);
    return m_abort;
}

void AuthenticationProxy::abort()
{
    {
        QMutexLocker locker(&m_mutex);
        m_abort = true;
    }
    m_waitCondition.wakeAll();
}

bool AuthenticationProxy::isConnectionLost() const
{
    QMutexLocker locker(&m_mutex);
    return m_connectionLost;
}

void AuthenticationProxy::setConnectionLost()
{
    {
        QMutexLocker locker(&m_mutex);
        // Once the methods are known, the waiters have what they waited for.
        if (!m_authenticationTypes.isEmpty()) {
            return;
        }
        m_connectionLost = true;
    }
    m_waitCondition.wakeAll();
}

bool AuthenticationProxy::waitForAuthenticationTypes(int timeout)
{
    const QDeadlineTimer deadline(timeout);
    QMutexLocker locker(&m_mutex);
    // Loops because a wake-up may come without the condition being met; an expired deadline leaves
    // the loop. The result is true only with methods present and no abort, so a lost connection or
    // a timeout gives false.
    while (!m_abort && !m_connectionLost && m_authenticationTypes.isEmpty()) {
        if (!m_waitCondition.wait(&m_mutex, deadline)) {
            break;
        }
    }
    return !m_abort && !m_authenticationTypes.isEmpty();
}
