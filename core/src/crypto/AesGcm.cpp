/*
 * Encrypts and authenticates with AES-256 in GCM mode through OpenSSL: seal draws a random IV and
 * returns it followed by the cipher text and the tag, and open splits that layout, checks the tag
 * against the cipher text and associated data, and returns the plain text. Both return an empty
 * array on any failure.
 */
#include <openssl/err.h>

#include "AesGcm.h"
#include "OpenSslUtils.h"
#include "Random.h"

namespace crypto
{

QByteArray AesGcm::seal(const QByteArray& key, const QByteArray& plainText, const QByteArray& associatedData)
{
    const auto iv = Random::bytes(IvSize);
    const openssl::CipherContext context(EVP_CIPHER_CTX_new());
    if (key.size() != KeySize || iv.isEmpty() || !context) {
        return {};
    }

    QByteArray sealed = iv;
    // The cipher text is as long as the plain text, so it starts right after the IV and the tag
    // follows it.
    sealed.resize(Overhead + plainText.size());
    auto output = openssl::bytes(sealed) + IvSize;
    int length = 0;
    int finalLength = 0;
    if (EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), openssl::bytes(key), openssl::bytes(iv), nullptr) != 1 ||
        (!associatedData.isEmpty() && EVP_EncryptUpdate(context.get(), nullptr, &length, openssl::bytes(associatedData),
                                                        int(associatedData.size())) != 1) ||
        (!plainText.isEmpty() &&
         EVP_EncryptUpdate(context.get(), output, &length, openssl::bytes(plainText), int(plainText.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), output + plainText.size(), &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, TagSize, output + plainText.size()) != 1) {
        // OpenSSL's error queue is cleared so a failure here is not reported by later OpenSSL
        // calls.
        ERR_clear_error();
        return {};
    }
    return sealed;
}

QByteArray AesGcm::open(const QByteArray& key, const QByteArray& sealed, const QByteArray& associatedData, bool* ok)
{
    if (ok) {
        *ok = false;
    }

    const openssl::CipherContext context(EVP_CIPHER_CTX_new());
    // A sealed array shorter than the overhead cannot hold the IV and the tag.
    if (key.size() != KeySize || sealed.size() < Overhead || !context) {
        return {};
    }

    const auto input = openssl::bytes(sealed);
    const auto cipherTextSize = int(sealed.size() - Overhead);
    QByteArray tag = sealed.right(TagSize);
    QByteArray plainText(cipherTextSize, '\0');
    int length = 0;
    int finalLength = 0;
    if (EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), openssl::bytes(key), input, nullptr) != 1 ||
        (!associatedData.isEmpty() && EVP_DecryptUpdate(context.get(), nullptr, &length, openssl::bytes(associatedData),
                                                        int(associatedData.size())) != 1) ||
        (cipherTextSize > 0 && EVP_DecryptUpdate(context.get(), openssl::bytes(plainText), &length, input + IvSize,
                                                 cipherTextSize) != 1) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, TagSize, openssl::bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(context.get(), openssl::bytes(plainText) + cipherTextSize, &finalLength) != 1) {
        // Changed bytes, a wrong key or different associated data make the final step fail on the
        // tag.
        ERR_clear_error();
        return {};
    }

    // ok tells an empty message apart from a failure, since both return an empty array.
    if (ok) {
        *ok = true;
    }
    return plainText;
}

}
