#include <cerrno>

#include <sys/random.h>

#include "Random.h"

namespace crypto
{

QByteArray Random::bytes(int count)
{
    if (count <= 0) {
        return {};
    }

    QByteArray result(count, '\0');
    qsizetype filled = 0;
    while (filled < result.size()) {
        // Large requests may be served in parts, and a signal may interrupt the wait for entropy
        // early after boot.
        const auto length = getrandom(result.data() + filled, size_t(result.size() - filled), 0);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {};
        }
        filled += length;
    }
    return result;
}

}
