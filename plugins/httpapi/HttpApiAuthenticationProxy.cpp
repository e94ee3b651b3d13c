/*
 * Passes credentials from an HTTP API request to a core connection thread that is waiting for
 * them. A request thread calls setCredentials, or makeCredentials and then selectMethod; these
 * store the method and credentials under m_mutex and wake the waiter. initCredentials blocks on
 * m_credentialsCondition until a method is set or the configured timeout passes, then maps the
 * method uid to an authentication type. withdraw sets QueryOnlyMethod, so the waiter leaves at
 * once with Invalid. availableMethods maps the offered types back to uids.
 */
#include <QDeadlineTimer>

#include "CorlanCore.h"
#include "HttpApiAuthenticationProxy.h"
#include "HttpApiConfiguration.h"
#include "PrivateKey.h"

const QUuid HttpApiAuthenticationProxy::QueryOnlyMethod{QStringLiteral("0f4e6525-56e9-4660-8e4e-959e6b53f737")};
const QUuid HttpApiAuthenticationProxy::KeyFileMethod{QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314")};
const QUuid HttpApiAuthenticationProxy::LogonMethod{QStringLiteral("63611f7c-b457-42c7-832e-67d0f9281085")};

// The configured value is in seconds and QDeadlineTimer takes milliseconds, so the default 15
// becomes 15000.
HttpApiAuthenticationProxy::HttpApiAuthenticationProxy(const HttpApiConfiguration& configuration) :
    m_credentialsTimeout(configuration.connectionAuthenticationTimeout() * 1000)
{
}

AuthenticationProxy::AuthenticationMethod HttpApiAuthenticationProxy::initCredentials()
{
    QMutexLocker locker(&m_mutex);

    // One deadline serves every wait, so wake-ups that bring no selected method never stretch the
    // total wait past the timeout.
    const QDeadlineTimer deadline(m_credentialsTimeout);
    while (m_selectedMethod.isNull()) {
        // wait returns false on timeout; the method is checked once more because it may have been
        // set just as the wait ran out.
        if (!m_credentialsCondition.wait(&m_mutex, deadline)) {
            if (m_selectedMethod.isNull()) {
                vWarning() << "waiting for credentials timed out";
                return RfbCorlanAuth::Type::Invalid;
            }
        }
    }

    if (m_selectedMethod == KeyFileMethod) {
        return RfbCorlanAuth::Type::KeyFile;
    }
    if (m_selectedMethod == LogonMethod) {
        return RfbCorlanAuth::Type::Logon;
    }
    // QueryOnlyMethod, set by withdraw, ends here with Invalid and no critical log.
    if (m_selectedMethod != QueryOnlyMethod) {
        vCritical() << "invalid authentication method selected";
    }
    return RfbCorlanAuth::Type::Invalid;
}

bool HttpApiAuthenticationProxy::makeCredentials(QUuid methodUid, const QVariantMap& credentials,
                                                 AuthenticationCredentials& result)
{
    AuthenticationCredentials authenticationCredentials;

    // For a key file, the PEM text under keydata must be accepted by setPrivateKey, and keyname
    // must not be empty.
    if (methodUid == KeyFileMethod) {
        const auto keyName = credentials.value(QStringLiteral("keyname")).toString();
        const auto privateKey = crypto::PrivateKey::fromPEM(
            crypto::SecureArray(credentials.value(QStringLiteral("keydata")).toString().toUtf8()));
        if (keyName.isEmpty() || !authenticationCredentials.setPrivateKey(privateKey)) {
            return false;
        }
        authenticationCredentials.setAuthenticationKeyName(keyName);
    } else if (methodUid == LogonMethod) {
        const auto userName = credentials.value(QStringLiteral("username")).toString();
        const auto password = credentials.value(QStringLiteral("password")).toString();
        if (userName.isEmpty() || password.isEmpty()) {
            return false;
        }
        authenticationCredentials.setLogonUsername(userName);
        authenticationCredentials.setLogonPassword(crypto::SecureArray(password.toUtf8()));
    }

    // result is written only on success, so the caller's object is left untouched whenever false
    // is returned.
    result = authenticationCredentials;
    return true;
}

bool HttpApiAuthenticationProxy::setCredentials(QUuid methodUid, const QVariantMap& credentials)
{
    AuthenticationCredentials authenticationCredentials;
    if (!makeCredentials(methodUid, credentials, authenticationCredentials)) {
        return false;
    }
    selectMethod(methodUid, authenticationCredentials);
    return true;
}

void HttpApiAuthenticationProxy::selectMethod(QUuid methodUid, const AuthenticationCredentials& credentials)
{
    {
        QMutexLocker locker(&m_mutex);
        m_credentials = credentials;
        m_selectedMethod = methodUid;
    }
    // The wake-up comes after both fields are set under the lock, so the waiter sees the method
    // and credentials together.
    m_credentialsCondition.wakeAll();
}

void HttpApiAuthenticationProxy::withdraw()
{
    {
        QMutexLocker locker(&m_mutex);
        if (!m_selectedMethod.isNull()) {
            return;
        }
        // Chooses no method, without the complaint about an invalid one.
        m_selectedMethod = QueryOnlyMethod;
    }
    m_credentialsCondition.wakeAll();
}

QList<QUuid> HttpApiAuthenticationProxy::availableMethods() const
{
    QList<QUuid> methods;
    // Types other than KeyFile and Logon add no uid.
    for (const auto type : authenticationTypes()) {
        if (type == RfbCorlanAuth::Type::KeyFile) {
            methods.append(KeyFileMethod);
        } else if (type == RfbCorlanAuth::Type::Logon) {
            methods.append(LogonMethod);
        }
    }
    return methods;
}
