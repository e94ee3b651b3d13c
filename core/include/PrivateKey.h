#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "PublicKey.h"

namespace crypto
{

// An RSA private key: signs challenges of the key-file authentication and decrypts what was
// encrypted for its public half. Only keys that really hold the private half load; a public key
// gives a null key. A default-constructed key is null; every operation on a null key fails
// cleanly. Copies share the same immutable key.
class CORLAN_CORE_EXPORT PrivateKey
{
public:
    static constexpr int DefaultBits = 4096;
    static constexpr unsigned int DefaultExponent = 65537;

    PrivateKey() = default;

    // Takes seconds for 4096 bits: keep it off the event loop. Null on failure (e.g. too few bits).
    static PrivateKey generate(int bits = DefaultBits, unsigned int exponent = DefaultExponent);

    // Reads PKCS#8 ("PRIVATE KEY") and PKCS#1 ("RSA PRIVATE KEY") PEM texts without a pass phrase;
    // an encrypted key is only tried with an empty one.
    static PrivateKey fromPEM(const SecureArray& pem);
    static PrivateKey fromPEMFile(const QString& fileName);

    bool isNull() const { return m_key == nullptr; }
    // A key that loaded always holds its private half; a null key is not private.
    bool isPrivate() const { return !isNull(); }
    int bitSize() const;

    PublicKey toPublicKey() const;

    // Unencrypted PKCS#8. Empty for a null key.
    SecureArray toPEM() const;
    // Written whole or not at all and readable by the file's owner only; false when the key is
    // null or the file cannot be written (the reason then goes to error when given).
    bool toPEMFile(const QString& fileName, QString* error = nullptr) const;

    // RSASSA-PKCS1-v1_5 over SHA-512 of the message. Empty on failure.
    QByteArray signMessage(const QByteArray& message) const;

    // RSAES-OAEP with SHA-1 and MGF1-SHA-1. On failure (null key, damaged cipher text, other key)
    // the result is empty and ok is false.
    SecureArray decrypt(const QByteArray& cipherText, bool* ok = nullptr) const;

private:
    explicit PrivateKey(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> m_key;
};

}
