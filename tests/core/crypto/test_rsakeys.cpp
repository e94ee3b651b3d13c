#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "PrivateKey.h"
#include "PublicKey.h"
#include "TestEnvironment.h"

using crypto::PrivateKey;
using crypto::PublicKey;
using crypto::SecureArray;

// RSA keys in and out of PEM, OAEP and PKCS#1 v1.5 signatures; the openssl command-line tool makes
// the fixtures and checks that our formats are the standard ones.
class RsaKeysTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));

        m_key = PrivateKey::generate();
        QVERIFY(!m_key.isNull());
        QVERIFY(m_key.isPrivate());
        m_publicKey = m_key.toPublicKey();
        QVERIFY(!m_publicKey.isNull());

        m_otherKey = PrivateKey::fromPEMFile(QStringLiteral(":/core/default-pkey.pem"));
        QVERIFY(!m_otherKey.isNull());

        QVERIFY(m_key.toPEMFile(path("pkcs8.pem")));
        QVERIFY(m_publicKey.toPEMFile(path("spki.pem")));
        if (!m_openssl.isEmpty()) {
            openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                     QStringLiteral("-out"), path("ed25519.pem")});
            QVERIFY(QFile::exists(path("ed25519.pem")));
        }
    }

    void generatedKey()
    {
        QCOMPARE(m_key.bitSize(), 4096);
        QCOMPARE(m_publicKey.bitSize(), 4096);
        requireOpenssl();
        const auto text = openssl({QStringLiteral("pkey"), QStringLiteral("-in"), path("pkcs8.pem"),
                                   QStringLiteral("-noout"), QStringLiteral("-text")});
        QVERIFY(text.contains("publicExponent: 65537"));
    }

    void writtenForms()
    {
        const auto privatePem = m_key.toPEM().toByteArray();
        QVERIFY(privatePem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
        QVERIFY(privatePem.endsWith("-----END PRIVATE KEY-----\n"));

        const auto publicPem = m_publicKey.toPEM();
        QVERIFY(publicPem.startsWith(QLatin1String("-----BEGIN PUBLIC KEY-----\n")));
        QVERIFY(publicPem.endsWith(QLatin1String("-----END PUBLIC KEY-----\n")));
        // Fingerprints hash the PEM text: it must not depend on how the key came about.
        QCOMPARE(PublicKey::fromPEM(publicPem).toPEM(), publicPem);
        QCOMPARE(PrivateKey::fromPEM(m_key.toPEM()).toPublicKey().toPEM(), publicPem);

        const auto der = m_publicKey.toDER();
        QVERIFY(!der.isEmpty());
        QCOMPARE(PublicKey::fromDER(der), m_publicKey);
        QCOMPARE(PublicKey::fromDER(der.left(der.size() - 1)).isNull(), true);

        QFile privateFile(path("pkcs8.pem"));
        QVERIFY(privateFile.open(QFile::ReadOnly));
        QCOMPARE(privateFile.readAll(), privatePem);
        QCOMPARE(privateFile.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());

        if (!m_openssl.isEmpty()) {
            QCOMPARE(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), path("pkcs8.pem"), QStringLiteral("-pubout")}),
                     publicPem.toUtf8());
        }
    }

    void loading_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("isPrivate");
        QTest::addColumn<bool>("isPublic");

        const auto in = QStringLiteral("-in");
        QTest::newRow("PKCS#8 private") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("pkcs8.pem")} << true
                                        << false;
        QTest::newRow("PKCS#1 private") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("pkcs8.pem"),
                                                       QStringLiteral("-traditional")}
                                        << true << false;
        QTest::newRow("SPKI public") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("pkcs8.pem"),
                                                    QStringLiteral("-pubout")}
                                     << false << true;
        QTest::newRow("PKCS#1 public") << QStringList{QStringLiteral("rsa"), in, QStringLiteral("pkcs8.pem"),
                                                      QStringLiteral("-RSAPublicKey_out")}
                                       << false << true;
        QTest::newRow("encrypted private") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("pkcs8.pem"),
                                                          QStringLiteral("-aes256"), QStringLiteral("-passout"),
                                                          QStringLiteral("pass:secret")}
                                           << false << false;
        QTest::newRow("Ed25519 private") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("ed25519.pem")}
                                         << false << false;
        QTest::newRow("Ed25519 public") << QStringList{QStringLiteral("pkey"), in, QStringLiteral("ed25519.pem"),
                                                       QStringLiteral("-pubout")}
                                        << false << false;
    }

    void loading()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, isPrivate);
        QFETCH(bool, isPublic);
        requireOpenssl();

        for (auto& argument : arguments) {
            if (argument.endsWith(QLatin1String(".pem"))) {
                argument = path(argument);
            }
        }
        const auto pem = openssl(arguments);
        const auto file = path(QStringLiteral("loaded.pem"));
        writeFile(file, pem);

        // PKCS#1 text passes through the converter: the key itself must come out unchanged.
        const auto privateKey = PrivateKey::fromPEM(pem);
        QCOMPARE(privateKey.isNull(), !isPrivate);
        QCOMPARE(PrivateKey::fromPEMFile(file).isNull(), !isPrivate);
        if (isPrivate) {
            QCOMPARE(privateKey.toPublicKey(), m_publicKey);
            QCOMPARE(privateKey.toPEM(), m_key.toPEM());
        }

        const auto publicKey = PublicKey::fromPEM(QString::fromUtf8(pem));
        QCOMPARE(publicKey.isNull(), !isPublic);
        QCOMPARE(PublicKey::fromPEMFile(file).isNull(), !isPublic);
        if (isPublic) {
            QCOMPARE(publicKey, m_publicKey);
            QCOMPARE(publicKey.toPEM(), m_publicKey.toPEM());
        }
    }

    void refusedInput_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
        QTest::newRow("text") << QByteArray("hello");
    }

    void refusedInput()
    {
        QFETCH(QByteArray, data);
        QVERIFY(PrivateKey::fromPEM(data).isNull());
        QVERIFY(PublicKey::fromPEM(QString::fromUtf8(data)).isNull());
        QVERIFY(PublicKey::fromDER(data).isNull());

        const auto file = path(QStringLiteral("refused.pem"));
        writeFile(file, data);
        QVERIFY(PrivateKey::fromPEMFile(file).isNull());
        QVERIFY(PublicKey::fromPEMFile(file).isNull());
        QVERIFY(PrivateKey::fromPEMFile(path(QStringLiteral("missing.pem"))).isNull());
        QVERIFY(PrivateKey::fromPEMFile(QString()).isNull());
    }

    void nullKeys()
    {
        const PrivateKey privateKey;
        const PublicKey publicKey;
        QVERIFY(privateKey.isNull());
        QVERIFY(!privateKey.isPrivate());
        QVERIFY(privateKey.toPublicKey().isNull());
        QVERIFY(privateKey.toPEM().isEmpty());
        QVERIFY(!privateKey.toPEMFile(path(QStringLiteral("null.pem"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("null.pem"))));
        QVERIFY(privateKey.signMessage("message").isEmpty());
        bool ok = true;
        QVERIFY(privateKey.decrypt(m_publicKey.encrypt("x"), &ok).isEmpty());
        QVERIFY(!ok);

        QVERIFY(publicKey.toPEM().isEmpty());
        QVERIFY(publicKey.toDER().isEmpty());
        QVERIFY(publicKey.encrypt("x").isEmpty());
        QVERIFY(!publicKey.verifyMessage("message", m_key.signMessage("message")));
        QCOMPARE(publicKey, PublicKey());
        QVERIFY(publicKey != m_publicKey);
        QCOMPARE(privateKey.bitSize(), 0);

        QVERIFY(PrivateKey::generate(256).isNull());
        QVERIFY(PrivateKey::generate(2048, 4).isNull());
    }

    void oaepRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("plainText");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("password") << QByteArray("correct horse battery staple");
        QTest::newRow("utf-8") << QString::fromUtf8("Pässwörd €").toUtf8();
        QTest::newRow("binary") << QByteArray("\0\1\2\377", 4);
        QTest::newRow("longest for 4096 bits") << QByteArray(512 - 42, 'x');
    }

    void oaepRoundTrip()
    {
        QFETCH(QByteArray, plainText);

        const auto cipherText = m_publicKey.encrypt(plainText);
        QCOMPARE(cipherText.size(), 512);
        QVERIFY(cipherText != m_publicKey.encrypt(plainText));

        bool ok = false;
        QCOMPARE(m_key.decrypt(cipherText, &ok).toByteArray(), plainText);
        QVERIFY(ok);
    }

    void oaepFailures()
    {
        QVERIFY(m_publicKey.encrypt(QByteArray(512 - 41, 'x')).isEmpty());

        const auto cipherText = m_publicKey.encrypt("secret");
        auto damaged = cipherText;
        damaged[100] = char(damaged[100] ^ 0x01);

        const QList<QByteArray> refused{damaged, cipherText.left(511), cipherText + '\0', QByteArray(512, '\x55'), {}};
        for (const auto& bad : refused) {
            bool ok = true;
            QVERIFY(m_key.decrypt(bad, &ok).isEmpty());
            QVERIFY(!ok);
        }

        bool ok = true;
        QVERIFY(m_otherKey.decrypt(cipherText, &ok).isEmpty());
        QVERIFY(!ok);
    }

    void oaepMatchesOpenssl()
    {
        requireOpenssl();
        const QStringList oaep{QStringLiteral("-pkeyopt"), QStringLiteral("rsa_padding_mode:oaep"),
                               QStringLiteral("-pkeyopt"), QStringLiteral("rsa_oaep_md:sha1"),
                               QStringLiteral("-pkeyopt"), QStringLiteral("rsa_mgf1_md:sha1")};

        const auto theirs = openssl(QStringList{QStringLiteral("pkeyutl"), QStringLiteral("-encrypt"), QStringLiteral("-pubin"),
                                                QStringLiteral("-inkey"), path("spki.pem")} + oaep,
                                    "from the command line");
        bool ok = false;
        QCOMPARE(m_key.decrypt(theirs, &ok).toByteArray(), QByteArray("from the command line"));
        QVERIFY(ok);

        const auto ours = m_publicKey.encrypt("from the library");
        QCOMPARE(openssl(QStringList{QStringLiteral("pkeyutl"), QStringLiteral("-decrypt"), QStringLiteral("-inkey"),
                                     path("pkcs8.pem")} + oaep,
                         ours),
                 QByteArray("from the library"));
    }

    void signatures()
    {
        const QByteArray challenge(128, '\x42');
        const auto signature = m_key.signMessage(challenge);
        QCOMPARE(signature.size(), 512);
        // PKCS#1 v1.5 signatures are deterministic.
        QCOMPARE(m_key.signMessage(challenge), signature);

        QVERIFY(m_publicKey.verifyMessage(challenge, signature));

        auto tamperedMessage = challenge;
        tamperedMessage[5] = 'x';
        QVERIFY(!m_publicKey.verifyMessage(tamperedMessage, signature));

        auto tamperedSignature = signature;
        tamperedSignature[200] = char(tamperedSignature[200] ^ 0x80);
        QVERIFY(!m_publicKey.verifyMessage(challenge, tamperedSignature));
        QVERIFY(!m_publicKey.verifyMessage(challenge, signature.left(511)));
        QVERIFY(!m_publicKey.verifyMessage(challenge, {}));
        QVERIFY(!m_publicKey.verifyMessage(challenge, QByteArray(8193, '\1')));

        QVERIFY(!m_otherKey.toPublicKey().verifyMessage(challenge, signature));
    }

    void signaturesMatchOpenssl()
    {
        requireOpenssl();
        const QByteArray message("challenge bytes");
        const auto messageFile = path(QStringLiteral("message"));
        writeFile(messageFile, message);

        const auto theirs = openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-sign"),
                                     path("pkcs8.pem"), messageFile});
        QCOMPARE(theirs, m_key.signMessage(message));
        QVERIFY(m_publicKey.verifyMessage(message, theirs));

        const auto signatureFile = path(QStringLiteral("signature"));
        writeFile(signatureFile, m_key.signMessage(message));
        QVERIFY(openssl({QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-verify"), path("spki.pem"),
                         QStringLiteral("-signature"), signatureFile, messageFile})
                    .contains("Verified OK"));
    }

    void copiesShareTheKey()
    {
        const PrivateKey copy = m_key;
        QCOMPARE(copy.toPEM(), m_key.toPEM());
        QVERIFY(m_publicKey.verifyMessage("data", copy.signMessage("data")));
        QVERIFY(m_otherKey.toPublicKey() != m_publicKey);
    }

private:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString path(const char* name) const { return path(QString::fromLatin1(name)); }

    void requireOpenssl()
    {
        if (m_openssl.isEmpty()) {
            QSKIP("the openssl command-line tool is not installed");
        }
    }

    static void writeFile(const QString& fileName, const QByteArray& data)
    {
        QFile file(fileName);
        QVERIFY(file.open(QFile::WriteOnly | QFile::Truncate));
        QCOMPARE(file.write(data), data.size());
    }

    QByteArray openssl(const QStringList& arguments, const QByteArray& input = {})
    {
        QProcess process;
        process.start(m_openssl, arguments);
        process.write(input);
        process.closeWriteChannel();
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning() << "openssl" << arguments << "failed:" << process.readAllStandardError();
            return {};
        }
        return process.readAllStandardOutput();
    }

    QTemporaryDir m_dir;
    QString m_openssl;
    PrivateKey m_key;
    PublicKey m_publicKey;
    PrivateKey m_otherKey;
};

CORLAN_TEST_GUILESS_MAIN(RsaKeysTest)
#include "test_rsakeys.moc"
