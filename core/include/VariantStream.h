#pragma once

#include <algorithm>

#include <QDataStream>
#include <QVariant>

#include "CorlanCoreExport.h"

// A data stream for values that cross process and network boundaries. Writing is unchecked: the
// sender is trusted to keep to the accepted types and limits. Reading first validates the next
// value against a whitelist of types, size limits and a nesting depth, and only then deserialises
// it, so a hostile peer can neither make the reader allocate beyond the limits nor recurse without
// bound. Reading needs a random-access device (a memory buffer): validation seeks back and forth.
class CORLAN_CORE_EXPORT VariantStream : public QDataStream
{
public:
    static constexpr QDataStream::Version StreamVersion = QDataStream::Qt_5_4;
    static constexpr int MaxDepth = 3;
    static constexpr quint32 MaxElements = 1024;
    static constexpr quint32 MaxStringSize = 64 * 1024;
    static constexpr quint32 MaxByteArraySize = 16 * 1024 * 1024;
    // The most a stream may be told to accept in one string list (setStringListLimit()): the
    // strings' bytes stay within the message size, and the list's own overhead stays small.
    static constexpr quint32 MaxStringListElements = 65536;

    explicit VariantStream(QIODevice* device);

    // Returns an invalid QVariant when the next value is refused or missing. A refused value is
    // not consumed, so every later read meets it again: one refused value makes the rest of the
    // stream unreadable rather than letting the reader continue out of step.
    QVariant read();

    void write(const QVariant& value);

    // Lets string lists read from here hold more than MaxElements entries, up to
    // MaxStringListElements; for readers that know a message is a long list of names.
    void setStringListLimit(quint32 elements)
    {
        m_stringListLimit = std::clamp(elements, MaxElements, MaxStringListElements);
    }

private:
    bool checkBool();
    bool checkByteArray();
    bool checkInt();
    bool checkLong();
    bool checkRect();
    bool checkString();
    bool checkStringList();
    bool checkUuid();
    bool checkVariant(int depth);
    bool checkVariantList(int depth);
    bool checkVariantMap(int depth);

    // Reads one length-prefixed value (a string or a byte array) if its length field stays
    // within the limit; a null value (length 0xFFFFFFFF) is accepted as it stands.
    template<typename T>
    bool checkSizedValue(quint32 limit, const char* tooLargeMessage);

    bool checkElementCount(quint32 count, const char* typeName, quint32 limit = MaxElements);

    quint32 m_stringListLimit{MaxElements};
};
