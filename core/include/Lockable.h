#pragma once

#include <QRecursiveMutex>

// An object that callers lock as a whole while they read or change several of its values
// together. The lock is recursive: handlers called under it may lock again.
class Lockable
{
public:
    virtual ~Lockable() = default;

    virtual void lock()
    {
        m_mutex.lock();
    }

    virtual void unlock()
    {
        m_mutex.unlock();
    }

private:
    QRecursiveMutex m_mutex;
};
