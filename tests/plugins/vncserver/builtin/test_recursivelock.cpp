#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "TestEnvironment.h"
#include "server/RecursiveLock.h"

// The server's recursive lock and the conditions bound to it: a signal given under the lock
// wakes its waiter once the lock is let go (not while it is held, at whatever depth), and none
// is lost or given twice on the way.
class RecursiveLockTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void signalWakesTheWaiterWhenTheLockIsLetGo()
    {
        RecursiveMutex mutex;
        RecursiveCondition condition(&mutex);
        bool ready = false;
        std::atomic_bool woken{false};
        std::atomic_bool waiting{false};
        std::thread waiter([&] {
            RecursiveMutexLock locker(mutex);
            waiting = true;
            while (!ready) {
                condition.timedwait(TestEnvironment::ConditionTimeout);
            }
            woken = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(waiting, TestEnvironment::ConditionTimeout);

        mutex.lock();
        mutex.lock();
        ready = true;
        condition.signal();
        // Held twice, then once: the waiter cannot have the lock, so it must not be running.
        QTest::qWait(50);
        QVERIFY(!woken);
        mutex.unlock();
        QTest::qWait(50);
        QVERIFY(!woken);
        mutex.unlock();
        QTRY_VERIFY_WITH_TIMEOUT(woken, TestEnvironment::ConditionTimeout);
        waiter.join();
    }

    // Two threads hand a turn back and forth through two conditions; each hand-over is a signal
    // given under the lock and taken by a waiter that checks its turn.
    void handOversLoseNoSignal()
    {
        RecursiveMutex mutex;
        RecursiveCondition evenTurn(&mutex);
        RecursiveCondition oddTurn(&mutex);
        constexpr int Turns = 20000;
        int turn = 0;
        int timeouts = 0;
        const auto play = [&](int parity, RecursiveCondition& mine, RecursiveCondition& other) {
            RecursiveMutexLock locker(mutex);
            while (turn < Turns) {
                if (turn % 2 != parity) {
                    if (!mine.timedwait(TestEnvironment::ConditionTimeout)) {
                        ++timeouts;
                        return;
                    }
                    continue;
                }
                ++turn;
                other.signal();
            }
        };
        std::thread odd([&] { play(1, oddTurn, evenTurn); });
        play(0, evenTurn, oddTurn);
        odd.join();
        QCOMPARE(timeouts, 0);
        QCOMPARE(turn, Turns);
    }

    void signalThenWaitDoesNotWakeItself()
    {
        RecursiveMutex mutex;
        RecursiveCondition condition(&mutex);
        RecursiveMutexLock locker(mutex);
        condition.signal();
        QVERIFY(!condition.timedwait(50));
        QCOMPARE(mutex.depthOfCaller(), 1);
    }

    // A signal still due when the lock is let go, of a condition gone since (as when a session's
    // update thread is deleted by the thread that woke it).
    void signalOutlivesItsCondition()
    {
        RecursiveMutex mutex;
        mutex.lock();
        auto condition = std::make_unique<RecursiveCondition>(&mutex);
        condition->broadcast();
        condition.reset();
        mutex.unlock();
        QCOMPARE(mutex.depthOfCaller(), 0);
    }

    // Two signals of one condition under one hold of the lock wake two waiters, not one: the
    // second would otherwise sleep till its wait runs out.
    void twoSignalsWakeTwoWaiters()
    {
        RecursiveMutex mutex;
        RecursiveCondition condition(&mutex);
        int tickets = 0;
        std::atomic_int waiting{0};
        std::atomic_int served{0};
        const auto wait = [&] {
            RecursiveMutexLock locker(mutex);
            ++waiting;
            while (tickets == 0) {
                condition.timedwait(3 * TestEnvironment::ConditionTimeout);
            }
            --tickets;
            ++served;
        };
        std::thread first(wait);
        std::thread second(wait);
        QTRY_COMPARE_WITH_TIMEOUT(waiting.load(), 2, TestEnvironment::ConditionTimeout);
        {
            RecursiveMutexLock locker(mutex);
            tickets = 2;
            condition.signal();
            condition.signal();
        }
        QTRY_COMPARE_WITH_TIMEOUT(served.load(), 2, TestEnvironment::ConditionTimeout);
        first.join();
        second.join();
    }

    // More conditions signalled under one hold of the lock than it keeps for later: each waiter
    // wakes all the same.
    void manyConditionsSignalledAtOnce()
    {
        constexpr int Count = 12;
        RecursiveMutex mutex;
        std::vector<std::unique_ptr<RecursiveCondition>> conditions;
        for (int i = 0; i < Count; ++i) {
            conditions.push_back(std::make_unique<RecursiveCondition>(&mutex));
        }
        bool go = false;
        std::atomic_int waiting{0};
        std::atomic_int woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < Count; ++i) {
            waiters.emplace_back([&, i] {
                RecursiveMutexLock locker(mutex);
                ++waiting;
                while (!go) {
                    if (!conditions[size_t(i)]->timedwait(TestEnvironment::ConditionTimeout)) {
                        return;
                    }
                }
                ++woken;
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(waiting.load(), Count, TestEnvironment::ConditionTimeout);
        {
            RecursiveMutexLock locker(mutex);
            go = true;
            for (auto& condition : conditions) {
                condition->signal();
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(woken.load(), Count, TestEnvironment::ConditionTimeout);
        for (auto& waiter : waiters) {
            waiter.join();
        }
    }
};

QTEST_GUILESS_MAIN(RecursiveLockTest)
#include "test_recursivelock.moc"
