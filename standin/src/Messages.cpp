/*
 * Per-thread message queues kept in one process-wide table under a single mutex, with a wait
 * condition woken on every post. A thread gets a small id on first use and creates its queue, then
 * reads it with getMessage. getMessage returns posted messages first, then due timers, then
 * display-format changes found by polling when the display gives no notices. watchDisplay(true)
 * retains the system-event source, and watchDisplay(false) or destroyQueue releases it.
 * postToWatchers delivers messages to every watching queue, and registered message names map to
 * ids counting up from 0xC000.
 */
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QWaitCondition>

#include <atomic>
#include <deque>
#include <map>
#include <memory>

#include "State.h"
#include "SystemEvents.h"
#include "standin/Messages.h"
#include "standin/Screen.h"

namespace standin::messages
{

namespace
{

// How often a watching queue looks at the screen's format when no display tells it of changes.
constexpr int DisplayPollMs = 250;

struct Queue
{
    std::deque<Message> messages;
    struct Timer
    {
        int interval;
        qint64 due;
    };
    // Keyed by timer id; due is a time in milliseconds on Queues::clock.
    std::map<quintptr, Timer> timers;
    bool watching = false;
    // The screen is looked at (the synthetic screen, or a display without RandR).
    bool looking = false;
    qint64 nextDisplayPoll = 0;
    // Width, height and bitsPerPixel hold the format last reported, which the next poll is
    // compared against.
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
};

struct Queues
{
    QMutex mutex;
    QWaitCondition arrived;
    QHash<ThreadId, std::shared_ptr<Queue>> queues;
    QHash<QString, quint32> registered;
    QElapsedTimer clock;
    // The clock starts with the table, so every due time and poll time shares one origin.
    Queues() { clock.start(); }
};

Queues& queuesState()
{
    static Queues instance;
    return instance;
}

// Ids start at 1 so that 0 in t_threadId means the thread has none yet.
std::atomic<ThreadId> nextThreadId{1};
thread_local ThreadId t_threadId = 0;

void readFormat(Queue& queue)
{
    const auto format = screen::format();
    queue.width = format ? format->width : 0;
    queue.height = format ? format->height : 0;
    // A 24-bit format is reported as 32 (24 gives 32, 16 stays 16). With no format, all three
    // values are 0.
    queue.bitsPerPixel = format ? (format->bitsPerPixel == 24 ? 32 : format->bitsPerPixel) : 0;
}

}

ThreadId currentThreadId()
{
    if (t_threadId == 0) {
        t_threadId = nextThreadId++;
    }
    return t_threadId;
}

void createQueue()
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    if (!s.queues.contains(currentThreadId())) {
        s.queues.insert(currentThreadId(), std::make_shared<Queue>());
    }
}

void destroyQueue()
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto queue = s.queues.take(currentThreadId());
    const bool watching = queue && queue->watching;
    // systemEvents::release runs only after the queues mutex is dropped.
    locker.unlock();
    if (watching) {
        standin::detail::systemEvents::release();
    }
}

bool postThreadMessage(ThreadId thread, quint32 message, quintptr wParam, qintptr lParam)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto queue = s.queues.value(thread);
    if (!queue) {
        return standin::detail::fail(ErrorInvalidParameter, false);
    }
    queue->messages.push_back({message, wParam, lParam});
    // All waiting threads wake up, and each one rechecks only its own queue.
    s.arrived.wakeAll();
    return true;
}

std::optional<Message> getMessage(int timeoutMs)
{
    auto& s = queuesState();
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    QMutexLocker locker(&s.mutex);
    while (true) {
        const auto queue = s.queues.value(currentThreadId());
        if (!queue) {
            return std::nullopt;
        }
        if (!queue->messages.empty()) {
            const auto message = queue->messages.front();
            queue->messages.pop_front();
            return message;
        }
        const qint64 now = s.clock.elapsed();
        // With no deadline, the wait is capped one hour ahead so that the loop comes round again.
        qint64 wake = deadline.isForever() ? now + 3600000 : now + deadline.remainingTime();
        for (auto& [id, timer] : queue->timers) {
            // Only one due timer is returned per call, the lowest id first. Its next due time
            // counts from now, so a late timer fires once: with interval 100, due 1000 and now
            // 1250, it fires and becomes due at 1350.
            if (timer.due <= now) {
                timer.due = now + timer.interval;
                return Message{WmTimer, id, 0};
            }
            wake = std::min(wake, timer.due);
        }
        if (queue->watching && queue->looking) {
            if (queue->nextDisplayPoll <= now) {
                queue->nextDisplayPoll = now + DisplayPollMs;
                const int width = queue->width;
                const int height = queue->height;
                const int bitsPerPixel = queue->bitsPerPixel;
                // The format is read without the lock held. The shared_ptr copy keeps the queue
                // alive even if destroyQueue runs meanwhile.
                locker.unlock();
                Queue current;
                readFormat(current);
                locker.relock();
                if (current.width != width || current.height != height || current.bitsPerPixel != bitsPerPixel) {
                    queue->width = current.width;
                    queue->height = current.height;
                    queue->bitsPerPixel = current.bitsPerPixel;
                    // lParam packs width into the low 16 bits and height above them: 1920x1080
                    // gives 0x780 | (0x438 << 16) = 0x04380780.
                    return Message{WmDisplayChange, quintptr(current.bitsPerPixel),
                                   qintptr(current.width | (current.height << 16))};
                }
                // The loop restarts because messages or timers may have changed while the lock was
                // dropped.
                continue;
            }
            wake = std::min(wake, queue->nextDisplayPoll);
        }
        if (deadline.hasExpired()) {
            return std::nullopt;
        }
        // The wait is at least 1 ms, and a post ends it early.
        s.arrived.wait(&s.mutex, QDeadlineTimer(std::max<qint64>(1, wake - now)));
    }
}

bool setTimer(quintptr id, int intervalMs)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto queue = s.queues.value(currentThreadId());
    if (!queue || intervalMs <= 0) {
        return standin::detail::fail(ErrorInvalidParameter, false);
    }
    // Setting an existing id replaces its interval and restarts it from now.
    queue->timers[id] = {intervalMs, s.clock.elapsed() + intervalMs};
    return true;
}

bool killTimer(quintptr id)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto queue = s.queues.value(currentThreadId());
    // Returns false, without setting an error, when the thread has no queue or the id is unknown.
    return queue && queue->timers.erase(id) > 0;
}

void watchDisplay(bool on)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto queue = s.queues.value(currentThreadId());
    // Returns early when nothing changes, which keeps each retain paired with one release.
    if (!queue || queue->watching == on) {
        return;
    }
    queue->watching = on;
    locker.unlock();
    if (!on) {
        standin::detail::systemEvents::release();
        return;
    }
    // The display's own notices when it gives them; else the screen is looked at now and then.
    const bool notified = standin::detail::systemEvents::retain();
    Queue current;
    if (!notified) {
        readFormat(current);
    }
    locker.relock();
    // Polling is used only when the display gave no notices, and the first poll comes
    // DisplayPollMs after the format read here.
    queue->looking = !notified;
    queue->width = current.width;
    queue->height = current.height;
    queue->bitsPerPixel = current.bitsPerPixel;
    queue->nextDisplayPoll = s.clock.elapsed() + DisplayPollMs;
}

namespace detail
{

void postToWatchers(quint32 message, quintptr wParam, qintptr lParam)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    for (const auto& queue : std::as_const(s.queues)) {
        if (queue->watching) {
            queue->messages.push_back({message, wParam, lParam});
        }
    }
    s.arrived.wakeAll();
}

}

quint32 registerWindowMessage(const QString& name)
{
    auto& s = queuesState();
    QMutexLocker locker(&s.mutex);
    const auto found = s.registered.constFind(name);
    if (found != s.registered.constEnd()) {
        return *found;
    }
    // The first name gets 0xC000 and the second 0xC001; a repeated name gets its earlier id back.
    const quint32 id = 0xC000 + quint32(s.registered.size());
    s.registered.insert(name, id);
    return id;
}

}
