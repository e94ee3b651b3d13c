#pragma once

#include <QByteArray>

#include "CorlanCoreExport.h"

class QIODevice;

namespace crypto
{

// Message digests. The results are raw digest bytes (32 for SHA-256, 64 for SHA-512).
class CORLAN_CORE_EXPORT Hash
{
public:
    static QByteArray sha256(const QByteArray& data);
    static QByteArray sha512(const QByteArray& data);

    // Digests what the open device delivers until it has no more data, in chunks, so that large
    // files never sit in memory at once. Empty when the device is not readable or a read fails.
    static QByteArray sha256(QIODevice* device);
};

}
