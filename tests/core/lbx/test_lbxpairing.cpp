#include <QtTest>

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSysInfo>

#include "AuthenticationCredentials.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

QByteArray fixturePem()
{
    QFile file(TestEnvironment::sourceDir() + QStringLiteral("/core/lbx/data/teacher-public.pem"));
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(data) == data.size();
}

// Owner, group and other bits only: the "user" bits depend on who runs the test.
QFileDevice::Permissions modeOf(const QString& path)
{
    return QFileInfo(path).permissions() &
           (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup |
            QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

LbxPairing::Invite inviteFor(const QString& name, const QByteArray& pem)
{
    LbxPairing::Invite invite;
    invite.name = name;
    invite.teacher = QStringLiteral("Ms Teacher");
    invite.thost = QStringLiteral("lab-teacher");
    invite.pem = pem;
    invite.salt = LbxPairing::newSalt();
    invite.proof = LbxPairing::proof(QStringLiteral("0427"), invite.salt, pem);
    return invite;
}

// An IPv4 address of this computer other than a loopback one, and its interface.
std::optional<std::pair<QNetworkInterface, QHostAddress>> localIPv4Interface()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const auto& networkInterface : interfaces) {
        const auto entries = networkInterface.addressEntries();
        const auto ipv4 = std::find_if(entries.cbegin(), entries.cend(), [](const QNetworkAddressEntry& entry) {
            return entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback();
        });
        if (ipv4 != entries.cend()) {
            return std::make_pair(networkInterface, ipv4->ip());
        }
    }
    return std::nullopt;
}

}

class LbxPairingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("Pairing")));
        m_core->configuration()->setPrivateKeyBaseDir(m_keys.path());
        m_core->configuration()->setPublicKeyBaseDir(m_public.path());

        // "a" holds no key and "c" a damaged one; "b" is the first loadable folder by name.
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("a")));
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("c")));
        QFile damaged(m_core->filesystem()->privateKeyPath(QStringLiteral("c")));
        QVERIFY(damaged.open(QFile::WriteOnly));
        damaged.write("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
        damaged.close();
        QVERIFY(QDir(m_keys.path()).mkpath(QStringLiteral("b")));
        QVERIFY(crypto::PrivateKey::generate(2048).toPEMFile(m_core->filesystem()->privateKeyPath(QStringLiteral("b"))));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        *m_core->credentials() = AuthenticationCredentials();
        qunsetenv("CORLAN_AUTH_KEY_NAME");
        m_plugins.platform()->reset();
    }

    void loadTeacherKey_data()
    {
        QTest::addColumn<QByteArray>("keyNameVariable");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("keyName");

        QTest::newRow("first loadable folder") << QByteArray() << true << QStringLiteral("b");
        QTest::newRow("named key") << QByteArray("b") << true << QStringLiteral("b");
        QTest::newRow("named folder without key") << QByteArray("a") << false << QString();
        QTest::newRow("named damaged key") << QByteArray("c") << false << QString();
        QTest::newRow("name leading elsewhere") << QByteArray("../b") << false << QString();
    }

    void loadTeacherKey()
    {
        QFETCH(QByteArray, keyNameVariable);
        QFETCH(bool, loaded);
        QFETCH(QString, keyName);

        if (!keyNameVariable.isEmpty()) {
            qputenv("CORLAN_AUTH_KEY_NAME", keyNameVariable);
        }

        QCOMPARE(LbxPairing::loadTeacherKey(), loaded);
        QCOMPARE(m_core->credentials()->hasCredentials(AuthenticationCredentials::Type::PrivateKey), loaded);
        QCOMPARE(m_core->credentials()->authenticationKeyName(), keyName);

        // A key already held is kept, whatever the environment says.
        if (loaded) {
            qputenv("CORLAN_AUTH_KEY_NAME", "a");
            QVERIFY(LbxPairing::loadTeacherKey());
            QVERIFY(m_core->initKeyFileAuthentication());
        }
    }

    void logonMethodInConsoleProgram()
    {
        m_core->configuration()->setAuthenticationMethod(CorlanCore::AuthenticationMethod::LogonAuthentication);
        qputenv("CORLAN_AUTH_KEY_NAME", "a");
        QVERIFY(!m_core->initAuthentication());
        QVERIFY(!m_core->initLogonAuthentication());

        qputenv("CORLAN_AUTH_KEY_NAME", "b");
        QVERIFY(m_core->initAuthentication());
    }


    void teacherKeyNameFor_data()
    {
        QTest::addColumn<QString>("loginName");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("keyName");

        QTest::newRow("domain user") << QStringLiteral("EXAMPLE\\first.last") << QStringLiteral("Lab-PC 07")
                                     << QStringLiteral("lb-first-last-lab-pc-07");
        QTest::newRow("local user") << QStringLiteral("teacher_1") << QStringLiteral("lab")
                                    << QStringLiteral("lb-teacher_1-lab");
        QTest::newRow("last backslash") << QStringLiteral("A\\B\\c") << QStringLiteral("h")
                                        << QStringLiteral("lb-c-h");
        QTest::newRow("letters outside ASCII") << QStringLiteral("J\u00f6rg") << QStringLiteral("PC.example.org")
                                               << QStringLiteral("lb-j-rg-pc-example-org");
        QTest::newRow("no user") << QString() << QStringLiteral("lab") << QStringLiteral("lb--lab");
        QTest::newRow("over 64 characters") << QString(50, 'U') << QString(30, 'h')
                                            << (QStringLiteral("lb-") + QString(50, 'u') + QStringLiteral("-") +
                                                QString(10, 'h'));
    }

    void teacherKeyNameFor()
    {
        QFETCH(QString, loginName);
        QFETCH(QString, hostName);
        QFETCH(QString, keyName);

        QCOMPARE(LbxPairing::teacherKeyNameFor(loginName, hostName), keyName);
        QVERIFY(keyName.size() <= 64);
        QVERIFY(CorlanCore::isAuthenticationKeyNameValid(keyName));
    }

    void ensureTeacherKey_data()
    {
        QTest::addColumn<bool>("elevated");

        QTest::newRow("user program") << false;
        QTest::newRow("elevated") << true;
    }

    // Creates real 4096-bit keys: a few seconds per row.
    void ensureTeacherKey()
    {
        QFETCH(bool, elevated);

        const QTemporaryDir privateKeys;
        const QTemporaryDir publicKeys;
        KeyFolders folders(m_core.data(), privateKeys.path(), publicKeys.path());
        m_plugins.platform()->setCurrentUser(QStringLiteral("EXAMPLE\\first.last"), QStringLiteral("First Last"));
        m_plugins.platform()->setRunningAsAdmin(elevated);
        QCOMPARE(LbxUserConfig::isUserContext(), !elevated);

        QVERIFY(LbxPairing::teacherKeyName().isEmpty());
        QVERIFY(LbxPairing::teacherPublicKeyPem().isEmpty());

        QString error = QStringLiteral("untouched");
        QVERIFY(LbxPairing::ensureTeacherKey(&error));
        QCOMPARE(error, QStringLiteral("untouched"));

        const auto name = LbxPairing::teacherKeyNameFor(QStringLiteral("EXAMPLE\\first.last"), QHostInfo::localHostName());
        QVERIFY(name.startsWith(QLatin1String("lb-first-last-")));
        QCOMPARE(LbxPairing::teacherKeyName(), name);
        QCOMPARE(m_core->credentials()->privateKey().bitSize(), 4096);

        const auto privateKeyPath = QDir(privateKeys.path()).filePath(name + QStringLiteral("/key"));
        QCOMPARE(modeOf(privateKeyPath), QFileDevice::Permissions(QFile::ReadOwner));

        const auto personalPath = QDir::home().filePath(QStringLiteral(".corlan/keys/public/") + name + QStringLiteral("/key"));
        QCOMPARE(LbxUserConfig::personalPublicKeyPath(name), personalPath);
        const auto machinePath = QDir(publicKeys.path()).filePath(name + QStringLiteral("/key"));
        const auto publicPath = elevated ? machinePath : personalPath;
        QCOMPARE(QFileInfo::exists(elevated ? personalPath : machinePath), false);
        QCOMPARE(readFile(publicPath), LbxPairing::teacherPublicKeyPem());
        QVERIFY(crypto::PublicKey::fromPEMFile(publicPath) == m_core->credentials()->privateKey().toPublicKey());
        QVERIFY(QFile::remove(personalPath) || elevated);

        // The next start finds the new key by itself.
        *m_core->credentials() = AuthenticationCredentials();
        QVERIFY(LbxPairing::loadTeacherKey());
        QCOMPARE(LbxPairing::teacherKeyName(), name);
    }

    void ensureTeacherKeyKeepsAKeyThatDoesNotLoad()
    {
        const QTemporaryDir privateKeys;
        const QTemporaryDir publicKeys;
        KeyFolders folders(m_core.data(), privateKeys.path(), publicKeys.path());
        m_plugins.platform()->setCurrentUser(QStringLiteral("teacher"), QString());

        const auto name = LbxPairing::teacherKeyNameFor(QStringLiteral("teacher"), QHostInfo::localHostName());
        const auto privateKeyPath = m_core->filesystem()->privateKeyPath(name);
        const QByteArray damaged("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        QVERIFY(writeFile(privateKeyPath, damaged));

        QString error;
        QVERIFY(!LbxPairing::ensureTeacherKey(&error));
        QCOMPARE(error, QStringLiteral("Could not create the key file %1.").arg(privateKeyPath));
        QCOMPARE(readFile(privateKeyPath), damaged);
        QVERIFY(LbxPairing::teacherKeyName().isEmpty());
        QVERIFY(!LbxPairing::ensureTeacherKey(nullptr));
    }

    void storeTrustedKey()
    {
        const QTemporaryDir publicKeys;
        KeyFolders folders(m_core.data(), m_keys.path(), publicKeys.path());
        const auto pem = fixturePem();
        const auto fingerprint = LbxPairing::fingerprint(pem);

        QVERIFY(!LbxPairing::hasTrustedKeys());
        QVERIFY(!LbxPairing::isTrusted(fingerprint));

        QCOMPARE(LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-teacher-lab"), pem), QStringLiteral("192.0.2.9")),
                 LbxPairing::Connected);
        const auto keyPath = m_core->filesystem()->publicKeyPath(QStringLiteral("lb-teacher-lab"));
        const auto metaPath = QFileInfo(keyPath).dir().filePath(QStringLiteral("lbxpair.json"));
        const auto stored = readFile(keyPath);
        QVERIFY(crypto::PublicKey::fromPEMFile(keyPath) == crypto::PublicKey::fromPEM(QString::fromUtf8(pem)));
        QCOMPARE(LbxPairing::fingerprint(stored), fingerprint);
        const auto shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        QCOMPARE(modeOf(keyPath), shared);
        QCOMPARE(modeOf(metaPath), shared);
        QCOMPARE(QDir(QFileInfo(keyPath).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("key"), QStringLiteral("lbxpair.json")}));

        const auto meta = LbxPairing::keyMeta(QStringLiteral("lb-teacher-lab"));
        QCOMPARE(QJsonDocument::fromJson(readFile(metaPath)).object(), meta);
        QCOMPARE(meta.size(), 6);
        QCOMPARE(meta.value(QStringLiteral("source")).toString(), QStringLiteral("invite"));
        QCOMPARE(meta.value(QStringLiteral("teacher")).toString(), QStringLiteral("Ms Teacher"));
        QCOMPARE(meta.value(QStringLiteral("teacherHost")).toString(), QStringLiteral("lab-teacher"));
        QCOMPARE(meta.value(QStringLiteral("address")).toString(), QStringLiteral("192.0.2.9"));
        QCOMPARE(meta.value(QStringLiteral("fingerprint")).toString(), fingerprint);
        static const QRegularExpression localTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY(localTime.match(meta.value(QStringLiteral("added")).toString()).hasMatch());

        QVERIFY(LbxPairing::hasTrustedKeys());
        QVERIFY(LbxPairing::isTrusted(fingerprint));
        QVERIFY(!LbxPairing::isTrusted(fingerprint.toLower()));
        QVERIFY(!LbxPairing::isTrusted(QString()));

        // The same key, also with other line breaks, under another name.
        auto crlfPem = pem;
        crlfPem.replace("\n", "\r\n");
        for (const auto& samePem : {pem, crlfPem}) {
            QCOMPARE(LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-other"), samePem), QString()),
                     LbxPairing::AlreadyPaired);
            QVERIFY(!QFileInfo::exists(QFileInfo(m_core->filesystem()->publicKeyPath(QStringLiteral("lb-other"))).path()));
        }

        // Another key under the taken name.
        const auto otherPem = crypto::PrivateKey::generate(2048).toPublicKey().toPEM().toUtf8();
        QCOMPARE(LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-teacher-lab"), otherPem), QString()),
                 LbxPairing::KeyConflict);
        QCOMPARE(readFile(keyPath), stored);
        QCOMPARE(LbxPairing::keyMeta(QStringLiteral("lb-teacher-lab")), meta);
        QVERIFY(!LbxPairing::isTrusted(LbxPairing::fingerprint(otherPem)));

        // The refusals come in a fixed order: an invalid key before a known one, a known one before a
        // taken name.
        QCOMPARE(LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-teacher-lab"), "garbage"), QString()),
                 LbxPairing::InvalidInvitation);
        QCOMPARE(LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-teacher-lab"), pem), QString()),
                 LbxPairing::AlreadyPaired);

        // Keys installed by other means count by the key they hold, not by the bytes of their file;
        // a folder that is no key name holds no trusted key.
        auto otherCrlfPem = otherPem;
        otherCrlfPem.replace("\n", "\r\n");
        QVERIFY(writeFile(QDir(publicKeys.path()).filePath(QStringLiteral("imported.key/key")), otherCrlfPem + "\r\n"));
        QVERIFY(!LbxPairing::isTrusted(LbxPairing::fingerprint(otherPem)));
        QVERIFY(writeFile(QDir(publicKeys.path()).filePath(QStringLiteral("imported/key")), otherCrlfPem + "\r\n"));
        QVERIFY(LbxPairing::fingerprint(otherCrlfPem) != LbxPairing::fingerprint(otherPem));
        QVERIFY(LbxPairing::isTrusted(LbxPairing::fingerprint(otherPem)));
    }

    void storeTrustedKeyRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("pem");
        QTest::addColumn<int>("result");

        const auto privatePem = crypto::PrivateKey::generate(2048).toPEM().toByteArray();
        QTest::newRow("private key") << QStringLiteral("lb-a") << privatePem << int(LbxPairing::InvalidInvitation);
        QTest::newRow("garbage") << QStringLiteral("lb-a") << QByteArray("-----BEGIN PUBLIC KEY-----\nxyz\n")
                                 << int(LbxPairing::InvalidInvitation);
        QTest::newRow("empty") << QStringLiteral("lb-a") << QByteArray() << int(LbxPairing::InvalidInvitation);
        QTest::newRow("name leading elsewhere") << QStringLiteral("../lb-a") << fixturePem()
                                                << int(LbxPairing::InvalidInvitation);
        QTest::newRow("folder cannot be made") << QStringLiteral("lb-a") << fixturePem() << int(LbxPairing::Failed);
    }

    void storeTrustedKeyRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, pem);
        QFETCH(int, result);

        const QTemporaryDir publicKeys;
        // A plain file where the key folders should be: nothing can be written below it.
        QVERIFY(writeFile(QDir(publicKeys.path()).filePath(QStringLiteral("file")), "x"));
        KeyFolders folders(m_core.data(), m_keys.path(), QDir(publicKeys.path()).filePath(QStringLiteral("file/public")));

        QCOMPARE(int(LbxPairing::storeTrustedKey(inviteFor(name, pem), QString())), result);
        QCOMPARE(QDir(publicKeys.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList(QStringLiteral("file")));
    }

    void hasTrustedKeys_data()
    {
        QTest::addColumn<QStringList>("keyFiles");
        QTest::addColumn<bool>("trusted");

        QTest::newRow("none") << QStringList() << false;
        QTest::newRow("empty folder") << QStringList(QStringLiteral("lb-a/")) << false;
        QTest::newRow("other file") << QStringList(QStringLiteral("lb-a/key.pem")) << false;
        QTest::newRow("file on top") << QStringList(QStringLiteral("key")) << false;
        QTest::newRow("imported key") << QStringList(QStringLiteral("imported/key")) << true;
        QTest::newRow("folder name with dot") << QStringList(QStringLiteral("teacher.key/key")) << true;
    }

    void hasTrustedKeys()
    {
        QFETCH(QStringList, keyFiles);
        QFETCH(bool, trusted);

        const QTemporaryDir publicKeys;
        KeyFolders folders(m_core.data(), m_keys.path(), publicKeys.path());
        for (const auto& file : keyFiles) {
            const auto path = QDir(publicKeys.path()).filePath(file);
            QVERIFY(file.endsWith(QLatin1Char('/')) ? QDir().mkpath(path) : writeFile(path, fixturePem()));
        }

        QCOMPARE(LbxPairing::hasTrustedKeys(), trusted);
    }

    void keyMeta_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("read");

        const QByteArray object(R"({"source": "invite", "teacher": "T"})");
        QTest::newRow("object") << QStringLiteral("lb-a") << object << true;
        QTest::newRow("65536 bytes") << QStringLiteral("lb-a") << (object + QByteArray(65536 - object.size(), ' '))
                                     << true;
        QTest::newRow("65537 bytes") << QStringLiteral("lb-a") << (object + QByteArray(65537 - object.size(), ' '))
                                     << false;
        QTest::newRow("array") << QStringLiteral("lb-a") << QByteArray("[1]") << false;
        QTest::newRow("no JSON") << QStringLiteral("lb-a") << QByteArray("source=invite") << false;
        QTest::newRow("missing") << QStringLiteral("lb-b") << object << false;
        QTest::newRow("name leading elsewhere") << QStringLiteral("../lb-a") << object << false;
    }

    void keyMeta()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, read);

        const QTemporaryDir publicKeys;
        KeyFolders folders(m_core.data(), m_keys.path(), publicKeys.path());
        QVERIFY(writeFile(QDir(publicKeys.path()).filePath(QStringLiteral("lb-a/lbxpair.json")), content));

        const auto meta = LbxPairing::keyMeta(name);
        QCOMPARE(meta.isEmpty(), !read);
        if (read) {
            QCOMPARE(meta.value(QStringLiteral("teacher")).toString(), QStringLiteral("T"));
        }
    }

    void localPeer()
    {
        m_core->configuration()->setAllowPairingInvites(false);
        const auto outside = LbxPairing::localPeer(QHostAddress(QStringLiteral("203.0.113.77")), 21593);
        m_core->configuration()->setAllowPairingInvites(true);

        QCOMPARE(outside.host, QHostInfo::localHostName());
        QCOMPARE(outside.os, QSysInfo::prettyProductName());
        QCOMPARE(outside.ver, CorlanCore::versionString());
        QCOMPARE(outside.port, 21593);
        QCOMPARE(outside.inv, false);
        QCOMPARE(outside.paired, false);
        QVERIFY(outside.user.isEmpty());
        QVERIFY(outside.address.isEmpty());
        QVERIFY(outside.mac.isEmpty());

        QVERIFY(LbxPairing::localPeer(QHostAddress::LocalHost, 1).mac.isEmpty());
        QVERIFY(LbxPairing::localPeer(QHostAddress::LocalHost, 1).inv);

        const auto local = localIPv4Interface();
        if (!local) {
            QSKIP("no network interface with an IPv4 address besides loopback");
        }
        const auto& [networkInterface, address] = *local;
        QCOMPARE(LbxPairing::localPeer(address, 1).mac, networkInterface.hardwareAddress());
        const QHostAddress mapped(QStringLiteral("::ffff:") + address.toString());
        QCOMPARE(LbxPairing::localPeer(mapped, 1).mac, networkInterface.hardwareAddress());
    }

    void isLocalHost_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("local");

        QTest::newRow("localhost with blanks") << QStringLiteral("  LOCALHOST \t") << true;
        QTest::newRow("host name") << QHostInfo::localHostName().toUpper() << true;
        QTest::newRow("127.0.0.2") << QStringLiteral("127.0.0.2") << true;
        QTest::newRow("mapped loopback") << QStringLiteral("::ffff:127.0.0.1") << true;
        QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks") << QStringLiteral("  ") << false;
        QTest::newRow("other computer") << QStringLiteral("pc-07.classroom.example") << false;
        QTest::newRow("other address") << QStringLiteral("203.0.113.77") << false;
        QTest::newRow("host name and more") << QHostInfo::localHostName() + QStringLiteral(".example") << false;
        if (const auto local = localIPv4Interface()) {
            QTest::newRow("interface address") << local->second.toString() << true;
            QTest::newRow("mapped interface address") << QStringLiteral("::ffff:") + local->second.toString() << true;
        }
    }

    void isLocalHost()
    {
        QFETCH(QString, host);
        QFETCH(bool, local);

        QCOMPARE(LbxPairing::isLocalHost(host), local);
    }

private:
    // Points the core's key folders elsewhere for one test.
    class KeyFolders
    {
    public:
        KeyFolders(CorlanCore* core, const QString& privateKeys, const QString& publicKeys) :
            m_configuration(core->configuration()),
            m_privateKeys(m_configuration->privateKeyBaseDir()),
            m_publicKeys(m_configuration->publicKeyBaseDir())
        {
            m_configuration->setPrivateKeyBaseDir(privateKeys);
            m_configuration->setPublicKeyBaseDir(publicKeys);
        }
        ~KeyFolders()
        {
            m_configuration->setPrivateKeyBaseDir(m_privateKeys);
            m_configuration->setPublicKeyBaseDir(m_publicKeys);
        }

    private:
        CorlanConfiguration* m_configuration;
        QString m_privateKeys;
        QString m_publicKeys;
    };

    CoreTestSupport::PluginFolder m_plugins;
    QTemporaryDir m_keys;
    QTemporaryDir m_public;
    QScopedPointer<CorlanCore> m_core;
};

CORLAN_TEST_GUILESS_MAIN(LbxPairingTest)
#include "test_lbxpairing.moc"
