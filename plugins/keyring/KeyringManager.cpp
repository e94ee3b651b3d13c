/*
 * Carries out key operations on the private and public key folders and leaves a user-facing text
 * in m_resultMessage for the caller to show afterwards. Paths are built from a name and a type,
 * which is privateKeyType() or publicKeyType(); keys given as "name/type" are split first. New key
 * files go through SafeFile as new files with their final mode, and NewFolderGuard removes a key
 * folder made for a write that then failed. The ownership and mode of a private key depend on the
 * user context and on the key owner uid set in LbxUserConfig before the write.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "CommandLineIO.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "KeyringManager.h"
#include "LbxUserConfig.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "PrivateKey.h"
#include "PublicKey.h"
#include "SafeFile.h"

namespace
{

// Pairing data kept beside a key; deleteKey removes it so that the key folder can be removed too.
const auto pairingMetaFileName = QStringLiteral("lbxpair.json");

// Null when there is no core or no platform plugin; callers check for it before use.
PlatformFilesystemFunctions* platformFilesystem()
{
    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    return platform ? &platform->filesystemFunctions() : nullptr;
}

// A relative path is resolved against the current directory.
QString folderOf(const QString& fileName)
{
    return QFileInfo(fileName).absolutePath();
}

// A key's own folder made for a write that then failed goes again, so a failed command leaves
// the key folders as they were; a folder that was there before, or holds anything, stays.
class NewFolderGuard
{
public:
    // Whether the folder exists is recorded here, so the guard must be made before the write that
    // may create the folder.
    explicit NewFolderGuard(const QString& fileName) :
        m_folder(folderOf(fileName)),
        m_existed(QFileInfo(m_folder).exists())
    {
    }

    void undo() const
    {
        if (!m_existed) {
            QDir().rmdir(m_folder);
        }
    }

private:
    const QString m_folder;
    const bool m_existed;
};

// The cause of a failed write after the message, as one more sentence.
QString withReason(const QString& reason)
{
    // Example: "disk full" gives " disk full." and an empty reason gives nothing, so callers can
    // append the result without checking it.
    return reason.isEmpty() ? QString() : QLatin1Char(' ') + reason + QLatin1Char('.');
}

// Unreadable covers both open and read errors; TooLarge is kept separate so importKey can say that
// the file is too large.
enum class ReadResult {
    Read,
    Unreadable,
    TooLarge
};

// The bytes of a readable file of at most the size of a key file. Only one byte more than that is
// ever read, so a device or a huge file costs nothing.
ReadResult readFile(const QString& fileName, QByteArray& content)
{
    QFile file(fileName);
    if (!file.open(QFile::ReadOnly)) {
        return ReadResult::Unreadable;
    }
    // Cleared so nothing left from an earlier use stays in the output.
    content.clear();
    // A pipe or a device may hand out its bytes in pieces.
    while (content.size() <= crypto::MaximumKeyFileSize) {
        // Each read asks only for what is left up to one byte past the limit L, so content never
        // grows beyond L+1 bytes, and L+1 means too large.
        const auto piece = file.read(crypto::MaximumKeyFileSize + 1 - content.size());
        if (piece.isEmpty()) {
            break;
        }
        content += piece;
    }
    // A read error partway through counts as unreadable even if some bytes arrived.
    if (file.error() != QFile::NoError) {
        return ReadResult::Unreadable;
    }
    if (content.size() > crypto::MaximumKeyFileSize) {
        // Oversize content is dropped so a caller never works with a truncated key.
        content.clear();
        return ReadResult::TooLarge;
    }
    return ReadResult::Read;
}

}

// Shared texts are translated once per manager; the invalid-type text names both valid types.
KeyringManager::KeyringManager(QObject* parent) :
    QObject(parent),
    m_keyFileTypePrivate(privateKeyType()),
    m_keyFileTypePublic(publicKeyType()),
    m_checkPermissions(tr("Please check your permissions.")),
    m_invalidKeyName(tr("Key name contains invalid characters!")),
    m_invalidKeyType(tr("Invalid key type specified! Please specify \"%1\" or \"%2\".")
                         .arg(m_keyFileTypePrivate, m_keyFileTypePublic)),
    m_keyDoesNotExist(
        tr("Specified key does not exist! Please use the \"list\" command to list all installed keys.")),
    m_keysAlreadyExists(tr("One or more key files already exist! Please delete them using the \"delete\" command."))
{
}

// Sets the invalid-name text when the core rejects the name; callers stop on false.
bool KeyringManager::checkName(const QString& name)
{
    if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        m_resultMessage = m_invalidKeyName;
        return false;
    }
    return true;
}

// Example: "Failed to read key file." becomes "Failed to read key file. Please check your
// permissions."
QString KeyringManager::withPermissionHint(const QString& text) const
{
    return text + QLatin1Char(' ') + m_checkPermissions;
}

// Missing parts come back empty: "alice" gives ("alice", ""), and anything after a second "/" is
// dropped.
QPair<QString, QString> KeyringManager::splitKey(const QString& key)
{
    const auto parts = key.split(QLatin1Char('/'));
    return {parts.value(0), parts.value(1)};
}

// Checks in order a known type, an existing file and, if asked, readability; the first failure
// sets the text. A missing core also reports an invalid type, since it too gives an empty path.
bool KeyringManager::checkKey(const QString& name, const QString& type, bool checkReadable)
{
    const auto keyFile = keyFilePathFromType(name, type);
    if (keyFile.isEmpty()) {
        m_resultMessage = m_invalidKeyType;
        return false;
    }
    const QFileInfo info(keyFile);
    if (!info.exists()) {
        m_resultMessage = m_keyDoesNotExist;
        return false;
    }
    if (checkReadable && !info.isReadable()) {
        m_resultMessage = withPermissionHint(tr("Failed to read key file."));
        return false;
    }
    return true;
}

// Empty for a missing core or an unknown type; callers take that as an invalid type.
QString KeyringManager::keyFilePathFromType(const QString& name, const QString& type) const
{
    const auto core = CorlanCore::instance();
    if (core == nullptr) {
        return {};
    }
    if (type == m_keyFileTypePrivate) {
        return core->filesystem()->privateKeyPath(name);
    }
    if (type == m_keyFileTypePublic) {
        return core->filesystem()->publicKeyPath(name);
    }
    return {};
}

bool KeyringManager::createKeyPair(const QString& name)
{
    if (!checkName(name)) {
        return false;
    }

    const auto filesystem = CorlanCore::instance()->filesystem();
    const auto privateKeyFile = filesystem->privateKeyPath(name);
    // In a user context the public key goes to the personal path, not the machine-wide folder; the
    // page then installs it through the elevated program.
    const auto publicKeyFile = LbxUserConfig::isUserContext() ? LbxUserConfig::personalPublicKeyPath(name)
                                                               : filesystem->publicKeyPath(name);

    // Either file already there stops the call, so a new pair never overwrites half of an old one.
    if (QFileInfo::exists(privateKeyFile) || QFileInfo::exists(publicKeyFile)) {
        m_resultMessage = m_keysAlreadyExists;
        return false;
    }

    CommandLineIO::print(tr("Creating new key pair for \"%1\"").arg(name));

    const auto privateKey = crypto::PrivateKey::generate(crypto::PrivateKey::DefaultBits,
                                                         crypto::PrivateKey::DefaultExponent);
    const auto publicKey = privateKey.toPublicKey();
    // If either key is null, the call stops before any file or folder is touched.
    if (privateKey.isNull() || publicKey.isNull()) {
        m_resultMessage = tr("Failed to create public or private key!");
        return false;
    }

    // A pair is made whole or not at all: a private key without its public one is of no use and
    // would make every later attempt stop at "already exist".
    const NewFolderGuard privateFolder(privateKeyFile);
    // Both guards record the folders' state before either write, so undo compares against the
    // state from before this call.
    const NewFolderGuard publicFolder(publicKeyFile);
    if (!writePrivateKeyFile(privateKey, privateKeyFile)) {
        privateFolder.undo();
        return false;
    }
    if (!writePublicKeyFile(publicKey, publicKeyFile)) {
        // The private key file goes before its folder, because rmdir removes only an empty folder.
        QFile::remove(privateKeyFile);
        privateFolder.undo();
        publicFolder.undo();
        return false;
    }

    m_resultMessage = tr("Newly created key pair has been saved to \"%1\" and \"%2\".").arg(privateKeyFile, publicKeyFile);
    return true;
}

bool KeyringManager::deleteKey(const QString& name, const QString& type)
{
    // With checkReadable set, a key file that cannot be read is refused before deletion.
    if (!checkName(name) || !checkKey(name, type, true)) {
        return false;
    }

    // Removal depends on the folder, not on the file's own mode; opening the file to everyone
    // first would leave a trusted key writable by all whenever the removal then fails.
    const auto keyFile = keyFilePathFromType(name, type);
    if (!QFile::remove(keyFile)) {
        m_resultMessage = withPermissionHint(tr("Could not remove key file \"%1\"!").arg(keyFile));
        return false;
    }

    const QDir keyFolder(folderOf(keyFile));
    // The result is not checked, since the file may not exist; if it stays, the rmdir below
    // reports the failure.
    QFile::remove(keyFolder.filePath(pairingMetaFileName));

    const auto folderPath = keyFolder.absolutePath();
    // Anything else left in the folder makes rmdir fail, and the call then returns false although
    // the key file is already gone.
    if (!QDir().rmdir(folderPath)) {
        m_resultMessage = withPermissionHint(tr("Could not remove key file directory \"%1\"!").arg(folderPath));
        return false;
    }

    return true;
}

// Copies an existing key's bytes to outputFile, refusing a target that exists unless
// overwriteAllowed is set.
bool KeyringManager::exportKey(const QString& name, const QString& type, const QString& outputFile,
                               bool overwriteAllowed)
{
    if (!checkName(name) || !checkKey(name, type, true)) {
        return false;
    }

    // The output folder is created before the existence checks, so it is made even when the export
    // is then refused.
    if (!CorlanCore::instance()->filesystem()->ensurePathExists(folderOf(outputFile))) {
        m_resultMessage = tr("Failed to create directory for output file.");
        return false;
    }

    const QFileInfo output(outputFile);
    // A dangling link does not exist for QFileInfo::exists, but isSymLink still catches it.
    if ((output.exists() || output.isSymLink()) && !overwriteAllowed) {
        m_resultMessage = tr("File \"%1\" already exists.").arg(outputFile);
        return false;
    }

    // Overwriting replaces a regular file only: a device node, a FIFO, a link or a hard-linked
    // file given as output stays as it is.
    if (const auto refusal = SafeFile::checkTarget(outputFile); !refusal.isEmpty()) {
        m_resultMessage = tr("Failed to write output file.") + QLatin1Char(' ') + refusal;
        return false;
    }

    // A 1 MiB limit (1024 * 1024 bytes); reading one byte more tells an oversize file apart from
    // one exactly at the limit.
    constexpr qint64 MaximumKeyFileSize = 1024 * 1024;
    QFile source(keyFilePathFromType(name, type));
    const auto content = source.open(QFile::ReadOnly) ? source.read(MaximumKeyFileSize + 1) : QByteArray();
    if (content.isEmpty() || content.size() > MaximumKeyFileSize ||
        !SafeFile::write(outputFile, content, source.permissions())) {
        m_resultMessage = withPermissionHint(tr("Failed to write output file."));
        return false;
    }

    m_resultMessage = tr("Key \"%1/%2\" has been exported to \"%3\" successfully.").arg(name, type, outputFile);
    return true;
}

bool KeyringManager::importKey(const QString& name, const QString& type, const QString& inputFile)
{
    if (!checkName(name)) {
        return false;
    }

    // Validated and copied from the same bytes, so what is checked is what lands in the folder.
    QByteArray content;
    // A file that is missing or not readable takes the same permission message as one that fails
    // to open.
    const auto readResult = QFileInfo(inputFile).isReadable() ? readFile(inputFile, content) : ReadResult::Unreadable;
    if (readResult == ReadResult::TooLarge) {
        m_resultMessage = tr("Failed read input file: file too large.");
        return false;
    }
    if (readResult != ReadResult::Read) {
        m_resultMessage = withPermissionHint(tr("Failed read input file."));
        return false;
    }

    QString keyFile;
    if (type == m_keyFileTypePrivate) {
        // Private key bytes are parsed directly, public key bytes as UTF-8 text, matching the two
        // fromPEM calls.
        if (crypto::PrivateKey::fromPEM(content).isNull()) {
            m_resultMessage = tr("File \"%1\" does not contain a valid private key!").arg(inputFile);
            return false;
        }
        keyFile = CorlanCore::instance()->filesystem()->privateKeyPath(name);
    } else if (type == m_keyFileTypePublic) {
        if (crypto::PublicKey::fromPEM(QString::fromUtf8(content)).isNull()) {
            m_resultMessage = tr("File \"%1\" does not contain a valid public key!").arg(inputFile);
            return false;
        }
        keyFile = CorlanCore::instance()->filesystem()->publicKeyPath(name);
    } else {
        m_resultMessage = m_invalidKeyType;
        return false;
    }

    // A link already at the target, dangling or not, stops the import like an existing file.
    if (QFileInfo::exists(keyFile) || QFileInfo(keyFile).isSymLink()) {
        m_resultMessage = m_keysAlreadyExists;
        return false;
    }

    const NewFolderGuard folder(keyFile);
    if (!CorlanCore::instance()->filesystem()->ensurePathExists(folderOf(keyFile))) {
        m_resultMessage = withPermissionHint(tr("Failed to create directory for key file."));
        return false;
    }

    // A new file only, whole or not at all, with its final mode before the key reaches it.
    const auto permissions = type == m_keyFileTypePrivate ? privateKeyFilePermissions() : PublicKeyPermissions;
    QString reason;
    if (!SafeFile::write(keyFile, content, permissions, SafeFile::NewOnly, &reason)) {
        folder.undo();
        m_resultMessage = withPermissionHint(tr("Failed to write key file \"%1\".").arg(keyFile) + withReason(reason));
        return false;
    }

    // Applied again after the write; for a private key with a key owner uid this also hands the
    // file to that account, and a failure removes the new file and its new folder.
    if (!setKeyFilePermissions(name, type)) {
        QFile::remove(keyFile);
        folder.undo();
        m_resultMessage = withPermissionHint(tr("Failed to set permissions for key file \"%1\"!").arg(keyFile));
        return false;
    }

    m_resultMessage = tr("Key \"%1/%2\" has been imported successfully. Please check file permissions of \"%3\" in "
                         "order to prevent unauthorized accesses.")
                          .arg(name, type, keyFile);
    return true;
}

// Rebuilds the machine-wide public key from an existing private key, only when no public key file
// is there yet.
bool KeyringManager::extractPublicKey(const QString& name)
{
    if (!checkName(name)) {
        return false;
    }

    const auto filesystem = CorlanCore::instance()->filesystem();
    const auto privateKeyFile = filesystem->privateKeyPath(name);
    const auto publicKeyFile = filesystem->publicKeyPath(name);

    if (!QFileInfo::exists(privateKeyFile)) {
        m_resultMessage = m_keyDoesNotExist;
        return false;
    }
    if (QFileInfo::exists(publicKeyFile)) {
        m_resultMessage = m_keysAlreadyExists;
        return false;
    }

    // An unreadable or invalid private key file gives a null public key, reported as a conversion
    // failure.
    const auto publicKey = crypto::PrivateKey::fromPEMFile(privateKeyFile).toPublicKey();
    if (publicKey.isNull()) {
        m_resultMessage = tr("Failed to convert private key to public key");
        return false;
    }

    const NewFolderGuard publicFolder(publicKeyFile);
    if (!writePublicKeyFile(publicKey, publicKeyFile)) {
        publicFolder.undo();
        return false;
    }
    return true;
}

// Gives the key file to groupName and then applies GroupAccessPermissions; a failed group change
// stops before the mode is touched.
bool KeyringManager::setAccessGroup(const QString& key, const QString& groupName)
{
    const auto [name, type] = splitKey(key);
    if (!checkName(name) || !checkKey(name, type, true)) {
        return false;
    }

    const auto keyFile = keyFilePathFromType(name, type);
    const auto platform = platformFilesystem();
    if (platform == nullptr || !platform->setFileOwnerGroup(keyFile, groupName)) {
        m_resultMessage =
            withPermissionHint(tr("Failed to set owner of key file \"%1\" to \"%2\".").arg(keyFile, groupName));
        return false;
    }
    if (!platform->setFileOwnerGroupPermissions(keyFile, GroupAccessPermissions)) {
        m_resultMessage = withPermissionHint(tr("Failed to set permissions for key file \"%1\".").arg(keyFile));
        return false;
    }

    m_resultMessage = tr("Key \"%1\" is now accessible by user group \"%2\".").arg(key, groupName);
    return true;
}

// Returns the owning group name, or empty on any failure; only the failures before the platform
// lookup set a text.
QString KeyringManager::accessGroup(const QString& key)
{
    const auto [name, type] = splitKey(key);
    if (!checkName(name)) {
        return {};
    }
    const auto keyFile = keyFilePathFromType(name, type);
    if (keyFile.isEmpty()) {
        m_resultMessage = m_invalidKeyType;
        return {};
    }
    if (!QFileInfo::exists(keyFile)) {
        m_resultMessage = m_keyDoesNotExist;
        return {};
    }
    const auto platform = platformFilesystem();
    return platform ? platform->fileOwnerGroup(keyFile) : QString();
}

bool KeyringManager::setKeyAccess(const QString& key, bool shareWithGroup, int ownerUid, const QString& groupName)
{
    Q_UNUSED(shareWithGroup)
    Q_UNUSED(ownerUid)
    Q_UNUSED(groupName)

    const auto [name, type] = splitKey(key);
    // Public keys are refused before the name check, so they always get the text about being
    // readable by everyone.
    if (type != m_keyFileTypePrivate) {
        m_resultMessage = tr("Only private keys have an access setting (public keys can be read by everyone).");
        return false;
    }
    if (!checkName(name) || !checkKey(name, m_keyFileTypePrivate, true)) {
        return false;
    }

    m_resultMessage = tr("On Windows the private key is stored in your user profile and only you can use it.");
    return true;
}

// Each subfolder of a base folder is a candidate name and is listed only when its key file of that
// type is a regular file, so empty or unrelated folders are skipped. After sorting, the private
// and public entries of one name sit next to each other.
QStringList KeyringManager::listKeys()
{
    const auto core = CorlanCore::instance();
    const auto filesystem = core->filesystem();
    const auto configuration = core->configuration();

    QStringList keys;
    const auto addKeys = [&](const QString& baseDir, const QString& type) {
        const auto entries = QDir(filesystem->expandPath(baseDir)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const auto& entry : entries) {
            const QFileInfo keyFile(keyFilePathFromType(entry, type));
            if (keyFile.isFile()) {
                keys.append(QStringLiteral("%1/%2").arg(entry, type));
            }
        }
    };
    addKeys(configuration->privateKeyBaseDir(), m_keyFileTypePrivate);
    addKeys(configuration->publicKeyBaseDir(), m_keyFileTypePublic);

    std::sort(keys.begin(), keys.end());
    return keys;
}

// Gives both halves of a pair the same id: a private key file is reduced to its public key, a
// public key file is used as it is, and the DER form is hashed. The hash is printed in hex and
// padded to at least 8 digits, so 0x1f3 gives "000001f3".
QString KeyringManager::keyPairId(const QString& key)
{
    const auto [name, type] = splitKey(key);
    if (!checkName(name) || !checkKey(name, type, true)) {
        return tr("<N/A>");
    }

    const auto keyFile = keyFilePathFromType(name, type);
    // A public key file fails the private parse and falls through to the public parse below.
    auto publicKey = crypto::PrivateKey::fromPEMFile(keyFile).toPublicKey();
    if (publicKey.isNull()) {
        publicKey = crypto::PublicKey::fromPEMFile(keyFile);
    }
    if (publicKey.isNull()) {
        return QStringLiteral("???");
    }

    return QString::number(quint64(qHash(publicKey.toDER(), 0)), 16).rightJustified(8, QLatin1Char('0'));
}

QString KeyringManager::keyUsedBy(const QString& key)
{
    const auto [name, type] = splitKey(key);
    // Any type other than public is looked up as a private key.
    if (type == m_keyFileTypePublic) {
        return tr("All computers (public)");
    }

    const QFileInfo keyFile(keyFilePathFromType(name, m_keyFileTypePrivate));
    // An empty path means no core; that and a missing file both give an empty cell.
    if (keyFile.filePath().isEmpty() || !keyFile.exists()) {
        return {};
    }
    // With group read set the owner and group are shown together, matching the shared mode that
    // setAccessGroup applies.
    if (keyFile.permission(QFile::ReadGroup)) {
        return QStringLiteral("%1 + group %2").arg(keyFile.owner(), keyFile.group());
    }
    return keyFile.owner();
}

// Example: ("teachers", "public") gives "teachers_public_key.pem", which
// keyNameFromExportedKeyFile turns back into "teachers".
QString KeyringManager::exportedKeyFileName(const QString& name, const QString& type)
{
    return QStringLiteral("%1_%2_key.pem").arg(name, type);
}

QString KeyringManager::keyNameFromExportedKeyFile(const QString& keyFile)
{
    // The first group is greedy but must leave a "_type_key.pem" tail: "a_b_public_key.pem" gives
    // "a_b".
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("(.*)_(.*)_key.pem")));
    const auto match = pattern.match(QFileInfo(keyFile).fileName());
    return match.hasMatch() ? match.captured(1) : QString();
}

QString KeyringManager::detectKeyType(const QString& keyFile)
{
    // Tried as a private key first; an empty result means neither parse succeeded.
    if (!crypto::PrivateKey::fromPEMFile(keyFile).isNull()) {
        return privateKeyType();
    }
    if (!crypto::PublicKey::fromPEMFile(keyFile).isNull()) {
        return publicKeyType();
    }
    return {};
}

// Creates the folder, writes the PEM with NewOnly so an existing file is never replaced, then sets
// owner and mode; if that last step fails, the written key is removed again.
bool KeyringManager::writePrivateKeyFile(const crypto::PrivateKey& key, const QString& fileName)
{
    if (!CorlanCore::instance()->filesystem()->ensurePathExists(folderOf(fileName))) {
        m_resultMessage =
            withPermissionHint(tr("Failed to create directory for private key file \"%1\".").arg(fileName));
        return false;
    }
    // The file has its final mode before the key reaches it and appears only when it is whole.
    const auto pem = key.toPEM();
    QString reason;
    // An empty PEM counts as a failed write, so no empty key file is ever created.
    if (pem.isEmpty() || !SafeFile::write(fileName, QByteArrayView(pem.constData(), pem.size()),
                                          privateKeyFilePermissions(), SafeFile::NewOnly, &reason)) {
        m_resultMessage = withPermissionHint(tr("Failed to save private key in file \"%1\"!").arg(fileName) +
                                             withReason(reason));
        return false;
    }
    if (!setPrivateKeyFilePermissions(fileName)) {
        QFile::remove(fileName);
        m_resultMessage =
            withPermissionHint(tr("Failed to set permissions for private key file \"%1\"!").arg(fileName));
        return false;
    }
    return true;
}

bool KeyringManager::writePublicKeyFile(const crypto::PublicKey& key, const QString& fileName)
{
    if (!CorlanCore::instance()->filesystem()->ensurePathExists(folderOf(fileName))) {
        m_resultMessage =
            withPermissionHint(tr("Failed to create directory for public key file \"%1\".").arg(fileName));
        return false;
    }
    const auto pem = key.toPEM().toUtf8();
    QString reason;
    // An empty PEM counts as a failed write, and NewOnly keeps an existing public key file
    // unchanged.
    if (pem.isEmpty() || !SafeFile::write(fileName, pem, PublicKeyPermissions, SafeFile::NewOnly, &reason)) {
        m_resultMessage = withPermissionHint(tr("Failed to save public key in file \"%1\"!").arg(fileName) +
                                             withReason(reason));
        return false;
    }
    if (!setPublicKeyFilePermissions(fileName)) {
        QFile::remove(fileName);
        m_resultMessage =
            withPermissionHint(tr("Failed to set permissions for public key file \"%1\"!").arg(fileName));
        return false;
    }
    return true;
}

bool KeyringManager::setKeyFilePermissions(const QString& name, const QString& type) const
{
    if (type == m_keyFileTypePrivate) {
        return setPrivateKeyFilePermissions(keyFilePathFromType(name, type));
    }
    if (type == m_keyFileTypePublic) {
        return setPublicKeyFilePermissions(keyFilePathFromType(name, type));
    }
    return false;
}

// PrivateKeyPermissions apply when the key belongs to one account, that is in a user context or
// with a key owner uid set; otherwise SharedPrivateKeyPermissions.
QFileDevice::Permissions KeyringManager::privateKeyFilePermissions()
{
    if (LbxUserConfig::isUserContext() || LbxUserConfig::keyOwnerUid() >= 0) {
        return PrivateKeyPermissions;
    }
    return SharedPrivateKeyPermissions;
}

bool KeyringManager::setPrivateKeyFilePermissions(const QString& fileName) const
{
    if (LbxUserConfig::isUserContext() || LbxUserConfig::keyOwnerUid() < 0) {
        return QFile::setPermissions(fileName, privateKeyFilePermissions());
    }
    // With an owner uid outside a user context, the file is handed to that account and its folder
    // gets KeyOwnerFolderPermissions; only the file's own mode change decides the result.
    LbxUserConfig::chownToKeyOwner(fileName);
    QFile::setPermissions(folderOf(fileName), KeyOwnerFolderPermissions);
    return QFile::setPermissions(fileName, PrivateKeyPermissions);
}

bool KeyringManager::setPublicKeyFilePermissions(const QString& fileName)
{
    // Public keys get one fixed mode in every context.
    return QFile::setPermissions(fileName, PublicKeyPermissions);
}
