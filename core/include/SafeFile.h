#pragma once

#include <QByteArrayView>
#include <QCoreApplication>
#include <QFileDevice>
#include <QString>

#include "CorlanCoreExport.h"

// The one way files are written whole: the data goes to a new file beside the target, which then
// takes the target's place by a rename, so a failed write leaves the old file as it was. Only a
// regular file (or nothing) is ever replaced: a device node, a FIFO, a socket or a folder is
// refused, and so is a file with further hard links, whose other names would otherwise keep the
// old content while this one got a new file. Nothing is written in any refused case.
class CORLAN_CORE_EXPORT SafeFile
{
    Q_DECLARE_TR_FUNCTIONS(SafeFile)
public:
    enum Option {
        NoOptions = 0x0,
        // A symbolic link is refused unless this is given; then its final target is written.
        FollowSymlinks = 0x1,
        // When no new file can be made in the folder, an existing regular file (the very one
        // checked, with no other links) that may be written is overwritten in place instead.
        AllowInPlace = 0x2,
        // Only a new file is made: an existing file (or link) of that name is refused, also one that
        // appears while the data is written, so two writers never replace each other's file.
        NewOnly = 0x4,
    };
    Q_DECLARE_FLAGS(Options, Option)

    SafeFile() = delete;

    // Permissions empty: an existing file's permissions are kept, a new file gets the usual
    // ones (0666 less the umask). Given: the new file gets exactly these, before any byte of the
    // data reaches it. A file that replaces an existing one keeps that one's owner and group;
    // a writer that may not give files away (not root) keeps the group where it is a member of
    // it, and otherwise drops the group's permission bits rather than grant them to its own
    // group. Every write, the sync to the disk and the close are checked; only then does the
    // file take the target's place. On failure the old file is as it was, nothing of the new
    // one is left, and the reason, naming the path, goes to error when given.
    static bool write(const QString& filePath, QByteArrayView data, QFileDevice::Permissions permissions = {},
                      Options options = NoOptions, QString* error = nullptr);

    // Removes the temporary files that writers of this file killed before they had finished left
    // beside it (each may hold a whole copy of the data). Only for callers that let one writer of
    // the file work at a time (under a lock of their own): another writer's temporary would go too.
    static void removeStaleTemporaries(const QString& filePath, Options options = NoOptions);

    // The reason write would refuse the path before writing anything, or an empty text.
    static QString checkTarget(const QString& filePath, Options options = NoOptions);
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SafeFile::Options)
