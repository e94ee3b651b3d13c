/*
 * Keeps a pool of pregenerated private keys filled by one background thread, so a logon rarely
 * waits for key generation. take() hands out a pooled key at once or queues a promise that the
 * next generated key fulfils, first come first served. The thread sleeps on a condition variable
 * until a waiter is queued or the pool drops below PoolSize. Cancelled waiters are dropped before
 * a key is assigned. On destruction the thread stops, and queued promises are finished without a
 * result.
 */
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <QPromise>

#include "LogonKeyPair.h"

namespace
{

class KeyPool
{
public:
    using Promise = std::shared_ptr<QPromise<crypto::PrivateKey>>;

    KeyPool() :
        m_thread([this]() { run(); })
    {
    }

    // Setting the flag under the lock ensures the thread cannot miss it between checking the
    // predicate and waiting.
    ~KeyPool()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wakeUp.notify_all();
        m_thread.join();
    }

    // The promise is shared between the returned future and the waiting queue, so it outlives this
    // call.
    QFuture<crypto::PrivateKey> take()
    {
        auto promise = std::make_shared<QPromise<crypto::PrivateKey>>();
        promise->start();
        auto future = promise->future();
        {
            const std::lock_guard lock(m_mutex);
            if (!m_keys.empty()) {
                fulfil(promise, std::move(m_keys.front()));
                m_keys.pop_front();
            } else {
                m_waiting.push_back(promise);
            }
        }
        // Either a waiter to serve or a place in the pool to fill again.
        m_wakeUp.notify_all();
        return future;
    }

private:
    static void fulfil(const Promise& promise, crypto::PrivateKey&& key)
    {
        promise->addResult(std::move(key));
        promise->finish();
    }

    // Only cancelled waiters at the front are removed; one behind a live waiter stays until it
    // reaches the front.
    void dropCancelledWaiters()
    {
        while (!m_waiting.empty() && m_waiting.front()->isCanceled()) {
            m_waiting.front()->finish();
            m_waiting.pop_front();
        }
    }

    // Runs under the mutex, as the wait predicate.
    bool hasWork()
    {
        dropCancelledWaiters();
        return !m_waiting.empty() || int(m_keys.size()) < LogonKeyPair::PoolSize;
    }

    // The mutex is released while a key is generated, so take() is not blocked by the slow step.
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wakeUp.wait(lock, [this]() { return m_stopping || hasWork(); });
            if (m_stopping) {
                break;
            }

            lock.unlock();
            auto key = crypto::PrivateKey::generate();
            lock.lock();

            // A waiter may have cancelled during generation, so the front is checked again before
            // the key is handed out.
            dropCancelledWaiters();
            if (!m_waiting.empty()) {
                fulfil(m_waiting.front(), std::move(key));
                m_waiting.pop_front();
            } else {
                m_keys.push_back(std::move(key));
            }
        }

        for (const auto& promise : m_waiting) {
            promise->finish();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    std::deque<crypto::PrivateKey> m_keys;
    std::deque<Promise> m_waiting;
    bool m_stopping{false};
    // Started last, once everything it uses exists.
    std::thread m_thread;
};

}

// Initialisation of a function-local static is thread-safe; the pool is destroyed at program exit,
// and its destructor joins the thread.
QFuture<crypto::PrivateKey> LogonKeyPair::take()
{
    // Made on first need only: a server that never offers the logon method makes no keys.
    static KeyPool pool;
    return pool.take();
}
