/*
 * Implements authentication, access control and the server protocol hooks with key file and token
 * as the only methods, and accepts every authenticated master without rules or a question to the
 * user. The protocol object forwards the offered methods and each authentication message to the
 * authentication manager. It hands the client to the access control manager while the client's
 * state is Init or Waiting. Key file is offered under key file configuration, or when a key name
 * directory that passes the name check holds a public key file.
 */
#include <QDir>
#include <QFileInfo>

#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "PublicKey.h"
#include "ServerStandIns.h"
#include "VariantArrayMessage.h"

ServerAuthenticationManager::ServerAuthenticationManager(QObject* parent) :
    QObject(parent)
{
}

// Gives KeyFile and then Token, each where allowed. Logon is never offered here.
QList<RfbCorlanAuth::Type> ServerAuthenticationManager::supportedAuthTypes() const
{
    QList<RfbCorlanAuth::Type> types;

    const auto* core = CorlanCore::instance();
    if (core->configuration()->authenticationMethod() == CorlanCore::AuthenticationMethod::KeyFileAuthentication ||
        hasInstalledPublicKeys()) {
        types.append(RfbCorlanAuth::Type::KeyFile);
    }

    if (core->credentials()->hasCredentials(AuthenticationCredentials::Type::Token)) {
        types.append(RfbCorlanAuth::Type::Token);
    }

    return types;
}

void ServerAuthenticationManager::processAuthenticationMessage(VncServerClient* client, VariantArrayMessage& message)
{
    switch (client->authType()) {
    case RfbCorlanAuth::Type::KeyFile:
        client->setAuthState(performKeyAuthentication(client, message));
        break;
    case RfbCorlanAuth::Type::Token:
        client->setAuthState(performTokenAuthentication(client, message));
        break;
    // Logon and Invalid both land here and fail at once.
    default:
        client->setAuthState(VncServerClient::AuthState::Failed);
        break;
    }

    const auto state = client->authState();
    if (state == VncServerClient::AuthState::Successful || state == VncServerClient::AuthState::Failed) {
        Q_EMIT finished(client);
    }
}

VncServerClient::AuthState ServerAuthenticationManager::performKeyAuthentication(VncServerClient* client,
                                                                                 VariantArrayMessage& message)
{
    switch (client->authState()) {
    case VncServerClient::AuthState::Init: {
        const auto challenge = CryptoCore::generateChallenge();
        client->setChallenge(challenge);
        // The first step's message was never received: it goes out to the same master.
        if (challenge.isEmpty() || !message.write(challenge).send()) {
            vWarning() << "failed to send challenge";
            return VncServerClient::AuthState::Failed;
        }
        return VncServerClient::AuthState::Challenge;
    }
    case VncServerClient::AuthState::Challenge: {
        const auto keyName = message.read().toString();
        if (!CorlanCore::isAuthenticationKeyNameValid(keyName)) {
            vDebug() << "invalid auth key name!";
            return VncServerClient::AuthState::Failed;
        }
        const auto signature = message.read().toByteArray();
        // The signature is bounded before the key file is read or verification runs.
        if (signature.size() > MaxSignatureSize) {
            vWarning() << "signature size exceeds maximum of" << MaxSignatureSize << "bytes";
            return VncServerClient::AuthState::Failed;
        }
        const auto publicKeyPath = CorlanCore::instance()->filesystem()->publicKeyPath(keyName);
        const auto publicKey = crypto::PublicKey::fromPEMFile(publicKeyPath);
        if (publicKey.isNull()) {
            vWarning() << "failed to load public key from" << publicKeyPath;
            return VncServerClient::AuthState::Failed;
        }
        // Verification uses the challenge stored in the Init step.
        if (!publicKey.verifyMessage(client->challenge(), signature)) {
            vWarning() << "FAIL";
            return VncServerClient::AuthState::Failed;
        }
        vDebug() << "SUCCESS";
        return VncServerClient::AuthState::Successful;
    }
    default:
        break;
    }

    // Any state besides Init and Challenge fails.
    return VncServerClient::AuthState::Failed;
}

VncServerClient::AuthState ServerAuthenticationManager::performTokenAuthentication(VncServerClient* client,
                                                                                   VariantArrayMessage& message)
{
    switch (client->authState()) {
    case VncServerClient::AuthState::Init:
        // Nothing is sent; the next message is expected to carry the token.
        return VncServerClient::AuthState::Token;
    case VncServerClient::AuthState::Token: {
        const crypto::SecureArray token(message.read().toByteArray());
        if (token.size() > MaxTokenSize) {
            vWarning() << "token size exceeds maximum of" << MaxTokenSize << "bytes";
            return VncServerClient::AuthState::Failed;
        }
        const auto* credentials = CorlanCore::instance()->credentials();
        // Both checks are needed: without a token credential, no token the master sends is
        // accepted.
        if (credentials->hasCredentials(AuthenticationCredentials::Type::Token) && token == credentials->token()) {
            vDebug() << "SUCCESS";
            return VncServerClient::AuthState::Successful;
        }
        vDebug() << "FAIL";
        return VncServerClient::AuthState::Failed;
    }
    default:
        break;
    }

    return VncServerClient::AuthState::Failed;
}

// Lists the subdirectories of the expanded public key base directory and stops at the first one
// whose name passes the key name check and whose public key path is a regular file. An absent or
// empty directory gives false.
bool ServerAuthenticationManager::hasInstalledPublicKeys()
{
    const auto* core = CorlanCore::instance();
    const QDir baseDir(core->filesystem()->expandPath(core->configuration()->publicKeyBaseDir()));
    const auto keyNames = baseDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::any_of(keyNames.begin(), keyNames.end(), [core](const QString& name) {
        return CorlanCore::isAuthenticationKeyNameValid(name) &&
               QFileInfo(core->filesystem()->publicKeyPath(name)).isFile();
    });
}

ServerAccessControlManager::ServerAccessControlManager(FeatureWorkerManager& featureWorkerManager,
                                                       DesktopAccessDialog& desktopAccessDialog, QObject* parent) :
    QObject(parent)
{
    Q_UNUSED(featureWorkerManager)
    Q_UNUSED(desktopAccessDialog)
}

void ServerAccessControlManager::addClient(VncServerClient* client)
{
    // Every client passes at once and is appended, and finished follows immediately. Because the
    // state becomes Successful, CorlanServerProtocol::performAccessControl does not call this
    // again for the same client.
    client->setAccessControlState(VncServerClient::AccessControlState::Successful);
    m_clients.append(client);
    Q_EMIT finished(client);
}

void ServerAccessControlManager::removeClient(VncServerClient* client)
{
    // The remaining clients are not re-checked, since every client passes here anyway.
    m_clients.removeAll(client);
}

CorlanServerProtocol::CorlanServerProtocol(QTcpSocket* socket, VncServerClient* client,
                                           ServerAuthenticationManager& authenticationManager,
                                           ServerAccessControlManager& accessControlManager) :
    VncServerProtocol(socket, client),
    m_authenticationManager(authenticationManager),
    m_accessControlManager(accessControlManager)
{
}

CorlanServerProtocol::AuthTypes CorlanServerProtocol::supportedAuthTypes() const
{
    return m_authenticationManager.supportedAuthTypes();
}

void CorlanServerProtocol::processAuthenticationMessage(VariantArrayMessage& message)
{
    m_authenticationManager.processAuthenticationMessage(client(), message);
}

// Only Init and Waiting are handed on. In any other state, the call does nothing.
void CorlanServerProtocol::performAccessControl()
{
    const auto state = client()->accessControlState();
    if (state == VncServerClient::AccessControlState::Init || state == VncServerClient::AccessControlState::Waiting) {
        m_accessControlManager.addClient(client());
    }
}
