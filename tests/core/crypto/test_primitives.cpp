#include <QBuffer>
#include <QCryptographicHash>
#include <QtTest>

#include "AesGcm.h"
#include "Ed25519.h"
#include "Hash.h"
#include "Random.h"
#include "SecureArray.h"
#include "TestEnvironment.h"
#include "X25519KeyPair.h"

using namespace crypto;

// Digests, random bytes, Ed25519, X25519, AES-256-GCM and the secure byte array.
class PrimitivesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hashes_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("sha256");
        QTest::addColumn<QByteArray>("sha512");
        QTest::newRow("abc") << QByteArray("abc")
                             << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                             << QByteArray("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                           "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
        QTest::newRow("empty") << QByteArray()
                               << QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
                               << QByteArray("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                             "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    }

    void hashes()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, sha256);
        QFETCH(QByteArray, sha512);
        QCOMPARE(Hash::sha256(data).toHex(), sha256);
        QCOMPARE(Hash::sha512(data).toHex(), sha512);
    }

    void hashOfDevice()
    {
        // Larger than one read chunk, and not a multiple of it.
        QByteArray data(200 * 1024 + 17, '\0');
        for (int i = 0; i < data.size(); ++i) {
            data[i] = char(i * 7);
        }
        QBuffer buffer(&data);
        QVERIFY(buffer.open(QBuffer::ReadOnly));
        QCOMPARE(Hash::sha256(&buffer), QCryptographicHash::hash(data, QCryptographicHash::Sha256));

        QBuffer closed(&data);
        QVERIFY(Hash::sha256(&closed).isEmpty());
        QVERIFY(Hash::sha256(static_cast<QIODevice*>(nullptr)).isEmpty());
    }

    void randomBytes()
    {
        QCOMPARE(Random::bytes(1).size(), 1);
        QCOMPARE(Random::bytes(100000).size(), 100000);
        QVERIFY(Random::bytes(0).isEmpty());
        QVERIFY(Random::bytes(-1).isEmpty());
        QVERIFY(Random::bytes(32) != Random::bytes(32));
    }

    void ed25519_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");

        // RFC 8032, section 7.1, tests 1 and 2.
        QTest::newRow("empty message")
            << QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
            << QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("one byte")
            << QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
            << QByteArray::fromHex("72")
            << QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    }

    void ed25519()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);

        QVERIFY(Ed25519::verify(publicKey, message, signature));

        QVERIFY(!Ed25519::verify(publicKey, message + 'x', signature));
        auto tampered = signature;
        tampered[3] = char(tampered[3] ^ 0x01);
        QVERIFY(!Ed25519::verify(publicKey, message, tampered));
        auto otherKey = publicKey;
        otherKey[0] = char(otherKey[0] ^ 0x01);
        QVERIFY(!Ed25519::verify(otherKey, message, signature));

        QVERIFY(!Ed25519::verify(publicKey, message, signature.left(63)));
        QVERIFY(!Ed25519::verify(publicKey, message, signature + '\0'));
        QVERIFY(!Ed25519::verify(publicKey.left(31), message, signature));
        QVERIFY(!Ed25519::verify(publicKey + '\0', message, signature));
    }

    void x25519()
    {
        const auto alice = X25519KeyPair::generate();
        const auto bob = X25519KeyPair::generate();
        QVERIFY(!alice.isNull());
        QVERIFY(!bob.isNull());
        QCOMPARE(alice.publicKey().size(), 32);
        QVERIFY(alice.publicKey() != bob.publicKey());

        const auto aliceSecret = alice.sharedSecret(bob.publicKey());
        QCOMPARE(aliceSecret.size(), 32);
        QCOMPARE(bob.sharedSecret(alice.publicKey()), aliceSecret);

        const auto eve = X25519KeyPair::generate();
        QVERIFY(eve.sharedSecret(bob.publicKey()) != aliceSecret);

        // Copies share the key.
        const auto copy = alice;
        QCOMPARE(copy.sharedSecret(bob.publicKey()), aliceSecret);
    }

    void x25519Refusals()
    {
        const auto pair = X25519KeyPair::generate();
        const auto peer = X25519KeyPair::generate().publicKey();
        QVERIFY(pair.sharedSecret(peer.left(31)).isEmpty());
        QVERIFY(pair.sharedSecret(peer + '\0').isEmpty());
        QVERIFY(pair.sharedSecret({}).isEmpty());
        // A point of small order would make the secret all zeros, whatever our own key.
        QVERIFY(pair.sharedSecret(QByteArray(32, '\0')).isEmpty());

        const X25519KeyPair null;
        QVERIFY(null.isNull());
        QVERIFY(null.publicKey().isEmpty());
        QVERIFY(null.sharedSecret(peer).isEmpty());
    }

    void aesGcmRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("plainText");
        QTest::addColumn<QByteArray>("associatedData");
        QTest::newRow("master key") << Random::bytes(30) << QByteArray("token");
        QTest::newRow("empty plain text") << QByteArray() << QByteArray("token");
        QTest::newRow("no associated data") << QByteArray(1000, 'p') << QByteArray();
    }

    void aesGcmRoundTrip()
    {
        QFETCH(QByteArray, plainText);
        QFETCH(QByteArray, associatedData);
        const auto key = Random::bytes(32);

        const auto sealed = AesGcm::seal(key, plainText, associatedData);
        QCOMPARE(sealed.size(), plainText.size() + 28);
        const auto again = AesGcm::seal(key, plainText, associatedData);
        QVERIFY(sealed.left(12) != again.left(12));

        bool ok = false;
        QCOMPARE(AesGcm::open(key, sealed, associatedData, &ok), plainText);
        QVERIFY(ok);
        QCOMPARE(AesGcm::open(key, again, associatedData), plainText);
    }

    void aesGcmKnownAnswer()
    {
        // AES-256 with a zero key and a zero IV: test cases 13 and 14 of McGrew and Viega's GCM test vectors.
        const QByteArray key(32, '\0');
        bool ok = false;
        QCOMPARE(AesGcm::open(key, QByteArray::fromHex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b"), {}, &ok),
                 QByteArray());
        QVERIFY(ok);
        QCOMPARE(AesGcm::open(key, QByteArray::fromHex("000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18"
                                                      "d0d1c8a799996bf0265b98b5d48ab919")),
                 QByteArray(16, '\0'));
    }

    void aesGcmTampering()
    {
        const auto key = Random::bytes(32);
        const auto plainText = Random::bytes(30);
        const auto sealed = AesGcm::seal(key, plainText, "token");
        QCOMPARE(sealed.size(), 58);

        // One flipped bit anywhere: in the IV, the cipher text or the tag.
        for (int bit = 0; bit < sealed.size() * 8; bit += 7) {
            auto tampered = sealed;
            tampered[bit / 8] = char(tampered[bit / 8] ^ (1 << (bit % 8)));
            bool ok = true;
            QVERIFY2(AesGcm::open(key, tampered, "token", &ok).isEmpty(), qPrintable(QString::number(bit)));
            QVERIFY(!ok);
        }

        auto otherKey = key;
        otherKey[0] = char(otherKey[0] ^ 0x01);
        bool ok = true;
        QVERIFY(AesGcm::open(otherKey, sealed, "token", &ok).isEmpty());
        QVERIFY(!ok);
        QVERIFY(AesGcm::open(key, sealed, "other token").isEmpty());
        QVERIFY(AesGcm::open(key, sealed, {}).isEmpty());
        QVERIFY(AesGcm::open(key, sealed.left(57), "token").isEmpty());
        QVERIFY(AesGcm::open(key, sealed.left(27), "token").isEmpty());
        QVERIFY(AesGcm::open(key.left(31), sealed, "token").isEmpty());
        QVERIFY(AesGcm::seal(key.left(31), plainText).isEmpty());
        QVERIFY(AesGcm::seal(key + '\0', plainText).isEmpty());
    }

    void secureArray()
    {
        SecureArray secret("password");
        QCOMPARE(secret.size(), 8);
        QCOMPARE(secret.toString(), QStringLiteral("password"));

        secret.resize(4);
        QCOMPARE(secret.toByteArray(), QByteArray("pass"));
        secret.resize(6);
        QCOMPARE(secret.toByteArray(), QByteArray("pass\0\0", 6));
        secret.resize(-1);
        QVERIFY(secret.isEmpty());

        const SecureArray sized(3, 'x');
        QCOMPARE(sized.toByteArray(), QByteArray("xxx"));

        QByteArray buffer("token");
        const SecureArray taken(std::move(buffer));
        QCOMPARE(taken.toByteArray(), QByteArray("token"));

        QVERIFY(SecureArray("a") == SecureArray(QByteArray("a")));
        QVERIFY(SecureArray("a") != SecureArray("b"));
        QVERIFY(SecureArray("a") != SecureArray("ab"));
        QVERIFY(SecureArray() == SecureArray(""));

        auto copy = taken;
        copy.data()[0] = 'T';
        QCOMPARE(taken.toByteArray(), QByteArray("token"));
        copy.clear();
        QVERIFY(copy.isEmpty());
    }
};

CORLAN_TEST_GUILESS_MAIN(PrimitivesTest)
#include "test_primitives.moc"
