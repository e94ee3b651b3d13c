#pragma once

#include <QObject>
#include <QString>

#include "CorlanCoreExport.h"

// Expands and shrinks the path variables of configured paths ("%APPDATA%", "%TEMP%", ...) and
// builds the paths of key files and of the per-session programs. Holds no state: every call reads
// the configuration and the platform anew.
class CORLAN_CORE_EXPORT Filesystem : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    QString expandPath(QString path) const;
    QString shrinkPath(QString path) const;
    bool ensurePathExists(const QString& path) const;

    // Empty for a key name that could leave the base folder (see isAuthenticationKeyNameValid).
    QString privateKeyPath(const QString& name) const;
    QString publicKeyPath(const QString& name) const;

    QString serverFilePath() const;
    QString workerFilePath() const;

    QString screenshotDirectoryPath() const;

    // The log folder setting expanded, where the temporary folder stands for this user's own
    // folder in it (personalTempPath): every user may write into the temporary folder, so logs
    // of different users named alike must not meet there.
    QString logFileDirectoryPath() const;
    // This user's folder in the temporary folder: "corlan-<uid>" (the effective user id). Nothing
    // creates it but the logger, which accepts it only as a real folder of this user's alone.
    static QString personalTempPath();

    // The machine's program-data folder: the environment variable ProgramData when it is set,
    // else the folder the machine-wide application data ("%GLOBALAPPDATA%") lies in. Folders of
    // earlier installations and the updater's state live below it.
    static QString programDataPath();

Q_SIGNALS:
    void screenshotDirectoryModified();

private:
    QString keyPath(const QString& baseDir, const QString& name) const;
    static QString collapseDoubledSeparators(const QString& path);
};
