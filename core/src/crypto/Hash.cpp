/*
 * Computes SHA-256 and SHA-512 digests of byte arrays in one call, and SHA-256 of a device's
 * contents by reading it in 64 KiB chunks. Every failure yields an empty array and clears the
 * library's error queue, so callers only need to test for emptiness.
 */
#include <QIODevice>

#include <openssl/err.h>

#include "Hash.h"
#include "OpenSslUtils.h"

namespace crypto
{

namespace
{

QByteArray digest(const char* algorithm, const QByteArray& data)
{
    // Sized for the largest digest the library knows, then cut to the length actually written,
    // e.g. 32 bytes for SHA-256 or 64 for SHA-512.
    QByteArray result(EVP_MAX_MD_SIZE, '\0');
    size_t length = 0;
    if (EVP_Q_digest(nullptr, algorithm, nullptr, data.constData(), size_t(data.size()), openssl::bytes(result),
                     &length) != 1) {
        ERR_clear_error();
        return {};
    }
    result.truncate(qsizetype(length));
    return result;
}

}

QByteArray Hash::sha256(const QByteArray& data)
{
    return digest("SHA256", data);
}

QByteArray Hash::sha512(const QByteArray& data)
{
    return digest("SHA512", data);
}

QByteArray Hash::sha256(QIODevice* device)
{
    const openssl::DigestContext context(EVP_MD_CTX_new());
    if (!device || !device->isReadable() || !context ||
        EVP_DigestInit_ex2(context.get(), EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }

    QByteArray chunk(64 * 1024, '\0');
    qint64 length = 0;
    // The device is read from its current position until read returns 0 at the end or -1 on error,
    // and is left at its end.
    while ((length = device->read(chunk.data(), chunk.size())) > 0) {
        if (EVP_DigestUpdate(context.get(), chunk.constData(), size_t(length)) != 1) {
            ERR_clear_error();
            return {};
        }
    }
    // A read error after some data gives an empty result rather than the digest of the part read
    // so far.
    if (length < 0) {
        return {};
    }

    QByteArray result(EVP_MAX_MD_SIZE, '\0');
    unsigned int resultLength = 0;
    if (EVP_DigestFinal_ex(context.get(), openssl::bytes(result), &resultLength) != 1) {
        ERR_clear_error();
        return {};
    }
    // resultLength is 32 for SHA-256, so the buffer is cut from EVP_MAX_MD_SIZE down to that.
    result.truncate(qsizetype(resultLength));
    return result;
}

}
