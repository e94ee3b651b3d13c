/*
 * Wraps the library's decoder and encoder for RSA keys, builds the padding contexts that
 * PrivateKey and PublicKey use for encryption and signatures, and reads and writes key files. Each
 * helper holds its library objects in the owning handle types, so every early return releases
 * them. On failure, each helper clears the error queue where the library may have filled it and
 * returns an empty or null result.
 */
#include <cstring>

#include <QFile>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "OpenSslUtils.h"
#include "PublicKey.h"
#include "SafeFile.h"

namespace crypto::openssl
{

namespace
{

// Serves as the pass phrase callback: it writes nothing to the buffer and reports a pass phrase of
// length zero.
int emptyPassphrase(char* buffer, int size, int rwflag, void* userData)
{
    Q_UNUSED(buffer)
    Q_UNUSED(size)
    Q_UNUSED(rwflag)
    Q_UNUSED(userData)
    return 0;
}

}

SharedKey decodeRsaKey(const char* inputType, int selection, const char* data, qsizetype size)
{
    if (size <= 0) {
        return {};
    }

    EVP_PKEY* key = nullptr;
    // The decoder stores the key into key only when decoding succeeds; on failure key stays null.
    const DecoderContext context(
        OSSL_DECODER_CTX_new_for_pkey(&key, inputType, nullptr, "RSA", selection, nullptr, nullptr));
    if (!context || OSSL_DECODER_CTX_set_pem_password_cb(context.get(), emptyPassphrase, nullptr) != 1) {
        return {};
    }

    auto input = reinterpret_cast<const unsigned char*>(data);
    auto length = size_t(size);
    // The call advances input and length past the bytes it consumes, which is why copies of data
    // and size are passed.
    const bool decoded = OSSL_DECODER_from_data(context.get(), &input, &length) == 1;
    // Failed attempts leave entries in the thread's error queue; they must not show up in the
    // error of some later, unrelated call.
    ERR_clear_error();

    return decoded ? shareKey(key) : SharedKey();
}

SecureArray encodeKey(const EVP_PKEY* key, int selection, const char* outputType, const char* structure)
{
    if (!key) {
        return {};
    }

    const EncoderContext context(OSSL_ENCODER_CTX_new_for_pkey(key, selection, outputType, structure, nullptr));
    // A context with no encoders means no encoder knows this type and structure for the key, so
    // there is nothing to try.
    if (!context || OSSL_ENCODER_CTX_get_num_encoders(context.get()) == 0) {
        return {};
    }

    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(context.get(), &data, &length) != 1) {
        ERR_clear_error();
        return {};
    }

    SecureArray result(qsizetype(length), '\0');
    // The library's buffer is wiped before it is freed, so the encoded key lives on only in the
    // SecureArray.
    memcpy(result.data(), data, length);
    OPENSSL_clear_free(data, length);
    return result;
}

PkeyContext oaepContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*))
{
    if (!key) {
        return {};
    }

    PkeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The OAEP digest and the MGF1 digest are both set to SHA-1; ciphertext only decrypts when
    // both sides use the same settings.
    if (!context || init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), "SHA1", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), "SHA1", nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return context;
}

DigestContext signatureContext(EVP_PKEY* key, DigestInit init)
{
    if (!key) {
        return {};
    }

    DigestContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    // The init call points keyContext at a context owned by the digest context, so it is not freed
    // here; the padding can only be set after init.
    if (!context || init(context.get(), &keyContext, "SHA512", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) {
        ERR_clear_error();
        return {};
    }
    return context;
}

bool readKeyFile(const QString& fileName, SecureArray* data)
{
    QFile file(fileName);
    if (fileName.isEmpty() || !file.open(QFile::ReadOnly)) {
        return false;
    }

    const auto size = file.size();
    // Empty files are refused, and the size limit is checked before a buffer of that size is
    // allocated.
    if (size <= 0 || size > MaximumKeyFileSize) {
        return false;
    }

    SecureArray content(size, '\0');
    // A short read counts as failure, so a partly read key is never decoded.
    if (file.read(content.data(), size) != size) {
        return false;
    }
    *data = std::move(content);
    return true;
}

bool writeKeyFile(const QString& fileName, const SecureArray& data, bool isPrivate, QString* error)
{
    // With a file name but no data, error is set to an empty string: the failure lies in the
    // encoding, not in the file.
    if (fileName.isEmpty() || data.isEmpty()) {
        if (error) {
            *error = fileName.isEmpty() ? SafeFile::tr("No file name given.") : QString();
        }
        return false;
    }

    // The temporary file is restricted before the secret reaches it; the rename keeps the permissions.
    const auto permissions = isPrivate ? QFile::ReadOwner | QFile::WriteOwner : QFileDevice::Permissions();
    // Public key files pass default permissions, so they keep whatever SafeFile gives new files.
    return SafeFile::write(fileName, QByteArrayView(data.constData(), data.size()), permissions, SafeFile::NoOptions,
                           error);
}

}
