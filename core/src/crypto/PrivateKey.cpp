/*
 * Wraps a shared RSA key pair. It covers generation, loading and saving as unencrypted PKCS#8 PEM,
 * signing with PKCS#1 v1.5 over SHA-512, and decrypting OAEP ciphertext. A key that failed to load
 * or generate holds a null pointer, and the methods then return 0, an empty array or false.
 * Signing and decryption first ask the library for the output size with a null buffer, then call
 * again to fill a buffer of that size, and trim it to the length actually written.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "OpenSslUtils.h"
#include "PrivateKey.h"

namespace crypto
{

PrivateKey::PrivateKey(std::shared_ptr<evp_pkey_st> key) :
    m_key(std::move(key))
{
}

PrivateKey PrivateKey::generate(int bits, unsigned int exponent)
{
    const openssl::PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Negative bit counts become 0, which the library refuses, so generate returns a null key.
    auto keyBits = static_cast<unsigned int>(qMax(bits, 0));
    // The parameters point at keyBits and exponent, so both must stay alive until the set_params
    // call below.
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &keyBits),
                                     OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                                     OSSL_PARAM_construct_end()};

    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_params(context.get(), parameters) != 1 || EVP_PKEY_generate(context.get(), &key) != 1) {
        ERR_clear_error();
        return {};
    }
    return PrivateKey(openssl::shareKey(key));
}

PrivateKey PrivateKey::fromPEM(const SecureArray& pem)
{
    return PrivateKey(openssl::decodeRsaKey("PEM", EVP_PKEY_KEYPAIR, pem.constData(), pem.size()));
}

PrivateKey PrivateKey::fromPEMFile(const QString& fileName)
{
    SecureArray data;
    // A missing, empty or oversized file gives a null key without trying to decode.
    return openssl::readKeyFile(fileName, &data) ? fromPEM(data) : PrivateKey();
}

int PrivateKey::bitSize() const
{
    // The modulus length in bits, e.g. 2048 for a 2048-bit key; 0 for a null key.
    return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0;
}

PublicKey PrivateKey::toPublicKey() const
{
    // A key object of its own that never held the private half.
    return PublicKey::fromDER(
        openssl::encodeKey(m_key.get(), EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo").toByteArray());
}

SecureArray PrivateKey::toPEM() const
{
    return openssl::encodeKey(m_key.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
}

bool PrivateKey::toPEMFile(const QString& fileName, QString* error) const
{
    return openssl::writeKeyFile(fileName, toPEM(), true, error);
}

QByteArray PrivateKey::signMessage(const QByteArray& message) const
{
    const auto context = openssl::signatureContext(m_key.get(), EVP_DigestSignInit_ex);
    size_t length = 0;
    // With a null output buffer the library only reports the largest signature size in length.
    if (!context || EVP_DigestSign(context.get(), nullptr, &length, openssl::bytes(message), size_t(message.size())) != 1) {
        ERR_clear_error();
        return {};
    }

    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(context.get(), openssl::bytes(signature), &length, openssl::bytes(message),
                       size_t(message.size())) != 1) {
        ERR_clear_error();
        return {};
    }
    // The second call may write fewer bytes than the first reported, so the array is cut to the
    // real length.
    signature.truncate(qsizetype(length));
    return signature;
}

SecureArray PrivateKey::decrypt(const QByteArray& cipherText, bool* ok) const
{
    if (ok) {
        *ok = false;
    }

    const auto context = openssl::oaepContext(m_key.get(), EVP_PKEY_decrypt_init);
    size_t length = 0;
    // Empty ciphertext is refused before the library sees it, with ok already false.
    if (!context || cipherText.isEmpty() ||
        EVP_PKEY_decrypt(context.get(), nullptr, &length, openssl::bytes(cipherText), size_t(cipherText.size())) != 1) {
        ERR_clear_error();
        return {};
    }

    // The first call reports an upper bound, the modulus size, e.g. 256 bytes for 2048 bits; the
    // OAEP padding then makes the real plaintext shorter.
    SecureArray plainText(qsizetype(length), '\0');
    if (EVP_PKEY_decrypt(context.get(), openssl::bytes(plainText), &length, openssl::bytes(cipherText),
                         size_t(cipherText.size())) != 1) {
        ERR_clear_error();
        return {};
    }
    // SecureArray::resize wipes the cut-off tail before shrinking.
    plainText.resize(qsizetype(length));

    if (ok) {
        *ok = true;
    }
    return plainText;
}

}
