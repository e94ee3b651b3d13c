/*
 * Tests the LbxPairing line protocol, whose messages are compact one-line JSON objects tagged with
 * "lbp":1 and a type "t". The decoders (decodeResult, decodeDiscover, decodeHere, decodeInvite)
 * and the matching encoders are each exercised. Helpers build valid messages around a fixture
 * public key and vary one key at a time. They also flatten decoded structs into maps, so one
 * table-driven test can check acceptance and a single field. Other tests round-trip every kind,
 * pin the result texts, sample the random codes and salts, and check proof and fingerprint against
 * the external openssl program, which must therefore be runnable.
 */
#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include "LbxPairing.h"
#include "TestEnvironment.h"

namespace
{

// Reads the fixture teacher key from the source tree; an unreadable file yields an empty array,
// which initTestCase reports before the invite rows would fail in less obvious ways.
QByteArray fixturePem()
{
    QFile file(TestEnvironment::sourceDir() + QStringLiteral("/core/lbx/data/teacher-public.pem"));
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

// Frames a message as the protocol does: compact JSON with no inner line feeds, followed by
// exactly one terminating line feed.
QByteArray line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Body is taken by value, so the caller's object is untouched; any "lbp" or "t" already present in
// it is overwritten with version 1 and the given type.
QJsonObject withType(const QString& type, QJsonObject body = {})
{
    body.insert(QStringLiteral("lbp"), 1);
    body.insert(QStringLiteral("t"), type);
    return body;
}

// Every field here is in range, so a row that changes one key tests only that key.
QJsonObject validHere()
{
    return withType(QStringLiteral("here"), {{QStringLiteral("host"), QStringLiteral("pc-07")},
                                             {QStringLiteral("os"), QStringLiteral("Debian GNU/Linux 12")},
                                             {QStringLiteral("user"), QStringLiteral("student")},
                                             {QStringLiteral("ver"), QStringLiteral("4.11")},
                                             {QStringLiteral("mac"), QStringLiteral("52:54:00:12:34:56")},
                                             {QStringLiteral("port"), 21591},
                                             {QStringLiteral("paired"), true},
                                             {QStringLiteral("inv"), false}});
}

// Salt and proof are base64 of filler bytes of the given raw sizes; the defaults 16 and 32 are
// accepted, and the table passes 7, 8, 31 and 33 to probe the limits.
QJsonObject validInvite(int saltSize = 16, int proofSize = 32)
{
    return withType(QStringLiteral("invite"),
                    {{QStringLiteral("name"), QStringLiteral("lb-teacher-lab")},
                     {QStringLiteral("teacher"), QStringLiteral("Ms Teacher")},
                     {QStringLiteral("thost"), QStringLiteral("lab-teacher")},
                     {QStringLiteral("pem"), QString::fromUtf8(fixturePem())},
                     {QStringLiteral("salt"), QString::fromLatin1(QByteArray(saltSize, 's').toBase64())},
                     {QStringLiteral("proof"), QString::fromLatin1(QByteArray(proofSize, 'p').toBase64())}});
}

// QJsonValue::Undefined means remove the key, which is how rows express a missing field; any other
// value replaces or adds it.
QJsonObject changed(QJsonObject object, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined()) {
        object.remove(key);
    } else {
        object.insert(key, value);
    }
    return object;
}

// Flattening lets a row name one field by string and lets encodeThenDecode compare two peers as a
// whole.
QVariantMap fields(const LbxPairing::Peer& peer)
{
    return {{QStringLiteral("host"), peer.host}, {QStringLiteral("os"), peer.os},
            {QStringLiteral("user"), peer.user}, {QStringLiteral("ver"), peer.ver},
            {QStringLiteral("mac"), peer.mac},   {QStringLiteral("address"), peer.address},
            {QStringLiteral("port"), peer.port}, {QStringLiteral("paired"), peer.paired},
            {QStringLiteral("inv"), peer.inv}};
}

// Salt and proof stay raw bytes here, so rows compare them as QByteArray rather than as base64
// text.
QVariantMap fields(const LbxPairing::Invite& invite)
{
    return {{QStringLiteral("name"), invite.name},   {QStringLiteral("teacher"), invite.teacher},
            {QStringLiteral("thost"), invite.thost}, {QStringLiteral("pem"), invite.pem},
            {QStringLiteral("salt"), invite.salt},   {QStringLiteral("proof"), invite.proof}};
}

// The raw SHA-256 digest that the openssl program computes over the data.
QByteArray opensslSha256(const QByteArray& data)
{
    QProcess openssl;
    // With -binary the output is the 32 raw digest bytes, not hex text, which is what proof is
    // compared against.
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary")});
    if (!openssl.waitForStarted()) {
        return {};
    }
    openssl.write(data);
    // Closing the write channel signals end of input; without it openssl keeps waiting and
    // waitForFinished times out.
    openssl.closeWriteChannel();
    // A failed start, a 30 second timeout or a non-zero exit all give an empty array, which the
    // caller's size check of 32 then reports.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        return {};
    }
    return openssl.readAllStandardOutput();
}

}

class LbxPairingMessagesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // An empty or wrong fixture would otherwise show up as puzzling invite rejections, so the
        // key header is checked once up front.
        QVERIFY(fixturePem().startsWith("-----BEGIN PUBLIC KEY-----"));
    }

    // Every message kind through one table: whether the decoder takes it and, when it names one,
    // the value of one field afterwards ("r" for a result).
    void decode_data()
    {
        // type selects the decoder in decode; an empty field means only acceptance is checked;
        // value is compared as a QVariant, so its type (QString or QByteArray) must match the
        // decoded member.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");

        const auto result = QStringLiteral("result");
        const auto here = QStringLiteral("here");
        const auto invite = QStringLiteral("invite");
        const auto discover = QStringLiteral("discover");
        const auto r = QStringLiteral("r");
        // Builds a result message with "r" set to the value, or without "r" when the value is
        // Undefined.
        const auto resultWith = [](const QJsonValue& value) {
            return line(changed(withType(QStringLiteral("result")), QStringLiteral("r"), value));
        };

        // The rows expect any r outside 0 to 11, non-integral, textual or missing to decode as 12,
        // the catch-all that resultText shows as "Failed"; accepted is not checked for results
        // because decodeResult returns a value, not a flag.
        QTest::newRow("r 13") << result << resultWith(13) << true << r << QVariant(12);
        QTest::newRow("r -1") << result << resultWith(-1) << true << r << QVariant(12);
        QTest::newRow("r 1.5") << result << resultWith(1.5) << true << r << QVariant(12);
        QTest::newRow("r text") << result << resultWith(QStringLiteral("1")) << true << r << QVariant(12);
        QTest::newRow("r missing") << result << resultWith(QJsonValue::Undefined) << true << r << QVariant(12);
        QTest::newRow("r 0") << result << resultWith(0) << true << r << QVariant(0);
        QTest::newRow("r 11") << result << resultWith(11) << true << r << QVariant(11);
        // Written as raw bytes because QJsonDocument would serialise 1.0 as 1; a float literal
        // equal to an integer is expected to count as that integer.
        QTest::newRow("r 1.0") << result << QByteArray(R"({"lbp":1,"t":"result","r":1.0})") << true << r << QVariant(1);
        // 4294967297 is 2^32 + 1, so a decoder that truncated to 32 bits would read 1; the row
        // expects 12 instead.
        QTest::newRow("r beyond int") << result << resultWith(4294967297.0) << true << r << QVariant(12);
        // A message of another type that carries "r" is still expected to give the catch-all 12.
        QTest::newRow("result of another type") << result << line(withType(invite, {{r, 1}})) << true << r
                                                << QVariant(12);

        // Ports 1 to 65535 are accepted and 0, 65536 or a missing port rejected; the port 0 row
        // also expects the field to read 0 after the rejection.
        QTest::newRow("port 0") << here << line(changed(validHere(), QStringLiteral("port"), 0)) << false
                                << QStringLiteral("port") << QVariant(0);
        QTest::newRow("port 65536") << here << line(changed(validHere(), QStringLiteral("port"), 65536)) << false
                                    << QString() << QVariant();
        QTest::newRow("port missing")
            << here << line(changed(validHere(), QStringLiteral("port"), QJsonValue::Undefined)) << false << QString()
            << QVariant();
        QTest::newRow("port 65535") << here << line(changed(validHere(), QStringLiteral("port"), 65535)) << true
                                    << QStringLiteral("port") << QVariant(65535);
        // Defaults differ per flag: a missing or non-boolean inv reads as true, a missing paired
        // as false.
        QTest::newRow("inv missing") << here << line(changed(validHere(), QStringLiteral("inv"), QJsonValue::Undefined))
                                     << true << QStringLiteral("inv") << QVariant(true);
        QTest::newRow("inv not boolean") << here << line(changed(validHere(), QStringLiteral("inv"), 0)) << true
                                         << QStringLiteral("inv") << QVariant(true);
        QTest::newRow("paired missing")
            << here << line(changed(validHere(), QStringLiteral("paired"), QJsonValue::Undefined)) << true
            << QStringLiteral("paired") << QVariant(false);
        // Over-long strings are cut rather than rejected: host to 255 characters, ver to 64, mac
        // to 32; a non-string user becomes empty.
        QTest::newRow("host cut") << here << line(changed(validHere(), QStringLiteral("host"), QString(300, 'h')))
                                  << true << QStringLiteral("host") << QVariant(QString(255, 'h'));
        QTest::newRow("ver cut") << here << line(changed(validHere(), QStringLiteral("ver"), QString(65, 'v'))) << true
                                 << QStringLiteral("ver") << QVariant(QString(64, 'v'));
        QTest::newRow("mac cut") << here << line(changed(validHere(), QStringLiteral("mac"), QString(33, 'm'))) << true
                                 << QStringLiteral("mac") << QVariant(QString(32, 'm'));
        QTest::newRow("user not a string") << here << line(changed(validHere(), QStringLiteral("user"), 5)) << true
                                           << QStringLiteral("user") << QVariant(QString());
        // address is not part of the message, so the decoder is expected to leave the value that
        // decode preset.
        QTest::newRow("address untouched") << here << line(validHere()) << true << QStringLiteral("address")
                                           << QVariant(QStringLiteral("set by the receiver"));

        const auto name = QStringLiteral("name");
        // Names of 1 to 64 characters pass; the rows below expect rejection for dots, path parts,
        // line feed, carriage return, leading blank, non-ASCII letters and emptiness. The 65 row
        // also expects the over-long name to remain in the struct although decoding returned
        // false.
        QTest::newRow("name 65") << invite << line(changed(validInvite(), name, QString(65, 'n'))) << false
                                 << name << QVariant(QString(65, 'n'));
        QTest::newRow("name 64") << invite << line(changed(validInvite(), name, QString(64, 'n'))) << true << name
                                 << QVariant(QString(64, 'n'));
        QTest::newRow("name with dot") << invite << line(changed(validInvite(), name, QStringLiteral("a.b"))) << false
                                       << QString() << QVariant();
        QTest::newRow("name leading elsewhere")
            << invite << line(changed(validInvite(), name, QStringLiteral("../key"))) << false << QString() << QVariant();
        QTest::newRow("name with trailing line feed")
            << invite << line(changed(validInvite(), name, QStringLiteral("lb-teacher\n"))) << false << QString()
            << QVariant();
        QTest::newRow("name with trailing carriage return")
            << invite << line(changed(validInvite(), name, QStringLiteral("lb-teacher\r"))) << false << QString()
            << QVariant();
        QTest::newRow("name with leading blank")
            << invite << line(changed(validInvite(), name, QStringLiteral(" lb-teacher"))) << false << QString()
            << QVariant();
        QTest::newRow("name with non-ASCII letter")
            << invite << line(changed(validInvite(), name, QStringLiteral("lb-j\u00f6rg"))) << false << QString()
            << QVariant();
        QTest::newRow("name empty") << invite << line(changed(validInvite(), name, QString())) << false << QString()
                                    << QVariant();
        // teacher is cut to 128 characters and thost to 255, with the message still accepted.
        QTest::newRow("teacher 200") << invite
                                     << line(changed(validInvite(), QStringLiteral("teacher"), QString(200, 't')))
                                     << true << QStringLiteral("teacher") << QVariant(QString(128, 't'));
        QTest::newRow("thost cut") << invite << line(changed(validInvite(), QStringLiteral("thost"), QString(256, 'x')))
                                   << true << QStringLiteral("thost") << QVariant(QString(255, 'x'));
        // The rows expect a raw salt of at least 8 bytes, a proof of exactly 32 bytes and a
        // non-empty pem.
        QTest::newRow("salt 7") << invite << line(validInvite(7)) << false << QString() << QVariant();
        QTest::newRow("salt 8") << invite << line(validInvite(8)) << true << QStringLiteral("salt")
                                << QVariant(QByteArray(8, 's'));
        QTest::newRow("proof 31") << invite << line(validInvite(16, 31)) << false << QString() << QVariant();
        QTest::newRow("proof 33") << invite << line(validInvite(16, 33)) << false << QString() << QVariant();
        QTest::newRow("pem empty") << invite << line(changed(validInvite(), QStringLiteral("pem"), QString())) << false
                                   << QString() << QVariant();
        // The five four-character groups are expected to yield 15 's' bytes, so the characters
        // between them are skipped rather than causing rejection; 15 bytes also meets the 8-byte
        // minimum.
        QTest::newRow("salt with stray characters")
            << invite
            << line(changed(validInvite(), QStringLiteral("salt"),
                            QStringLiteral("c3Nz!c3Nz c3Nz\nc3Nz*c3Nz")))
            << true << QStringLiteral("salt") << QVariant(QByteArray(15, 's'));
        // pem is kept as UTF-8 bytes: the single character é becomes the two bytes c3 a9.
        QTest::newRow("pem as UTF-8") << invite
                                      << line(changed(validInvite(), QStringLiteral("pem"), QStringLiteral("k\u00e9y")))
                                      << true << QStringLiteral("pem") << QVariant(QByteArray("k\xc3\xa9y"));

        // Exactly one byte over the limit, and exactly at it: valid JSON either way.
        auto padded = validHere();
        // Mutates padded and returns its framed line; 'h' is one UTF-8 byte and needs no escaping,
        // so each added character adds exactly one byte.
        const auto paddedSize = [&padded](int hostSize) {
            padded.insert(QStringLiteral("host"), QString(hostSize, 'h'));
            return line(padded);
        };
        // overhead is the framed length with an empty host, so overhead + n bytes needs n host
        // characters; the size counted includes the trailing line feed.
        const auto overhead = paddedSize(0).size();
        // 65537 bytes are rejected and 65536 accepted, and the accepted host is still cut to 255
        // characters.
        QTest::newRow("65537 bytes") << here << paddedSize(65537 - int(overhead)) << false << QString() << QVariant();
        QTest::newRow("65536 bytes") << here << paddedSize(65536 - int(overhead)) << true << QStringLiteral("host")
                                     << QVariant(QString(255, 'h'));

        // Blanks, tabs, carriage returns and blank lines around the message are tolerated, and the
        // closing line feed is optional.
        QTest::newRow("wrapped in blanks") << here << (" \t\r\n" + line(validHere()) + "\r\n  \n") << true
                                           << QStringLiteral("port") << QVariant(21591);
        QTest::newRow("without line feed") << here << line(validHere()).trimmed() << true << QStringLiteral("port")
                                           << QVariant(21591);
        // lbp must be the number 1: the text "1", 2 or a missing lbp is rejected; likewise t is
        // required and case-sensitive.
        QTest::newRow("lbp text") << here << line(changed(validHere(), QStringLiteral("lbp"), QStringLiteral("1")))
                                  << false << QString() << QVariant();
        QTest::newRow("lbp 2") << here << line(changed(validHere(), QStringLiteral("lbp"), 2)) << false << QString()
                               << QVariant();
        QTest::newRow("lbp missing") << here << line(changed(validHere(), QStringLiteral("lbp"), QJsonValue::Undefined))
                                     << false << QString() << QVariant();
        QTest::newRow("t Invite") << invite << line(changed(validInvite(), QStringLiteral("t"), QStringLiteral("Invite")))
                                  << false << QString() << QVariant();
        QTest::newRow("t missing") << invite << line(changed(validInvite(), QStringLiteral("t"), QJsonValue::Undefined))
                                   << false << QString() << QVariant();
        // A top-level array, non-JSON text and empty input are all rejected.
        QTest::newRow("array") << here << QByteArray("[") + line(validHere()).trimmed() + "]" << false << QString()
                               << QVariant();
        QTest::newRow("no JSON") << here << QByteArray("here port=21591\n") << false << QString() << QVariant();
        QTest::newRow("empty") << discover << QByteArray() << false << QString() << QVariant();

        // fp is read when present, cut to 64 characters when longer, and empty when absent.
        QTest::newRow("discover") << discover
                                  << line(withType(discover, {{QStringLiteral("fp"), QStringLiteral("AB12-CD34")}}))
                                  << true << QStringLiteral("fp") << QVariant(QStringLiteral("AB12-CD34"));
        QTest::newRow("discover fp cut") << discover
                                         << line(withType(discover, {{QStringLiteral("fp"), QString(70, 'F')}}))
                                         << true << QStringLiteral("fp") << QVariant(QString(64, 'F'));
        QTest::newRow("discover without fp") << discover << line(withType(discover)) << true << QStringLiteral("fp")
                                             << QVariant(QString());
        // A message of another type is rejected, and fingerprint must keep the preset "unchanged",
        // showing nothing was written.
        QTest::newRow("discover of another type") << discover << line(withType(here)) << false << QStringLiteral("fp")
                                                  << QVariant(QStringLiteral("unchanged"));
    }

    // Presets address and fingerprint so rows can tell whether the decoder wrote them.
    void decode()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);
        QFETCH(QString, field);
        QFETCH(QVariant, value);

        QVariantMap read;
        if (type == QLatin1String("result")) {
            // The Result is stored as int so it compares equal to the row's QVariant(int).
            read.insert(QStringLiteral("r"), int(LbxPairing::decodeResult(data)));
        } else if (type == QLatin1String("discover")) {
            QString fingerprint = QStringLiteral("unchanged");
            QCOMPARE(LbxPairing::decodeDiscover(data, &fingerprint), accepted);
            read.insert(QStringLiteral("fp"), fingerprint);
        } else if (type == QLatin1String("here")) {
            LbxPairing::Peer peer;
            peer.address = QStringLiteral("set by the receiver");
            QCOMPARE(LbxPairing::decodeHere(data, &peer), accepted);
            read = fields(peer);
        } else {
            LbxPairing::Invite invite;
            QCOMPARE(LbxPairing::decodeInvite(data, &invite), accepted);
            read = fields(invite);
        }

        // Rows that only check acceptance leave field empty and skip this comparison.
        if (!field.isEmpty()) {
            QCOMPARE(read.value(field), value);
        }
    }

    void encodeThenDecode()
    {
        const auto isOneLine = [](const QByteArray& data) {
            // A valid frame has exactly one line feed, at the end, and carries "lbp" as the number
            // 1.
            return data.endsWith('\n') && data.count('\n') == 1 && QJsonDocument::fromJson(data).object().value(
                                                                           QStringLiteral("lbp")) == QJsonValue(1);
        };

        const auto discover = LbxPairing::encodeDiscover(QStringLiteral("0123-4567-89AB-CDEF"));
        QVERIFY(isOneLine(discover));
        QString fingerprint;
        QVERIFY(LbxPairing::decodeDiscover(discover, &fingerprint));
        QCOMPARE(fingerprint, QStringLiteral("0123-4567-89AB-CDEF"));
        // A discover line must be rejected by decodeHere even with a null output pointer,
        // returning false rather than crashing.
        QVERIFY(!LbxPairing::decodeHere(discover, nullptr));

        LbxPairing::Peer peer;
        peer.host = QStringLiteral("pc-07");
        peer.os = QStringLiteral("Debian GNU/Linux 12 (bookworm)");
        peer.user = QStringLiteral("student");
        peer.ver = QStringLiteral("4.11.4");
        peer.mac = QStringLiteral("52:54:00:12:34:56");
        peer.address = QStringLiteral("192.0.2.7");
        peer.port = 21593;
        peer.paired = true;
        peer.inv = false;
        const auto hereLine = LbxPairing::encodeHere(peer);
        QVERIFY(isOneLine(hereLine));
        // address is not encoded, so it is copied back before comparing; every other Peer field
        // must survive the round trip.
        QVERIFY(!hereLine.contains("address"));
        LbxPairing::Peer readPeer;
        QVERIFY(LbxPairing::decodeHere(hereLine, &readPeer));
        readPeer.address = peer.address;
        QCOMPARE(fields(readPeer), fields(peer));

        LbxPairing::Invite invite;
        invite.name = QStringLiteral("lb-teacher-lab");
        // A non-ASCII teacher name checks that UTF-8 survives encoding and decoding.
        invite.teacher = QStringLiteral("Jörg Lehrer");
        invite.thost = QStringLiteral("lab-teacher");
        invite.pem = fixturePem();
        invite.salt = LbxPairing::newSalt();
        invite.proof = LbxPairing::proof(QStringLiteral("0427"), invite.salt, invite.pem);
        const auto inviteLine = LbxPairing::encodeInvite(invite);
        QVERIFY(isOneLine(inviteLine));
        // The salt travels as standard base64 of its raw bytes.
        QCOMPARE(QJsonDocument::fromJson(inviteLine).object().value(QStringLiteral("salt")).toString(),
                 QString::fromLatin1(invite.salt.toBase64()));
        LbxPairing::Invite readInvite;
        QVERIFY(LbxPairing::decodeInvite(inviteLine, &readInvite));
        QCOMPARE(fields(readInvite), fields(invite));

        // Every integer from Pending through Failed is cast to a Result, encoded and decoded back
        // to the same value.
        for (int value = LbxPairing::Pending; value <= LbxPairing::Failed; ++value) {
            const auto resultLine = LbxPairing::encodeResult(LbxPairing::Result(value));
            QVERIFY(isOneLine(resultLine));
            QCOMPARE(int(LbxPairing::decodeResult(resultLine)), value);
        }
        // Pins the exact bytes: keys appear in alphabetical order, as QJsonObject serialises them,
        // and AlreadyPaired is 10.
        QCOMPARE(LbxPairing::encodeResult(LbxPairing::AlreadyPaired), QByteArray("{\"lbp\":1,\"r\":10,\"t\":\"result\"}\n"));
    }

    void resultText_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");

        // 12 and any out-of-range value read "Failed"; the waiting text ends in the single
        // ellipsis character, and resultText checks that three dots never appear instead.
        QTest::newRow("0") << 0 << QStringLiteral("Waiting for the student to accept\u2026");
        QTest::newRow("1") << 1 << QStringLiteral("Connected");
        QTest::newRow("4") << 4 << QStringLiteral("Wrong pairing code");
        QTest::newRow("8") << 8 << QStringLiteral("A different key with the same name is trusted already");
        QTest::newRow("10") << 10 << QStringLiteral("Connected (already paired)");
        QTest::newRow("11") << 11 << QStringLiteral("Temporarily blocked (too many wrong codes)");
        QTest::newRow("12") << 12 << QStringLiteral("Failed");
        QTest::newRow("13") << 13 << QStringLiteral("Failed");
        QTest::newRow("-1") << -1 << QStringLiteral("Failed");
    }

    void resultText()
    {
        QFETCH(int, result);
        QFETCH(QString, text);

        QCOMPARE(LbxPairing::resultText(LbxPairing::Result(result)), text);
        QVERIFY(!LbxPairing::resultText(LbxPairing::Result(result)).contains(QStringLiteral("...")));
    }

    void codesAndSalts()
    {
        // Anchored at both ends, so a code must be exactly four ASCII digits with nothing around
        // it.
        static const QRegularExpression fourDigits(QStringLiteral("^[0-9]{4}$"));
        bool leadingZero = false;
        QSet<QString> codes;
        for (int i = 0; i < 3000; ++i) {
            const auto code = LbxPairing::newCode();
            QVERIFY2(fourDigits.match(code).hasMatch(), qPrintable(code));
            leadingZero = leadingZero || code.startsWith(QLatin1Char('0'));
            codes.insert(code);
        }
        // A tenth of all codes lies below 1000; thousands of draws spread over the whole range.
        QVERIFY(leadingZero);
        // 3000 draws from 10000 possible codes; more than 1000 distinct values shows the codes are
        // not drawn from a narrow subset.
        QVERIFY(codes.size() > 1000);

        const auto salt = LbxPairing::newSalt();
        // Salts are 16 bytes, and two successive calls must differ.
        QCOMPARE(salt.size(), 16);
        QVERIFY(salt != LbxPairing::newSalt());
    }

    void proofAndFingerprintMatchOpenssl()
    {
        const auto pem = fixturePem();
        const auto trimmedPem = pem.trimmed();
        // The fixed salt includes 00 and ff bytes, so non-printable bytes are covered.
        const auto salt = QByteArray::fromHex("00ff10203040506070809a0b0c0d0e20");

        // The proof is expected to be SHA-256 over the salt, then the code text, then the trimmed
        // PEM, concatenated with no separator.
        const auto expectedProof = opensslSha256(salt + "0427" + trimmedPem);
        QCOMPARE(expectedProof.size(), 32);
        QCOMPARE(LbxPairing::proof(QStringLiteral("0427"), salt, trimmedPem), expectedProof);
        // The code and PEM are expected to be trimmed before hashing, so surrounding whitespace
        // makes no difference.
        QCOMPARE(LbxPairing::proof(QStringLiteral(" 0427\t\n"), salt, pem + "\r\n"), expectedProof);
        // The salt is not trimmed: a trailing blank changes the proof.
        QVERIFY(LbxPairing::proof(QStringLiteral("0427"), salt + ' ', trimmedPem) != expectedProof);
        QVERIFY(LbxPairing::proof(QStringLiteral("0428"), salt, trimmedPem) != expectedProof);

        const auto hex = QString::fromLatin1(opensslSha256(trimmedPem).toHex().toUpper());
        QCOMPARE(hex.size(), 64);
        // The fingerprint is the first 16 uppercase hex digits of SHA-256 over the trimmed PEM, in
        // four groups of four joined by hyphens, 16 + 3 = 19 characters.
        const auto expectedFingerprint =
            QStringLiteral("%1-%2-%3-%4").arg(hex.mid(0, 4), hex.mid(4, 4), hex.mid(8, 4), hex.mid(12, 4));
        QCOMPARE(LbxPairing::fingerprint(pem), expectedFingerprint);
        QCOMPARE(LbxPairing::fingerprint(trimmedPem), expectedFingerprint);
        QCOMPARE(LbxPairing::fingerprint(pem + "\n\n"), expectedFingerprint);
        QCOMPARE(expectedFingerprint.size(), 19);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxPairingMessagesTest)
#include "test_lbxpairingmessages.moc"
