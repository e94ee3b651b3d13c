/*
 * Runs the server side of master authentication one step per call: it dispatches on the method the
 * master chose and stores the returned state in the client. Key file sends a fresh challenge and
 * then verifies the signature with the public key file the master names. Logon sends the public
 * half of the client's key pair, decrypts the returned password and hands the account check to a
 * thread pool. Token compares the received token with the process's own. finished is emitted once
 * the state is Successful or Failed; for logon, it comes only from the watcher after the pooled
 * check completes.
 */
#include <QFutureWatcher>
#include <QPromise>

#include <memory>

#include "ServerAuthenticationManager.h"
#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "Filesystem.h"
#include "LbxPairing.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "VariantArrayMessage.h"

namespace
{
// Checks of that many masters run at the same time; more wait for a free thread.
constexpr int MaximumConcurrentLogonChecks = 8;
}

ServerAuthenticationManager::ServerAuthenticationManager(QObject* parent) :
    QObject(parent)
{
    // With eight threads, a ninth simultaneous logon check queues in the pool until one ends,
    // while the event loop keeps serving.
    m_logonCheckPool.setMaxThreadCount(MaximumConcurrentLogonChecks);
}

// Key file is offered under key file configuration or whenever LbxPairing reports trusted keys, so
// under logon configuration both KeyFile and Logon may be offered. Token is offered whenever a
// token credential exists.
ServerAuthenticationManager::AuthTypes ServerAuthenticationManager::supportedAuthTypes() const
{
    const auto* core = CorlanCore::instance();
    const auto method = core->configuration()->authenticationMethod();

    AuthTypes authTypes;
    if (method == CorlanCore::AuthenticationMethod::KeyFileAuthentication || LbxPairing::hasTrustedKeys()) {
        authTypes.append(RfbCorlanAuth::Type::KeyFile);
    }
    if (method == CorlanCore::AuthenticationMethod::LogonAuthentication) {
        authTypes.append(RfbCorlanAuth::Type::Logon);
    }
    if (core->credentials()->hasCredentials(AuthenticationCredentials::Type::Token)) {
        authTypes.append(RfbCorlanAuth::Type::Token);
    }

    return authTypes;
}

void ServerAuthenticationManager::processAuthenticationMessage(VncServerClient* client, VariantArrayMessage& message)
{
    vDebug() << "state" << client->authState() << "type" << client->authType() << "host" << client->hostAddress()
             << "user" << client->username();

    switch (client->authType()) {
    case RfbCorlanAuth::Type::KeyFile:
        client->setAuthState(performKeyAuthentication(client, message));
        break;
    case RfbCorlanAuth::Type::Logon:
        client->setAuthState(performLogonAuthentication(client, message));
        break;
    case RfbCorlanAuth::Type::Token:
        client->setAuthState(performTokenAuthentication(client, message));
        break;
    case RfbCorlanAuth::Type::Invalid:
        client->setAuthState(AuthState::Failed);
        break;
    }

    // Intermediate states such as Challenge, Password, Token and Pending emit nothing here. The
    // logon check emits later from its watcher.
    if (client->authState() == AuthState::Successful || client->authState() == AuthState::Failed) {
        Q_EMIT finished(client);
    }
}

ServerAuthenticationManager::AuthState ServerAuthenticationManager::performKeyAuthentication(VncServerClient* client,
                                                                                           VariantArrayMessage& message)
{
    switch (client->authState()) {
    case AuthState::Init: {
        // The challenge is stored in the client before it is sent, because the Challenge step
        // verifies the signature against exactly this value.
        const auto challenge = CryptoCore::generateChallenge();
        client->setChallenge(challenge);
        // An empty challenge would be signed by anybody who ever signed one.
        if (challenge.size() == CryptoCore::ChallengeSize && VariantArrayMessage(message.ioDevice()).write(challenge).send()) {
            return AuthState::Challenge;
        }
        vWarning() << "failed to send challenge";
        return AuthState::Failed;
    }

    case AuthState::Challenge: {
        // The name becomes part of a path: nothing but word characters and hyphens may reach it.
        const auto keyName = message.read().toString();
        if (!CorlanCore::isAuthenticationKeyNameValid(keyName)) {
            vDebug() << "invalid auth key name!";
            return AuthState::Failed;
        }

        const auto signature = message.read().toByteArray();
        // The signature is bounded before any file is read or any verification is attempted.
        if (signature.size() > MaximumSignatureSize) {
            vWarning() << "signature size exceeds maximum of" << MaximumSignatureSize << "bytes";
            return AuthState::Failed;
        }

        // The path is built from the checked name, so a name without an installed key file fails
        // at the null check.
        const auto publicKeyPath = CorlanCore::instance()->filesystem()->publicKeyPath(keyName);
        const auto publicKey = crypto::PublicKey::fromPEMFile(publicKeyPath);
        if (publicKey.isNull()) {
            vWarning() << "failed to load public key from" << publicKeyPath;
            return AuthState::Failed;
        }
        vDebug() << "loaded public key from" << publicKeyPath;

        if (publicKey.verifyMessage(client->challenge(), signature)) {
            vDebug() << "SUCCESS";
            return AuthState::Successful;
        }

        vWarning() << "FAIL";
        return AuthState::Failed;
    }

    default:
        break;
    }

    // Any state besides Init and Challenge fails, so a further message after the result was
    // decided ends in Failed.
    return AuthState::Failed;
}

ServerAuthenticationManager::AuthState ServerAuthenticationManager::performLogonAuthentication(VncServerClient* client,
                                                                                             VariantArrayMessage& message)
{
    switch (client->authState()) {
    case AuthState::Init: {
        // The process's key pair, which the protocol put into the client before this first step.
        const auto publicKeyPem = client->privateKey().toPublicKey().toPEM();
        // The master encrypts its password with this key, which is why the next expected step is
        // Password.
        if (!publicKeyPem.isEmpty() && VariantArrayMessage(message.ioDevice()).write(publicKeyPem).send()) {
            return AuthState::Password;
        }
        vDebug() << "failed to send public key";
        return AuthState::Failed;
    }

    case AuthState::Password: {
        const auto encryptedPassword = message.read().toByteArray();
        // Empty input, or input over 8192 bytes, is refused before decryption is attempted.
        if (encryptedPassword.isEmpty() || encryptedPassword.size() > MaximumEncryptedPasswordSize) {
            vWarning() << "invalid encrypted password size" << encryptedPassword.size();
            return AuthState::Failed;
        }

        bool decrypted = false;
        const auto password = client->privateKey().decrypt(encryptedPassword, &decrypted);
        if (!decrypted) {
            vWarning() << "failed to decrypt password";
            return AuthState::Failed;
        }

        vInfo() << "authenticating user" << client->username();

        // A wrong password makes the check pause (the system's fail delay): it runs on a thread of
        // its own, so that the other masters are served meanwhile. The watcher goes with the client.
        auto* watcher = new QFutureWatcher<bool>(client);
        connect(watcher, &QFutureWatcher<bool>::finished, this, [this, client, watcher] {
            watcher->deleteLater();
            // The state is Pending from the return below. If it changed in the meantime, the late
            // result is dropped and finished is not emitted twice.
            if (client->authState() != AuthState::Pending) {
                return;
            }
            const auto accepted = watcher->result();
            vDebug() << (accepted ? "SUCCESS" : "FAIL");
            client->setAuthState(accepted ? AuthState::Successful : AuthState::Failed);
            Q_EMIT finished(client);
        });
        // The promise is shared between this scope and the pool task, which keeps it alive until
        // finish() after this function has returned. start() runs before the task is queued, so
        // the watcher sees a running future.
        const auto check = std::make_shared<QPromise<bool>>();
        watcher->setFuture(check->future());
        check->start();
        // The user name and the password are captured by value, because the task runs after this
        // call has returned.
        m_logonCheckPool.start([check, username = client->username(), password] {
            check->addResult(CorlanCore::instance()->platformPlugin()->userFunctions().authenticate(username, password));
            check->finish();
        });
        // finished is not emitted now, since processAuthenticationMessage emits only for
        // Successful or Failed.
        return AuthState::Pending;
    }

    default:
        break;
    }

    return AuthState::Failed;
}

ServerAuthenticationManager::AuthState ServerAuthenticationManager::performTokenAuthentication(VncServerClient* client,
                                                                                             VariantArrayMessage& message)
{
    switch (client->authState()) {
    case AuthState::Init:
        // The master sends its token next; nothing goes to it before.
        return AuthState::Token;

    case AuthState::Token: {
        const crypto::SecureArray token(message.read().toByteArray());
        // A token over 4096 bytes is refused before comparison.
        if (token.size() > MaximumTokenSize) {
            vWarning() << "token size exceeds maximum of" << MaximumTokenSize << "bytes";
            return AuthState::Failed;
        }

        const auto* credentials = CorlanCore::instance()->credentials();
        // Without a token credential, nothing matches, whatever the master sends.
        if (credentials->hasCredentials(AuthenticationCredentials::Type::Token) && token == credentials->token()) {
            vDebug() << "SUCCESS";
            return AuthState::Successful;
        }

        vDebug() << "FAIL";
        return AuthState::Failed;
    }

    default:
        break;
    }

    return AuthState::Failed;
}
