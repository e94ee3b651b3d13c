/*
 * Holds credentials of three kinds, a private key, a logon name and password, and a token, and
 * tells whether each kind is complete.
 */
#include "AuthenticationCredentials.h"
#include "CorlanCore.h"

bool AuthenticationCredentials::hasCredentials(Type type) const
{
    switch (type) {
    case Type::PrivateKey:
        return !m_privateKey.isNull();
    case Type::Logon:
        return !m_logonUsername.isEmpty() && !m_logonPassword.isEmpty();
    case Type::Token:
        // A token counts only at exactly TokenSize bytes.
        return m_token.size() == TokenSize;
    }

    vCritical() << "no valid credential type given:" << int(type);
    return false;
}

bool AuthenticationCredentials::setPrivateKey(const crypto::PrivateKey& privateKey)
{
    // A null or public-only key is refused and the stored key is kept.
    if (privateKey.isNull() || !privateKey.isPrivate()) {
        return false;
    }
    m_privateKey = privateKey;
    return true;
}

bool AuthenticationCredentials::loadPrivateKey(const QString& privateKeyFile)
{
    vDebug() << privateKeyFile;

    if (privateKeyFile.isEmpty()) {
        return false;
    }
    return setPrivateKey(crypto::PrivateKey::fromPEMFile(privateKeyFile));
}
