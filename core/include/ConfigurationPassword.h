#pragma once

#include <optional>

#include <QMetaType>
#include <QString>

#include "SecureArray.h"

namespace Configuration
{

// A password as the configuration keeps it: only the cipher text made by the crypto core.
class CORLAN_CORE_EXPORT Password
{
public:
    Password() = default;

    // The decrypted password; empty optional when it cannot be decrypted (or no crypto core
    // exists), so that a broken password is never taken for an empty one. A password that was
    // never set decrypts to an empty text.
    std::optional<crypto::SecureArray> plainText() const;

    // Empty optional when the password could not be encrypted (or no crypto core exists).
    static std::optional<Password> fromPlainText(const crypto::SecureArray& plainText);
    static Password fromEncrypted(const QString& encrypted);

    const QString& encrypted() const
    {
        return m_encrypted;
    }

    bool isEmpty() const
    {
        return m_encrypted.isEmpty();
    }

    bool operator==(const Password& other) const
    {
        return m_encrypted == other.m_encrypted;
    }

    bool operator!=(const Password& other) const
    {
        return !(*this == other);
    }

private:
    QString m_encrypted;
};

}

Q_DECLARE_METATYPE(Configuration::Password)
