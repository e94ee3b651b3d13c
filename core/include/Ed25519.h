#pragma once

#include <QByteArray>

#include "CorlanCoreExport.h"

namespace crypto
{

// Verification of Ed25519 signatures (RFC 8032), such as the publisher's signature of the update
// manifest.
class CORLAN_CORE_EXPORT Ed25519
{
public:
    static constexpr int PublicKeySize = 32;
    static constexpr int SignatureSize = 64;

    // One-shot verification over the message itself (no digest of our own). False for a public
    // key or a signature of the wrong size and for any invalid signature.
    static bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
};

}
