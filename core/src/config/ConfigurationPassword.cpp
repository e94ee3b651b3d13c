/*
 * Keeps a password only as cipher text and converts it to and from plain text through the crypto
 * core of the running core instance. fromPlainText encrypts and wraps the result with
 * fromEncrypted, and plainText decrypts on each call, so the object never holds the plain text.
 * Both conversions give an empty optional when there is no core or the crypto step fails.
 */
#include "ConfigurationPassword.h"
#include "CorlanCore.h"
#include "CryptoCore.h"

namespace Configuration
{

namespace
{

const CryptoCore* cryptoCore()
{
    const auto core = CorlanCore::instance();
    return core ? core->cryptoCore() : nullptr;
}

}

std::optional<crypto::SecureArray> Password::plainText() const
{
    // An empty cipher text reads as an empty password without needing the crypto core.
    if (m_encrypted.isEmpty()) {
        return crypto::SecureArray{};
    }
    const auto crypto = cryptoCore();
    if (!crypto) {
        vWarning() << "no crypto core to decrypt the password";
        return {};
    }
    bool ok = false;
    auto plainText = crypto->decryptPassword(m_encrypted, &ok);
    if (!ok) {
        return {};
    }
    return plainText;
}

std::optional<Password> Password::fromPlainText(const crypto::SecureArray& plainText)
{
    const auto crypto = cryptoCore();
    if (!crypto) {
        vWarning() << "no crypto core to encrypt the password";
        return {};
    }
    const auto encrypted = crypto->encryptPassword(plainText);
    if (encrypted.isEmpty()) {
        vWarning() << "could not encrypt the password";
        return {};
    }
    return fromEncrypted(encrypted);
}

Password Password::fromEncrypted(const QString& encrypted)
{
    Password password;
    password.m_encrypted = encrypted;
    return password;
}

}
