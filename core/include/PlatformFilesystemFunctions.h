#pragma once

#include <QFileDevice>
#include <QString>

#include "PlatformCoreFunctions.h"

class QFile;

// Folders, file ownership and safe file opening.
class PlatformFilesystemFunctions
{
public:
    virtual QString personalAppDataPath() = 0;
    virtual QString globalAppDataPath() = 0;
    virtual QString globalTempPath() = 0;

    // Empty when unknown.
    virtual QString fileOwnerGroup(const QString& filePath) = 0;
    virtual bool setFileOwnerGroup(const QString& filePath, const QString& ownerGroup) = 0;
    virtual bool setFileOwnerGroupPermissions(const QString& filePath, QFileDevice::Permissions permissions) = 0;

    // Opens the file but refuses a symbolic link, then applies the permissions. On any failure
    // the file is left closed and false returned; no file gives false.
    virtual bool openFileSafely(QFile* file, QIODevice::OpenMode openMode, QFileDevice::Permissions permissions) = 0;

    // One process other than this one that holds the file open; InvalidProcessId when none does.
    virtual PlatformCoreFunctions::ProcessId processesUsingFile(const QString& filePath) = 0;
};
