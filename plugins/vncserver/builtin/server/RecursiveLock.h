#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "LockOrder.h"

// The locks of the VNC server are recursive: a thread that holds one may take it again, and a
// wait on a condition releases one level of the lock it is bound to, as the code around it
// expects. (omnithread's own mutex is not recursive on this platform.)
//
// A lock with a role (the update lock, the server's session-list lock) reports every take and
// release to LockOrder, which checks the one order between the two.
class RecursiveMutex
{
public:
    RecursiveMutex() = default;
    explicit RecursiveMutex(LockOrder::Role role) : m_role(role) {}

    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock()
    {
        LockOrder::beforeLock(m_role, heldByCaller());
        m_mutex.lock();
        enter();
    }
    void unlock()
    {
        leave();
        m_mutex.unlock();
    }
    bool try_lock()
    {
        if (!m_mutex.try_lock()) {
            return false;
        }
        enter();
        return true;
    }

    bool heldByCaller() const { return m_owner.load() == std::this_thread::get_id(); }
    // How many times the calling thread holds the lock (0 when another thread or none does).
    int depthOfCaller() const { return heldByCaller() ? m_depth : 0; }

private:
    void enter()
    {
        if (m_depth++ == 0) {
            m_owner = std::this_thread::get_id();
        }
        LockOrder::locked(m_role);
    }
    void leave()
    {
        LockOrder::unlocked(m_role);
        if (--m_depth == 0) {
            m_owner = std::thread::id();
        }
    }

    std::recursive_mutex m_mutex;
    LockOrder::Role m_role{LockOrder::Role::None};
    std::atomic<std::thread::id> m_owner{};
    int m_depth{0};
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
    // As timedwait, but releases every level the caller holds, so that a thread waiting for an
    // answer from the lock's other users cannot hold them off by a nested take.
    bool timedwaitReleasingAll(int milliseconds)
    {
        const int extra = m_mutex->depthOfCaller() - 1;
        for (int i = 0; i < extra; ++i) {
            m_mutex->unlock();
        }
        const bool signalled = timedwait(milliseconds);
        for (int i = 0; i < extra; ++i) {
            m_mutex->lock();
        }
        return signalled;
    }
    void signal() { m_condition.notify_one(); }
    void broadcast() { m_condition.notify_all(); }

private:
    RecursiveMutex* m_mutex;
    std::condition_variable_any m_condition;
};
