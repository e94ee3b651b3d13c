#include <QDir>
#include <cmath>
#include <limits>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Ed25519.h"
#include "Filesystem.h"
#include "LbxUpdate.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "Random.h"

namespace
{

constexpr int ReleaseNumber = 33;
constexpr int TransferTimeout = 60000;
constexpr int ManifestTimeout = 30000;
constexpr int HiddenProgramTimeout = 60000;

const auto BaseAddress = QStringLiteral("https://update.labrix.net/win/labrix/");

std::function<QDateTime()>& clockFunction()
{
    static std::function<QDateTime()> clock;
    return clock;
}

QDateTime now()
{
    const auto& clock = clockFunction();
    return clock ? clock() : QDateTime::currentDateTime();
}

// Whether this process has secured the state folder; later saves need not run icacls again.
bool s_stateDirSecured = false;

CorlanConfiguration* configuration()
{
    const auto core = CorlanCore::instance();
    return core ? core->configuration() : nullptr;
}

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
    if (functions == nullptr || !functions->isRunningAsAdmin()) {
        return false;
    }
    if (s_stateDirSecured) {
        return true;
    }
    if (!QDir().mkpath(LbxUpdate::stateDir())) {
        return false;
    }
    return LbxUpdate::secureStateDir();
}

bool writeStateFile(const QJsonObject& state)
{
    QSaveFile file(stateFilePath());
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const auto data = QJsonDocument(state).toJson(QJsonDocument::Indented);
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

int runHidden(const QString& program, const QStringList& arguments)
{
    const auto functions = platformCoreFunctions();
    return functions ? functions->runHiddenSystemProgram(program, arguments, HiddenProgramTimeout) : -1;
}

void editState(const std::function<void(QJsonObject&)>& change)
{
    auto state = LbxUpdate::loadState();
    change(state);
    LbxUpdate::saveState(state);
}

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

QString LbxUpdate::platformKey()
{
    return QStringLiteral("windows-x64");
}

QString LbxUpdate::updateChannel()
{
    const auto config = configuration();
    auto channel = (config ? config->updateChannel() : QStringLiteral("stable")).trimmed().toLower();
    static const QRegularExpression invalid(QStringLiteral("[^a-z0-9-]"));
    channel.remove(invalid);
    return channel.isEmpty() ? QStringLiteral("stable") : channel;
}

QString LbxUpdate::manifestUrl()
{
    const auto config = configuration();
    const auto configured = config ? config->updateManifestUrl().trimmed() : QString();
    if (!configured.isEmpty()) {
        return configured;
    }
    return BaseAddress + updateChannel() + QStringLiteral(".json");
}

int LbxUpdate::mode()
{
    const auto config = configuration();
    const auto value = config ? config->updateMode() : 0;
    return value == 1 || value == 2 ? value : 0;
}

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

int LbxUpdate::machineBucket()
{
    auto state = loadState();
    const auto stored = state.value(QStringLiteral("bucket"));
    if (!stored.isUndefined()) {
        return qBound(0, stored.toInt(), 99);
    }

    const auto random = crypto::Random::bytes(4);
    quint32 x = 0;
    for (const auto byte : random) {
        x = (x << 8) | quint8(byte);
    }
    const auto bucket = int((quint64(x) * 100) >> 32);

    state.insert(QStringLiteral("bucket"), bucket);
    saveState(state);
    return bucket;
}

bool LbxUpdate::httpGet(const QUrl& url, int timeoutMs, QByteArray* body, QIODevice* device, QString* error, qint64 maxSize)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Labrix/%1 (%2; %3)").arg(currentVersion(), platformKey(), updateChannel()).toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(TransferTimeout);
    request.setSslConfiguration(sslConfiguration());

    auto reply = manager.get(request);
    QByteArray collected;
    bool writeFailed = false;
    bool tooLarge = false;

    const auto takeData = [&]() {
        const auto data = reply->readAll();
        if (device) {
            if (!writeFailed && device->write(data) != data.size()) {
                writeFailed = true;
                reply->abort();
            }
            return;
        }
        if (maxSize >= 0 && collected.size() + data.size() > maxSize) {
            tooLarge = true;
            reply->abort();
            return;
        }
        collected.append(data);
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, takeData);
    // A body announced beyond the limit is refused before any of it is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&]() {
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!device && maxSize >= 0 && length.isValid() && length.toLongLong() > maxSize) {
            tooLarge = true;
            reply->abort();
        }
    });

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::CoarseTimer);
    QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    if (!reply->isFinished()) {
        loop.exec();
    }
    timer.stop();

    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool success = !writeFailed && !tooLarge && reply->error() == QNetworkReply::NoError && status == 200;
    QString errorText;
    if (!success) {
        if (writeFailed) {
            errorText = QStringLiteral("cannot write file");
        } else if (tooLarge) {
            errorText = QStringLiteral("response larger than %1 bytes").arg(maxSize);
        } else {
            errorText = QStringLiteral("%1 (HTTP %2)").arg(reply->errorString()).arg(status);
        }
    } else {
        takeData();
        if (writeFailed) {
            success = false;
            errorText = QStringLiteral("cannot write file");
        } else if (tooLarge) {
            success = false;
            errorText = QStringLiteral("response larger than %1 bytes").arg(maxSize);
        } else if (body && !device) {
            *body = collected;
        }
    }
    reply->deleteLater();

    if (!success && error) {
        *error = errorText;
    }
    return success;
}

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
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hex.match(keyText).hasMatch()) {
        return false;
    }
    const auto publicKey = QByteArray::fromHex(keyText.toLatin1());
    return crypto::Ed25519::verify(publicKey, data, decoded);
}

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
    query.addQueryItem(QStringLiteral("t"), QString::number(now().toSecsSinceEpoch() / 300));
    url.setQuery(query);
    auto signatureUrl = url;
    signatureUrl.setPath(url.path() + QStringLiteral(".sig"));

    QByteArray manifest;
    QByteArray signature;
    QString transferError;
    if (!httpGet(url, ManifestTimeout, &manifest, nullptr, &transferError, MaximumManifestSize) ||
        !httpGet(signatureUrl, ManifestTimeout, &signature, nullptr, &transferError, MaximumSignatureSize)) {
        return fail(QStringLiteral("manifest: %1").arg(transferError));
    }

    // Nothing of the manifest is parsed before its signature has been verified.
    if (!verifySignature(manifest, signature)) {
        vWarning() << "manifest signature invalid:" << url.toString();
        return fail(QStringLiteral("manifest signature invalid"));
    }

    const auto top = QJsonDocument::fromJson(manifest).object();
    const auto entry = top.value(QStringLiteral("platforms")).toObject().value(platformKey()).toObject();
    if (top.value(QStringLiteral("product")).toString() != QLatin1String("labrix") || entry.isEmpty()) {
        return fail(QStringLiteral("manifest has no entry for %1").arg(platformKey()));
    }

    Release result;
    result.release = intValue(top.value(QStringLiteral("release")), 0);
    result.rollout = qBound(0, intValue(top.value(QStringLiteral("rollout")), 100), 100);
    result.paused = top.value(QStringLiteral("paused")) == QJsonValue(true);
    result.notes = top.value(QStringLiteral("notes")).toString();
    result.version = entry.value(QStringLiteral("version")).toString();
    result.url = entry.value(QStringLiteral("url")).toString();
    result.sha256 = entry.value(QStringLiteral("sha256")).toString().toLower();
    const auto size = entry.value(QStringLiteral("size"));
    if (size.isDouble()) {
        const auto number = std::trunc(size.toDouble());
        // Beyond the 64-bit range (or not a number at all) a size means nothing.
        result.size = std::isfinite(number) && std::abs(number) < 9.2e18 ? qint64(number) : 0;
    }

    if (result.release <= 0 || result.version.isEmpty()) {
        return fail(QStringLiteral("manifest incomplete"));
    }
    if (release) {
        *release = result;
    }
    return true;
}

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

    const bool newer = fetched.release > currentRelease();
    editState([&fetched, newer](QJsonObject& state) {
        state.insert(QStringLiteral("lastCheck"), utcTimestamp());
        state.insert(QStringLiteral("current"), currentVersion());
        state.insert(QStringLiteral("latestRelease"), fetched.release);
        state.insert(QStringLiteral("latestVersion"), fetched.version);
        state.insert(QStringLiteral("notes"), fetched.notes);
        state.insert(QStringLiteral("status"), newer ? QStringLiteral("available") : QStringLiteral("uptodate"));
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

QString LbxUpdate::stateDir()
{
    return QString(Filesystem::programDataPath()).replace(QLatin1Char('\\'), QLatin1Char('/')) +
           QStringLiteral("/Labrix/updates");
}

QJsonObject LbxUpdate::loadState()
{
    QFile file(stateFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

bool LbxUpdate::saveState(const QJsonObject& state)
{
    return ensureStateDir() && writeStateFile(state);
}

bool LbxUpdate::secureStateDir()
{
    const auto folder = QDir::toNativeSeparators(stateDir());
    const auto icacls = QStringLiteral("icacls");

    runHidden(icacls, {folder, QStringLiteral("/setowner"), QStringLiteral("*S-1-5-32-544"), QStringLiteral("/T"),
                       QStringLiteral("/C"), QStringLiteral("/Q")});
    const bool secured =
        runHidden(icacls, {folder, QStringLiteral("/inheritance:r"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-18:(OI)(CI)F"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-32-544:(OI)(CI)F"), QStringLiteral("/grant:r"),
                           QStringLiteral("*S-1-5-32-545:(OI)(CI)RX"), QStringLiteral("/C"), QStringLiteral("/Q")}) == 0;
    s_stateDirSecured = secured;

    if (secured && !QDir(stateDir()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        runHidden(icacls, {folder + QDir::separator() + QLatin1Char('*'), QStringLiteral("/reset"), QStringLiteral("/T"),
                           QStringLiteral("/C"), QStringLiteral("/Q")});
    }
    if (!secured) {
        vWarning() << "could not secure" << stateDir();
    }
    return secured;
}

void LbxUpdate::setClock(const std::function<QDateTime()>& clock)
{
    clockFunction() = clock;
}

void LbxUpdate::resetSecuredStateDir()
{
    s_stateDirSecured = false;
}

// The notice itself comes with the update runs; until then nobody is asked.
QString LbxUpdate::termsVersion()
{
    return QStringLiteral("2026-11-06");
}

QString LbxUpdate::termsUrl()
{
    return {};
}

bool LbxUpdate::termsNoticeNeeded()
{
    return false;
}

void LbxUpdate::showTermsNoticeOnce(QWidget* parent)
{
    Q_UNUSED(parent)
}
