#pragma once

#include <QByteArray>

#include "CorlanCoreExport.h"

namespace crypto
{

// Random bytes from the operating system's cryptographically secure source, for challenges,
// tokens, salts, keys and nonces.
class CORLAN_CORE_EXPORT Random
{
public:
    // Exactly count bytes; empty when count is not positive or the source fails.
    static QByteArray bytes(int count);
};

}
