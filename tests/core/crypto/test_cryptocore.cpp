/*
 * Tests CryptoCore's password encryption, both with the built-in key and with a key file of its
 * own, its challenges, and AuthenticationCredentials' rules for when each credential type counts
 * as present. initTestCase writes two files to a temporary folder: the built-in key's public half
 * and a newly generated 2048-bit private key. Data functions and tests reach these files through
 * path, so initTestCase must run first. Encrypted passwords are handled as lower-case hex text.
 * Each expected failure logs a critical message, declared beforehand with ignoreMessage, so an
 * extra or missing message fails the test.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "AuthenticationCredentials.h"
#include "CryptoCore.h"
#include "TestEnvironment.h"

using crypto::PrivateKey;
using crypto::SecureArray;
using Type = AuthenticationCredentials::Type;

// The configuration's password encryption, challenges and the credentials of a process.
class CryptoCoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_builtinKey = PrivateKey::fromPEMFile(CryptoCore::defaultKeyFile());
        QVERIFY(!m_builtinKey.isNull());
        // At least 2048 bits, so the built-in key's ciphertexts are at least 512 hex digits long.
        QVERIFY(m_builtinKey.bitSize() >= 2048);
        // Only the public half is written, giving a key file that holds no private key.
        QVERIFY(m_builtinKey.toPublicKey().toPEMFile(path("public.pem")));

        m_otherKey = PrivateKey::generate(2048);
        QVERIFY(!m_otherKey.isNull());
        QVERIFY(m_otherKey.toPEMFile(path("other.pem")));
    }

    void passwordRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("password");
        // Even the empty password must encrypt to non-empty text and decrypt back to empty.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("ascii") << QByteArray("secret");
        QTest::newRow("utf-8") << QString::fromUtf8("Gäste-Passwort ✓").toUtf8();
        QTest::newRow("long") << QByteArray(400, 'p');
    }

    void passwordRoundTrip()
    {
        QFETCH(QByteArray, password);
        const CryptoCore cryptoCore;

        const auto first = cryptoCore.encryptPassword(password);
        const auto second = cryptoCore.encryptPassword(password);
        QVERIFY(!first.isEmpty());
        // The text must be lower-case and hex only: decoding and re-encoding it gives back the
        // same string.
        QCOMPARE(first, first.toLower());
        QVERIFY(QByteArray::fromHex(first.toLatin1()).toHex() == first.toLatin1());
        // OAEP is randomised: two texts of one password, and both decrypt to it.
        QVERIFY(first != second);

        for (const auto& text : {first, second}) {
            bool ok = false;
            QCOMPARE(cryptoCore.decryptPassword(text, &ok).toByteArray(), password);
            QVERIFY(ok);
        }
    }

    void nonHexCharactersAreSkipped_data()
    {
        QTest::addColumn<QString>("separator");
        QTest::newRow("blanks") << QStringLiteral(" ");
        QTest::newRow("line breaks") << QStringLiteral("\r\n");
        QTest::newRow("colons") << QStringLiteral(":");
        QTest::newRow("letters beyond f") << QStringLiteral("xyz");
        QTest::newRow("non-ASCII") << QStringLiteral("\u00e4\u20ac");
    }

    void nonHexCharactersAreSkipped()
    {
        QFETCH(QString, separator);
        const CryptoCore cryptoCore;
        const auto encrypted = cryptoCore.encryptPassword("password");

        QString decorated;
        // Each pair of hex digits gets the separator in front, and one more goes at the end; for
        // example "ab12" with ":" becomes ":ab:12:".
        for (int i = 0; i < encrypted.size(); i += 2) {
            decorated += separator + encrypted.mid(i, 2);
        }
        decorated += separator;

        bool ok = false;
        QCOMPARE(cryptoCore.decryptPassword(decorated, &ok).toByteArray(), QByteArray("password"));
        QVERIFY(ok);
        // Upper-case hex digits are accepted as well.
        QCOMPARE(cryptoCore.decryptPassword(encrypted.toUpper(), &ok).toByteArray(), QByteArray("password"));
        QVERIFY(ok);
    }

    void undecryptableText_data()
    {
        // The data function builds its own CryptoCore, so rows can be derived from a real
        // ciphertext.
        const CryptoCore cryptoCore;
        const auto encrypted = cryptoCore.encryptPassword("password");

        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("no hex digits") << QStringLiteral("not hex at all");
        // Dropping two digits removes a whole byte; dropping one leaves an odd count that cannot
        // form bytes.
        QTest::newRow("truncated") << encrypted.left(encrypted.size() - 2);
        QTest::newRow("odd digit count") << encrypted.left(encrypted.size() - 1);
        // Digit 10 becomes 1 if it was 0 and 0 otherwise, so the text always changes.
        QTest::newRow("damaged") << QString(encrypted).replace(10, 1, encrypted.at(10) == QLatin1Char('0') ? QStringLiteral("1") : QStringLiteral("0"));
        // Text from another key is well formed yet cannot be decrypted with the built-in key.
        QTest::newRow("other key") << CryptoCore(path("other.pem")).encryptPassword("password");
    }

    void undecryptableText()
    {
        QFETCH(QString, text);
        const CryptoCore cryptoCore;

        QTest::ignoreMessage(QtCriticalMsg, "CryptoCore: failed to decrypt password!");
        // ok starts true, so the check below sees decryptPassword clear it.
        bool ok = true;
        QVERIFY(cryptoCore.decryptPassword(text, &ok).isEmpty());
        QVERIFY(!ok);
    }

    void configuredKeyFile()
    {
        const CryptoCore builtin;
        const CryptoCore other(path("other.pem"));

        const auto encrypted = other.encryptPassword("password");
        // A 2048-bit key gives 256 bytes of ciphertext, written as 512 hex digits.
        QCOMPARE(encrypted.size(), 2 * 256);
        bool ok = false;
        QCOMPARE(other.decryptPassword(encrypted, &ok).toByteArray(), QByteArray("password"));
        QVERIFY(ok);

        QTest::ignoreMessage(QtCriticalMsg, "CryptoCore: failed to decrypt password!");
        QVERIFY(builtin.decryptPassword(encrypted, &ok).isEmpty());
        QVERIFY(!ok);

        // The built-in key is the default one.
        QCOMPARE(builtin.encryptPassword("x").size(), 2 * m_builtinKey.bitSize() / 8);
        // A core that loads defaultKeyFile explicitly decrypts what the default-constructed core
        // wrote, so both use the same key.
        QCOMPARE(CryptoCore(CryptoCore::defaultKeyFile()).decryptPassword(builtin.encryptPassword("x")).toByteArray(),
                 QByteArray("x"));
    }

    void unusableKeyFile_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::newRow("missing") << path("missing.pem");
        QTest::newRow("public key") << path("public.pem");
        // In each case construction logs a critical message. The core does not fall back to the
        // built-in key: it cannot even decrypt a ciphertext of that key.
        QTest::newRow("empty path") << QString();
    }

    void unusableKeyFile()
    {
        QFETCH(QString, keyFile);

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^CryptoCore: could not load the password key")));
        const CryptoCore cryptoCore(keyFile);

        QTest::ignoreMessage(QtCriticalMsg, "CryptoCore: failed to encrypt password!");
        QVERIFY(cryptoCore.encryptPassword("password").isEmpty());

        QTest::ignoreMessage(QtCriticalMsg, "CryptoCore: failed to decrypt password!");
        bool ok = true;
        QVERIFY(cryptoCore.decryptPassword(CryptoCore().encryptPassword("password"), &ok).isEmpty());
        QVERIFY(!ok);
    }

    void tooLongPassword()
    {
        const CryptoCore cryptoCore(path("other.pem"));
        QTest::ignoreMessage(QtCriticalMsg, "CryptoCore: failed to encrypt password!");
        // With the 2048-bit key, 215 bytes are refused and 214 accepted, so the longest password
        // is 256 − 42 bytes.
        QVERIFY(cryptoCore.encryptPassword(QByteArray(256 - 41, 'x')).isEmpty());
        QVERIFY(!cryptoCore.encryptPassword(QByteArray(256 - 42, 'x')).isEmpty());
    }

    void challenges()
    {
        const auto first = CryptoCore::generateChallenge();
        const auto second = CryptoCore::generateChallenge();
        // Each challenge is 128 bytes, and two calls give different challenges.
        QCOMPARE(first.size(), 128);
        QCOMPARE(second.size(), 128);
        QVERIFY(first != second);
    }

    void emptyCredentials()
    {
        const AuthenticationCredentials credentials;
        QVERIFY(!credentials.hasCredentials(Type::PrivateKey));
        QVERIFY(!credentials.hasCredentials(Type::Logon));
        QVERIFY(!credentials.hasCredentials(Type::Token));
        QVERIFY(credentials.privateKey().isNull());
        QVERIFY(credentials.authenticationKeyName().isEmpty());
        QVERIFY(credentials.logonUsername().isEmpty());
        QVERIFY(credentials.logonPassword().isEmpty());
        QVERIFY(credentials.token().isEmpty());
        QVERIFY(credentials.internalVncServerPassword().isEmpty());
    }

    void tokenCredentials_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("127 bytes") << 127 << false;
        // Only a token of exactly 128 bytes counts as a credential, yet the token is kept whatever
        // its size.
        QTest::newRow("128 bytes") << 128 << true;
        QTest::newRow("129 bytes") << 129 << false;
    }

    void tokenCredentials()
    {
        QFETCH(int, size);
        QFETCH(bool, valid);
        AuthenticationCredentials credentials;
        credentials.setToken(QByteArray(size, 't'));
        QCOMPARE(credentials.hasCredentials(Type::Token), valid);
        QCOMPARE(credentials.token().size(), size);
    }

    void logonCredentials_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("valid");
        // Logon credentials need both a user name and a password.
        QTest::newRow("user name only") << QStringLiteral("teacher") << QByteArray() << false;
        QTest::newRow("password only") << QString() << QByteArray("secret") << false;
        QTest::newRow("both") << QStringLiteral("teacher") << QByteArray("secret") << true;
    }

    void logonCredentials()
    {
        QFETCH(QString, username);
        QFETCH(QByteArray, password);
        QFETCH(bool, valid);
        AuthenticationCredentials credentials;
        credentials.setLogonUsername(username);
        credentials.setLogonPassword(password);
        QCOMPARE(credentials.hasCredentials(Type::Logon), valid);
    }

    void invalidCredentialType_data()
    {
        QTest::addColumn<int>("type");
        // Every credential is set, so each of these values fails only because it is not one single
        // known type.
        QTest::newRow("none") << 0;
        QTest::newRow("key and logon") << 3;
        QTest::newRow("all") << 7;
        QTest::newRow("unknown") << 8;
    }

    void invalidCredentialType()
    {
        QFETCH(int, type);
        AuthenticationCredentials credentials;
        credentials.setPrivateKey(m_builtinKey);
        credentials.setLogonUsername(QStringLiteral("teacher"));
        credentials.setLogonPassword("secret");
        credentials.setToken(QByteArray(128, 't'));

        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("AuthenticationCredentials: no valid credential type given: %1").arg(type)));
        QVERIFY(!credentials.hasCredentials(Type(type)));
    }

    void setPrivateKey()
    {
        AuthenticationCredentials credentials;
        QVERIFY(!credentials.setPrivateKey(PrivateKey()));
        QVERIFY(!credentials.hasCredentials(Type::PrivateKey));

        QVERIFY(credentials.setPrivateKey(m_builtinKey));
        QVERIFY(credentials.hasCredentials(Type::PrivateKey));

        // A refused key does not clear the key already set.
        QVERIFY(!credentials.setPrivateKey(PrivateKey()));
        QCOMPARE(credentials.privateKey().toPEM(), m_builtinKey.toPEM());
    }

    void loadPrivateKey_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<bool>("loads");
        QTest::newRow("private key") << path("other.pem") << true;
        QTest::newRow("public key") << path("public.pem") << false;
        QTest::newRow("missing file") << path("missing.pem") << false;
        QTest::newRow("empty path") << QString() << false;
        // A file that exists but holds no key.
        QTest::newRow("not a key") << TestEnvironment::sourceDir() + QStringLiteral("/core/crypto/CMakeLists.txt") << false;
    }

    void loadPrivateKey()
    {
        QFETCH(QString, keyFile);
        QFETCH(bool, loads);

        AuthenticationCredentials credentials;
        QVERIFY(credentials.setPrivateKey(m_builtinKey));

        // A private key stays set whether or not loading succeeds; a failed load keeps the earlier
        // key.
        QCOMPARE(credentials.loadPrivateKey(keyFile), loads);
        QVERIFY(credentials.hasCredentials(Type::PrivateKey));
        QCOMPARE(credentials.privateKey().toPEM(), (loads ? m_otherKey : m_builtinKey).toPEM());
    }

    void copies()
    {
        AuthenticationCredentials credentials;
        credentials.setPrivateKey(m_builtinKey);
        credentials.setAuthenticationKeyName(QStringLiteral("teacher"));
        credentials.setLogonUsername(QStringLiteral("user"));
        credentials.setLogonPassword("password");
        credentials.setToken(QByteArray(128, 't'));
        credentials.setInternalVncServerPassword("vnc");

        // Every field, the secrets included, must carry over to a copy.
        const AuthenticationCredentials copy(credentials);
        QCOMPARE(copy.privateKey().toPEM(), m_builtinKey.toPEM());
        QCOMPARE(copy.authenticationKeyName(), QStringLiteral("teacher"));
        QCOMPARE(copy.logonUsername(), QStringLiteral("user"));
        QCOMPARE(copy.logonPassword(), SecureArray("password"));
        QCOMPARE(copy.token(), SecureArray(QByteArray(128, 't')));
        QCOMPARE(copy.internalVncServerPassword(), SecureArray("vnc"));
    }

private:
    // All test files go into the temporary folder, which QTemporaryDir removes when the test
    // object is destroyed.
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir m_dir;
    // The key read from the default key file in initTestCase.
    PrivateKey m_builtinKey;
    // A newly generated 2048-bit key, also written to other.pem, so that loaded keys can be
    // compared with it.
    PrivateKey m_otherKey;
};

CORLAN_TEST_GUILESS_MAIN(CryptoCoreTest)
#include "test_cryptocore.moc"
