/*
 * Holds secret bytes in a QByteArray and overwrites them before the memory is given up: on
 * destruction, assignment, clear, shrinking and growing. Copies are deep, so two SecureArrays do
 * not share a buffer that one of them would wipe under the other. Moves hand the buffer over.
 * Comparison takes the same time wherever the bytes differ.
 */
#include <cstring>

#include <openssl/crypto.h>

#include "SecureArray.h"

namespace crypto
{

// A deep copy, so the source QByteArray keeps its own buffer, which this object never wipes.
SecureArray::SecureArray(const QByteArray& data) :
    m_data(data.constData(), data.size())
{
}

// The moved-in buffer may still be shared with other QByteArray copies; wipe then only lets go of
// it instead of overwriting it.
SecureArray::SecureArray(QByteArray&& data) :
    m_data(std::move(data))
{
}

SecureArray::SecureArray(const char* data) :
    m_data(data)
{
}

SecureArray::SecureArray(qsizetype size, char fill) :
    m_data(size, fill)
{
}

SecureArray::SecureArray(const SecureArray& other) :
    m_data(other.m_data.constData(), other.m_data.size())
{
}

SecureArray::SecureArray(SecureArray&& other) noexcept :
    m_data(std::move(other.m_data))
{
}

SecureArray::~SecureArray()
{
    wipe();
}

SecureArray& SecureArray::operator=(const SecureArray& other)
{
    // Without this check, a self-assignment would wipe the very bytes it is about to copy.
    if (this != &other) {
        wipe();
        m_data = QByteArray(other.m_data.constData(), other.m_data.size());
    }
    return *this;
}

SecureArray& SecureArray::operator=(SecureArray&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_data = std::move(other.m_data);
    }
    return *this;
}

char* SecureArray::data()
{
    // Detach into a private buffer first so that the wipe later reaches the bytes handed out.
    return m_data.data();
}

void SecureArray::resize(qsizetype size)
{
    size = qMax<qsizetype>(size, 0);
    if (size == m_data.size()) {
        return;
    }
    if (size < m_data.size()) {
        // data() detaches first, so the cleanse reaches this object's own buffer.
        char* bytes = data();
        OPENSSL_cleanse(bytes + size, size_t(m_data.size() - size));
        m_data.resize(size);
        return;
    }

    // Growing copies into a fresh buffer and wipes the old one, so no stale copy of the secret is
    // left behind; e.g. 4 bytes grown to 8 keep the 4 and add 4 zeros.
    QByteArray grown(size, '\0');
    memcpy(grown.data(), m_data.constData(), size_t(m_data.size()));
    wipe();
    m_data = std::move(grown);
}

void SecureArray::clear()
{
    wipe();
}

bool SecureArray::operator==(const SecureArray& other) const
{
    return constantTimeEquals(m_data, other.m_data);
}

bool SecureArray::constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // Two empty arrays are equal; otherwise CRYPTO_memcmp's time depends only on the length.
    return a.isEmpty() || CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

void SecureArray::wipe()
{
    // Only a buffer we own alone may be wiped; a shared one still belongs to someone else.
    if (!m_data.isEmpty() && !m_data.isDetached()) {
        // A shared buffer is only released; whoever else holds it keeps its bytes.
        m_data.clear();
        return;
    }
    if (!m_data.isEmpty()) {
        OPENSSL_cleanse(m_data.data(), size_t(m_data.size()));
    }
    m_data.clear();
}

}
