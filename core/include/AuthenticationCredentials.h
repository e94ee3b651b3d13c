#pragma once

#include <QString>

#include "CryptoCore.h"
#include "PrivateKey.h"
#include "SecureArray.h"

// The secrets with which this process authenticates towards a server, plus the password of the
// internal VNC server. Filled during start-up (or by the server program before its connections
// start) and only read afterwards.
class CORLAN_CORE_EXPORT AuthenticationCredentials
{
public:
    enum class Type {
        PrivateKey = 1,
        Logon = 2,
        Token = 4
    };

    static constexpr int TokenSize = 128;

    AuthenticationCredentials() = default;

    // Whether the credentials of exactly one type are present. Combinations of types are refused.
    bool hasCredentials(Type type) const;

    // Takes the key only when it is a private key; otherwise the stored key stays.
    bool setPrivateKey(const crypto::PrivateKey& privateKey);
    // Loads a private key file without pass phrase; on failure the stored key stays.
    bool loadPrivateKey(const QString& privateKeyFile);
    const crypto::PrivateKey& privateKey() const { return m_privateKey; }

    const QString& authenticationKeyName() const { return m_authKeyName; }
    void setAuthenticationKeyName(const QString& keyName) { m_authKeyName = keyName; }

    const QString& logonUsername() const { return m_logonUsername; }
    void setLogonUsername(const QString& username) { m_logonUsername = username; }

    const CryptoCore::PlaintextPassword& logonPassword() const { return m_logonPassword; }
    void setLogonPassword(const CryptoCore::PlaintextPassword& password) { m_logonPassword = password; }

    const crypto::SecureArray& token() const { return m_token; }
    void setToken(const crypto::SecureArray& token) { m_token = token; }

    const crypto::SecureArray& internalVncServerPassword() const { return m_internalVncServerPassword; }
    void setInternalVncServerPassword(const crypto::SecureArray& password) { m_internalVncServerPassword = password; }

private:
    crypto::PrivateKey m_privateKey;
    QString m_authKeyName;
    QString m_logonUsername;
    CryptoCore::PlaintextPassword m_logonPassword;
    crypto::SecureArray m_token;
    crypto::SecureArray m_internalVncServerPassword;
};
