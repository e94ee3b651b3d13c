#include <QCryptographicHash>
#include <QDeadlineTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <linux/futex.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "State.h"
#include "standin/Events.h"
#include "standin/Sessions.h"

namespace standin::events
{

using detail::fail;

namespace
{

constexpr auto GlobalPrefix = "Global\\";
constexpr auto LocalPrefix = "Local\\";
// A semaphore name is at most 251 characters after its leading slash.
constexpr int MaximumNameLength = 240;

// The semaphore calls leave errno behind (EAGAIN of an empty one, EEXIST of one that is opened
// rather than made); this facility reports through the last error, and a caller that reads errno
// afterwards must find what it had.
struct KeepErrno
{
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

// Semaphores offer no wait on several at once. Every set in this process counts here, so a
// waiter on several events wakes at once for those; without the shared counter below, events set
// by other processes are seen at the next look.
struct SetNotices
{
    std::mutex mutex;
    std::condition_variable signal;
    quint64 count = 0;
};

SetNotices& setNotices()
{
    static SetNotices instance;
    return instance;
}

// Sets in other processes are seen at once too where this user's processes share one counter
// that every set bumps, and a waiter sleeps on it (a futex shared between processes) instead of
// looking again and again. Null when it cannot be shared (another user's stale one, no shared
// memory): looks then come as often as before.
std::atomic<quint32>* sharedNotices()
{
    static std::atomic<quint32>* const word = []() -> std::atomic<quint32>* {
        const int fd = shm_open("/corlan.setnotices", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            return nullptr;
        }
        struct stat status{};
        const bool sized = fstat(fd, &status) == 0 &&
                           (status.st_size >= off_t(sizeof(quint32)) || ftruncate(fd, sizeof(quint32)) == 0);
        void* mapped = sized ? mmap(nullptr, sizeof(quint32), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        ::close(fd);
        return mapped == MAP_FAILED ? nullptr : static_cast<std::atomic<quint32>*>(mapped);
    }();
    return word;
}

void announceSet()
{
    {
        auto& notices = setNotices();
        std::lock_guard<std::mutex> locker(notices.mutex);
        ++notices.count;
        notices.signal.notify_all();
    }
    if (auto* word = sharedNotices()) {
        word->fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<quint32*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

// Sleeps until the shared counter moves from seen or the time is up.
void waitForSharedNotice(std::atomic<quint32>* word, quint32 seen, qint64 timeoutMs)
{
    timespec timeout{};
    timeout.tv_sec = time_t(timeoutMs / 1000);
    timeout.tv_nsec = long(timeoutMs % 1000) * 1000000L;
    syscall(SYS_futex, reinterpret_cast<quint32*>(word), FUTEX_WAIT, seen, timeoutMs < 0 ? nullptr : &timeout, nullptr, 0);
}

// Letters, digits and "-_." stay, everything else becomes %XX of its UTF-8 bytes.
QByteArray escape(const QString& text)
{
    return text.toUtf8().toPercentEncoding({}, {}, '%');
}

}

// One open semaphore, named or belonging to this process alone.
class EventState
{
public:
    EventState(sem_t* named, const QString& name, Reset reset) : m_semaphore(named), m_name(name), m_reset(reset) {}

    explicit EventState(Reset reset, bool initiallySet) : m_semaphore(&m_unnamed), m_reset(reset)
    {
        sem_init(&m_unnamed, 0, initiallySet ? 1 : 0);
    }

    ~EventState()
    {
        if (m_semaphore == &m_unnamed) {
            sem_destroy(&m_unnamed);
        } else {
            sem_close(m_semaphore);
        }
    }

    QString name() const { return m_name; }

    bool set()
    {
        int value = 0;
        // An event that is set already stays set once, however often it is set again.
        if (sem_getvalue(m_semaphore, &value) == 0 && value > 0) {
            return true;
        }
        if (sem_post(m_semaphore) != 0) {
            return fail(ErrorInvalidHandle, false);
        }
        announceSet();
        return true;
    }

    bool reset()
    {
        while (sem_trywait(m_semaphore) == 0) {
        }
        return true;
    }

    // Takes the signal when it is there.
    bool tryTake()
    {
        if (sem_trywait(m_semaphore) != 0) {
            return false;
        }
        restoreIfManual();
        return true;
    }

    WaitResult wait(int timeoutMs)
    {
        int result;
        if (timeoutMs < 0) {
            do {
                result = sem_wait(m_semaphore);
            } while (result != 0 && errno == EINTR);
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += timeoutMs / 1000;
            deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            do {
                result = sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &deadline);
            } while (result != 0 && errno == EINTR);
        }
        if (result != 0) {
            return errno == ETIMEDOUT ? fail(ErrorTimeout, WaitResult::TimedOut) : fail(ErrorInvalidHandle, WaitResult::Failed);
        }
        restoreIfManual();
        return WaitResult::Signaled;
    }

private:
    void restoreIfManual()
    {
        if (m_reset == Reset::Manual) {
            sem_post(m_semaphore);
        }
    }

    sem_t m_unnamed{};
    sem_t* const m_semaphore;
    const QString m_name;
    const Reset m_reset;
};

QByteArray Event::semaphoreName(const QString& name)
{
    QByteArray scope;
    QString local = name;
    if (name.startsWith(QLatin1String(GlobalPrefix), Qt::CaseInsensitive)) {
        scope = "global";
        local = name.mid(int(qstrlen(GlobalPrefix)));
    } else {
        if (name.startsWith(QLatin1String(LocalPrefix), Qt::CaseInsensitive)) {
            local = name.mid(int(qstrlen(LocalPrefix)));
        }
        scope = "session" + QByteArray::number(sessions::currentSession());
    }
    QByteArray result = "/corlan.";
    const auto space = qEnvironmentVariable("CORLAN_STANDIN_EVENT_NAMESPACE");
    if (!space.isEmpty()) {
        result += escape(space) + '.';
    }
    result += scope + '.' + escape(local);
    if (result.size() > MaximumNameLength) {
        // Long names keep a readable start and stay unique by the hash of the whole.
        const auto hash = QCryptographicHash::hash(result, QCryptographicHash::Sha256).toHex().left(32);
        result = result.left(MaximumNameLength - 33) + '~' + hash;
    }
    return result;
}

Event Event::create(const QString& name, Reset reset, bool initiallySet)
{
    const KeepErrno keepErrno;
    if (name.isEmpty()) {
        return Event(QSharedPointer<EventState>::create(reset, initiallySet));
    }
    const auto semaphore = semaphoreName(name);
    // Default security: only processes of the creating user may open it.
    auto* created = sem_open(semaphore.constData(), O_CREAT | O_EXCL, 0600, initiallySet ? 1 : 0);
    auto* handle = created != SEM_FAILED ? created : sem_open(semaphore.constData(), O_CREAT, 0600, 0);
    if (handle == SEM_FAILED) {
        return fail(errno == EACCES ? ErrorAccessDenied : ErrorInvalidParameter, Event());
    }
    return Event(QSharedPointer<EventState>::create(handle, name, reset));
}

Event Event::open(const QString& name, Reset reset)
{
    const KeepErrno keepErrno;
    if (name.isEmpty()) {
        return fail(ErrorInvalidParameter, Event());
    }
    auto* handle = sem_open(semaphoreName(name).constData(), 0);
    if (handle == SEM_FAILED) {
        return fail(errno == ENOENT ? ErrorFileNotFound : ErrorAccessDenied, Event());
    }
    return Event(QSharedPointer<EventState>::create(handle, name, reset));
}

QString Event::name() const
{
    return m_state ? m_state->name() : QString();
}

bool Event::set() const
{
    const KeepErrno keepErrno;
    if (!m_state) {
        return fail(ErrorInvalidHandle, false);
    }
    detail::record(testing::Facility::Events, QStringLiteral("set"), {m_state->name()});
    return m_state->set();
}

bool Event::reset() const
{
    const KeepErrno keepErrno;
    return m_state ? m_state->reset() : fail(ErrorInvalidHandle, false);
}

WaitResult Event::wait(int timeoutMs) const
{
    const KeepErrno keepErrno;
    return m_state ? m_state->wait(timeoutMs) : fail(ErrorInvalidHandle, WaitResult::Failed);
}

void Event::close()
{
    m_state.reset();
}

int Event::waitAny(const QList<Event>& events, int timeoutMs)
{
    const KeepErrno keepErrno;
    if (events.isEmpty() || std::any_of(events.begin(), events.end(), [](const Event& event) { return event.isNull(); })) {
        return fail(ErrorInvalidHandle, -2);
    }
    if (events.size() == 1) {
        switch (events.first().wait(timeoutMs)) {
        case WaitResult::Signaled:
            return 0;
        case WaitResult::TimedOut:
            return -1;
        case WaitResult::Failed:
            return -2;
        }
    }
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    // Sleep until any set, here or in another process, then look at each.
    if (auto* word = sharedNotices()) {
        while (true) {
            const quint32 seen = word->load();
            for (int i = 0; i < events.size(); ++i) {
                if (events[i].m_state->tryTake()) {
                    return i;
                }
            }
            if (deadline.hasExpired()) {
                return fail(ErrorTimeout, -1);
            }
            waitForSharedNotice(word, seen, deadline.isForever() ? -1 : deadline.remainingTime());
        }
    }
    // Look at each in turn; between the looks a set in this process wakes the waiter at once, and
    // the looks come a little less often the longer nothing happens.
    auto& notices = setNotices();
    int pause = 1;
    while (true) {
        quint64 seen = 0;
        {
            std::lock_guard<std::mutex> locker(notices.mutex);
            seen = notices.count;
        }
        for (int i = 0; i < events.size(); ++i) {
            if (events[i].m_state->tryTake()) {
                return i;
            }
        }
        if (deadline.hasExpired()) {
            return fail(ErrorTimeout, -1);
        }
        const qint64 wait = deadline.isForever() ? pause : qBound(qint64(0), deadline.remainingTime(), qint64(pause));
        std::unique_lock<std::mutex> locker(notices.mutex);
        notices.signal.wait_for(locker, std::chrono::milliseconds(wait), [&] { return notices.count != seen; });
        pause = qMin(pause * 2, 10);
    }
}

}
