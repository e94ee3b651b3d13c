/*
 * Keeps the installed Windows program up to date from a signed release manifest. fetchRelease
 * downloads the manifest and its detached Ed25519 signature over verified HTTPS, and check
 * compares the signed release number with the built-in one and records the outcome in a JSON state
 * file in the machine-wide state folder. autoRun and applyNow then download the installer into
 * that folder, verify its size and SHA-256, and hand over to a generated batch script that backs
 * up the installation, runs the installer, waits for the service to come up and restores the
 * backup when it does not. The script leaves a lock file and a result file, which applyInProgress
 * and collectApplyResult read on later runs; state.json is only written by elevated processes,
 * after the folder's permissions have been set once in that process. The code also shows, once per
 * terms version, a notice about automatic updates and stores its acceptance.
 */
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QAbstractButton>
#include <QPushButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <cmath>
#include <limits>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#include "ConfigurationLocalStore.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Ed25519.h"
#include "Filesystem.h"
#include "LbxHttpGet.h"
#include "LbxUpdate.h"
#include "LbxUserConfig.h"
#include "PeerText.h"
#include "PlatformCoreFunctions.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformPluginInterface.h"
#include "Random.h"
#include "SafeFile.h"

namespace
{

// The built-in release number: check compares the manifest's release with it, and currentVersion
// appends it, giving 4.11.4.33.
constexpr int ReleaseNumber = 33;
// Timeouts in milliseconds: 60 s here, 30 s for each manifest or signature request, and 60 s for
// each hidden system program.
constexpr int TransferTimeout = 60000;
constexpr int ManifestTimeout = 30000;
constexpr int HiddenProgramTimeout = 60000;

// Base address for the channel manifests and the terms page; manifestUrl appends the channel name
// and .json.
const auto BaseAddress = QStringLiteral("https://update.labrix.net/win/labrix/");

// One replaceable clock shared by every time check in this file; empty until setClock gives it a
// function.
std::function<QDateTime()>& clockFunction()
{
    static std::function<QDateTime()> clock;
    return clock;
}

// Uses the clock set through setClock, or the system time while none is set; the update window,
// the lock age, the check pause, the manifest's time query and every stored timestamp all go
// through here.
QDateTime now()
{
    const auto& clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTime();
}

// Whether this process has secured the state folder; later saves need not run icacls again.
bool s_stateDirSecured = false;

// Null when no core instance exists; callers then fall back to defaults.
CorlanConfiguration* configuration()
{
    const auto core = CorlanCore::instance();
    return core ? core->configuration() : nullptr;
}

// Null without a core or without a platform plugin, which every caller treats as having no
// administrator rights or no way to run programs.
PlatformCoreFunctions* platformCoreFunctions()
{
    const auto core = CorlanCore::instance();
    return core && core->platformPlugin() ? &core->platformPlugin()->coreFunctions() : nullptr;
}

QString stateFilePath()
{
    return LbxUpdate::stateDir() + QStringLiteral("/state.json");
}

bool ensureStateDir()
{
    // Only elevated processes write the machine-wide state; the others may still read it.
    const auto functions = platformCoreFunctions();
    // Without platform functions the process counts as not elevated, so nothing is written.
    if (functions == nullptr || !functions->isRunningAsAdmin()) {
        return false;
    }
    // Once secured in this process, mkpath and icacls are skipped; resetSecuredStateDir clears the
    // flag so the next save runs them again.
    if (s_stateDirSecured) {
        return true;
    }
    // The folder must exist before icacls can change its permissions.
    if (!QDir().mkpath(LbxUpdate::stateDir())) {
        return false;
    }
    return LbxUpdate::secureStateDir();
}

bool writeStateFile(const QJsonObject& state)
{
    QString error;
    if (!SafeFile::write(stateFilePath(), QJsonDocument(state).toJson(QJsonDocument::Indented), {},
                         SafeFile::NoOptions, &error)) {
        vCritical() << "cannot write the update state:" << error;
        return false;
    }
    return true;
}

// Exit code of the program, or -1 when there are no platform functions to run it.
int runHidden(const QString& program, const QStringList& arguments)
{
    const auto functions = platformCoreFunctions();
    return functions ? functions->runHiddenSystemProgram(program, arguments, HiddenProgramTimeout) : -1;
}

// Read-modify-write of the whole state, so keys the change does not touch are written back
// unchanged. In a non-elevated process the change is dropped, since saveState refuses to write.
void editState(const std::function<void(QJsonObject&)>& change)
{
    auto state = LbxUpdate::loadState();
    change(state);
    LbxUpdate::saveState(state);
}

// ISO 8601 text of the current UTC time, as stored in lastCheck and the other time keys; autoRun
// parses lastCheck back with the same format.
QString utcTimestamp()
{
    return now().toUTC().toString(Qt::ISODate);
}

// A JSON number read as int: a fraction or another type gives the fallback.
int intValue(const QJsonValue& value, int fallback)
{
    if (!value.isDouble()) {
        return fallback;
    }
    const auto number = value.toDouble();
    // For example 7.0 gives 7, while 7.5, the text "7", 3e10 or a missing value give the fallback.
    if (number != std::trunc(number) || number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return int(number);
}

QSslConfiguration sslConfiguration()
{
    auto ssl = QSslConfiguration::defaultConfiguration();
    // Extra CA certificates are trusted beside the system's ones; verification stays on.
    const auto config = configuration();
    const auto extraCaFile = config ? config->updateExtraCaCertificates().trimmed() : QString();
    // An empty setting leaves the default configuration; a file without PEM certificates is only
    // warned about and adds nothing.
    if (!extraCaFile.isEmpty()) {
        const auto certificates = QSslCertificate::fromPath(extraCaFile, QSsl::Pem);
        if (certificates.isEmpty()) {
            vWarning() << "no CA certificates in" << extraCaFile;
        }
        ssl.addCaCertificates(certificates);
    }
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return ssl;
}

}

int LbxUpdate::currentRelease()
{
    return ReleaseNumber;
}

QString LbxUpdate::currentVersion()
{
    return QStringLiteral("4.11.4.%1").arg(ReleaseNumber);
}

// The key of this platform's entry in the manifest and part of the installer's file name.
QString LbxUpdate::platformKey()
{
    return QStringLiteral("windows-x64");
}

// Trimmed and lower-cased, then stripped of everything but a-z, 0-9 and '-': " Beta_1 " becomes
// "beta1"; a result that is empty, as from "__", falls back to stable.
QString LbxUpdate::updateChannel()
{
    const auto config = configuration();
    auto channel = (config ? config->updateChannel() : QStringLiteral("stable")).trimmed().toLower();
    static const QRegularExpression invalid(QStringLiteral("[^a-z0-9-]"));
    channel.remove(invalid);
    return channel.isEmpty() ? QStringLiteral("stable") : channel;
}

// A configured manifest address is used as given; otherwise channel beta1 gives the base address
// followed by beta1.json.
QString LbxUpdate::manifestUrl()
{
    const auto config = configuration();
    const auto configured = config ? config->updateManifestUrl().trimmed() : QString();
    if (!configured.isEmpty()) {
        return configured;
    }
    return BaseAddress + updateChannel() + QStringLiteral(".json");
}

// Only 1 and 2 are kept; any other configured number, and a missing configuration, give 0.
int LbxUpdate::mode()
{
    const auto config = configuration();
    const auto value = config ? config->updateMode() : 0;
    return value == 1 || value == 2 ? value : 0;
}

// Hours are clamped to 0..23. Equal start and end allow every hour; start 8, end 16 allows 8:00 to
// 15:59; start 22, end 6 wraps midnight, so 23:00 and 5:00 pass and 12:00 does not.
bool LbxUpdate::inUpdateWindow()
{
    const auto config = configuration();
    const auto start = qBound(0, config ? config->updateWindowStart() : 0, 23);
    const auto end = qBound(0, config ? config->updateWindowEnd() : 0, 23);
    if (start == end) {
        return true;
    }
    const auto hour = now().time().hour();
    if (start < end) {
        return start <= hour && hour < end;
    }
    return hour >= start || hour < end;
}

// A per-machine number in 0..99 that autoRun compares with a release's rollout percentage; it is
// drawn once and then kept in the state.
int LbxUpdate::machineBucket()
{
    auto state = loadState();
    const auto stored = state.value(QStringLiteral("bucket"));
    if (!stored.isUndefined()) {
        // A stored value outside 0..99 is clamped rather than drawn again.
        return qBound(0, stored.toInt(), 99);
    }

    const auto random = crypto::Random::bytes(4);
    quint32 x = 0;
    for (const auto byte : random) {
        x = (x << 8) | quint8(byte);
    }
    // Four random bytes form x in 0..2^32-1, and x*100 shifted right by 32 spreads it near-evenly
    // over 0..99; x = 0x80000000 gives 50.
    const auto bucket = int((quint64(x) * 100) >> 32);

    state.insert(QStringLiteral("bucket"), bucket);
    // When saveState cannot write, as in a non-elevated process, the next call draws a new bucket.
    saveState(state);
    return bucket;
}

// Fetches url into body or, when device is given, into that device; on failure error gets a text
// for the failure kind and the result is false.
bool LbxUpdate::httpGet(const QUrl& url, int timeoutMs, QByteArray* body, QIODevice* device, QString* error, qint64 maxSize)
{
    LbxHttpGet::Request request;
    request.url = url;
    // The user agent carries the current version, the platform key and the update channel.
    request.userAgent = QStringLiteral("Labrix/%1 (%2; %3)").arg(currentVersion(), platformKey(), updateChannel()).toUtf8();
    request.ssl = sslConfiguration();
    request.timeoutMs = timeoutMs;
    request.transferTimeoutMs = TransferTimeout;
    request.device = device;
    // With a device the size limit is left to the device itself, as BoundedFile does for
    // installers.
    request.maxSize = device ? -1 : maxSize;

    const auto result = LbxHttpGet::get(request);
    QString errorText;
    switch (result.failure) {
    case LbxHttpGet::Failure::None:
        // With a device the response went to it and body stays untouched.
        if (body && !device) {
            *body = result.body;
        }
        return true;
    case LbxHttpGet::Failure::WriteFailed:
        errorText = QStringLiteral("cannot write file");
        break;
    case LbxHttpGet::Failure::TooLarge:
        errorText = QStringLiteral("response larger than %1 bytes").arg(maxSize);
        break;
    case LbxHttpGet::Failure::Transfer:
        // One arg call: a second one would take the "%2B" or "%0D" of an address in the first
        // one's text for its own place marker.
        errorText = QStringLiteral("%1 (HTTP %2)").arg(result.errorText, QString::number(result.status));
        break;
    }
    if (error) {
        *error = errorText;
    }
    return false;
}

// True only when signature decodes to exactly SignatureSize bytes and verifies against the
// configured publisher key.
bool LbxUpdate::verifySignature(const QByteArray& data, const QByteArray& signature)
{
    // Characters outside the base64 alphabet are skipped by the decoder, not fatal.
    const auto decoded = QByteArray::fromBase64(signature.trimmed());
    if (decoded.size() != crypto::Ed25519::SignatureSize) {
        return false;
    }
    // Without a core there is no configured publisher key, and nothing verifies.
    const auto config = configuration();
    const auto keyText = config ? config->updatePublisherKey().trimmed() : QString();
    static const QRegularExpression hex(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    // The key must be exactly 64 hex digits, which fromHex turns into 32 bytes; an empty or
    // malformed key rejects every signature.
    if (!hex.match(keyText).hasMatch()) {
        return false;
    }
    const auto publicKey = QByteArray::fromHex(keyText.toLatin1());
    return crypto::Ed25519::verify(publicKey, data, decoded);
}

// Downloads and verifies the manifest, then reads this platform's entry; release is written only
// on success, error only on failure.
bool LbxUpdate::fetchRelease(Release* release, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };

    QUrl url(manifestUrl(), QUrl::TolerantMode);
    QUrlQuery query(url);
    // Integer division by 300 changes the value once per 300 seconds: at 1000 and 1199 seconds it
    // is 3, at 1200 it becomes 4.
    query.addQueryItem(QStringLiteral("t"), QString::number(now().toSecsSinceEpoch() / 300));
    url.setQuery(query);
    // The signature address keeps the query, so both requests carry the same t value.
    auto signatureUrl = url;
    // The path as it is encoded: decoded, an escaped "+" or "/" would name another resource.
    signatureUrl.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);

    QByteArray manifest;
    QByteArray signature;
    QString transferError;
    // Both requests share one error text; the signature is only requested after the manifest
    // arrived.
    if (!httpGet(url, ManifestTimeout, &manifest, nullptr, &transferError, MaximumManifestSize) ||
        !httpGet(signatureUrl, ManifestTimeout, &signature, nullptr, &transferError, MaximumSignatureSize)) {
        return fail(QStringLiteral("manifest: %1").arg(transferError));
    }

    // Nothing of the manifest is parsed before its signature has been verified.
    if (!verifySignature(manifest, signature)) {
        vWarning() << "manifest signature invalid:" << PeerText::printable(url.toDisplayString());
        return fail(QStringLiteral("manifest signature invalid"));
    }

    // Text that is not a JSON object gives an empty object, which then fails the product check
    // below.
    const auto top = QJsonDocument::fromJson(manifest).object();
    const auto entry = top.value(QStringLiteral("platforms")).toObject().value(platformKey()).toObject();
    if (top.value(QStringLiteral("product")).toString() != QLatin1String("labrix") || entry.isEmpty()) {
        return fail(QStringLiteral("manifest has no entry for %1").arg(platformKey()));
    }

    Release result;
    result.release = intValue(top.value(QStringLiteral("release")), 0);
    // A missing or fractional rollout means 100, and the result is clamped, so 150 becomes 100 and
    // -5 becomes 0.
    result.rollout = qBound(0, intValue(top.value(QStringLiteral("rollout")), 100), 100);
    // Only a JSON true pauses; the text "true" or the number 1 does not.
    result.paused = top.value(QStringLiteral("paused")) == QJsonValue(true);
    result.notes = top.value(QStringLiteral("notes")).toString();
    result.version = entry.value(QStringLiteral("version")).toString();
    result.url = entry.value(QStringLiteral("url")).toString();
    // Lower-cased so that it can equal fileSha256's lowercase hex.
    result.sha256 = entry.value(QStringLiteral("sha256")).toString().toLower();
    const auto size = entry.value(QStringLiteral("size"));
    // A size of 1234.9 becomes 1234, while 1.5e19 is out of range and becomes 0, which
    // downloadInstaller rejects.
    if (size.isDouble()) {
        const auto number = std::trunc(size.toDouble());
        // Beyond the 64-bit range (or not a number at all) a size means nothing.
        result.size = std::isfinite(number) && std::abs(number) < 9.2e18 ? qint64(number) : 0;
    }

    // The release number must be positive; a missing, fractional or non-numeric release reads as 0
    // here.
    if (result.release <= 0 || result.version.isEmpty()) {
        return fail(QStringLiteral("manifest incomplete"));
    }
    if (release) {
        *release = result;
    }
    return true;
}

// Returns -1 when fetching fails, 1 when the signed release number is greater than the built-in
// one, else 0; each outcome is recorded with lastCheck, so autoRun's check pause counts failed
// checks too.
int LbxUpdate::check(Release* release, QString* message)
{
    Release fetched;
    QString error;
    if (!fetchRelease(&fetched, &error)) {
        editState([&error](QJsonObject& state) {
            state.insert(QStringLiteral("lastCheck"), utcTimestamp());
            state.insert(QStringLiteral("status"), QStringLiteral("error"));
            state.insert(QStringLiteral("message"), error);
        });
        if (message) {
            *message = error;
        }
        return -1;
    }

    // Only release numbers are compared; the version text is just shown and stored.
    const bool newer = fetched.release > currentRelease();
    editState([&fetched, newer](QJsonObject& state) {
        state.insert(QStringLiteral("lastCheck"), utcTimestamp());
        state.insert(QStringLiteral("current"), currentVersion());
        state.insert(QStringLiteral("latestRelease"), fetched.release);
        state.insert(QStringLiteral("latestVersion"), fetched.version);
        state.insert(QStringLiteral("notes"), fetched.notes);
        state.insert(QStringLiteral("status"), newer ? QStringLiteral("available") : QStringLiteral("uptodate"));
        // The empty message clears the error text of an earlier failed check.
        state.insert(QStringLiteral("message"), QString());
    });
    if (release) {
        *release = fetched;
    }
    if (message) {
        *message = newer ? QStringLiteral("update available: %1 -> %2").arg(currentVersion(), fetched.version)
                         : QStringLiteral("up to date (%1)").arg(currentVersion());
    }
    return newer ? 1 : 0;
}

// programDataPath with forward slashes in place of backslashes, plus a fixed subfolder; every
// state, lock, script, log, backup and installer file lives here.
QString LbxUpdate::stateDir()
{
    return QString(Filesystem::programDataPath()).replace(QLatin1Char('\\'), QLatin1Char('/')) +
           QStringLiteral("/Labrix/updates");
}

// A missing or unreadable file, or text that is not a JSON object, gives an empty object.
QJsonObject LbxUpdate::loadState()
{
    QFile file(stateFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// False, without writing, when the process is not elevated or the folder cannot be created or
// secured.
bool LbxUpdate::saveState(const QJsonObject& state)
{
    return ensureStateDir() && writeStateFile(state);
}

// Sets the folder's owner, then replaces inherited permissions by explicit ones for the SIDs
// given, full control for two and read and execute for the third, each inherited by files and
// subfolders.
bool LbxUpdate::secureStateDir()
{
    const auto folder = QDir::toNativeSeparators(stateDir());
    const auto icacls = QStringLiteral("icacls");

    runHidden(icacls, {folder, QStringLiteral("/setowner"), QStringLiteral("*S-1-5-32-544"), QStringLiteral("/T"),
                       QStringLiteral("/C"), QStringLiteral("/Q")});
    // Whether the folder counts as secured rests on this call's exit code alone.
    const bool secured =
        runHidden(icacls, {folder, QStringLiteral("/inheritance:r"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-18:(OI)(CI)F"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-32-544:(OI)(CI)F"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-32-545:(OI)(CI)RX"), QStringLiteral("/C"), QStringLiteral("/Q")}) == 0;
    s_stateDirSecured = secured;

    // Entries that existed before keep their own permissions unless /reset makes them inherit from
    // the newly secured folder; an empty folder needs no reset.
    if (secured && !QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        runHidden(icacls, {folder + QDir::separator() + QLatin1Char('*'), QStringLiteral("/reset"), QStringLiteral("/T"),
                           QStringLiteral("/C"), QStringLiteral("/Q")});
    }
    if (!secured) {
        vWarning() << "could not secure" << stateDir();
    }
    return secured;
}

// An empty function returns now() to the system time; the clock is shared by the whole process.
void LbxUpdate::setClock(const std::function<QDateTime()>& clock)
{
    clockFunction() = clock;
}

// Makes the next saveState run mkpath and icacls again.
void LbxUpdate::resetSecuredStateDir()
{
    s_stateDirSecured = false;
}

namespace
{

// Thirty minutes for the installer download.
constexpr int DownloadTimeout = 1800000;
// A script that died without deleting its lock blocks updates for this long at most.
constexpr qint64 LockLifetime = 3600;
// The automatic run checks the manifest at most this often while nothing is pending.
constexpr qint64 CheckPause = 21600;

// Registry key whose DisplayVersion the script checks after installing and writes back on
// rollback.
const auto UninstallKey = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Labrix");

// Every name given here is placed directly inside stateDir.
QString stateFile(const QString& name)
{
    return LbxUpdate::stateDir() + QLatin1Char('/') + name;
}

QString lockFilePath()
{
    return stateFile(QStringLiteral("apply.lock"));
}

QString resultFilePath()
{
    return stateFile(QStringLiteral("apply-result.json"));
}

// Appends the platform's executable suffix to a program's base name.
QString programFileName(const QString& name)
{
    return name + CorlanCore::executableSuffix();
}

// The release's version goes into a file name and into the script's set lines, so only a plain
// version text may pass: nothing that could leave the folder, end a quoted value or expand.
bool isPlainVersion(const QString& version)
{
    // One or more letters, digits, dots, plus or minus signs: 4.12.0+1 passes, while 1.0/../x, a
    // space or an empty text fail.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9.+-]+")));
    return plain.match(version).hasMatch();
}

// A value of a quoted set line must neither end the quotes, nor the line, nor expand a variable.
bool isScriptSafe(const QString& value)
{
    // Double quotes, percent signs, CR and LF are refused.
    static const QRegularExpression unsafe(QStringLiteral("[\"%\\r\\n]"));
    return !value.contains(unsafe);
}

// Lowercase hex SHA-256 of the whole file, or an empty text when it cannot be opened or read,
// which never equals a signed 64-digit checksum.
QString fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Held while the lock file is younger than LockLifetime: written 30 minutes ago it blocks, written
// two hours ago it counts as left behind and no longer blocks.
bool applyInProgress()
{
    const QFileInfo lock(lockFilePath());
    if (!lock.exists()) {
        return false;
    }
    // A modification time in the future counts as held too.
    return lock.lastModified().secsTo(now()) < LockLifetime;
}

// A file that takes no more than the signed number of bytes: a transfer that brings more stops
// at once instead of filling the disk.
class BoundedFile : public QFile
{
public:
    // limit is the signed size of the installer.
    BoundedFile(const QString& name, qint64 limit) : QFile(name), m_limit(limit) {}

    bool exceeded() const
    {
        return m_exceeded;
    }

protected:
    // A block that would cross the limit is refused whole: with limit 1000 and 900 bytes written,
    // a 200-byte block sets exceeded and fails the write, while a 100-byte one still goes through.
    qint64 writeData(const char* data, qint64 length) override
    {
        if (m_written + length > m_limit) {
            m_exceeded = true;
            return -1;
        }
        const auto written = QFile::writeData(data, length);
        // Only bytes actually written count toward the limit.
        if (written > 0) {
            m_written += written;
        }
        return written;
    }

private:
    const qint64 m_limit;
    qint64 m_written = 0;
    bool m_exceeded = false;
};

// Always returns false, so callers can set the error text and fail in one return.
bool setError(QString* error, const QString& text)
{
    if (error) {
        *error = text;
    }
    return false;
}

// Builds the batch script that apply runs detached: it backs up the installation, runs the
// installer silently, polls until the new version looks healthy and otherwise restores the backup,
// writing a one-line JSON result and deleting the lock at the end.
QString buildApplyScript(const LbxUpdate::Release& release, const QString& installer)
{
    const auto native = [](const QString& path) { return QDir::toNativeSeparators(path); };
    const auto separator = QDir::separator();
    const auto installationDir = QCoreApplication::applicationDirPath();
    // The role switch handed to the installer depends on whether the first program file exists in
    // the installation folder.
    const QString role = QFileInfo::exists(installationDir + QLatin1Char('/') + programFileName(QStringLiteral("corlan-master")))
                          ? QStringLiteral("/Teacher")
                          : QStringLiteral("/Student");
    // A JSON line for collectApplyResult; the script expands %TOREL%, %FROMVER%, %TOVER% and %RES%
    // when it runs, and the release number goes in unquoted.
    const auto result = [](const char* value) {
        return QStringLiteral("echo {\"result\":\"%1\",\"release\":%TOREL%,\"from\":\"%FROMVER%\",\"to\":\"%TOVER%\"}>\"%RES%\"")
            .arg(QLatin1String(value));
    };
    // Quoting the whole name=value pair keeps spaces inside the value and keeps trailing blanks
    // out of it.
    const auto set = [](const char* name, const QString& value) {
        return QStringLiteral("set \"%1=%2\"").arg(QLatin1String(name), value);
    };

    // robocopy exit codes of 8 and above mean failure, so the installer never runs without a full
    // backup. Each health round waits about five seconds, ping -n 6 to the loopback address, for
    // up to 18 rounds, roughly 90 seconds, until the service reports RUNNING, the uninstall entry
    // contains the new version and the service program exists. Otherwise the service and its
    // processes are stopped, the backup is mirrored back, the old DisplayVersion restored and the
    // service registered and started again.
    const QStringList lines{
        QStringLiteral("@echo off"),
        QStringLiteral("setlocal"),
        set("INST", native(installationDir)),
        set("BAK", native(stateFile(QStringLiteral("backup")))),
        set("SETUP", native(installer)),
        set("ROLE", role),
        set("FROMVER", LbxUpdate::currentVersion()),
        set("TOVER", release.version),
        set("TOREL", QString::number(release.release)),
        set("LOG", native(stateFile(QStringLiteral("apply.log")))),
        set("RES", native(resultFilePath())),
        set("LOCK", native(lockFilePath())),
        set("UNKEY", UninstallKey),
        QStringLiteral("echo %date% %time% update %FROMVER% to %TOVER% %ROLE%>>\"%LOG%\""),
        QStringLiteral("ping -n 6 127.0.0.1 >nul"),
        QStringLiteral("robocopy \"%INST%\" \"%BAK%\" /MIR /R:1 /W:1 /NFL /NDL /NJH /NJS /NP >>\"%LOG%\""),
        QStringLiteral("if errorlevel 8 goto backupfail"),
        QStringLiteral("echo %date% %time% backup ok>>\"%LOG%\""),
        QStringLiteral("\"%SETUP%\" /S %ROLE%"),
        QStringLiteral(">>\"%LOG%\" echo %date% %time% setup exit %errorlevel%"),
        QStringLiteral("set /a N=0"),
        QStringLiteral(":health"),
        QStringLiteral("ping -n 6 127.0.0.1 >nul"),
        QStringLiteral("set /a N+=1"),
        QStringLiteral("sc query CorlanService | find \"RUNNING\" >nul || goto notyet"),
        QStringLiteral("reg query \"%UNKEY%\" /v DisplayVersion | find \"%TOVER%\" >nul || goto notyet"),
        QStringLiteral("if not exist \"%INST%%1%2\" goto notyet").arg(QString(separator), programFileName(QStringLiteral("corlan-service"))),
        result("ok"),
        QStringLiteral("echo %date% %time% ok>>\"%LOG%\""),
        QStringLiteral("goto end"),
        QStringLiteral(":notyet"),
        QStringLiteral("if %N% LSS 18 goto health"),
        QStringLiteral(">>\"%LOG%\" echo %date% %time% health check failed - restoring %FROMVER%"),
        QStringLiteral("sc stop CorlanService >nul 2>&1"),
        QStringLiteral("taskkill /F /IM %1 >nul 2>&1").arg(programFileName(QStringLiteral("corlan-service"))),
        QStringLiteral("taskkill /F /IM %1 >nul 2>&1").arg(programFileName(QStringLiteral("corlan-server"))),
        QStringLiteral("taskkill /F /IM %1 >nul 2>&1").arg(programFileName(QStringLiteral("corlan-worker"))),
        QStringLiteral("ping -n 4 127.0.0.1 >nul"),
        QStringLiteral("robocopy \"%BAK%\" \"%INST%\" /MIR /R:2 /W:2 /NFL /NDL /NJH /NJS /NP >>\"%LOG%\""),
        QStringLiteral("reg add \"%UNKEY%\" /v DisplayVersion /d \"%FROMVER%\" /f >nul"),
        QStringLiteral("\"%INST%%1%2\" service register").arg(QString(separator), programFileName(QStringLiteral("corlan-wcli"))),
        QStringLiteral("sc start CorlanService >nul"),
        result("rolledback"),
        QStringLiteral("goto end"),
        QStringLiteral(":backupfail"),
        QStringLiteral("echo %date% %time% backup failed - update skipped>>\"%LOG%\""),
        result("backupfailed"),
        QStringLiteral(":end"),
        QStringLiteral("del \"%LOCK%\" >nul 2>&1"),
        QStringLiteral("endlocal"),
        QString()};

    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// The release a pending download describes; paused is false and the notes are empty.
LbxUpdate::Release pendingRelease(const QJsonObject& pending)
{
    LbxUpdate::Release release;
    release.release = pending.value(QStringLiteral("release")).toInt();
    release.version = pending.value(QStringLiteral("version")).toString();
    release.url = pending.value(QStringLiteral("url")).toString();
    release.sha256 = pending.value(QStringLiteral("sha256")).toString();
    // The size goes through the same truncation and range check as in fetchRelease, and a missing
    // rollout means 100.
    const auto size = std::trunc(pending.value(QStringLiteral("size")).toDouble());
    release.size = std::isfinite(size) && std::abs(size) < 9.2e18 ? qint64(size) : 0;
    release.rollout = pending.value(QStringLiteral("rollout")).toInt(100);
    return release;
}

// The counterpart of pendingRelease; the size is stored as a JSON number, which is a double.
QJsonObject pendingObject(const LbxUpdate::Release& release)
{
    return {{QStringLiteral("release"), release.release},
            {QStringLiteral("version"), release.version},
            {QStringLiteral("url"), release.url},
            {QStringLiteral("sha256"), release.sha256},
            {QStringLiteral("size"), double(release.size)},
            {QStringLiteral("rollout"), release.rollout}};
}

// Without pending, the next autoRun goes through check again, subject to CheckPause.
void removePending()
{
    editState([](QJsonObject& state) { state.remove(QStringLiteral("pending")); });
}

// The notice's two buttons are neither a cancel nor a "no", which would make a plain message box
// ignore Escape and the window's close button; here both close it without an answer.
class TermsNoticeBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    // Skips QMessageBox's own handling of the close event, so the box closes like a plain QDialog.
    void closeEvent(QCloseEvent* event) override
    {
        QDialog::closeEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // reject ends exec with no button clicked, so showTermsNoticeOnce stores nothing.
        if (event->matches(QKeySequence::Cancel)) {
            reject();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }
};

}

// Delivers the installer in stateDir, reusing a file that already matches the signed size and
// checksum, otherwise downloading to a .part file that becomes the installer only after both
// match; on success every other installer file in the folder is removed.
bool LbxUpdate::downloadInstaller(const Release& release, QString* path, QString* error)
{
    const QUrl url(release.url, QUrl::TolerantMode);
    // Anything but https, a checksum that is not 64 characters, or a size that is not positive is
    // refused before anything is written.
    if (url.scheme() != QLatin1String("https") || release.sha256.size() != 64 || release.size <= 0) {
        return setError(error, QStringLiteral("manifest has no valid https download for this platform"));
    }
    if (!isPlainVersion(release.version)) {
        return setError(error, QStringLiteral("manifest has no plain version text for this platform"));
    }

    // The version goes into the file name, which isPlainVersion above keeps inside the folder.
    const QString target = stateDir() + QStringLiteral("/Labrix-%1-%2-setup.exe").arg(release.version, platformKey());
    const QFileInfo existing(target);
    // A complete earlier download is reused without elevation or network use.
    if (existing.isFile() && existing.size() == release.size && fileSha256(target) == release.sha256) {
        if (path) {
            *path = target;
        }
        return true;
    }

    if (!ensureStateDir()) {
        return setError(error, QStringLiteral("administrator rights required"));
    }

    const QString part = target + QStringLiteral(".part");
    QFile::remove(part);
    BoundedFile file(part, release.size);
    // Unbuffered, so that every block of the transfer meets the limit as it arrives.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return setError(error, QStringLiteral("cannot write %1").arg(part));
    }
    QString transferError;
    const bool transferred = httpGet(url, DownloadTimeout, nullptr, &file, &transferError);
    // Closed before any size or checksum check, so everything written is on disk.
    file.close();

    // More bytes than signed cannot be the signed installer; the transfer stopped there.
    if (file.exceeded()) {
        QFile::remove(part);
        return setError(error, QStringLiteral("downloaded file does not match signed checksum"));
    }
    if (!transferred) {
        QFile::remove(part);
        return setError(error, transferError);
    }
    if (QFileInfo(part).size() != release.size || fileSha256(part) != release.sha256) {
        QFile::remove(part);
        return setError(error, QStringLiteral("downloaded file does not match signed checksum"));
    }

    // QFile::rename does not replace an existing file, so the old target goes first.
    QFile::remove(target);
    if (!QFile::rename(part, target)) {
        return setError(error, QStringLiteral("cannot rename %1").arg(part));
    }

    const auto targetPath = QFileInfo(target).absoluteFilePath();
    // The pattern also catches .part files left behind by other versions.
    const auto installers = QDir(stateDir()).entryInfoList({QStringLiteral("Labrix-*-setup.exe*")}, QDir::Files | QDir::Hidden);
    for (const auto& installer : installers) {
        if (installer.absoluteFilePath() != targetPath) {
            QFile::remove(installer.absoluteFilePath());
        }
    }

    if (path) {
        *path = target;
    }
    return true;
}

// Writes the script, creates the lock and starts the script detached through the command
// processor; returns once it has started, not when the update finishes.
bool LbxUpdate::apply(const Release& release, const QString& installer, QString* error)
{
    // Everything that goes into the script is checked before any file is touched.
    if (!isPlainVersion(release.version)) {
        return setError(error, QStringLiteral("manifest has no plain version text for this platform"));
    }
    if (!isScriptSafe(installer) || !isScriptSafe(stateDir()) || !isScriptSafe(QCoreApplication::applicationDirPath())) {
        return setError(error, QStringLiteral("unsafe characters in a path of the update script"));
    }

    // A lock younger than LockLifetime refuses a second run.
    if (applyInProgress()) {
        return setError(error, QStringLiteral("an update is already being applied"));
    }
    if (!ensureStateDir()) {
        return setError(error, QStringLiteral("administrator rights required"));
    }

    const auto scriptPath = stateFile(QStringLiteral("apply.cmd"));
    // A script cut short by a full disk must never be run.
    QString writeError;
    if (!SafeFile::write(scriptPath, buildApplyScript(release, installer).toLocal8Bit(), {}, SafeFile::NoOptions,
                         &writeError)) {
        return setError(error, QStringLiteral("cannot write %1: %2").arg(scriptPath, writeError));
    }

    QFile lock(lockFilePath());
    // The lock's content is a timestamp, but applyInProgress reads only its modification time; a
    // lock that cannot be created does not stop the update.
    if (lock.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        lock.write(now().toUTC().toString(Qt::ISODate).toUtf8());
        lock.close();
    }

    // An earlier result is removed so that collectApplyResult cannot take it for this run's
    // outcome.
    QFile::remove(resultFilePath());

    // ComSpec names the command processor; without it the plain program name is used.
    const auto commandProcessor = qEnvironmentVariable("ComSpec", programFileName(QStringLiteral("cmd")));
    const auto functions = platformCoreFunctions();
    const bool started = functions != nullptr &&
                         functions->startDetachedProgram(commandProcessor, {QStringLiteral("/c"), QDir::toNativeSeparators(scriptPath)});
    if (!started) {
        // Without a started script nothing would delete the lock, so it is removed here.
        QFile::remove(lockFilePath());
        return setError(error, QStringLiteral("cannot start update script"));
    }

    // The applying status stays until collectApplyResult reads the script's result.
    editState([&release](QJsonObject& state) {
        state.insert(QStringLiteral("status"), QStringLiteral("applying"));
        state.insert(QStringLiteral("message"), QStringLiteral("%1 -> %2").arg(currentVersion(), release.version));
        state.insert(QStringLiteral("applyStarted"), utcTimestamp());
    });
    vInfo() << "applying update" << currentVersion() << "->" << release.version;
    return true;
}

// Consumes the result file at most once: it is deleted after reading, and nothing happens while it
// does not exist.
void LbxUpdate::collectApplyResult()
{
    QFile file(resultFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const auto result = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    file.remove();

    editState([&result](QJsonObject& state) {
        const auto outcome = result.value(QStringLiteral("result")).toString();
        // Any outcome but ok marks that release as bad, so autoRun skips it; a result file without
        // valid JSON gives an empty outcome and records release 0.
        const bool ok = outcome == QLatin1String("ok");
        state.insert(QStringLiteral("lastResult"), outcome);
        state.insert(QStringLiteral("lastResultAt"), utcTimestamp());
        state.insert(QStringLiteral("lastResultDetail"),
                     QStringLiteral("%1 -> %2").arg(result.value(QStringLiteral("from")).toString(),
                                                    result.value(QStringLiteral("to")).toString()));
        if (!ok) {
            state.insert(QStringLiteral("badRelease"), result.value(QStringLiteral("release")).toInt());
        }
        // pending is dropped whether the script succeeded or not.
        state.remove(QStringLiteral("pending"));
        state.insert(QStringLiteral("status"), ok ? QStringLiteral("uptodate") : QStringLiteral("failed"));
    });
    vInfo() << "previous update result:" << result;
}

// Returns -1 on an error, 0 when nothing is to be done now, 1 when an update is available or
// downloaded but waiting, and 2 once the script has started. The gates run in order: elevation,
// earlier result, mode, lock, pending download or periodic check, notify-only, pause, rollout,
// rolled-back release, download, update window, idle class.
int LbxUpdate::autoRun(QString* message)
{
    QString text;
    const auto finish = [message, &text](int result) {
        if (message) {
            *message = text;
        }
        if (!text.isEmpty()) {
            vInfo() << text;
        }
        return result;
    };

    const auto functions = platformCoreFunctions();
    if (functions == nullptr || !functions->isRunningAsAdmin()) {
        text = QStringLiteral("administrator rights required");
        return finish(-1);
    }
    collectApplyResult();
    if (mode() == int(Mode::Disabled)) {
        text = QStringLiteral("automatic updates disabled");
        return finish(0);
    }
    if (applyInProgress()) {
        text = QStringLiteral("update in progress");
        return finish(0);
    }

    const auto state = loadState();
    const auto lastCheck = QDateTime::fromString(state.value(QStringLiteral("lastCheck")).toString(), Qt::ISODate);
    const auto pending = state.value(QStringLiteral("pending")).toObject();

    Release release;
    // A pending download newer than the running program is used without fetching the manifest; one
    // that is not newer, as after a successful update, falls through to a normal check.
    if (!pending.isEmpty() && pending.value(QStringLiteral("release")).toInt() > currentRelease()) {
        release = pendingRelease(pending);
    } else {
        // A check less than CheckPause ago, successful or not, ends the run with an empty message.
        if (lastCheck.isValid() && lastCheck.secsTo(now()) < CheckPause) {
            return finish(0);
        }
        const auto checked = check(&release, &text);
        // Both -1 and 0 are passed on, with check's message.
        if (checked != 1) {
            return finish(checked);
        }
    }

    if (mode() == int(Mode::NotifyOnly)) {
        text = QStringLiteral("update %1 available (notify only)").arg(release.version);
        return finish(1);
    }
    // A release rebuilt by pendingRelease is never paused.
    if (release.paused) {
        text = QStringLiteral("release %1 paused").arg(release.version);
        return finish(0);
    }
    // With rollout 30, buckets 0 to 29 go ahead and the rest wait; rollout 0 holds back every
    // machine and 100 lets every one through.
    if (machineBucket() >= release.rollout) {
        text = QStringLiteral("release %1 not yet rolled out to this computer").arg(release.version);
        return finish(0);
    }
    // Compared with the badRelease that collectApplyResult records for a failed or rolled-back
    // run.
    if (loadState().value(QStringLiteral("badRelease")).toInt() == release.release) {
        text = QStringLiteral("release %1 was rolled back on this computer - skipped").arg(release.version);
        return finish(0);
    }

    QString installer;
    QString error;
    if (!downloadInstaller(release, &installer, &error)) {
        // Forgetting the pending entry makes a later run check the manifest again.
        removePending();
        text = QStringLiteral("download failed: %1").arg(error);
        return finish(-1);
    }
    // Stored only after a verified download, so later runs outside the window or during a class
    // reuse it without fetching the manifest.
    editState([&release](QJsonObject& state) { state.insert(QStringLiteral("pending"), pendingObject(release)); });

    if (!inUpdateWindow()) {
        text = QStringLiteral("update %1 ready - waiting for update window").arg(release.version);
        return finish(1);
    }
    QString reason;
    if (!classIdle(&reason)) {
        text = QStringLiteral("update %1 ready - postponed: %2").arg(release.version, reason);
        return finish(1);
    }
    if (!apply(release, installer, &error)) {
        text = error;
        return finish(-1);
    }
    text = QStringLiteral("applying update %1").arg(release.version);
    return finish(2);
}

// A manual update that ignores the mode, the check pause, the rollout bucket, a rolled-back
// release, the update window and running classes; it still needs elevation and honours the pause
// flag and the lock. Being up to date counts as success.
bool LbxUpdate::applyNow(QString* message)
{
    const auto finish = [message](bool result, const QString& text) {
        if (message) {
            *message = text;
        }
        return result;
    };

    const auto functions = platformCoreFunctions();
    if (functions == nullptr || !functions->isRunningAsAdmin()) {
        return finish(false, QStringLiteral("administrator rights required"));
    }
    collectApplyResult();

    Release release;
    QString text;
    const auto checked = check(&release, &text);
    if (checked < 0) {
        return finish(false, text);
    }
    if (checked == 0) {
        return finish(true, text);
    }
    if (release.paused) {
        return finish(false, QStringLiteral("release %1 is paused by the publisher").arg(release.version));
    }

    QString installer;
    QString error;
    if (!downloadInstaller(release, &installer, &error)) {
        return finish(false, error);
    }
    // The lock is checked again after a download that can take up to DownloadTimeout; apply checks
    // it once more.
    if (applyInProgress()) {
        return finish(false, QStringLiteral("an update is already being applied"));
    }
    if (!apply(release, installer, &error)) {
        return finish(false, error);
    }
    return finish(true, QStringLiteral("updating %1 -> %2").arg(currentVersion(), release.version));
}

// False with a reason while a class program runs or a class connection is open; without a platform
// plugin everything counts as idle.
bool LbxUpdate::classIdle(QString* reason)
{
    const auto core = CorlanCore::instance();
    const auto platform = core ? core->platformPlugin() : nullptr;
    if (platform == nullptr) {
        return true;
    }

    const QStringList classPrograms{programFileName(QStringLiteral("corlan-master")),
                                    programFileName(QStringLiteral("corlan-configurator"))};
    for (const auto& name : platform->coreFunctions().runningProcessNames()) {
        for (const auto& program : classPrograms) {
            // Process names are compared case-insensitively with the suffixed program names.
            if (name.compare(program, Qt::CaseInsensitive) == 0) {
                if (reason) {
                    *reason = QStringLiteral("%1 is running").arg(name);
                }
                return false;
            }
        }
    }

    const auto config = configuration();
    const int low = config ? config->corlanServerPort() : 21100;
    // With server port 21100 and 100 sessions, established connections on local ports 21100 to
    // 21200 count, as does any with the demo port as remote port; at least one port above the base
    // is always included.
    const int high = low + qMax(1, config ? config->maximumSessionCount() : 100);
    const int demo = config ? config->demoServerPort() : 21400;
    for (const auto protocol : {QAbstractSocket::IPv4Protocol, QAbstractSocket::IPv6Protocol}) {
        QList<PlatformNetworkFunctions::TcpConnection> connections;
        if (!platform->networkFunctions().tcpConnections(protocol, &connections)) {
            // A protocol whose connection list cannot be read is skipped, not treated as busy.
            continue;
        }
        for (const auto& connection : std::as_const(connections)) {
            if (connection.established &&
                ((connection.localPort >= low && connection.localPort <= high) || connection.remotePort == demo)) {
                if (reason) {
                    *reason = QStringLiteral("a class session is active");
                }
                return false;
            }
        }
    }
    return true;
}

// Compared with both stored versions in termsNoticeNeeded; a different text here shows the notice
// again everywhere.
QString LbxUpdate::termsVersion()
{
    return QStringLiteral("2026-11-06");
}

QString LbxUpdate::termsUrl()
{
    return BaseAddress + QStringLiteral("terms.html");
}

bool LbxUpdate::termsNoticeNeeded()
{
    // Without a configuration there is nowhere to keep an answer, so nobody is asked.
    const auto config = configuration();
    if (config == nullptr) {
        return false;
    }
    // Either stored version, the update setting or the notice setting, being equal to the current
    // one means the notice was already answered.
    return config->updateTermsVersion() != termsVersion() && config->uiTermsNoticeVersion() != termsVersion();
}

namespace
{

// Persists the notice version that showTermsNoticeOnce has just set in memory; it must only be
// called while configuration() is not null, as showTermsNoticeOnce ensures.
void storeTermsAcceptance()
{
    if (LbxUserConfig::isUserContext()) {
        LbxUserConfig::saveUserPart(*configuration());
        return;
    }

    // An elevated program reads no per-user file at its next start, only the machine's
    // configuration: the answer goes there, with nothing else of what the program holds in memory.
    CorlanConfiguration machine;
    machine.setUiTermsNoticeVersion(LbxUpdate::termsVersion());
    Configuration::LocalStore store(Configuration::Store::Scope::System);
    // A failed write is only logged; the acceptance then holds in memory for this run only.
    if (!store.isWritable() || !store.flush(&machine)) {
        vWarning() << "could not store the acceptance of the terms in the system configuration";
    }
}

}

// Shows the notice modally and, on agreement, records the current terms version; Escape or closing
// the window stores nothing, so the notice comes back at the next call.
void LbxUpdate::showTermsNoticeOnce(QWidget* parent)
{
    if (!termsNoticeNeeded()) {
        return;
    }

    TermsNoticeBox box(parent);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(tr("Labrix - terms of use and updates"));
    // The host shown is the one in termsUrl.
    box.setText(tr("Labrix keeps itself up to date: it checks ") + QUrl(termsUrl()).host() +
                tr(" for new versions and installs signed updates automatically when no class is running") +
                QStringLiteral(" (") +
                tr("Windows; the publisher's apps for other platforms receive their updates through that platform's store") +
                QStringLiteral("). ") +
                tr("Only the Labrix version and platform are sent - no names, screens or class data."));
    box.setInformativeText(tr("Administrators can choose ") + QStringLiteral("\"") + tr("Only notify") +
                           QStringLiteral("\"") + tr(" or ") + QStringLiteral("\"") + tr("Off") + QStringLiteral("\"") +
                           tr(" in Labrix Configurator > Service > Updates. The school is responsible for informing "
                              "students and staff about classroom monitoring.") +
                           QStringLiteral("\n\n") + tr("Terms version %1: %2").arg(termsVersion(), termsUrl()));
    QPushButton* const agree = box.addButton(tr("I agree"), QMessageBox::AcceptRole);
    QPushButton* const viewTerms = box.addButton(tr("View full terms"), QMessageBox::HelpRole);
    box.setDefaultButton(agree);

    // The box's own record of the clicked button outlives a later close, so each showing keeps its own.
    QAbstractButton* clicked = nullptr;
    QObject::connect(&box, &QMessageBox::buttonClicked, &box, [&clicked](QAbstractButton* button) { clicked = button; });
    box.exec();
    // Each View full terms click opens the page and runs exec again; the loop ends on agreement or
    // on closing without a button.
    while (clicked == static_cast<QAbstractButton*>(viewTerms)) {
        QDesktopServices::openUrl(QUrl(termsUrl()));
        clicked = nullptr;
        box.exec();
    }

    if (clicked == static_cast<QAbstractButton*>(agree)) {
        const auto config = configuration();
        if (config) {
            config->setUiTermsNoticeVersion(termsVersion());
            storeTermsAcceptance();
        }
    }
}
