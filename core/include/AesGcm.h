#pragma once

#include <QByteArray>

#include "CorlanCoreExport.h"

namespace crypto
{

// Authenticated encryption with AES-256-GCM. A sealed blob is the 12-byte random IV, the cipher
// text (as long as the plain text) and the 16-byte tag, in that order.
class CORLAN_CORE_EXPORT AesGcm
{
public:
    static constexpr int KeySize = 32;
    static constexpr int IvSize = 12;
    static constexpr int TagSize = 16;
    static constexpr int Overhead = IvSize + TagSize;

    // Empty when the key is not 32 bytes or the cipher fails.
    static QByteArray seal(const QByteArray& key, const QByteArray& plainText,
                           const QByteArray& associatedData = {});

    // The plain text; empty and ok false when the key is not 32 bytes, the blob is shorter than
    // the IV and the tag, or the blob, the key or the associated data do not match.
    static QByteArray open(const QByteArray& key, const QByteArray& sealed, const QByteArray& associatedData = {},
                           bool* ok = nullptr);
};

}
