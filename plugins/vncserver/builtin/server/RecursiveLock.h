#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// The locks of the VNC server are recursive: a thread that holds one may take it again, and a
// wait on a condition releases one level of the lock it is bound to, as the code around it
// expects. (omnithread's own mutex is not recursive on this platform.)
class RecursiveMutex
{
public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::recursive_mutex m_mutex;
};

class RecursiveMutexLock
{
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~RecursiveMutexLock() { m_mutex.unlock(); }

    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& m_mutex;
};

// A condition bound to one recursive mutex; the caller holds the mutex around wait and signal.
class RecursiveCondition
{
public:
    explicit RecursiveCondition(RecursiveMutex* mutex) : m_mutex(mutex) {}

    void wait() { m_condition.wait(*m_mutex); }
    // False when the time ran out.
    bool timedwait(int milliseconds)
    {
        return m_condition.wait_for(*m_mutex, std::chrono::milliseconds(milliseconds)) == std::cv_status::no_timeout;
    }
    void signal() { m_condition.notify_one(); }
    void broadcast() { m_condition.notify_all(); }

private:
    RecursiveMutex* m_mutex;
    std::condition_variable_any m_condition;
};
