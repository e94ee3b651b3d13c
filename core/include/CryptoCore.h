#pragma once

#include <QString>

#include "PrivateKey.h"
#include "SecureArray.h"

// Encrypts the passwords kept in the configuration and makes challenges for key-file logins.
// Thread-safe: the key is only read after construction.
class CORLAN_CORE_EXPORT CryptoCore
{
public:
    using PlaintextPassword = crypto::SecureArray;

    static constexpr int ChallengeSize = 128;

    // The key that encrypts configuration passwords; every installation carries the same one
    // unless the configuration names another key file.
    static QString defaultKeyFile();

    explicit CryptoCore(const QString& keyFile = defaultKeyFile());
    ~CryptoCore();

    // Lower-case hexadecimal text of the RSA-OAEP encryption under the public half of the key;
    // empty when the key did not load or the password is too long for the key.
    QString encryptPassword(const PlaintextPassword& password) const;
    // An empty result with ok set to false means the text did not decrypt: callers must not take it
    // for an empty password. Characters that are no hexadecimal digits are skipped.
    PlaintextPassword decryptPassword(const QString& encryptedPassword, bool* ok = nullptr) const;

    // 128 bytes from the operating system's secure random source; empty only when that fails.
    static QByteArray generateChallenge();

private:
    crypto::PrivateKey m_key;
    crypto::PublicKey m_publicKey;
};
