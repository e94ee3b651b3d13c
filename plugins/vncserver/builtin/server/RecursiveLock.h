#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "LockOrder.h"

// What the waiters of a condition sleep on. A signal bumps the generation under the inner mutex
// and wakes the sleepers after letting it go, so that a woken waiter finds it free. Shared: a
// signal still due when its lock is let go outlives the condition's owner.
struct ConditionState
{
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t generation = 0;

    void notify(bool all)
    {
        {
            std::lock_guard<std::mutex> locker(mutex);
            ++generation;
        }
        if (all) {
            condition.notify_all();
        } else {
            condition.notify_one();
        }
    }
};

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
        if (m_depth > 1 || m_deferred == 0) {
            leave();
            m_mutex.unlock();
            return;
        }
        // The last level: the signals given under the lock go out once it is free.
        std::array<Deferred, MaximumDeferred> deferred;
        const int count = m_deferred;
        for (int i = 0; i < count; ++i) {
            deferred[size_t(i)] = std::move(m_pending[size_t(i)]);
        }
        m_deferred = 0;
        leave();
        m_mutex.unlock();
        for (int i = 0; i < count; ++i) {
            wake(deferred[size_t(i)]);
        }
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

    // Wakes the waiters of a condition bound to this lock when the caller lets the lock go: a
    // waiter woken while the lock is held would only wake to wait for the lock, two switches for
    // one.
    void notifyOnRelease(const std::shared_ptr<ConditionState>& condition, bool all)
    {
        if (!heldByCaller()) {
            wake({condition, all});
            return;
        }
        for (int i = 0; i < m_deferred; ++i) {
            if (m_pending[size_t(i)].condition == condition) {
                // A second signal is for a second waiter, if there is one.
                m_pending[size_t(i)].all = true;
                return;
            }
        }
        if (m_deferred == MaximumDeferred) {
            wake({condition, all});
            return;
        }
        m_pending[size_t(m_deferred++)] = {condition, all};
    }

    // Gives now a signal of the condition that the caller's release would give: a thread that
    // signals a condition and then waits on it does not wake itself.
    void notifyNow(const std::shared_ptr<ConditionState>& condition)
    {
        if (!heldByCaller()) {
            return;
        }
        for (int i = 0; i < m_deferred; ++i) {
            if (m_pending[size_t(i)].condition == condition) {
                const Deferred deferred = std::move(m_pending[size_t(i)]);
                m_pending[size_t(i)] = std::move(m_pending[size_t(--m_deferred)]);
                m_pending[size_t(m_deferred)] = {};
                wake(deferred);
                return;
            }
        }
    }

private:
    struct Deferred
    {
        std::shared_ptr<ConditionState> condition;
        bool all = false;
    };
    static constexpr int MaximumDeferred = 8;

    static void wake(const Deferred& deferred) { deferred.condition->notify(deferred.all); }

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
    // Signals to give when the lock is let go (touched only by the thread that holds it).
    std::array<Deferred, MaximumDeferred> m_pending;
    int m_deferred{0};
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
// A signal wakes the waiters when the caller lets the mutex go.
class RecursiveCondition
{
public:
    explicit RecursiveCondition(RecursiveMutex* mutex) : m_mutex(mutex), m_state(std::make_shared<ConditionState>()) {}

    void wait() { waitFor(std::nullopt); }
    // False when the time ran out.
    bool timedwait(int milliseconds) { return waitFor(std::chrono::milliseconds(milliseconds)); }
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
    void signal() { m_mutex->notifyOnRelease(m_state, false); }
    void broadcast() { m_mutex->notifyOnRelease(m_state, true); }

private:
    bool waitFor(std::optional<std::chrono::milliseconds> timeout)
    {
        // A signal given once the generation is read is seen, however soon it comes: the lock is
        // let go only after the read.
        m_mutex->notifyNow(m_state);
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> inner(m_state->mutex);
            generation = m_state->generation;
        }
        m_mutex->unlock();
        bool signalled = true;
        {
            std::unique_lock<std::mutex> inner(m_state->mutex);
            const auto changed = [&] { return m_state->generation != generation; };
            if (timeout) {
                signalled = m_state->condition.wait_for(inner, *timeout, changed);
            } else {
                m_state->condition.wait(inner, changed);
            }
        }
        m_mutex->lock();
        return signalled;
    }

    RecursiveMutex* m_mutex;
    std::shared_ptr<ConditionState> m_state;
};
