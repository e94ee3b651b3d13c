#pragma once

#include <QByteArray>
#include <QString>

#include "CorlanCoreExport.h"

namespace crypto
{

// Bytes of a secret (password, token, key material): wiped before their memory is released and
// compared in constant time, so neither a freed buffer nor the timing of a comparison gives them away.
class CORLAN_CORE_EXPORT SecureArray
{
public:
    SecureArray() = default;
    SecureArray(const QByteArray& data);
    // Takes over the buffer of a temporary (a read from a socket or a file, say), so that the only
    // copy of the secret is the one wiped later.
    SecureArray(QByteArray&& data);
    SecureArray(const char* data);
    SecureArray(qsizetype size, char fill);
    SecureArray(const SecureArray& other);
    SecureArray(SecureArray&& other) noexcept;
    ~SecureArray();

    SecureArray& operator=(const SecureArray& other);
    SecureArray& operator=(SecureArray&& other) noexcept;

    bool isEmpty() const { return m_data.isEmpty(); }
    qsizetype size() const { return m_data.size(); }
    const char* constData() const { return m_data.constData(); }
    char* data();

    // A plain copy: the caller takes over the duty of not leaking it.
    QByteArray toByteArray() const { return QByteArray(m_data.constData(), m_data.size()); }
    QString toString() const { return QString::fromUtf8(m_data.constData(), m_data.size()); }

    // Growing moves the bytes into a new buffer and wipes the old one; shrinking wipes the cut tail.
    void resize(qsizetype size);
    void clear();

    bool operator==(const SecureArray& other) const;
    bool operator!=(const SecureArray& other) const { return !(*this == other); }

    // Compares two byte strings in time that depends on their lengths only.
    static bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

private:
    void wipe();

    QByteArray m_data;
};

}
