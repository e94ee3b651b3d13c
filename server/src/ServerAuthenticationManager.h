#pragma once

#include <QObject>
#include <QThreadPool>

#include "VncServerClient.h"

class VariantArrayMessage;

// Checks that a master proves who it is, by one of the methods of security type 40: a signature
// over a random challenge with a key whose public half is installed here (key file), an account
// password encrypted for the server (logon), or the token this server process holds (token). It
// keeps no state of its own: each client's progress lives in the client.
class ServerAuthenticationManager : public QObject
{
    Q_OBJECT
public:
    using AuthState = VncServerClient::AuthState;
    using AuthTypes = QList<RfbCorlanAuth::Type>;

    static constexpr int MaximumTokenSize = 4096;
    static constexpr int MaximumSignatureSize = 8192;
    static constexpr int MaximumEncryptedPasswordSize = 8192;

    explicit ServerAuthenticationManager(QObject* parent = nullptr);

    // KeyFile, Logon, Token in this order, each where the configuration and credentials allow it.
    AuthTypes supportedAuthTypes() const;

    // One step of the client's method; the first call, right after the master's choice, gets a
    // message that holds nothing. Replies go to the message's device.
    void processAuthenticationMessage(VncServerClient* client, VariantArrayMessage& message);

Q_SIGNALS:
    // The client's AuthState became Successful or Failed; for a logon check that ran off the
    // event loop, after the step that started it.
    void finished(VncServerClient* client);

private:
    AuthState performKeyAuthentication(VncServerClient* client, VariantArrayMessage& message);
    AuthState performLogonAuthentication(VncServerClient* client, VariantArrayMessage& message);
    AuthState performTokenAuthentication(VncServerClient* client, VariantArrayMessage& message);

    // Password checks may pause for seconds after a wrong password; they run here, never on the
    // event loop.
    QThreadPool m_logonCheckPool;
};
