#pragma once

#include <QFileDevice>
#include <QString>

class QLockFile;

// File helpers shared by the configuration stores and the per-user configuration.
namespace Configuration::Files
{

// The folder of the machine-wide settings: CORLAN_SYSTEM_CONFIG_DIR when set, else /etc/xdg.
QString systemConfigurationDirectory();

// Expands path variables through the core's Filesystem; without a core only the application-data
// variables ("%APPDATA%", "$APPDATA", "%GLOBALAPPDATA%", "$GLOBALAPPDATA") are replaced.
QString expandPath(const QString& path);

// Takes the lock within the timeout (milliseconds), as QLockFile::tryLock does, but takes a lock
// file that names no holder (empty or unreadable, left by a writer that ended between making and
// filling it) for stale at once, not only when its stale time has passed. False, with the lock's
// error, when it could not be taken.
bool takeLock(QLockFile& lock, int timeout);

// Replaces the file as a whole or leaves it untouched: the data goes to a temporary file beside
// it that is renamed over the old one only once everything is written (SafeFile: a device node,
// FIFO, folder or hard-linked file is refused, never replaced). Creates missing folders.
// Returns false (after a critical log line naming the path) when the file could not be written.
// The reason of a failure goes to error when given.
bool writeFileAtomically(const QString& filePath, const QByteArray& data,
                         QFileDevice::Permissions permissions = {}, QString* error = nullptr);

}
