/*
 * Tests VariantStream, which writes and reads single QVariant values in QDataStream Qt_5_4 form.
 * Expected bytes come from plain QDataStream, or from rawValue for headers no writer emits. Most
 * cases read the value under test followed by a sentinel int, to see whether the stream goes on
 * after it. The tests pin down byte-exact round trips of the accepted types, refusal of other type
 * ids, the size, element and nesting limits, and the raised string-list limit. They also check
 * that a refused value makes it and every later read invalid, and that a truncated one leaves the
 * device at position 0.
 */
#include <QtTest>

#include "TestEnvironment.h"
#include "VariantStream.h"

namespace
{
// The bytes a trusted writer produces for the values, in the stream version of the protocol.
QByteArray serializeAll(const QVariantList& values)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_4);
    for (const auto& value : values) {
        stream << value;
    }
    return data;
}

QByteArray serialize(const QVariant& value)
{
    return serializeAll({value});
}

// A value header (type id, null flag) followed by raw value bytes, for what no writer produces.
QByteArray rawValue(quint32 typeId, const QByteArray& body, qint8 nullFlag = 0)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The type id is a 4-byte big-endian value and the null flag one byte, the 5-byte header
    // QDataStream writes in front of each built-in QVariant body.
    stream << typeId << nullFlag;
    data.append(body);
    return data;
}

QByteArray bigEndian(quint32 value)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << value;
    return data;
}

QVariantList numbers(int count)
{
    QVariantList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        list.append(i);
    }
    return list;
}

QVariantMap numberMap(int count)
{
    QVariantMap map;
    for (int i = 0; i < count; ++i) {
        map[QString::number(i)] = i;
    }
    return map;
}

QStringList strings(int count)
{
    QStringList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        list.append(QString::number(i));
    }
    return list;
}

// Wraps the value in levels single-key maps, so nested(3, x) puts x three containers deep.
QVariant nested(int levels, const QVariant& innermost)
{
    auto value = innermost;
    for (int i = 0; i < levels; ++i) {
        value = QVariantMap{{QStringLiteral("x"), value}};
    }
    return value;
}

// Reading this sentinel back correctly proves the stream is still usable after the value written
// before it.
const QVariant Sentinel(1234567);
}

class VariantStreamTest : public QObject
{
    Q_OBJECT
private:
    // Reads two values from the data followed by the sentinel: the value under test, then the
    // sentinel, which only a stream that accepted the first value gets to.
    static QVariantList readWithSentinel(const QByteArray& firstValue)
    {
        QByteArray data = firstValue + serialize(Sentinel);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        VariantStream stream(&buffer);
        const auto first = stream.read();
        const auto second = stream.read();
        return {first, second};
    }

private Q_SLOTS:
    void init()
    {
        // Null values and the null flag are reported; none of these tests is about that text.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!.*none or invalid data read)")));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QVariant>("value");

        QTest::newRow("bool true") << QVariant(true);
        QTest::newRow("bool false") << QVariant(false);
        QTest::newRow("int") << QVariant(-123456789);
        QTest::newRow("int max") << QVariant(std::numeric_limits<int>::max());
        QTest::newRow("qlonglong") << QVariant(Q_INT64_C(-9000000000000000000));
        QTest::newRow("string") << QVariant(QStringLiteral("Schüler – 学生"));
        QTest::newRow("empty string") << QVariant(QStringLiteral(""));
        QTest::newRow("string list") << QVariant(QStringList{QStringLiteral("a"), QString(), QStringLiteral("c")});
        QTest::newRow("byte array") << QVariant(QByteArray("\x00\x01\xff", 3));
        QTest::newRow("empty byte array") << QVariant(QByteArray(""));
        QTest::newRow("rect") << QVariant(QRect(-10, 20, 1920, 1080));
        QTest::newRow("uuid") << QVariant(QUuid(QStringLiteral("{8a6c479e-243e-4ccb-8e5a-0ddf5cf3c7d0}")));
        QTest::newRow("list") << QVariant(QVariantList{1, QStringLiteral("two"), QVariantList{true}});
        QTest::newRow("map") << QVariant(QVariantMap{{QStringLiteral("0"), 5},
                                                      {QStringLiteral("1"), QVariantMap{{QStringLiteral("a"), QByteArray("b")}}}});
    }

    void roundTrip()
    {
        QFETCH(QVariant, value);

        QBuffer buffer;
        buffer.open(QIODevice::ReadWrite);
        VariantStream writer(&buffer);
        writer.write(value);
        writer.write(Sentinel);

        // The writer must match plain QDataStream in Qt_5_4 byte for byte, the sentinel included.
        QCOMPARE(buffer.data(), serializeAll({value, Sentinel}));

        buffer.seek(0);
        VariantStream reader(&buffer);
        const auto read = reader.read();
        // Comparing the type separately catches a qlonglong that comes back as an int of equal
        // value, which QVariant equality alone could accept.
        QCOMPARE(read.metaType(), value.metaType());
        QCOMPARE(read, value);
        QCOMPARE(reader.read(), Sentinel);
        // Nothing may be left over after the sentinel, so no value is read with fewer bytes than
        // it was written with.
        QVERIFY(buffer.atEnd());
    }

    void nullValues_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("null string") << QVariant(QString());
        QTest::newRow("null byte array") << QVariant(QByteArray());
    }

    void nullValues()
    {
        QFETCH(QVariant, value);
        const auto read = readWithSentinel(serialize(value));
        QCOMPARE(read[0].metaType(), value.metaType());
        // Both conversions are checked because the row holds either a string or a byte array, and
        // its null state has to survive the read.
        QVERIFY(read[0].toString().isNull());
        QVERIFY(read[0].toByteArray().isNull());
        QCOMPARE(read[1], Sentinel);
    }

    void nullFlagIsReported()
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("none or invalid data read")));
        // The header sets the null flag on an int with a valid 4-byte body. The reader keeps the
        // type, reports the null and goes on to the sentinel.
        const auto read = readWithSentinel(rawValue(QMetaType::Int, bigEndian(5), 1));
        QVERIFY(read[0].isNull());
        QCOMPARE(read[0].metaType(), QMetaType::fromType<int>());
        QCOMPARE(read[1], Sentinel);
    }

    void refusedTypes_data()
    {
        QTest::addColumn<QByteArray>("value");

        // What Qt itself writes for common types outside the whitelist.
        QTest::newRow("unsigned int") << serialize(QVariant(7U));
        QTest::newRow("qulonglong") << serialize(QVariant(Q_UINT64_C(7)));
        QTest::newRow("double") << serialize(QVariant(1.5));
        QTest::newRow("char") << serialize(QVariant(QChar(u'x')));
        QTest::newRow("date time") << serialize(QVariant(QDateTime::currentDateTimeUtc()));
        QTest::newRow("url") << serialize(QVariant(QUrl(QStringLiteral("https://example.org"))));
        QTest::newRow("rectf") << serialize(QVariant(QRectF(0, 0, 1, 1)));
        QTest::newRow("size") << serialize(QVariant(QSize(1, 1)));
        QTest::newRow("point") << serialize(QVariant(QPoint(1, 1)));

        // Type ids no writer of ours produces: unknown, gaps in the table and user types.
        const QByteArray body(32, '\0');
        for (const quint32 typeId : {0U, 3U, 5U, 7U, 13U, 18U, 20U, 29U, 31U, 127U, 1024U, 65536U, 0xFFFFFFFFU}) {
            QTest::addRow("type id %u", typeId) << rawValue(typeId, body);
        }
    }

    void refusedTypes()
    {
        QFETCH(QByteArray, value);
        const auto read = readWithSentinel(value);
        // A refused value also stops the stream, so even the well-formed sentinel after it reads
        // as invalid.
        QVERIFY(!read[0].isValid());
        QVERIFY(!read[1].isValid());
    }

    void limits_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("accepted");

        // MaxStringSize counts bytes, and each QString character is written as one 2-byte UTF-16
        // unit, so the character limit is half of it.
        const auto maxChars = int(VariantStream::MaxStringSize / 2);
        QTest::newRow("string at limit") << serialize(QString(maxChars, u'a')) << true;
        QTest::newRow("string over limit") << serialize(QString(maxChars + 1, u'a')) << false;
        // A string body is UTF-16, so a byte length of 3 cannot hold whole characters and is
        // refused.
        QTest::newRow("string of odd length") << rawValue(QMetaType::QString, bigEndian(3) + "abc") << false;

        const auto maxBytes = int(VariantStream::MaxByteArraySize);
        QTest::newRow("byte array at limit") << serialize(QByteArray(maxBytes, 'b')) << true;
        QTest::newRow("byte array over limit") << serialize(QByteArray(maxBytes + 1, 'b')) << false;

        const auto maxElements = int(VariantStream::MaxElements);
        QTest::newRow("list at limit") << serialize(QVariant(numbers(maxElements))) << true;
        QTest::newRow("list over limit") << serialize(QVariant(numbers(maxElements + 1))) << false;
        // No elements follow the count, so the refusal must come from the count of 0xFFFFFFFF
        // alone.
        QTest::newRow("list count all ones") << rawValue(QMetaType::QVariantList, bigEndian(0xFFFFFFFF)) << false;
        QTest::newRow("map at limit") << serialize(numberMap(maxElements)) << true;
        QTest::newRow("map over limit") << serialize(numberMap(maxElements + 1)) << false;
        QTest::newRow("map count all ones") << rawValue(QMetaType::QVariantMap, bigEndian(0xFFFFFFFF)) << false;
        QTest::newRow("string list at limit") << serialize(strings(maxElements)) << true;
        QTest::newRow("string list over limit") << serialize(strings(maxElements + 1)) << false;
        QTest::newRow("string list count all ones")
            << rawValue(QMetaType::QStringList, bigEndian(0xFFFFFFFF)) << false;

        // Limits apply inside containers too: a string-list element and a map key obey the same
        // character limit as a top-level string.
        QTest::newRow("string in list at limit") << serialize(QStringList{QString(maxChars, u'a')}) << true;
        QTest::newRow("string in list over limit") << serialize(QStringList{QString(maxChars + 1, u'a')}) << false;
        QTest::newRow("map key at limit") << serialize(QVariantMap{{QString(maxChars, u'k'), 1}}) << true;
        QTest::newRow("map key over limit") << serialize(QVariantMap{{QString(maxChars + 1, u'k'), 1}}) << false;
        // One refused element, here a double or an unsigned int, refuses the whole container.
        QTest::newRow("refused type in list") << serialize(QVariant(QVariantList{1, 1.5})) << false;
        QTest::newRow("refused type in map") << serialize(QVariantMap{{QStringLiteral("0"), 7U}}) << false;
    }

    void limits()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, accepted);

        const auto read = readWithSentinel(value);
        if (accepted) {
            QVERIFY(read[0].isValid());
            QCOMPARE(read[1], Sentinel);
        } else {
            QVERIFY(!read[0].isValid());
            QVERIFY(!read[1].isValid());
        }
    }

    // A reader told to expect long string lists takes them up to its limit, never beyond
    // MaxStringListElements, and keeps the general limit for every other container.
    void stringListLimit_data()
    {
        QTest::addColumn<quint32>("limit");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");

        const auto general = int(VariantStream::MaxElements);
        const auto widest = int(VariantStream::MaxStringListElements);
        QTest::newRow("5000 names at 5000") << quint32(5000) << QVariant(strings(5000)) << true;
        QTest::newRow("5001 names at 5000") << quint32(5000) << QVariant(strings(5001)) << false;
        QTest::newRow("widest list") << quint32(0xFFFFFFFF) << QVariant(strings(widest)) << true;
        QTest::newRow("beyond the widest") << quint32(0xFFFFFFFF) << QVariant(strings(widest + 1)) << false;
        // A limit below MaxElements does not shrink the string-list limit, so a list of
        // MaxElements names is still accepted with a limit of 10.
        QTest::newRow("below the general limit") << quint32(10) << QVariant(strings(general)) << true;
        // The raised limit is for QStringList only, so a variant list or map one past MaxElements
        // stays refused.
        QTest::newRow("variant list stays") << quint32(5000) << QVariant(numbers(general + 1)) << false;
        QTest::newRow("map stays") << quint32(5000) << QVariant(numberMap(general + 1)) << false;
        // A string list nested in a map gets the raised limit as well.
        QTest::newRow("names in a map") << quint32(5000)
                                        << QVariant(QVariantMap{{QStringLiteral("5"), strings(5000)}}) << true;
    }

    void stringListLimit()
    {
        QFETCH(quint32, limit);
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);

        QByteArray data = serialize(value) + serialize(Sentinel);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        VariantStream stream(&buffer);
        stream.setStringListLimit(limit);
        const auto read = stream.read();
        QCOMPARE(read.isValid(), accepted);
        if (accepted) {
            QCOMPARE(read, value);
            QCOMPARE(stream.read(), Sentinel);
        }
    }

    void truncated_data()
    {
        QTest::addColumn<QByteArray>("value");

        const auto complete = serialize(QVariantMap{{QStringLiteral("0"), QStringList{QStringLiteral("abc")}}});
        // The cuts fall at nothing at all, inside the 5-byte header, at its end, inside the map
        // body and one byte short of the end.
        for (const auto size : {0, 3, 5, 12, int(complete.size()) - 1}) {
            QTest::addRow("map cut to %d bytes", size) << complete.left(size);
        }
        // Each fixed-size type is one byte short of its body: 4 for int, 8 for qlonglong, 16 for
        // rect and uuid.
        QTest::newRow("int") << rawValue(QMetaType::Int, QByteArray(3, '\0'));
        QTest::newRow("qlonglong") << rawValue(QMetaType::LongLong, QByteArray(7, '\0'));
        QTest::newRow("rect") << rawValue(QMetaType::QRect, QByteArray(15, '\0'));
        QTest::newRow("uuid") << rawValue(QMetaType::QUuid, QByteArray(15, '\0'));
        // These length fields promise more than follows: 8 string bytes with 6 present, 100 array
        // bytes with 99 present, and two list elements with only one empty string.
        QTest::newRow("string") << rawValue(QMetaType::QString, bigEndian(8) + QByteArray(6, 'a'));
        QTest::newRow("byte array") << rawValue(QMetaType::QByteArray, bigEndian(100) + QByteArray(99, 'b'));
        QTest::newRow("string list") << rawValue(QMetaType::QStringList, bigEndian(2) + bigEndian(0));
    }

    void truncated()
    {
        QFETCH(QByteArray, value);

        QBuffer buffer(&value);
        buffer.open(QIODevice::ReadOnly);
        VariantStream stream(&buffer);
        QVERIFY(!stream.read().isValid());
        // A truncated value is not consumed, so the device stays at 0 and a later read starts
        // again from the value's header.
        QCOMPARE(buffer.pos(), 0);
    }

    void depth_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");

        const auto emptyMap = QVariant(QVariantMap());
        const auto emptyList = QVariant(QVariantList());
        // The innermost value of nested(3, x) sits in three maps. An empty fourth container is
        // allowed, but anything inside it, or a fifth container, is refused.
        QTest::newRow("empty map at depth 3") << nested(3, emptyMap) << true;
        QTest::newRow("map with an int at depth 3") << nested(3, QVariantMap{{QStringLiteral("y"), 1}}) << false;
        QTest::newRow("empty list at depth 3") << nested(3, emptyList) << true;
        QTest::newRow("list with an int at depth 3") << nested(3, QVariantList{1}) << false;
        // An int directly in the third map is within the depth limit.
        QTest::newRow("int at depth 3") << nested(3, 1) << true;
        QTest::newRow("empty map at depth 4") << nested(4, emptyMap) << false;
        // Four lists deep with a string inside is refused like the maps, while the same four lists
        // around nothing are accepted.
        QTest::newRow("lists three deep")
            << QVariant(QVariantList{QVariantList{QVariantList{QVariantList{QStringLiteral("leaf")}}}}) << false;
        QTest::newRow("lists three deep around an empty one")
            << QVariant(QVariantList{QVariantList{QVariantList{QVariantList{}}}}) << true;
    }

    void depth()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, accepted);

        const auto read = readWithSentinel(serialize(value));
        QCOMPARE(read[0].isValid(), accepted);
        if (accepted) {
            QCOMPARE(read[0], value);
            QCOMPARE(read[1], Sentinel);
        } else {
            // A value refused for depth stops the stream, so the sentinel is not read either.
            QVERIFY(!read[1].isValid());
        }
    }

    void refusedValuePoisonsTheRest()
    {
        // The double is refused first, so the valid int and string after it are never reached.
        auto data = serializeAll({1.5, 2, QStringLiteral("three")});
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        VariantStream stream(&buffer);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(!stream.read().isValid());
        }
        // Refusal does not consume the refused value, and every later read keeps failing at the
        // same position.
        QCOMPARE(buffer.pos(), 0);
    }

    void readingPastTheEnd()
    {
        auto data = serialize(QVariant(5));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        VariantStream stream(&buffer);
        QCOMPARE(stream.read(), QVariant(5));
        // Past the end, each further read returns an invalid QVariant.
        QVERIFY(!stream.read().isValid());
        QVERIFY(!stream.read().isValid());
    }
};

CORLAN_TEST_GUILESS_MAIN(VariantStreamTest)
#include "test_variantstream.moc"
