/*
 * Stands in for the server side of the RFB authentication exchange in tests. A test sets the
 * offered auth types, the one public key and the one token that are accepted, and the access
 * decision, all through public fields. The overridden hooks then answer the base protocol:
 * processAuthenticationMessage stores whatever state nextAuthState computes from the client's
 * chosen auth type and its current auth state. Key file and logon each take two steps, first a
 * message sent to the client and then a check of its reply. Token needs only the reply. Any step
 * that is not matched ends in Failed.
 */
#pragma once

#include <QTcpSocket>

#include "CryptoCore.h"
#include "PrivateKey.h"
#include "VariantArrayMessage.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

// The server program's handlers as far as the protocol sees them: key file against one known
// public key, logon against one known password, token against one known token.
class TestServerProtocol : public VncServerProtocol
{
public:
    using AuthType = RfbCorlanAuth::Type;
    using AuthState = VncServerClient::AuthState;
    using AccessState = VncServerClient::AccessControlState;

    // The only key name accepted in a key-file answer; any other name fails even when the
    // signature is valid.
    static inline const QString KeyName = QStringLiteral("teacher");
    // Compared as UTF-8 bytes with the decrypted logon answer, so how the non-ASCII character is
    // encoded matters.
    static inline const QString LogonPassword = QStringLiteral("s3cret pässword");

    TestServerProtocol(QTcpSocket* socket, VncServerClient* client) :
        VncServerProtocol(socket, client)
    {
    }

    // Fields a test sets before the handshake. An empty token refuses every token answer.
    // accessControlCalls counts the runs of performAccessControl, so a test can see whether access
    // control ran at all.
    AuthTypes authTypes{AuthType::KeyFile, AuthType::Logon, AuthType::Token};
    crypto::PublicKey trustedKey;
    crypto::SecureArray token;
    AccessState accessDecision{AccessState::Successful};
    int accessControlCalls{0};

    using VncServerProtocol::client;

protected:
    AuthTypes supportedAuthTypes() const override
    {
        return authTypes;
    }

    void processAuthenticationMessage(VariantArrayMessage& message) override
    {
        client()->setAuthState(nextAuthState(message));
    }

    void performAccessControl() override
    {
        ++accessControlCalls;
        // Only a refusal gets a details text; the state itself is set afterwards in either case.
        if (accessDecision == AccessState::Failed) {
            client()->setAccessControlDetails(QStringLiteral("Access denied by rule \"Lessons\""));
        }
        client()->setAccessControlState(accessDecision);
    }

private:
    // Returns the auth state that follows the client's current one for its chosen auth type. A
    // state the type does not expect, or AuthType::Invalid, falls through to Failed.
    AuthState nextAuthState(VariantArrayMessage& message)
    {
        const auto state = client()->authState();
        switch (client()->authType()) {
        case AuthType::KeyFile:
            if (state == AuthState::Init) {
                // A fresh challenge is stored on the client, so the signature in the next message
                // is checked against exactly what was sent; a failed send ends the exchange as
                // Failed.
                client()->setChallenge(CryptoCore::generateChallenge());
                return VariantArrayMessage(socket()).write(client()->challenge()).send() ? AuthState::Challenge
                                                                                           : AuthState::Failed;
            }
            if (state == AuthState::Challenge) {
                const auto keyName = message.read().toString();
                const auto signature = message.read().toByteArray();
                // Signatures longer than 8192 bytes are refused before verification is tried; the
                // name, size and signature checks must all hold.
                return keyName == KeyName && signature.size() <= 8192 &&
                               trustedKey.verifyMessage(client()->challenge(), signature)
                           ? AuthState::Successful
                           : AuthState::Failed;
            }
            break;
        case AuthType::Logon:
            if (state == AuthState::Init) {
                // Sends the public half of the client's private key as PEM for the password to be
                // encrypted with; the reply is decrypted with the same key.
                return VariantArrayMessage(socket()).write(client()->privateKey().toPublicKey().toPEM()).send()
                           ? AuthState::Password
                           : AuthState::Failed;
            }
            if (state == AuthState::Password) {
                const auto encrypted = message.read().toByteArray();
                bool ok = false;
                // ok stays false when decryption fails, and that counts as Failed whatever bytes
                // come back.
                const auto password = client()->privateKey().decrypt(encrypted, &ok);
                return ok && password == crypto::SecureArray(LogonPassword.toUtf8()) ? AuthState::Successful
                                                                                     : AuthState::Failed;
            }
            break;
        case AuthType::Token:
            if (state == AuthState::Init) {
                return AuthState::Token;
            }
            if (state == AuthState::Token) {
                const auto received = message.read().toByteArray();
                // Answers longer than 4096 bytes are refused, and so is any answer while no token
                // is set.
                return received.size() <= 4096 && !token.isEmpty() && crypto::SecureArray(received) == token
                           ? AuthState::Successful
                           : AuthState::Failed;
            }
            break;
        case AuthType::Invalid:
            break;
        }
        return AuthState::Failed;
    }
};
