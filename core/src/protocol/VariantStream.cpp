/*
 * A QDataStream that deserialises only a fixed set of QVariant types. read() first walks the
 * serialised value inside a stream transaction, checking type ids, string and byte-array lengths,
 * element counts and nesting depth against limits. It then rolls back and deserialises for real. A
 * value that fails the walk is not read at all, and an invalid QVariant is returned. The size
 * checks seek on the device, so the device must support pos() and seek().
 */
#include <QIODevice>
#include <QRect>
#include <QStringList>
#include <QUuid>

#include "CorlanCore.h"
#include "VariantStream.h"

namespace
{
// QDataStream writes this length for a null QString or QByteArray.
constexpr quint32 NullLength = 0xFFFFFFFF;
}

// A fixed version keeps the encoding the same for the sender and the receiver.
VariantStream::VariantStream(QIODevice* device) :
    QDataStream(device)
{
    setVersion(StreamVersion);
}

QVariant VariantStream::read()
{
    // The transaction brings the stream back to where the value began, whatever the check read.
    startTransaction();
    const auto valid = checkVariant(0);
    rollbackTransaction();

    if (!valid) {
        return {};
    }

    // rollbackTransaction() marks the stream as short of data; the value has been checked, so
    // read it afresh.
    resetStatus();

    QVariant value;
    *this >> value;

    // Only a warning; the value is still returned to the caller.
    if (!value.isValid() || value.isNull()) {
        vWarning() << "none or invalid data read";
    }

    return value;
}

void VariantStream::write(const QVariant& value)
{
    *this << value;
}

bool VariantStream::checkBool()
{
    bool value;
    *this >> value;
    return status() == Ok;
}

bool VariantStream::checkInt()
{
    qint32 value;
    *this >> value;
    return status() == Ok;
}

bool VariantStream::checkLong()
{
    qint64 value;
    *this >> value;
    return status() == Ok;
}

bool VariantStream::checkRect()
{
    QRect value;
    *this >> value;
    return status() == Ok;
}

bool VariantStream::checkUuid()
{
    QUuid value;
    *this >> value;
    return status() == Ok;
}

// The length is checked before QString or QByteArray deserialisation allocates, and the device is
// then seeked back because their operator>> reads the length again. Example: a length of 16 within
// the limit seeks back and reads the full value, while a null length is accepted without reading a
// body.
template<typename T>
bool VariantStream::checkSizedValue(quint32 limit, const char* tooLargeMessage)
{
    const auto start = device()->pos();

    quint32 length = 0;
    *this >> length;
    if (status() != Ok) {
        return false;
    }

    if (length == NullLength) {
        return true;
    }

    if (length > limit) {
        vDebug() << tooLargeMessage;
        return false;
    }

    if (!device()->seek(start)) {
        return false;
    }

    T value;
    *this >> value;
    return status() == Ok;
}

bool VariantStream::checkString()
{
    return checkSizedValue<QString>(MaxStringSize, "string too long");
}

bool VariantStream::checkByteArray()
{
    return checkSizedValue<QByteArray>(MaxByteArraySize, "byte array too big");
}

// The status is checked first because a count from a short read is meaningless.
bool VariantStream::checkElementCount(quint32 count, const char* typeName, quint32 limit)
{
    if (status() != Ok) {
        return false;
    }
    if (count > limit) {
        vDebug() << typeName << "has too many elements";
        return false;
    }
    return true;
}

bool VariantStream::checkStringList()
{
    quint32 count = 0;
    *this >> count;
    if (!checkElementCount(count, "QStringList", m_stringListLimit)) {
        return false;
    }

    for (quint32 i = 0; i < count; ++i) {
        if (!checkString()) {
            return false;
        }
    }

    return status() == Ok;
}

// Each entry is a string key followed by a variant one level deeper; the default element limit
// applies.
bool VariantStream::checkVariantMap(int depth)
{
    quint32 count = 0;
    *this >> count;
    if (!checkElementCount(count, "QVariantMap")) {
        return false;
    }

    for (quint32 i = 0; i < count; ++i) {
        if (!checkString() || !checkVariant(depth + 1)) {
            return false;
        }
    }

    return status() == Ok;
}

bool VariantStream::checkVariantList(int depth)
{
    quint32 count = 0;
    *this >> count;
    if (!checkElementCount(count, "QVariantList")) {
        return false;
    }

    for (quint32 i = 0; i < count; ++i) {
        if (!checkVariant(depth + 1)) {
            return false;
        }
    }

    return status() == Ok;
}

// A serialised QVariant is a quint32 type id, a qint8 null flag and then the value; the top level
// is depth 0 and each map or list adds one level.
bool VariantStream::checkVariant(int depth)
{
    if (depth > MaxDepth) {
        vDebug() << "max recursion depth reached";
        return false;
    }

    quint32 typeId = 0;
    qint8 nullFlag = 0;
    *this >> typeId >> nullFlag;
    if (status() != Ok) {
        return false;
    }

    // Any type not listed here rejects the whole value, which includes nested values.
    switch (typeId) {
    case QMetaType::Bool: return checkBool();
    case QMetaType::Int: return checkInt();
    case QMetaType::LongLong: return checkLong();
    case QMetaType::QVariantMap: return checkVariantMap(depth);
    case QMetaType::QVariantList: return checkVariantList(depth);
    case QMetaType::QString: return checkString();
    case QMetaType::QStringList: return checkStringList();
    case QMetaType::QByteArray: return checkByteArray();
    case QMetaType::QRect: return checkRect();
    case QMetaType::QUuid: return checkUuid();
    default:
        vDebug() << "invalid type" << typeId;
        return false;
    }
}
