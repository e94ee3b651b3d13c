#pragma once

#include <memory>

#include <QByteArray>

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "SecureArray.h"

namespace crypto::openssl
{

// Owning handles for the library's objects, so that every early return releases them.
template<typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* object) const { Free(object); }
};

using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using DecoderContext = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using EncoderContext = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// Keys are shared between copies of a key object: the library's keys are reference counted and
// safe to use from several threads at once as long as nobody modifies them, which we never do.
using SharedKey = std::shared_ptr<EVP_PKEY>;

inline SharedKey shareKey(EVP_PKEY* key)
{
    return key ? SharedKey(key, EVP_PKEY_free) : SharedKey();
}

// Decodes an RSA key of the given selection (EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY) from PEM or
// DER data, in any structure the library knows for it (PKCS#1, PKCS#8, SubjectPublicKeyInfo).
// Encrypted keys are tried with an empty pass phrase only: nothing ever prompts on a terminal.
SharedKey decodeRsaKey(const char* inputType, int selection, const char* data, qsizetype size);

// Encodes a key in the given output type ("PEM", "DER") and structure ("PrivateKeyInfo",
// "SubjectPublicKeyInfo"), without encryption. The result is empty on failure.
SecureArray encodeKey(const EVP_PKEY* key, int selection, const char* outputType, const char* structure);

// A context for RSAES-OAEP with SHA-1 and MGF1-SHA-1, set up by the given init function
// (EVP_PKEY_encrypt_init or EVP_PKEY_decrypt_init). Null on failure.
PkeyContext oaepContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*));

// A context for RSASSA-PKCS1-v1_5 over SHA-512, set up by the given init function
// (EVP_DigestSignInit_ex or EVP_DigestVerifyInit_ex). Null on failure.
using DigestInit = int (*)(EVP_MD_CTX*, EVP_PKEY_CTX**, const char*, OSSL_LIB_CTX*, const char*, EVP_PKEY*,
                           const OSSL_PARAM[]);
DigestContext signatureContext(EVP_PKEY* key, DigestInit init);

// Reads a key file (also from Qt resources); refuses files too large to hold a key.
bool readKeyFile(const QString& fileName, SecureArray* data);

// Writes a key file whole or not at all (SafeFile); a private key file is readable by its owner
// only. On failure the reason goes to error when given.
bool writeKeyFile(const QString& fileName, const SecureArray& data, bool isPrivate, QString* error = nullptr);

inline unsigned char* bytes(SecureArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

inline const unsigned char* bytes(const SecureArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

inline const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

inline unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

}
