#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A file being received into a folder, on either side of a transfer. Its bytes go to a hidden
// temporary of its own in that folder (created new, owner-only, never through a link), and only a
// whole file is put in place under its final name; whatever ends the transfer otherwise removes
// the temporary and nothing else, so an interrupted or refused file never looks like a received
// one and never costs the file that was there before.
class IncomingFile
{
public:
    // What to do when the final name is taken.
    enum class Placement {
        // Replace a regular file (keeping its mode); a link or anything else of that name stays.
        Replace,
        // Fail: the name stays with what has it.
        NewOnly,
        // Take "name (2).ext", "name (3).ext", ... instead.
        NewName
    };

    IncomingFile() = default;
    ~IncomingFile();

    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Creates the temporary in the folder (the folder itself may be reached through a link).
    bool create(const QString& folder);
    bool isOpen() const
    {
        return m_fd >= 0;
    }
    bool write(const QByteArray& data);
    qint64 size() const
    {
        return m_size;
    }
    const QString& folder() const
    {
        return m_folder;
    }

    // Puts the whole file in place under the name (no separator) with the mode a new file gets;
    // returns the final path, or an empty one when the file could not be put in place, in which
    // case the temporary is gone as well. alreadyExists() then tells whether the name was taken.
    QString commit(const QString& name, Placement placement, mode_t newFileMode);
    // Removes the temporary; the final name is never touched.
    void discard();

    bool alreadyExists() const
    {
        return m_alreadyExists;
    }
    const QString& errorString() const
    {
        return m_errorString;
    }

    // Removes the temporaries that this machine's processes left in the folder and that no
    // running process owns any more (a worker that was killed, a master that crashed).
    static void removeLeftovers(const QString& folder);
    // Whether the name is one of our temporaries, of any process or machine.
    static bool isTemporaryName(const QString& name);

    // The mode a new file gets from the process's umask.
    static mode_t modeForNewFile(mode_t requested);

private:
    void fail(const QString& what, int error);
    void closeDirectory();

    int m_directoryFd{-1};
    int m_fd{-1};
    QString m_folder;
    QByteArray m_temporaryName;
    qint64 m_size{0};
    bool m_alreadyExists{false};
    QString m_errorString;
};
