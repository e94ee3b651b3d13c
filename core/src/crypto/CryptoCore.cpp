/*
 * Holds the RSA key pair that protects passwords stored in the configuration, and hands out random
 * challenges. The constructor first makes sure the library offers RSA at all, and aborts the
 * program otherwise. It then loads the private key from a PEM file and derives a separate
 * public-only key from it. If loading fails, both keys stay null, and every later encryption or
 * decryption fails. Passwords are encrypted with the public key and kept as hex text; decryption
 * turns that text back into bytes and uses the private key.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "CorlanCore.h"
#include "CryptoCore.h"
#include "Random.h"

QString CryptoCore::defaultKeyFile()
{
    // A Qt resource path, built into the program; readKeyFile opens it like any other file.
    return QStringLiteral(":/core/default-pkey.pem");
}

CryptoCore::CryptoCore(const QString& keyFile)
{
    vDebug() << "CryptoCore instance created - OpenSSL" << OpenSSL_version(OPENSSL_VERSION);

    // The passwords of the configuration and both key-based logins rest on RSA.
    auto* rsa = EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr);
    if (!rsa) {
        qFatal("CryptoCore: RSA not supported! Please make sure OpenSSL's default provider is available.");
    }
    EVP_KEYMGMT_free(rsa);

    m_key = crypto::PrivateKey::fromPEMFile(keyFile);
    if (m_key.isNull()) {
        vCritical() << "could not load the password key from" << keyFile
                    << "- passwords in the configuration can be neither encrypted nor decrypted!";
        // m_publicKey stays null here, so encryptPassword logs a failure and returns an empty
        // string from then on.
        return;
    }
    m_publicKey = m_key.toPublicKey();
}

CryptoCore::~CryptoCore()
{
    vDebug();
}

QString CryptoCore::encryptPassword(const PlaintextPassword& password) const
{
    const auto cipherText = m_publicKey.encrypt(password);
    if (cipherText.isEmpty()) {
        vCritical() << "failed to encrypt password!";
        return {};
    }
    // Each ciphertext byte becomes two lowercase hex digits, so the stored value is plain Latin-1
    // text.
    return QString::fromLatin1(cipherText.toHex());
}

CryptoCore::PlaintextPassword CryptoCore::decryptPassword(const QString& encryptedPassword, bool* ok) const
{
    QByteArray hexDigits;
    hexDigits.reserve(encryptedPassword.size());
    // Anything that is not a hex digit, such as spaces or line breaks, is skipped, so "0a 1B"
    // decodes like "0a1B".
    for (const auto character : encryptedPassword) {
        const auto c = character.unicode();
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            hexDigits.append(char(c));
        }
    }

    bool decrypted = false;
    // A null key, empty input or the wrong key all leave decrypted false and yield an empty
    // password.
    auto password = m_key.decrypt(QByteArray::fromHex(hexDigits), &decrypted);
    if (!decrypted) {
        vCritical() << "failed to decrypt password!";
    }
    if (ok) {
        *ok = decrypted;
    }
    return password;
}

QByteArray CryptoCore::generateChallenge()
{
    // Random::bytes returns nothing at all when the random source fails, so callers get an empty
    // challenge rather than a short one.
    auto challenge = crypto::Random::bytes(ChallengeSize);
    if (challenge.isEmpty()) {
        vCritical() << "the system's random source failed";
    }
    return challenge;
}
