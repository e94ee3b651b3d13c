/*
 * Implements the pairing protocol and the key handling behind it. Each message is one compact JSON
 * line tagged with a protocol version and a type: discover, here, invite or result. The decoders
 * reject any other line and cap or check every field they read. The file also derives pairing
 * codes, salts, proofs and short fingerprints from the teacher's PEM, and it loads or creates the
 * teacher's key pair. An accepted invitation is stored as a new trusted public key with a metadata
 * note beside it. A cache keyed by file stamps answers whether a fingerprint belongs to any
 * trusted key file without reparsing unchanged files. localPeer describes this computer to a
 * discovering teacher, including the MAC of the interface that shares the asker's subnet.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include <sys/stat.h>

#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "Hash.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "PrivateKey.h"
#include "PublicKey.h"
#include "SafeFile.h"
#include "config/ConfigurationFiles.h"

namespace
{

// Every message carries these two keys, and decode drops any line whose version or type differs.
const auto KeyLbp = QStringLiteral("lbp");
const auto KeyType = QStringLiteral("t");

constexpr int ProtocolVersion = 1;
constexpr int SaltSize = 16;
constexpr int MinimumSaltSize = 8;
constexpr int ProofSize = 32;
constexpr int TeacherLimit = 128;
constexpr int HostLimit = 255;
constexpr int VersionLimit = 64;
constexpr int MacLimit = 32;
constexpr int FingerprintLimit = 64;
constexpr int MaximumMetaSize = 65536;

const auto MetaFileName = QStringLiteral("lbxpair.json");

int readInt(const QJsonObject& body, const QString& key, int defaultValue);

// The body is taken by value, so the caller's object is not changed. Compact JSON contains no line
// breaks, so the trailing newline ends exactly one message.
QByteArray encode(QJsonObject body, const QString& type)
{
    body.insert(KeyLbp, ProtocolVersion);
    body.insert(KeyType, type);
    return QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n';
}

// The body of a message of the expected type; nullopt when the data is no such message.
std::optional<QJsonObject> decode(const QByteArray& data, const QString& type)
{
    // The size limit is applied before parsing, so an oversized datagram is never handed to the
    // JSON parser.
    if (data.size() > LbxPairing::MaximumMessageSize) {
        return std::nullopt;
    }
    // trimmed removes the newline added by encode.
    const auto document = QJsonDocument::fromJson(data.trimmed());
    if (!document.isObject()) {
        return std::nullopt;
    }
    const auto body = document.object();
    // Because the version is read with readInt, a version sent as the string "1" does not match.
    if (readInt(body, KeyLbp, 0) != ProtocolVersion || body.value(KeyType).toString() != type) {
        return std::nullopt;
    }
    return body;
}

// A missing or non-string value gives an empty string. A negative limit keeps the whole text, and
// otherwise the text is cut, so a teacher name of 200 characters keeps its first 128 when the
// limit is TeacherLimit.
QString readString(const QJsonObject& body, const QString& key, int limit = -1)
{
    const auto text = body.value(key).toString();
    return limit >= 0 ? text.left(limit) : text;
}

// JSON numbers arrive as doubles. Values such as 1.5, NaN, infinity, numbers outside the int range
// and non-numbers all give the default, while 8.0 gives 8.
int readInt(const QJsonObject& body, const QString& key, int defaultValue)
{
    const auto value = body.value(key);
    if (!value.isDouble()) {
        return defaultValue;
    }
    const auto number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number || number < INT_MIN || number > INT_MAX) {
        return defaultValue;
    }
    return int(number);
}

// A value that is not a JSON bool, such as the string "true", gives the default.
bool readBool(const QJsonObject& body, const QString& key, bool defaultValue)
{
    return body.value(key).toBool(defaultValue);
}

QByteArray readBase64(const QJsonObject& body, const QString& key)
{
    // Lenient: characters outside the alphabet are skipped.
    return QByteArray::fromBase64(body.value(key).toString().toLatin1());
}

// Draws from the operating system's generator, which is needed for codes and salts.
quint32 secureRandom32()
{
    return QRandomGenerator::system()->generate();
}

// The key name is set only after the private key has loaded, so a failed attempt leaves the
// current name as it was.
bool loadKey(const QString& name)
{
    auto* core = CorlanCore::instance();
    if (!CorlanCore::isAuthenticationKeyNameValid(name) ||
        !core->credentials()->loadPrivateKey(core->filesystem()->privateKeyPath(name))) {
        return false;
    }

    core->credentials()->setAuthenticationKeyName(name);
    return true;
}

QString publicKeyBaseDir()
{
    const auto* core = CorlanCore::instance();
    return core->filesystem()->expandPath(core->configuration()->publicKeyBaseDir());
}

QStringList publicKeyFolders()
{
    return QDir(publicKeyBaseDir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// Returns only the folders that both have a valid key name and contain a key file at the path that
// the filesystem object gives for that name.
QStringList trustedKeyNames()
{
    const auto* filesystem = CorlanCore::instance()->filesystem();
    QStringList names;
    for (const auto& name : publicKeyFolders()) {
        // A folder whose name is no key name cannot hold a key that authenticates anybody.
        if (CorlanCore::isAuthenticationKeyNameValid(name) && QFileInfo::exists(filesystem->publicKeyPath(name))) {
            names.append(name);
        }
    }
    return names;
}

// What identifies one state of a file: device, inode, size and the times of the last change. Empty
// when the file cannot be looked at.
QByteArray fileStamp(const QString& path)
{
    struct stat status{};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return {};
    }
    // A rewrite changes the times and the size, and a file replaced by rename gets a new inode.
    // Either change makes the stamp differ, which forces the key to be read again.
    return QByteArray::number(qulonglong(status.st_dev)) + ':' + QByteArray::number(qulonglong(status.st_ino)) + ':' +
           QByteArray::number(qlonglong(status.st_size)) + ':' + QByteArray::number(qlonglong(status.st_mtim.tv_sec)) +
           '.' + QByteArray::number(qlonglong(status.st_mtim.tv_nsec)) + ':' +
           QByteArray::number(qlonglong(status.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qlonglong(status.st_ctim.tv_nsec));
}

// The fingerprints of the trusted key files, each with the stamp of the file it was read from.
// Reading and parsing every key for every question made a stream of "discover" datagrams cost a
// core; now a key file is read again only when its stamp changed (a key that was replaced, added or
// removed, by whatever program).
struct TrustedKeyCache
{
    // An empty fingerprint marks a file that could not be parsed. It is cached as well, so the
    // broken file is not parsed again until its stamp changes, and it never matches.
    struct Entry
    {
        QByteArray stamp;
        QString fingerprint;
    };

    QMutex mutex;
    QHash<QString, Entry> entries;
};

TrustedKeyCache& trustedKeyCache()
{
    static TrustedKeyCache cache;
    return cache;
}

// The folder listing is taken before the lock. Under the lock the cache is rebuilt from scratch,
// and the loop does not stop at the first match, so every current file is refreshed and stale
// entries are dropped together.
bool matchesTrustedKey(const QString& fingerprint)
{
    const auto* filesystem = CorlanCore::instance()->filesystem();
    const auto names = trustedKeyNames();

    auto& cache = trustedKeyCache();
    const QMutexLocker locker(&cache.mutex);
    QHash<QString, TrustedKeyCache::Entry> current;
    bool found = false;
    for (const auto& name : names) {
        const auto path = filesystem->publicKeyPath(name);
        const auto stamp = fileStamp(path);
        // A file that cannot be stat'ed is neither matched nor kept in the cache.
        if (stamp.isEmpty()) {
            continue;
        }
        auto entry = cache.entries.value(path);
        if (entry.stamp != stamp) {
            const auto key = crypto::PublicKey::fromPEMFile(path);
            // The same key saved with other line breaks or blanks is still the same key.
            entry = {stamp, key.isNull() ? QString() : LbxPairing::fingerprint(key.toPEM().toUtf8())};
        }
        found = found || (!entry.fingerprint.isEmpty() && entry.fingerprint == fingerprint);
        current.insert(path, entry);
    }
    // Only the keys there are now are remembered.
    cache.entries = current;
    return found;
}

// An IPv4-mapped IPv6 address in its IPv4 form; every other address as it is.
QHostAddress withoutMapping(const QHostAddress& address)
{
    bool isIPv4 = false;
    const QHostAddress ipv4(address.toIPv4Address(&isIPv4));
    return isIPv4 ? ipv4 : address;
}

// The private key stays readable only by its owner. A trusted key or its note can be rewritten by
// the owner and read by everyone.
const QFileDevice::Permissions PrivateKeyPermissions = QFile::ReadOwner | QFile::ReadUser;
const QFileDevice::Permissions TrustedFilePermissions =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;

}

QByteArray LbxPairing::encodeDiscover(const QString& fingerprint)
{
    return encode({{QStringLiteral("fp"), fingerprint}}, QStringLiteral("discover"));
}

QByteArray LbxPairing::encodeHere(const Peer& peer)
{
    return encode({{QStringLiteral("host"), peer.host},
                   {QStringLiteral("os"), peer.os},
                   {QStringLiteral("user"), peer.user},
                   {QStringLiteral("ver"), peer.ver},
                   {QStringLiteral("mac"), peer.mac},
                   {QStringLiteral("port"), peer.port},
                   {QStringLiteral("paired"), peer.paired},
                   {QStringLiteral("inv"), peer.inv}},
                  QStringLiteral("here"));
}

QByteArray LbxPairing::encodeInvite(const Invite& invite)
{
    return encode({{QStringLiteral("name"), invite.name},
                   {QStringLiteral("teacher"), invite.teacher},
                   {QStringLiteral("thost"), invite.thost},
                   {QStringLiteral("pem"), QString::fromUtf8(invite.pem)},
                   {QStringLiteral("salt"), QString::fromLatin1(invite.salt.toBase64())},
                   {QStringLiteral("proof"), QString::fromLatin1(invite.proof.toBase64())}},
                  QStringLiteral("invite"));
}

QByteArray LbxPairing::encodeResult(Result result)
{
    return encode({{QStringLiteral("r"), int(result)}}, QStringLiteral("result"));
}

bool LbxPairing::decodeDiscover(const QByteArray& data, QString* fingerprint)
{
    const auto body = decode(data, QStringLiteral("discover"));
    if (!body) {
        return false;
    }
    if (fingerprint) {
        *fingerprint = readString(*body, QStringLiteral("fp"), FingerprintLimit);
    }
    return true;
}

// peer is used both ways: its address comes from the caller, because the message carries none, and
// the rest is replaced. The fields are filled even when the result is false, which happens for a
// port that is missing or outside 1 to 65535. When inv is missing, invitations count as allowed.
bool LbxPairing::decodeHere(const QByteArray& data, Peer* peer)
{
    const auto body = decode(data, QStringLiteral("here"));
    if (!body) {
        return false;
    }

    Peer read;
    read.host = readString(*body, QStringLiteral("host"), HostLimit);
    read.os = readString(*body, QStringLiteral("os"), HostLimit);
    read.user = readString(*body, QStringLiteral("user"), HostLimit);
    read.ver = readString(*body, QStringLiteral("ver"), VersionLimit);
    read.mac = readString(*body, QStringLiteral("mac"), MacLimit);
    read.port = readInt(*body, QStringLiteral("port"), 0);
    read.paired = readBool(*body, QStringLiteral("paired"), false);
    read.inv = readBool(*body, QStringLiteral("inv"), true);

    if (peer) {
        read.address = peer->address;
        *peer = read;
    }
    return read.port >= 1 && read.port <= 65535;
}

// The invite is filled even when it is rejected. The name is read uncut but must be a valid key
// name within MaximumKeyNameLength. The salt must have at least MinimumSaltSize bytes, and the
// proof must have exactly 32, the size of a SHA-256 digest.
bool LbxPairing::decodeInvite(const QByteArray& data, Invite* invite)
{
    const auto body = decode(data, QStringLiteral("invite"));
    if (!body) {
        return false;
    }

    Invite read;
    read.name = readString(*body, QStringLiteral("name"));
    read.teacher = readString(*body, QStringLiteral("teacher"), TeacherLimit);
    read.thost = readString(*body, QStringLiteral("thost"), HostLimit);
    read.pem = readString(*body, QStringLiteral("pem")).toUtf8();
    read.salt = readBase64(*body, QStringLiteral("salt"));
    read.proof = readBase64(*body, QStringLiteral("proof"));

    if (invite) {
        *invite = read;
    }
    return CorlanCore::isAuthenticationKeyNameValid(read.name) && read.name.size() <= MaximumKeyNameLength &&
           !read.pem.isEmpty() && read.salt.size() >= MinimumSaltSize && read.proof.size() == ProofSize;
}

LbxPairing::Result LbxPairing::decodeResult(const QByteArray& data)
{
    const auto body = decode(data, QStringLiteral("result"));
    if (!body) {
        return Failed;
    }
    // A missing or malformed r, or a value outside Pending to Failed, is reported as Failed.
    const auto value = readInt(*body, QStringLiteral("r"), Failed);
    return value >= Pending && value <= Failed ? Result(value) : Failed;
}

QString LbxPairing::resultText(Result result)
{
    // Failed and any value that is not listed in the switch end at the common text below.
    switch (result) {
    case Pending: return tr("Waiting for the student to accept\u2026");
    case Connected: return tr("Connected");
    case Declined: return tr("Declined by the student");
    case Expired: return tr("No answer (invitation expired)");
    case WrongCode: return tr("Wrong pairing code");
    case Busy: return tr("Another invitation is pending");
    case InvitationsDisabled: return tr("Invitations disabled by the administrator");
    case NobodyLoggedOn: return tr("Nobody logged on");
    case KeyConflict: return tr("A different key with the same name is trusted already");
    case InvalidInvitation: return tr("Invalid invitation");
    case AlreadyPaired: return tr("Connected (already paired)");
    case Blocked: return tr("Temporarily blocked (too many wrong codes)");
    case Failed: break;
    }
    return tr("Failed");
}

QString LbxPairing::newCode()
{
    // 64 bits: the product exceeds 32 bits for most values.
    const auto number = (quint64(secureRandom32()) * 10000) >> 32;
    // The number lies in 0 to 9999, since the largest draw gives (4294967295 × 10000) >> 32 =
    // 9999. It is padded to four digits, so 42 becomes "0042".
    return QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
}

QByteArray LbxPairing::newSalt()
{
    // Each of the 16 bytes is taken from the top 8 bits of its own 32-bit draw.
    QByteArray salt(SaltSize, '\0');
    for (auto& byte : salt) {
        byte = char(secureRandom32() >> 24);
    }
    return salt;
}

// The inviting side and the dialog both compute the proof this way. Trimming means that blanks
// around the typed code, or a trailing line break on the PEM, do not change the result.
QByteArray LbxPairing::proof(const QString& code, const QByteArray& salt, const QByteArray& pem)
{
    return crypto::Hash::sha256(salt + code.trimmed().toUtf8() + pem.trimmed());
}

QString LbxPairing::fingerprint(const QByteArray& pem)
{
    // Only the first 16 hex digits of the hash are shown, grouped like ABCD-EF01-2345-6789.
    const auto hex = QString::fromLatin1(crypto::Hash::sha256(pem.trimmed()).toHex().toUpper());
    return QStringLiteral("%1-%2-%3-%4").arg(hex.mid(0, 4), hex.mid(4, 4), hex.mid(8, 4), hex.mid(12, 4));
}

QString LbxPairing::teacherKeyName()
{
    return CorlanCore::instance()->credentials()->authenticationKeyName();
}

// Empty until a private key has been loaded, for example by loadTeacherKey.
QByteArray LbxPairing::teacherPublicKeyPem()
{
    const auto* credentials = CorlanCore::instance()->credentials();
    if (!credentials->hasCredentials(AuthenticationCredentials::Type::PrivateKey)) {
        return {};
    }
    return credentials->privateKey().toPublicKey().toPEM().toUtf8();
}

// A key that is already loaded wins. Next comes CORLAN_AUTH_KEY_NAME, which pins one name with no
// fallback if it fails to load. Otherwise the private key folders are tried in name order and the
// first one that loads is used.
bool LbxPairing::loadTeacherKey()
{
    auto* core = CorlanCore::instance();
    if (core->credentials()->hasCredentials(AuthenticationCredentials::Type::PrivateKey)) {
        return true;
    }

    const auto keyName = qEnvironmentVariable("CORLAN_AUTH_KEY_NAME");
    if (!keyName.isEmpty()) {
        return loadKey(keyName);
    }

    const QDir privateKeyBaseDir(core->filesystem()->expandPath(core->configuration()->privateKeyBaseDir()));
    const auto keyNames = privateKeyBaseDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const auto& name : keyNames) {
        if (loadKey(name)) {
            return true;
        }
    }

    return false;
}

QString LbxPairing::teacherKeyNameFor(const QString& loginName, const QString& hostName)
{
    // lastIndexOf returns -1 when there is no backslash, so the whole login name is kept. For
    // example, "SCHOOL\j.doe" on host "Room 3" gives "lb-j-doe-room-3".
    const auto user = loginName.mid(loginName.lastIndexOf(QLatin1Char('\\')) + 1);
    auto name = QStringLiteral("lb-%1-%2").arg(user, hostName).toLower();
    for (auto& character : name) {
        const auto c = character.unicode();
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) {
            character = QLatin1Char('-');
        }
    }
    return name.left(MaximumKeyNameLength);
}

// loadTeacherKey is tried first, so a key is generated only when none can be loaded. A
// student-side user context stores the public half in the personal path instead of the shared one.
bool LbxPairing::ensureTeacherKey(QString* error)
{
    if (loadTeacherKey()) {
        return true;
    }

    const auto* core = CorlanCore::instance();
    const auto* filesystem = core->filesystem();
    const auto loginName =
        core->platformPlugin()->userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);
    const auto name = teacherKeyNameFor(loginName, QHostInfo::localHostName());

    const auto privateKeyPath = filesystem->privateKeyPath(name);
    const auto publicKeyPath =
        LbxUserConfig::isUserContext() ? LbxUserConfig::personalPublicKeyPath(name) : filesystem->publicKeyPath(name);

    // A key file that is there but did not load (another account's, one with a pass phrase, one
    // named elsewhere by CORLAN_AUTH_KEY_NAME) is never replaced: it may be the only copy.
    const auto key = QFileInfo::exists(privateKeyPath) ? crypto::PrivateKey()
                                                       : crypto::PrivateKey::generate(crypto::PrivateKey::DefaultBits,
                                                                                      crypto::PrivateKey::DefaultExponent);
    // toPEMFile restricts the file to its owner before the key is written into it. The pair is
    // made whole or not at all: a private key whose public key could not be written goes again.
    QString reason;
    if (!key.isNull() && filesystem->ensurePathExists(QFileInfo(privateKeyPath).path()) &&
        key.toPEMFile(privateKeyPath, &reason)) {
        // toPEMFile already leaves the file to its owner. This step removes the owner's write
        // permission as well.
        QFile::setPermissions(privateKeyPath, PrivateKeyPermissions);
        if (filesystem->ensurePathExists(QFileInfo(publicKeyPath).path()) &&
            key.toPublicKey().toPEMFile(publicKeyPath, &reason)) {
            return loadKey(name);
        }
        // The private half is removed, so the next call generates a complete pair instead of
        // finding a lone private file that it would never replace.
        QFile::remove(privateKeyPath);
        if (error) {
            *error = tr("Could not create the key file %1.").arg(publicKeyPath) +
                     (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason);
        }
        return false;
    }

    if (error) {
        *error = tr("Could not create the key file %1.").arg(privateKeyPath) +
                 (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason);
    }
    return false;
}

bool LbxPairing::invitesAllowed()
{
    return CorlanCore::instance()->configuration()->allowPairingInvites();
}

// An empty fingerprint is never trusted, whatever the cache holds.
bool LbxPairing::isTrusted(const QString& fingerprint)
{
    return !fingerprint.isEmpty() && matchesTrustedKey(fingerprint);
}

bool LbxPairing::hasTrustedKeys()
{
    // Every key file counts, whatever its folder is called: the check says whether key-file
    // authentication is offered at all, not which key passes it.
    const QDir baseDir(publicKeyBaseDir());
    const auto folders = publicKeyFolders();
    return std::any_of(folders.cbegin(), folders.cend(), [&baseDir](const QString& folder) {
        return QFileInfo::exists(baseDir.filePath(folder + QStringLiteral("/key")));
    });
}

// Returns Connected when the key was stored, AlreadyPaired when any trusted key, under any name,
// has the same fingerprint, and KeyConflict when something already sits at the target path.
LbxPairing::Result LbxPairing::storeTrustedKey(const Invite& invite, const QString& address)
{
    const auto key = crypto::PublicKey::fromPEM(QString::fromUtf8(invite.pem));
    if (key.isNull() || !CorlanCore::isAuthenticationKeyNameValid(invite.name)) {
        return InvalidInvitation;
    }

    // The key is re-encoded before hashing, so its fingerprint matches the one the cache computes
    // from the key file.
    const auto pem = key.toPEM().toUtf8();
    const auto keyFingerprint = fingerprint(pem);
    if (!keyFingerprint.isEmpty() && matchesTrustedKey(keyFingerprint)) {
        return AlreadyPaired;
    }

    const auto* filesystem = CorlanCore::instance()->filesystem();
    const auto keyPath = filesystem->publicKeyPath(invite.name);
    const QFileInfo keyFile(keyPath);
    // exists() is false for a symlink whose target is missing, so isSymLink catches that case as
    // well.
    if (keyFile.exists() || keyFile.isSymLink()) {
        return KeyConflict;
    }

    // A complete new file or nothing, never over a key that another pairing stored meanwhile.
    const bool folderExisted = QFileInfo::exists(keyFile.path());
    QString error;
    if (!filesystem->ensurePathExists(keyFile.path()) ||
        !SafeFile::write(keyPath, pem, TrustedFilePermissions, SafeFile::NewOnly, &error)) {
        // If the file appeared during the failed write, another pairing stored a key first, and
        // that is reported as a conflict.
        if (QFileInfo::exists(keyPath)) {
            return KeyConflict;
        }
        if (!folderExisted) {
            // The folder is removed only if this call created it. rmdir only succeeds on an empty
            // folder.
            QDir().rmdir(keyFile.path());
        }
        vCritical() << "failed to write public key" << keyPath << error;
        return Failed;
    }

    const QJsonObject meta{
        {QStringLiteral("source"), QStringLiteral("invite")},
        {QStringLiteral("teacher"), invite.teacher},
        {QStringLiteral("teacherHost"), invite.thost},
        {QStringLiteral("address"), address},
        {QStringLiteral("fingerprint"), keyFingerprint},
        {QStringLiteral("added"), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
    };
    // Without its note the key still works; the note only tells where it came from.
    Configuration::Files::writeFileAtomically(QDir(keyFile.path()).filePath(MetaFileName),
                                              QJsonDocument(meta).toJson(QJsonDocument::Indented),
                                              TrustedFilePermissions);

    vInfo() << "trusted key" << invite.name << keyFingerprint << "from" << invite.teacher << address;
    return Connected;
}

QJsonObject LbxPairing::keyMeta(const QString& name)
{
    if (!CorlanCore::isAuthenticationKeyNameValid(name)) {
        return {};
    }
    const auto keyPath = CorlanCore::instance()->filesystem()->publicKeyPath(name);
    QFile file(QDir(QFileInfo(keyPath).path()).filePath(MetaFileName));
    if (!file.open(QFile::ReadOnly)) {
        return {};
    }
    // Reading one byte beyond the limit shows whether the file is larger than allowed. A file that
    // is too large, unreadable or not a JSON object gives an empty object.
    const auto data = file.read(MaximumMetaSize + 1);
    if (data.size() > MaximumMetaSize) {
        return {};
    }
    return QJsonDocument::fromJson(data).object();
}

LbxPairing::LocalFacts LbxPairing::localFacts()
{
    // Gathered once, so localPeer can answer many askers without querying the host name and the
    // interfaces each time.
    return {QHostInfo::localHostName(), QSysInfo::prettyProductName(), QNetworkInterface::allInterfaces()};
}

LbxPairing::Peer LbxPairing::localPeer(const QHostAddress& asker, int port)
{
    return localPeer(asker, port, localFacts());
}

// user stays empty. The asker is unmapped first, so a mapped IPv6 asker still falls into an IPv4
// subnet. If several interfaces match, the last one found supplies the MAC, and if none matches
// the MAC stays empty.
LbxPairing::Peer LbxPairing::localPeer(const QHostAddress& asker, int port, const LocalFacts& facts)
{
    Peer peer;
    peer.host = facts.host;
    peer.os = facts.os;
    peer.ver = CorlanCore::versionString();
    peer.port = port;
    peer.inv = invitesAllowed();

    const auto askerAddress = withoutMapping(asker);

    for (const auto& networkInterface : facts.interfaces) {
        if (networkInterface.flags().testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const auto entries = networkInterface.addressEntries();
        for (const auto& entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol &&
                askerAddress.isInSubnet(entry.ip(), entry.prefixLength())) {
                peer.mac = networkInterface.hardwareAddress();
            }
        }
    }
    return peer;
}

// Returns true for "localhost", this computer's host name, a loopback address, or an address of
// any local interface, comparing mapped and plain IPv4 addresses alike. A blank text or one that
// is not an address gives false.
bool LbxPairing::isLocalHost(const QString& host)
{
    const auto text = host.trimmed();
    if (text.isEmpty()) {
        return false;
    }
    if (text.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 ||
        text.compare(QHostInfo::localHostName(), Qt::CaseInsensitive) == 0) {
        return true;
    }

    QHostAddress parsed;
    if (!parsed.setAddress(text)) {
        return false;
    }
    const auto address = withoutMapping(parsed);
    if (address.isLoopback()) {
        return true;
    }
    const auto localAddresses = QNetworkInterface::allAddresses();
    return std::any_of(localAddresses.cbegin(), localAddresses.cend(),
                       [&](const QHostAddress& local) { return withoutMapping(local).isEqual(address); });
}
