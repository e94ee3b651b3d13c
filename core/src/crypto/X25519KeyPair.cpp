/*
 * Generates an X25519 key pair, exports its raw public key, and derives a shared secret with a
 * peer's raw public key. A failed generation leaves a null key, and every failure gives an empty
 * array.
 */
#include <openssl/err.h>

#include "OpenSslUtils.h"
#include "X25519KeyPair.h"

namespace crypto
{

X25519KeyPair::X25519KeyPair(std::shared_ptr<evp_pkey_st> key) :
    m_key(std::move(key))
{
}

X25519KeyPair X25519KeyPair::generate()
{
    // On failure the key is null, and both publicKey and sharedSecret then return empty arrays.
    const auto key = openssl::shareKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    ERR_clear_error();
    return X25519KeyPair(key);
}

QByteArray X25519KeyPair::publicKey() const
{
    QByteArray result(KeySize, '\0');
    size_t length = size_t(result.size());
    // The library writes the key into the buffer and reports its length, which must equal KeySize
    // exactly.
    if (!m_key || EVP_PKEY_get_raw_public_key(m_key.get(), openssl::bytes(result), &length) != 1 ||
        length != size_t(KeySize)) {
        ERR_clear_error();
        return {};
    }
    return result;
}

QByteArray X25519KeyPair::sharedSecret(const QByteArray& peerPublicKey) const
{
    if (!m_key || peerPublicKey.size() != KeySize) {
        return {};
    }

    const auto peerKey = openssl::shareKey(EVP_PKEY_new_raw_public_key_ex(
        nullptr, "X25519", nullptr, openssl::bytes(peerPublicKey), size_t(peerPublicKey.size())));
    const openssl::PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    size_t length = 0;
    // The order is fixed: derive_init, then set the peer, then query the secret's size with a null
    // buffer.
    if (!peerKey || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peerKey.get()) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &length) != 1) {
        ERR_clear_error();
        return {};
    }

    QByteArray secret(qsizetype(length), '\0');
    // The library refuses peer keys of small order, whose agreement would be all zeros.
    if (EVP_PKEY_derive(context.get(), openssl::bytes(secret), &length) != 1 || length != size_t(KeySize)) {
        ERR_clear_error();
        return {};
    }
    // At this point the secret is exactly KeySize bytes long, as checked above.
    return secret;
}

}
