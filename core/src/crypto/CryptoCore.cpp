#include "CryptoCore.h"

// Placeholder until the RSA layer is in: nothing is encrypted and nothing decrypts.
CryptoCore::CryptoCore() = default;
CryptoCore::~CryptoCore() = default;

QString CryptoCore::encryptPassword(const PlaintextPassword& password) const
{
    Q_UNUSED(password)
    return {};
}

CryptoCore::PlaintextPassword CryptoCore::decryptPassword(const QString& encryptedPassword, bool* ok) const
{
    Q_UNUSED(encryptedPassword)
    if (ok) {
        *ok = false;
    }
    return {};
}

QByteArray CryptoCore::generateChallenge()
{
    return {};
}
