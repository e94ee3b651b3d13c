/*
 * Checks an Ed25519 signature over a whole message against a raw public key, and gives false for
 * wrong sizes, an unusable key or a bad signature.
 */
#include <openssl/err.h>

#include "Ed25519.h"
#include "OpenSslUtils.h"

namespace crypto
{

bool Ed25519::verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // Sizes are checked first, so malformed input never reaches the library.
    if (publicKey.size() != PublicKeySize || signature.size() != SignatureSize) {
        return false;
    }

    const auto key = openssl::shareKey(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr,
                                                                      openssl::bytes(publicKey), size_t(publicKey.size())));
    const openssl::DigestContext context(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, hence the null digest name and the one-shot verify over
    // the whole message.
    const bool valid = key && context &&
                       EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
                       EVP_DigestVerify(context.get(), openssl::bytes(signature), size_t(signature.size()),
                                        openssl::bytes(message), size_t(message.size())) == 1;
    // A rejected signature leaves entries in the error queue; they are cleared so later calls do
    // not see them.
    ERR_clear_error();
    return valid;
}

}
