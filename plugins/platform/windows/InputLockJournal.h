#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "WindowsDeviceFunctions.h"

class QLockFile;

// What an input lock changed on the machine, written down before each change, so that a lock
// whose process ended without unlocking (a crash, a kill) can be undone by another process.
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

    bool isEmpty() const
    {
        return devices.isEmpty() && savedPowerScheme.isEmpty() && !hidServiceStopped;
    }
};

class InputLockJournal
{
public:
    InputLockJournal();
    ~InputLockJournal();

    InputLockJournal(const InputLockJournal&) = delete;
    InputLockJournal& operator=(const InputLockJournal&) = delete;

    // <program data folder>/InputLock
    static QString directory();

    const InputLockRecord& record() const
    {
        return m_record;
    }

    // Stores this process's record; false when it could not be written.
    bool write(const InputLockRecord& record);
    // Removes this process's record.
    void clear();

    // Hands every abandoned record to the function and removes it afterwards; returns how many
    // there were.
    static int takeAbandoned(const std::function<void(const InputLockRecord&)>& undo);

private:
    QString m_name;
    InputLockRecord m_record;
    std::unique_ptr<QLockFile> m_lockFile;
};
