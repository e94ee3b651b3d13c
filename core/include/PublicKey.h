#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "SecureArray.h"

struct evp_pkey_st;

namespace crypto
{

// A key file holds a few kilobytes at most; anything far larger is not a key file, and is not read.
constexpr qint64 MaximumKeyFileSize = 1024 * 1024;

// The public half of an RSA key pair: verifies signatures of the key-file authentication and
// encrypts passwords for the holder of the private half. A default-constructed key is null; every
// operation on a null key fails cleanly. Copies share the same immutable key.
class CORLAN_CORE_EXPORT PublicKey
{
public:
    PublicKey() = default;

    // Reads a SubjectPublicKeyInfo ("PUBLIC KEY") or PKCS#1 ("RSA PUBLIC KEY") PEM text. Anything
    // else, a private key included, gives a null key.
    static PublicKey fromPEM(const QString& pem);
    static PublicKey fromPEMFile(const QString& fileName);
    static PublicKey fromDER(const QByteArray& der);

    bool isNull() const { return m_key == nullptr; }
    int bitSize() const;

    // SubjectPublicKeyInfo; the same key always gives the same bytes, so they can be hashed into
    // fingerprints. Empty for a null key.
    QString toPEM() const;
    QByteArray toDER() const;
    // Written whole or not at all; false when the key is null or the file cannot be written (the
    // reason then goes to error when given).
    bool toPEMFile(const QString& fileName, QString* error = nullptr) const;

    // RSAES-OAEP with SHA-1 and MGF1-SHA-1. Empty when the key is null or the plain text is too
    // long for the key (never empty on success).
    QByteArray encrypt(const SecureArray& plainText) const;

    // RSASSA-PKCS1-v1_5 over SHA-512 of the message.
    bool verifyMessage(const QByteArray& message, const QByteArray& signature) const;

    bool operator==(const PublicKey& other) const;
    bool operator!=(const PublicKey& other) const { return !(*this == other); }

private:
    explicit PublicKey(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> m_key;
};

}
