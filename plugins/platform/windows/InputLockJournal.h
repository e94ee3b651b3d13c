#pragma once

#include <QList>
#include <QRecursiveMutex>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

#include "WindowsDeviceFunctions.h"

class QLockFile;

// What a lock changed on the machine and on the user's display, written down before each change,
// so that a lock whose process ended without unlocking (a crash, a kill) can be undone by another
// process.
//
// Every locking process keeps one record file in the journal folder together with a lock file
// that it holds while the record exists. A record whose lock file is not held any more (its
// process has ended) is abandoned and may be taken by anyone.
struct InputLockRecord
{
    WindowsDeviceFunctions::DeviceList devices;
    // The power scheme to make active again; empty when the lock changed none.
    QString savedPowerScheme;
    bool hidServiceStopped = false;
    // The user's screen-saver time-outs and power-saving switch to put back (set code and value,
    // in order) on the X display named; the lock switched them off.
    QList<QPair<quint32, quint32>> screenSaverSettings;
    QString display;
    // The X server of that display they were read from (empty when it could not be told): the
    // values belong to it, not to a server started later under the same name.
    QString displayInstance;

    bool isEmpty() const
    {
        return devices.isEmpty() && savedPowerScheme.isEmpty() && !hidServiceStopped && screenSaverSettings.isEmpty();
    }
};

class InputLockJournal
{
public:
    InputLockJournal();
    ~InputLockJournal();

    InputLockJournal(const InputLockJournal&) = delete;
    InputLockJournal& operator=(const InputLockJournal&) = delete;

    // The one record of this process, which the input lock and the screen saver's switch share.
    static InputLockJournal& ofThisProcess();

    // <program data folder>/InputLock
    static QString directory();

    InputLockRecord record() const;

    // Stores this process's record, or removes it when nothing is left in it; false when it could
    // not be written.
    bool write(const InputLockRecord& record);
    // Changes this process's record and stores it.
    bool update(const std::function<void(InputLockRecord&)>& change);
    // Removes this process's record.
    void clear();

    // Hands every abandoned record to the function, which returns what it could not undo (kept
    // for another process), and removes it afterwards; returns how many there were.
    static int takeAbandoned(const std::function<InputLockRecord(const InputLockRecord&)>& undo);

    // The screen-saver settings that another process's record keeps for the display and its
    // server: the user's, which a lock of that process switched off.
    QList<QPair<quint32, quint32>> screenSaverSettingsOfOthers(const QString& display, const QString& displayInstance) const;

private:
    void removeFiles();

    // Recursive: an update writes.
    mutable QRecursiveMutex m_mutex;
    QString m_name;
    InputLockRecord m_record;
    std::unique_ptr<QLockFile> m_lockFile;
};
