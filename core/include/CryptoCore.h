#pragma once

#include <QString>

#include "SecureArray.h"

// Encrypts the passwords kept in the configuration and makes challenges for key-file logins.
class CORLAN_CORE_EXPORT CryptoCore
{
public:
    using PlaintextPassword = crypto::SecureArray;

    CryptoCore();
    ~CryptoCore();

    QString encryptPassword(const PlaintextPassword& password) const;
    // An empty result with ok set to false means the text did not decrypt: callers must not take it
    // for an empty password.
    PlaintextPassword decryptPassword(const QString& encryptedPassword, bool* ok = nullptr) const;

    static QByteArray generateChallenge();
};
