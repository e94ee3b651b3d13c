#pragma once

#include "PlatformFilesystemFunctions.h"

// Data and temporary folders, the owning group of files, safe opening and the holder of a file.
class WindowsFilesystemFunctions : public PlatformFilesystemFunctions
{
public:
    QString personalAppDataPath() override;
    QString globalAppDataPath() override;
    QString globalTempPath() override;

    // "DOMAIN\group"; empty on failure.
    QString fileOwnerGroup(const QString& filePath) override;
    // The group may be given with or without the computer's domain.
    bool setFileOwnerGroup(const QString& filePath, const QString& ownerGroup) override;
    // The owner keeps all rights, the owning group gets the group bits given, nobody else any.
    bool setFileOwnerGroupPermissions(const QString& filePath, QFileDevice::Permissions permissions) override;

    // Opens without following a link at the end of the path and truncates (when the open mode
    // asks for it) only after the opened file proved to be a regular file, so nothing is ever
    // written through a link. The permissions are applied to the opened file itself.
    bool openFileSafely(QFile* file, QIODevice::OpenMode openMode, QFileDevice::Permissions permissions) override;

    PlatformCoreFunctions::ProcessId processesUsingFile(const QString& filePath) override;
};
