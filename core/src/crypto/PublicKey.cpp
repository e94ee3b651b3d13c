/*
 * Wraps a shared RSA public key. It decodes the key from PEM text, PEM files or DER, encodes it as
 * SubjectPublicKeyInfo, encrypts with OAEP, and verifies the PKCS#1 v1.5 SHA-512 signatures that
 * PrivateKey makes. A null key makes every operation return 0, empty or false. Equality compares
 * the keys' contents, not the objects.
 */
#include <openssl/err.h>

#include "OpenSslUtils.h"
#include "PublicKey.h"

namespace crypto
{

PublicKey::PublicKey(std::shared_ptr<evp_pkey_st> key) :
    m_key(std::move(key))
{
}

PublicKey PublicKey::fromPEM(const QString& pem)
{
    // PEM is ASCII, so the UTF-8 conversion leaves a valid key's bytes unchanged.
    const auto data = pem.toUtf8();
    return PublicKey(openssl::decodeRsaKey("PEM", EVP_PKEY_PUBLIC_KEY, data.constData(), data.size()));
}

PublicKey PublicKey::fromPEMFile(const QString& fileName)
{
    SecureArray data;
    if (!openssl::readKeyFile(fileName, &data)) {
        return {};
    }
    // readKeyFile also takes Qt resource paths, and it refuses empty or oversized files before
    // decoding.
    return PublicKey(openssl::decodeRsaKey("PEM", EVP_PKEY_PUBLIC_KEY, data.constData(), data.size()));
}

PublicKey PublicKey::fromDER(const QByteArray& der)
{
    return PublicKey(openssl::decodeRsaKey("DER", EVP_PKEY_PUBLIC_KEY, der.constData(), der.size()));
}

int PublicKey::bitSize() const
{
    return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0;
}

QString PublicKey::toPEM() const
{
    // PEM output is text, so turning it into a string loses nothing; a null key gives an empty
    // string.
    return openssl::encodeKey(m_key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo").toString();
}

QByteArray PublicKey::toDER() const
{
    return openssl::encodeKey(m_key.get(), EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo").toByteArray();
}

bool PublicKey::toPEMFile(const QString& fileName, QString* error) const
{
    return openssl::writeKeyFile(
        fileName, openssl::encodeKey(m_key.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo"), false, error);
}

QByteArray PublicKey::encrypt(const SecureArray& plainText) const
{
    const auto context = openssl::oaepContext(m_key.get(), EVP_PKEY_encrypt_init);
    size_t length = 0;
    // OAEP with SHA-1 takes 42 bytes of padding, so a 2048-bit key can encrypt at most 256 - 42 =
    // 214 bytes; longer plaintext fails here.
    if (!context ||
        EVP_PKEY_encrypt(context.get(), nullptr, &length, openssl::bytes(plainText), size_t(plainText.size())) != 1) {
        ERR_clear_error();
        return {};
    }

    QByteArray cipherText(qsizetype(length), '\0');
    if (EVP_PKEY_encrypt(context.get(), openssl::bytes(cipherText), &length, openssl::bytes(plainText),
                         size_t(plainText.size())) != 1) {
        ERR_clear_error();
        return {};
    }
    // The second call reports the length actually written, which the buffer is trimmed to.
    cipherText.truncate(qsizetype(length));
    return cipherText;
}

bool PublicKey::verifyMessage(const QByteArray& message, const QByteArray& signature) const
{
    const auto context = openssl::signatureContext(m_key.get(), EVP_DigestVerifyInit_ex);
    // An empty signature is refused without calling the library.
    if (!context || signature.isEmpty()) {
        return false;
    }

    const bool valid = EVP_DigestVerify(context.get(), openssl::bytes(signature), size_t(signature.size()),
                                        openssl::bytes(message), size_t(message.size())) == 1;
    ERR_clear_error();
    return valid;
}

bool PublicKey::operator==(const PublicKey& other) const
{
    // Two null keys compare equal; a null key and a loaded one never do.
    if (isNull() || other.isNull()) {
        return isNull() == other.isNull();
    }
    // The library compares the keys' parameters, so two objects decoded from the same PEM compare
    // equal.
    return EVP_PKEY_eq(m_key.get(), other.m_key.get()) == 1;
}

}
