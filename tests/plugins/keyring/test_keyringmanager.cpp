/*
 * Exercises KeyringManager and KeyringTableModel against real private and public key folders
 * inside a temporary directory, configured into a master core over the test platform. initTestCase
 * creates a 2048-bit key and writes it and its public part as private.pem and public.pem. init
 * clears both key folders, the teacher's personal public key folder, the platform's recorded state
 * and the key owner before every case. Cases compare result messages, file bytes and octal file
 * modes, and the table model's rows and headers. The anonymous-namespace helpers read, write and
 * stat files, and the message constants must match the manager's texts exactly.
 */
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "KeyringManager.h"
#include "KeyringTableModel.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"

namespace
{

// Returns the permission bits of path, including setuid, setgid and sticky (mask 07777), or -1
// when stat fails, so a missing file never equals an expected mode.
int fileMode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    // Creates missing parent folders first; true only when open succeeds and every byte was
    // written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, so two missing files compare equal.
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

// Appended to several failure messages below.
const QString PermissionHint = QStringLiteral(" Please check your permissions.");
const QString InvalidName = QStringLiteral("Key name contains invalid characters!");
const QString InvalidType = QStringLiteral("Invalid key type specified! Please specify \"private\" or \"public\".");
const QString DoesNotExist =
    QStringLiteral("Specified key does not exist! Please use the \"list\" command to list all installed keys.");
const QString AlreadyExists =
    QStringLiteral("One or more key files already exist! Please delete them using the \"delete\" command.");

}

// The key file manager and the key table over real key folders, in a core of the master over the
// test platform (not elevated unless a test says so, so the master runs in a user context).
class KeyringManagerTest : public QObject
{
    Q_OBJECT
private:
    QString privateDir() const
    {
        return m_root.filePath(QStringLiteral("private"));
    }
    QString publicDir() const
    {
        return m_root.filePath(QStringLiteral("public"));
    }
    QString privateKeyFile(const QString& name) const
    {
        // Each key lives in its own folder: <base>/<name>/key.
        return privateDir() + QLatin1Char('/') + name + QStringLiteral("/key");
    }
    QString publicKeyFile(const QString& name) const
    {
        return publicDir() + QLatin1Char('/') + name + QStringLiteral("/key");
    }
    QString file(const QString& name) const
    {
        return m_root.filePath(name);
    }

    // Declared before m_core, so it is constructed before it and destroyed after it, since members
    // are destroyed in reverse order.
    CoreTestSupport::PluginFolder m_plugins;
    QScopedPointer<CorlanCore> m_core;
    QTemporaryDir m_root;
    crypto::PrivateKey m_key;

private Q_SLOTS:
    void initTestCase()
    {
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Master,
                                    QStringLiteral("KeyringManagerTest")));
        // Points the core's key folders into m_root, so the paths built by the helpers above match
        // the manager's.
        m_core->configuration()->setPrivateKeyBaseDir(privateDir());
        m_core->configuration()->setPublicKeyBaseDir(publicDir());
        // Made once and reused by every case through the two pem files and m_key.
        m_key = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_key.isNull());
        QVERIFY(m_key.toPEMFile(file(QStringLiteral("private.pem"))));
        QVERIFY(m_key.toPublicKey().toPEMFile(file(QStringLiteral("public.pem"))));
    }

    void init()
    {
        // Each case starts with no key folders; the teacher's personal folder lies outside m_root
        // and is cleared as well.
        QDir(privateDir()).removeRecursively();
        QDir(publicDir()).removeRecursively();
        QDir(LbxUserConfig::personalPublicKeyPath(QStringLiteral("teacher"))).removeRecursively();
        m_plugins.platform()->reset();
        // -1 means no key owner, the same value the data rows use.
        LbxUserConfig::setKeyOwnerUid(-1);
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // In a user context: the private key for the owner alone, the public key in the personal
    // folder (which the list does not show), the progress line on standard output.
    void createKeyPairInUserContext()
    {
        QVERIFY(LbxUserConfig::isUserContext());
        KeyringManager manager;
        const auto publicKey = LbxUserConfig::personalPublicKeyPath(QStringLiteral("teacher"));
        QVERIFY(manager.createKeyPair(QStringLiteral("teacher")));
        QCOMPARE(manager.resultMessage(), QStringLiteral("Newly created key pair has been saved to \"%1\" and \"%2\".")
                                              .arg(privateKeyFile(QStringLiteral("teacher")), publicKey));
        // Private key readable by its owner only (0400), public key readable by all (0444).
        QCOMPARE(fileMode(privateKeyFile(QStringLiteral("teacher"))), 0400);
        QCOMPARE(fileMode(publicKey), 0444);
        const auto key = crypto::PrivateKey::fromPEMFile(privateKeyFile(QStringLiteral("teacher")));
        // The created key has 4096 bits, unlike the 2048-bit key made in setup.
        QCOMPARE(key.bitSize(), 4096);
        QCOMPARE(crypto::PublicKey::fromPEMFile(publicKey), key.toPublicKey());
        // Only the private half is listed, because the public one went to the personal folder.
        QCOMPARE(manager.listKeys(), QStringList{QStringLiteral("teacher/private")});

        const auto before = readFile(privateKeyFile(QStringLiteral("teacher")));
        // A second create with the same name must fail and leave the private key bytes untouched.
        QVERIFY(!manager.createKeyPair(QStringLiteral("teacher")));
        QCOMPARE(manager.resultMessage(), AlreadyExists);
        QCOMPARE(readFile(privateKeyFile(QStringLiteral("teacher"))), before);
        QDir(QFileInfo(publicKey).absolutePath()).removeRecursively();
    }

    // Imports set the permission sets: owner only in a user context, owner and group outside one
    // without a key owner, owner only in an owner-only folder with one; public keys for everyone.
    void importPermissions_data()
    {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<int>("keyOwner");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("folderMode");

        // Columns: platform running as administrator, key owner uid (-1 for none), key type,
        // expected file mode, and expected folder mode (-1 skips the folder check).
        QTest::newRow("private, user context") << false << -1 << QStringLiteral("private") << 0400 << -1;
        QTest::newRow("private, shared") << true << -1 << QStringLiteral("private") << 0440 << -1;
        QTest::newRow("private, key owner") << true << 1000 << QStringLiteral("private") << 0400 << 0700;
        QTest::newRow("public") << false << -1 << QStringLiteral("public") << 0444 << -1;
    }

    void importPermissions()
    {
        QFETCH(bool, elevated);
        QFETCH(int, keyOwner);
        QFETCH(QString, type);
        QFETCH(int, mode);
        QFETCH(int, folderMode);

        m_plugins.platform()->setRunningAsAdmin(elevated);
        LbxUserConfig::setKeyOwnerUid(keyOwner);
        // private.pem or public.pem from initTestCase, chosen by the row's type.
        const auto input = file(type + QStringLiteral(".pem"));

        KeyringManager manager;
        QVERIFY2(manager.importKey(QStringLiteral("room-1_A"), type, input), qPrintable(manager.resultMessage()));
        // The expected path comes from the manager itself, so the case checks the message, bytes
        // and mode rather than the folder layout.
        const auto keyFile = manager.keyFilePathFromType(QStringLiteral("room-1_A"), type);
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("Key \"room-1_A/%1\" has been imported successfully. Please check file permissions of "
                                "\"%2\" in order to prevent unauthorized accesses.")
                     .arg(type, keyFile));
        // Import copies the input bytes unchanged.
        QCOMPARE(readFile(keyFile), readFile(input));
        QCOMPARE(fileMode(keyFile), mode);
        if (folderMode >= 0) {
            QCOMPARE(fileMode(QFileInfo(keyFile).absolutePath()), folderMode);
        }
    }

    void failures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("message");

        // Template for a file that does not hold a valid private key; the row fills in the file's
        // full path.
        const auto does = QStringLiteral("File \"%1\" does not contain a valid private key!");
        // A name with a space and an empty name are both rejected as invalid characters.
        QTest::newRow("create, blank") << "create" << "my key" << "" << "" << InvalidName;
        QTest::newRow("create, empty") << "create" << "" << "" << "" << InvalidName;
        // The type is case-sensitive: Private is refused.
        QTest::newRow("import, type Private") << "import" << "teacher" << "Private" << "public.pem" << InvalidType;
        QTest::newRow("import, public as private")
            << "import" << "teacher" << "private" << "public.pem" << does.arg(file(QStringLiteral("public.pem")));
        QTest::newRow("import, private as public")
            << "import" << "teacher" << "public" << "private.pem"
            << QStringLiteral("File \"%1\" does not contain a valid public key!").arg(file(QStringLiteral("private.pem")));
        // missing.pem is never created, which gives the read failure.
        QTest::newRow("import, unreadable") << "import" << "teacher" << "public" << "missing.pem"
                                            << QStringLiteral("Failed read input file.") + PermissionHint;
        QTest::newRow("import, existing target") << "import" << "existing" << "public" << "public.pem" << AlreadyExists;
        // out does not exist in these rows, and the checks after the call require that it still
        // does not.
        QTest::newRow("export, missing key") << "export" << "teacher" << "public" << "out/teacher.pem" << DoesNotExist;
        QTest::newRow("export, bad type") << "export" << "teacher" << "" << "out/teacher.pem" << InvalidType;
        QTest::newRow("export, existing file")
            << "export" << "existing" << "public" << "public.pem"
            << QStringLiteral("File \"%1\" already exists.").arg(file(QStringLiteral("public.pem")));
        // crowded's folder also holds notes.txt, so the folder cannot be removed after the key
        // file.
        QTest::newRow("delete, other file in folder")
            << "delete" << "crowded" << "public" << ""
            << QStringLiteral("Could not remove key file directory \"%1\"!").arg(publicDir() + QStringLiteral("/crowded")) +
                   PermissionHint;
        QTest::newRow("delete, missing") << "delete" << "teacher" << "private" << "" << DoesNotExist;
        // extract takes a bare name; a name with /type counts as invalid.
        QTest::newRow("extract, with type") << "extract" << "teacher/private" << "" << "" << InvalidName;
        // existing already has a public key, so extracting one would overwrite it.
        QTest::newRow("extract, existing public") << "extract" << "existing" << "" << "" << AlreadyExists;
        // crowded has no private key to extract from.
        QTest::newRow("extract, no private") << "extract" << "crowded" << "" << "" << DoesNotExist;
        // The access setters take name/type; teacher has no key at all in these rows.
        QTest::newRow("access group, missing") << "setaccessgroup" << "teacher/public" << "" << "staff" << DoesNotExist;
        // setkeyaccess refuses public keys whatever its other arguments are.
        QTest::newRow("key access, public")
            << "setkeyaccess" << "existing/public" << "" << ""
            << QStringLiteral("Only private keys have an access setting (public keys can be read by everyone).");
    }

    void failures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(QString, argument);
        QFETCH(QString, message);

        // "existing": a pair; "crowded": a public key whose folder holds another file.
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("existing")), m_key.toPEM().toByteArray()));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("existing")), readFile(file(QStringLiteral("public.pem")))));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("crowded")), readFile(file(QStringLiteral("public.pem")))));
        QVERIFY(writeFile(publicDir() + QStringLiteral("/crowded/notes.txt"), "mine"));
        // Clears an out entry from m_root before the call.
        QDir(m_root.path()).remove(QStringLiteral("out"));

        KeyringManager manager;
        // Starts true so an unknown operation name fails the check below.
        bool result = true;
        if (operation == QLatin1String("create")) {
            result = manager.createKeyPair(name);
        } else if (operation == QLatin1String("import")) {
            result = manager.importKey(name, type, file(argument));
        } else if (operation == QLatin1String("export")) {
            result = manager.exportKey(name, type, file(argument), false);
        } else if (operation == QLatin1String("delete")) {
            result = manager.deleteKey(name, type);
        } else if (operation == QLatin1String("extract")) {
            result = manager.extractPublicKey(name);
        } else if (operation == QLatin1String("setaccessgroup")) {
            result = manager.setAccessGroup(name, argument);
        } else if (operation == QLatin1String("setkeyaccess")) {
            // The access flag and uid 0 are fixed; only the row's name and argument vary.
            result = manager.setKeyAccess(name, true, 0, argument);
        }
        QVERIFY(!result);
        QCOMPARE(manager.resultMessage(), message);

        // Nothing made or lost on the way.
        QVERIFY(!QFileInfo::exists(file(QStringLiteral("out"))));
        // Whatever row ran, the existing public key still matches public.pem, notes.txt survives
        // and no teacher private folder appears.
        QCOMPARE(readFile(publicKeyFile(QStringLiteral("existing"))), readFile(file(QStringLiteral("public.pem"))));
        QVERIFY(QFileInfo::exists(publicDir() + QStringLiteral("/crowded/notes.txt")));
        QVERIFY(!QFileInfo::exists(privateDir() + QStringLiteral("/teacher")));
    }

    // Removal does not depend on the file's mode, so a trusted key is never opened to everyone.
    void deleteRemovesKeyMetadataAndFolder()
    {
        // A public key plus a metadata file in the same folder; delete must remove both and then
        // the folder.
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("teacher")), readFile(file(QStringLiteral("public.pem")))));
        QVERIFY(writeFile(publicDir() + QStringLiteral("/teacher/lbxpair.json"), "{}"));
        // The key is read-only (0444), and deletion must still succeed.
        QVERIFY(QFile::setPermissions(publicKeyFile(QStringLiteral("teacher")), KeyringManager::PublicKeyPermissions));

        KeyringManager manager;
        QVERIFY(manager.deleteKey(QStringLiteral("teacher"), QStringLiteral("public")));
        // A successful delete leaves the result message empty.
        QCOMPARE(manager.resultMessage(), QString());
        QVERIFY(!QFileInfo::exists(publicDir() + QStringLiteral("/teacher")));
    }

    void deleteFailureLeavesThePermissions()
    {
        // root can unlink files in read-only folders, so the failure cannot be provoked.
        if (::geteuid() == 0) {
            QSKIP("root removes files from read-only folders");
        }
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("teacher")), readFile(file(QStringLiteral("public.pem")))));
        QVERIFY(QFile::setPermissions(publicKeyFile(QStringLiteral("teacher")), KeyringManager::PublicKeyPermissions));
        const auto folder = publicDir() + QStringLiteral("/teacher");
        // The folder gets owner read and execute but no write, so the key file inside cannot be
        // unlinked.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));

        KeyringManager manager;
        QVERIFY(!manager.deleteKey(QStringLiteral("teacher"), QStringLiteral("public")));
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("Could not remove key file \"%1\"!").arg(publicKeyFile(QStringLiteral("teacher"))) +
                     PermissionHint);
        // After the failed delete the key keeps mode 0444.
        QCOMPARE(fileMode(publicKeyFile(QStringLiteral("teacher"))), 0444);
        // Gives write permission back so init can remove the folder before the next case.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void exportOverwritesOnlyWhenAllowed()
    {
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("teacher")), readFile(file(QStringLiteral("public.pem")))));
        // The nested parent folders do not exist before the first export, which creates them.
        const auto output = file(QStringLiteral("exported/nested/teacher_public_key.pem"));
        QDir(file(QStringLiteral("exported"))).removeRecursively();

        KeyringManager manager;
        QVERIFY(manager.exportKey(QStringLiteral("teacher"), QStringLiteral("public"), output, false));
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("Key \"teacher/public\" has been exported to \"%1\" successfully.").arg(output));
        QCOMPARE(readFile(output), readFile(file(QStringLiteral("public.pem"))));

        QVERIFY(writeFile(output, "old"));
        // With overwrite false an existing file blocks the export and keeps its content; with true
        // it is replaced.
        QVERIFY(!manager.exportKey(QStringLiteral("teacher"), QStringLiteral("public"), output, false));
        QCOMPARE(readFile(output), QByteArray("old"));
        QVERIFY(manager.exportKey(QStringLiteral("teacher"), QStringLiteral("public"), output, true));
        QCOMPARE(readFile(output), readFile(file(QStringLiteral("public.pem"))));
    }

    void extractWritesThePublicKey()
    {
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("teacher")), m_key.toPEM().toByteArray()));
        KeyringManager manager;
        QVERIFY(manager.extractPublicKey(QStringLiteral("teacher")));
        QCOMPARE(manager.resultMessage(), QString());
        QCOMPARE(crypto::PublicKey::fromPEMFile(publicKeyFile(QStringLiteral("teacher"))), m_key.toPublicKey());
        // The extracted public key gets mode 0444, like a created one.
        QCOMPARE(fileMode(publicKeyFile(QStringLiteral("teacher"))), 0444);
    }

    void listKeysOfConfiguredFoldersSorted()
    {
        // b has a key file; c is only a folder and must not be listed.
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("b")), "x"));
        QVERIFY(QDir().mkpath(privateDir() + QStringLiteral("/c")));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("A")), "x"));
        QVERIFY(QDir().mkpath(publicKeyFile(QStringLiteral("d"))));  // a folder named "key" is no key
        KeyringManager manager;
        // Both folders are merged into one sorted list of name/type entries.
        QCOMPARE(manager.listKeys(), (QStringList{QStringLiteral("A/public"), QStringLiteral("b/private")}));
    }

    void pairIdAndUsedBy()
    {
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("teacher")), m_key.toPEM().toByteArray()));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("teacher")), readFile(file(QStringLiteral("public.pem")))));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("junk")), "no key"));
        // Shared permissions make keyUsedBy report owner plus group below.
        QVERIFY(QFile::setPermissions(privateKeyFile(QStringLiteral("teacher")), KeyringManager::SharedPrivateKeyPermissions));

        KeyringManager manager;
        // Both halves of a pair give the same id.
        const auto id = manager.keyPairId(QStringLiteral("teacher/private"));
        QCOMPARE(id, manager.keyPairId(QStringLiteral("teacher/public")));
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8,}$")).match(id).hasMatch());
        // The id is qHash with seed 0 of the public key's DER bytes in hex, padded with zeros to
        // at least 8 digits; a hash of 0x1f2 gives 000001f2.
        QCOMPARE(id, QString::number(quint64(qHash(m_key.toPublicKey().toDER(), 0)), 16).rightJustified(8, QLatin1Char('0')));
        QCOMPARE(manager.resultMessage(), QString());
        QCOMPARE(manager.keyPairId(QStringLiteral("junk/public")), QStringLiteral("???"));
        QCOMPARE(manager.keyPairId(QStringLiteral("teacher/secret")), QStringLiteral("<N/A>"));
        QCOMPARE(manager.resultMessage(), InvalidType);

        // A public name is used by all computers even with no file present; a missing private key
        // gives an empty string.
        QCOMPARE(manager.keyUsedBy(QStringLiteral("nobody/public")), QStringLiteral("All computers (public)"));
        QCOMPARE(manager.keyUsedBy(QStringLiteral("nobody/private")), QString());
        const QFileInfo info(privateKeyFile(QStringLiteral("teacher")));
        // With shared permissions the text is owner + group; once the key is owner-only it is just
        // the owner.
        QCOMPARE(manager.keyUsedBy(QStringLiteral("teacher/private")),
                 QStringLiteral("%1 + group %2").arg(info.owner(), info.group()));
        QVERIFY(QFile::setPermissions(privateKeyFile(QStringLiteral("teacher")), KeyringManager::PrivateKeyPermissions));
        QCOMPARE(manager.keyUsedBy(QStringLiteral("teacher/private")), info.owner());
    }

    void accessGroupGoesThroughThePlatform()
    {
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("teacher")), m_key.toPEM().toByteArray()));
        const auto keyFile = privateKeyFile(QStringLiteral("teacher"));
        auto* platform = m_plugins.platform();

        KeyringManager manager;
        QVERIFY(manager.setAccessGroup(QStringLiteral("teacher/private"), QStringLiteral("staff")));
        QCOMPARE(manager.resultMessage(), QStringLiteral("Key \"teacher/private\" is now accessible by user group \"staff\"."));
        // The platform records one setFileOwnerGroup call and one setFileOwnerGroupPermissions
        // call, both on the key file.
        QCOMPARE(platform->callsOf(QStringLiteral("setFileOwnerGroup")),
                 (QList<TestPlatformCall>{{QStringLiteral("setFileOwnerGroup"), {keyFile, QStringLiteral("staff")}}}));
        QCOMPARE(platform->callsOf(QStringLiteral("setFileOwnerGroupPermissions")),
                 (QList<TestPlatformCall>{{QStringLiteral("setFileOwnerGroupPermissions"), {keyFile, 0x4040}}}));

        // accessGroup returns the platform's fileOwnerGroup answer; a bad type gives an empty
        // string and the invalid type message.
        platform->setAnswer(QStringLiteral("fileOwnerGroup"), QStringLiteral("staff"));
        QCOMPARE(manager.accessGroup(QStringLiteral("teacher/private")), QStringLiteral("staff"));
        QCOMPARE(manager.accessGroup(QStringLiteral("teacher/other")), QString());
        QCOMPARE(manager.resultMessage(), InvalidType);

        // Each platform call is made to fail in turn, and each failure gives its own message.
        platform->setAnswer(QStringLiteral("setFileOwnerGroup"), false);
        QVERIFY(!manager.setAccessGroup(QStringLiteral("teacher/private"), QStringLiteral("staff")));
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("Failed to set owner of key file \"%1\" to \"staff\".").arg(keyFile) + PermissionHint);
        platform->setAnswer(QStringLiteral("setFileOwnerGroup"), true);
        platform->setAnswer(QStringLiteral("setFileOwnerGroupPermissions"), false);
        QVERIFY(!manager.setAccessGroup(QStringLiteral("teacher/private"), QStringLiteral("staff")));
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("Failed to set permissions for key file \"%1\".").arg(keyFile) + PermissionHint);
    }

    void setKeyAccessOnlyReports()
    {
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("teacher")), m_key.toPEM().toByteArray()));
        QVERIFY(QFile::setPermissions(privateKeyFile(QStringLiteral("teacher")), KeyringManager::PrivateKeyPermissions));
        KeyringManager manager;
        // Succeeds with a message, yet the key file's mode and bytes stay the same.
        QVERIFY(manager.setKeyAccess(QStringLiteral("teacher/private"), true, 1000, QStringLiteral("staff")));
        QCOMPARE(manager.resultMessage(),
                 QStringLiteral("On Windows the private key is stored in your user profile and only you can use it."));
        QCOMPARE(fileMode(privateKeyFile(QStringLiteral("teacher"))), 0400);
        QCOMPARE(readFile(privateKeyFile(QStringLiteral("teacher"))), m_key.toPEM().toByteArray());
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        // The expected name is the part of the file's base name before _public_key or
        // _private_key, matched greedily. The dot matches any character, and a name with no such
        // suffix gives an empty string.
        QTest::newRow("greedy") << "/tmp/x_y/room_2_public_key.pem" << "room_2";
        QTest::newRow("plain") << "teacher_private_key.pem" << "teacher";
        QTest::newRow("dot is any character") << "teacher_public_keyXpem" << "teacher";
        QTest::newRow("no suffix") << "teacher.pem" << "";
    }

    void fileNames()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(KeyringManager::keyNameFromExportedKeyFile(path), name);
        // The reverse direction builds name_type_key.pem.
        QCOMPARE(KeyringManager::exportedKeyFileName(QStringLiteral("teacher"), QStringLiteral("public")),
                 QStringLiteral("teacher_public_key.pem"));
    }

    void detectKeyType()
    {
        QCOMPARE(KeyringManager::detectKeyType(file(QStringLiteral("private.pem"))), QStringLiteral("private"));
        QCOMPARE(KeyringManager::detectKeyType(file(QStringLiteral("public.pem"))), QStringLiteral("public"));
        // A missing file gives an empty type.
        QCOMPARE(KeyringManager::detectKeyType(file(QStringLiteral("missing.pem"))), QString());
    }

    void tableModel()
    {
        QVERIFY(writeFile(privateKeyFile(QStringLiteral("teacher")), m_key.toPEM().toByteArray()));
        QVERIFY(writeFile(publicKeyFile(QStringLiteral("own")), readFile(file(QStringLiteral("public.pem")))));

        const auto other = crypto::PrivateKey::generate(2048);
        // Storing a trusted key through pairing adds a third row that carries invitation data.
        LbxPairing::Invite invite;
        invite.name = QStringLiteral("lb-kim");
        invite.teacher = QStringLiteral("Kim Lee");
        invite.pem = other.toPublicKey().toPEM().toUtf8();
        QCOMPARE(LbxPairing::storeTrustedKey(invite, QStringLiteral("10.0.0.7")), LbxPairing::Connected);
        // The first 10 characters of the stored added value appear in the invitation column.
        const auto added = LbxPairing::keyMeta(QStringLiteral("lb-kim")).value(QStringLiteral("added")).toString();

        KeyringTableModel model;
        // The model stays empty until reload, but the column count is fixed at five.
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), 5);
        model.reload();
        QCOMPARE(model.rowCount(), 3);

        const QStringList headers{QStringLiteral("Name"), QStringLiteral("Type"), QStringLiteral("Pair ID"),
                                  QStringLiteral("Key used by"), QStringLiteral("Paired by invitation")};
        for (int column = 0; column < 5; ++column) {
            QCOMPARE(model.headerData(column, Qt::Horizontal).toString(), headers[column]);
        }
        // Out-of-range columns, vertical headers and the edit role give invalid variants.
        QVERIFY(!model.headerData(5, Qt::Horizontal).isValid());
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());

        const auto row = [&model](int r) {
            QStringList cells;
            for (int column = 0; column < 5; ++column) {
                cells.append(model.data(model.index(r, column)).toString());
            }
            return cells;
        };
        KeyringManager manager;
        // Expected row order: the paired key first, then own/public, then the private key.
        QCOMPARE(row(0), (QStringList{QStringLiteral("lb-kim"), QStringLiteral("public"),
                                      manager.keyPairId(QStringLiteral("lb-kim/public")),
                                      QStringLiteral("All computers (public)"),
                                      QStringLiteral("Kim Lee (10.0.0.7, %1)").arg(added.left(10))}));
        QCOMPARE(row(1)[4], QString());
        QCOMPARE(row(1).mid(0, 2), (QStringList{QStringLiteral("own"), QStringLiteral("public")}));
        QCOMPARE(row(2)[4], QString());
        QCOMPARE(row(2)[1], QStringLiteral("private"));
        // own/public and the private key share a pair id because both come from m_key.
        QCOMPARE(row(1)[2], row(2)[2]);
    }
};

CORLAN_TEST_GUILESS_MAIN(KeyringManagerTest)

#include "test_keyringmanager.moc"
