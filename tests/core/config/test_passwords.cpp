/*
 * Checks that configuration passwords are stored only in encrypted form and come back intact. A
 * CLI core is started once for all tests, because Password encrypts through a running core's
 * crypto core. The tests then round-trip a secret through Password, expect unreadable ciphertext
 * to yield no plain text while an empty one stands for an unset password, and finally write a
 * Password property through a JSON store, read the file's raw bytes and reload the value in a
 * fresh store.
 */
#include <QtTest>

#include "ConfigurationJsonStore.h"
#include "ConfigurationObject.h"
#include "ConfigurationPassword.h"
#include "ConfigurationProperty.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "TestEnvironment.h"

using Configuration::Password;

// Passwords kept in the configuration, encrypted by a running core's crypto core.
class PasswordsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Started before any test runs, because Password::fromPlainText and plainText rely on the
        // crypto core of this running core; the verify makes every later test fail early if it is
        // missing.
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("Passwords")));
        QVERIFY(m_core->cryptoCore());
    }

    void cleanupTestCase()
    {
        // Tears the core down once the last test has run, rather than when the test object is
        // destroyed.
        m_core.reset();
    }

    void roundTrip()
    {
        // The two bytes after "s3cr" are UTF-8 for é, so non-ASCII bytes must also survive the
        // round trip.
        const crypto::SecureArray secret("s3cr\xc3\xa9t");
        const auto password = Password::fromPlainText(secret);
        QVERIFY(password.has_value());
        // The stored text must not leak the plain prefix, and it must consist of lower-case hex
        // digits only.
        QVERIFY(!password->encrypted().contains(QStringLiteral("s3cr")));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]+$")).match(password->encrypted()).hasMatch());

        const auto plain = password->plainText();
        QVERIFY(plain.has_value());
        QCOMPARE(*plain, secret);
    }

    void undecryptableIsAnError_data()
    {
        QTest::addColumn<QString>("encrypted");
        // Both a text without hex digits and a short hex text that is no valid ciphertext must
        // fail to decrypt.
        QTest::newRow("no hex digits") << QStringLiteral("not a password");
        QTest::newRow("damaged") << QStringLiteral("00ff00ff");
    }

    void undecryptableIsAnError()
    {
        QFETCH(QString, encrypted);
        // fromEncrypted accepts any text; a failure shows only as an empty optional from
        // plainText.
        QVERIFY(!Password::fromEncrypted(encrypted).plainText().has_value());
    }

    void unsetPasswordIsEmpty()
    {
        // An empty encrypted text is not an error: it gives an empty secret, which keeps an unset
        // password apart from a damaged one.
        const auto plain = Password::fromEncrypted({}).plainText();
        QVERIFY(plain.has_value());
        QVERIFY(plain->isEmpty());
    }

    void propertyThroughJsonStore()
    {
        QTemporaryDir folder;
        const QString fileName = folder.filePath(QStringLiteral("passwords.json"));
        const crypto::SecureArray secret("bind-secret");

        {
            // Writing happens in its own scope, so this store and object are gone before the file
            // is read and reloaded.
            Configuration::JsonStore store(Configuration::Store::Scope::System, fileName);
            Configuration::Object object(&store);
            Configuration::TypedProperty<Password> property(&object, QStringLiteral("BindPassword"), QStringLiteral("Ldap"), {},
                                                            Configuration::Property::Flag::Standard);
            property.setValue(*Password::fromPlainText(secret));
            // flush must succeed before the raw file is inspected below.
            QVERIFY(store.flush(&object));
        }

        QFile file(fileName);
        QVERIFY(file.open(QFile::ReadOnly));
        // The plain secret must appear nowhere in the JSON file.
        QVERIFY(!file.readAll().contains("bind-secret"));

        // A second store on the same file shows that the encrypted text alone is enough to restore
        // the secret.
        Configuration::JsonStore store(Configuration::Store::Scope::System, fileName);
        Configuration::Object object(&store);
        Configuration::TypedProperty<Password> property(&object, QStringLiteral("BindPassword"), QStringLiteral("Ldap"), {},
                                                        Configuration::Property::Flag::Standard);
        const auto plain = property.value().plainText();
        QVERIFY(plain.has_value());
        QCOMPARE(*plain, secret);
    }

private:
    CoreTestSupport::PluginFolder m_plugins;
    QScopedPointer<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(PasswordsTest)
#include "test_passwords.moc"
