#pragma once

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <functional>

#include "CorlanCoreExport.h"

class QIODevice;
class QWidget;

// Keeps a Windows installation at the newest release its publisher has signed: the build's
// identity, the update policy from the configuration, the signed release manifest fetched over
// HTTPS and the machine-wide state file. Static and synchronous only.
class CORLAN_CORE_EXPORT LbxUpdate
{
    Q_DECLARE_TR_FUNCTIONS(LbxUpdate)
public:
    LbxUpdate() = delete;

    enum class Mode {
        Automatic = 0,
        NotifyOnly = 1,
        Disabled = 2
    };

    // One release as the manifest describes it for this platform.
    struct Release
    {
        int release = 0;
        QString version;
        QString url;
        QString sha256;
        qint64 size = 0;
        int rollout = 100;
        bool paused = false;
        QString notes;
    };

    // Bodies beyond these sizes are refused: a manifest and its signature are small, and a
    // hostile or broken server must not make a service fill its memory.
    static constexpr qint64 MaximumManifestSize = 1024 * 1024;
    static constexpr qint64 MaximumSignatureSize = 4096;

    static int currentRelease();
    static QString currentVersion();
    static QString platformKey();

    static QString manifestUrl();
    static int mode();
    static bool inUpdateWindow();
    static int machineBucket();

    static bool verifySignature(const QByteArray& data, const QByteArray& signature);
    static bool fetchRelease(Release* release, QString* error = nullptr);
    // 1: a newer release is available, 0: up to date, -1: failure.
    static int check(Release* release = nullptr, QString* message = nullptr);

    // Downloads the release's installer into the state folder, or reuses a verified one there.
    static bool downloadInstaller(const Release& release, QString* path, QString* error = nullptr);
    // Starts the detached update script for the installer; true when it was started.
    static bool apply(const Release& release, const QString& installer, QString* error = nullptr);
    // Records the result file that a finished update script left, if any.
    static void collectApplyResult();

    // The service host's periodic run: -1 error, 0 nothing to do, 1 a newer release waits,
    // 2 the update script was started.
    static int autoRun(QString* message = nullptr);
    // An administrator's immediate update: true when up to date or the update script was started.
    static bool applyNow(QString* message = nullptr);
    // Whether no class is running on this computer; the reason is set only when one is.
    static bool classIdle(QString* reason = nullptr);

    static QString stateDir();
    static QJsonObject loadState();
    static bool saveState(const QJsonObject& state);
    static bool secureStateDir();

    // The sanitised update channel.
    static QString updateChannel();

    // One GET with an overall limit of timeoutMs. Without a device the body (at most maxSize
    // bytes; negative: no limit) goes to *body; with one it is written into the device as it
    // arrives.
    static bool httpGet(const QUrl& url, int timeoutMs, QByteArray* body, QIODevice* device, QString* error,
                        qint64 maxSize = -1);

    // The clock of the update window and the manifest's cache-busting query; tests set their own,
    // an empty function restores the system clock.
    static void setClock(const std::function<QDateTime()>& clock);
    // Forgets that this process has secured the state folder.
    static void resetSecuredStateDir();

    // The one-time notice on terms of use and automatic updates.
    static QString termsVersion();
    static QString termsUrl();
    static bool termsNoticeNeeded();
    static void showTermsNoticeOnce(QWidget* parent);
};
