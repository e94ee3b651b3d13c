#pragma once

#include <QUuid>
#include <QVariantMap>

#include "AuthenticationProxy.h"

class HttpApiConfiguration;

// Hands an HTTP API client's credentials to the core connection while it authenticates: the
// connection asks for them once the computer has offered its methods, and waits until the client's
// request has chosen one.
class HttpApiAuthenticationProxy : public AuthenticationProxy
{
public:
    static const QUuid QueryOnlyMethod;
    static const QUuid KeyFileMethod;
    static const QUuid LogonMethod;

    explicit HttpApiAuthenticationProxy(const HttpApiConfiguration& configuration);
    ~HttpApiAuthenticationProxy() override = default;

    AuthenticationMethod initCredentials() override;

    // False for incomplete credentials, and nothing is selected then.
    bool setCredentials(QUuid methodUid, const QVariantMap& credentials);

    // The credentials of a request for the method; false when they are incomplete. Checked before
    // the computer is asked, so a request without them never takes part in its handshakes.
    static bool makeCredentials(QUuid methodUid, const QVariantMap& credentials, AuthenticationCredentials& result);
    void selectMethod(QUuid methodUid, const AuthenticationCredentials& credentials);

    // The request ends without handing credentials over: the connection's wait for them ends at
    // once, and with it the computer's handshake, which would otherwise hold one of the few places
    // the computer keeps for this address until the time-out. Nothing changes once a method is chosen.
    void withdraw();

    // The methods of this API among those the computer offered, in its order.
    QList<QUuid> availableMethods() const;

private:
    const int m_credentialsTimeout;
    QUuid m_selectedMethod;
    QWaitCondition m_credentialsCondition;
};
