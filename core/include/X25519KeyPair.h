#pragma once

#include <memory>

#include <QByteArray>

#include "CorlanCoreExport.h"

struct evp_pkey_st;

namespace crypto
{

// An X25519 key pair for one key agreement (RFC 7748). Public keys travel as raw 32-byte strings.
// A default-constructed pair is null; copies share the same key, which is released with the last.
class CORLAN_CORE_EXPORT X25519KeyPair
{
public:
    static constexpr int KeySize = 32;

    X25519KeyPair() = default;

    // A fresh pair; null on failure.
    static X25519KeyPair generate();

    bool isNull() const { return m_key == nullptr; }

    // The raw 32-byte public key; empty for a null pair.
    QByteArray publicKey() const;

    // The raw 32-byte shared secret with the peer's raw public key. Empty for a null pair, a peer
    // key that is not exactly 32 bytes, or a peer key that would give the all-zero secret.
    QByteArray sharedSecret(const QByteArray& peerPublicKey) const;

private:
    explicit X25519KeyPair(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> m_key;
};

}
