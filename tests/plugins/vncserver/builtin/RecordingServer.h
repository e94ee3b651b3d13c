/*
 * Records, as a vncServer, what the capture side passes on, so tests can wait for it. Recorder is
 * the update tracker that capture feeds; it and the overridden notices write into the public
 * fields under m_mutex. Changes, copies, size notices and counted notices wake m_signal, while
 * cached regions, the screen offset and the monitor origin do not. Tests call clear, make capture
 * run, then waitFor a condition on the fields.
 */
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QWaitCondition>

#include <functional>

#include "capture/rfbUpdateTracker.h"
#include "server/vncServer.h"

// A server without sessions that records what the capture side hands to it: the changes that
// would go to every session, and the size, format and origin notices. It always has a viewer
// waiting for an update.
class RecordingServer : public vncServer
{
public:
    struct Copy
    {
        rfb::Region2D region;
        rfb::Point delta;
    };

    class Recorder : public rfb::UpdateTracker
    {
    public:
        explicit Recorder(RecordingServer& server) : m_server(server) {}
        // Each call is kept as its own entry, so a test can see how many changes came as well as
        // their union.
        void add_changed(const rfb::Region2D& region) override
        {
            QMutexLocker locker(&m_server.m_mutex);
            m_server.m_changed.append(region);
            m_server.m_signal.wakeAll();
        }
        // Cached regions are merged into one and wake no waiter; waitFor still sees them on its
        // next 50 ms round.
        void add_cached(const rfb::Region2D& region) override
        {
            QMutexLocker locker(&m_server.m_mutex);
            m_server.m_cached.assign_union(region);
        }
        void add_copied(const rfb::Region2D& dest, const rfb::Point& delta) override
        {
            QMutexLocker locker(&m_server.m_mutex);
            m_server.m_copies.append({dest, delta});
            m_server.m_signal.wakeAll();
        }

    private:
        RecordingServer& m_server;
    };

    RecordingServer() : m_recorder(*this) {}

    bool AllClientsHaveEncodings() override { return true; }
    // Read without the mutex, so a test can change what this reports from any thread.
    bool AnyClientWaitingForUpdate() override { return m_waiting; }
    rfb::UpdateTracker* GetUpdateTracker() override { return &m_recorder; }
    int GetCursorFlag() override { return 0; }
    void KillAuthClients() override { count(m_killed); }
    void SetNewSWSize(long width, long height, BOOL desktopChanged) override
    {
        QMutexLocker locker(&m_mutex);
        // Each entry is {width, height, 1 when desktopChanged else 0}.
        m_sizes.append({int(width), int(height), int(desktopChanged)});
        m_signal.wakeAll();
    }
    void UpdateLocalFormat(bool) override { count(m_formatUpdates); }
    void NotifyPaletteChanged(bool) override { count(m_paletteNotices); }
    void SetScreenOffset(int x, int y) override
    {
        QMutexLocker locker(&m_mutex);
        m_screenOffset = rfb::Point(x, y);
    }
    void SetMonitorOrigin(int x, int y, BOOL) override
    {
        QMutexLocker locker(&m_mutex);
        m_origin = rfb::Point(x, y);
    }

    // Waits (up to timeoutMs) until the condition on the recording holds.
    bool waitFor(const std::function<bool()>& condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        // The condition runs with m_mutex held, so it may read the fields directly but must not
        // lock m_mutex itself; the wait releases the mutex meanwhile.
        QMutexLocker locker(&m_mutex);
        while (!condition()) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0) {
                return false;
            }
            // At most 50 ms per round, so conditions on values that signal nothing, such as
            // m_origin, are still rechecked; with 120 ms left it waits 50, 50, then 20.
            m_signal.wait(&m_mutex, QDeadlineTimer(std::min<qint64>(left, 50)));
        }
        return true;
    }

    void clear()
    {
        // Leaves m_killed, m_screenOffset and m_origin as they are.
        QMutexLocker locker(&m_mutex);
        m_changed.clear();
        m_copies.clear();
        m_cached.clear();
        m_sizes.clear();
        m_formatUpdates = 0;
        m_paletteNotices = 0;
    }

    // Everything reported changed since the last clear.
    rfb::Region2D changedUnion()
    {
        // Takes no lock, so it can be called inside a waitFor condition, where m_mutex is already
        // held.
        rfb::Region2D all;
        for (const auto& region : m_changed) {
            all.assign_union(region);
        }
        return all;
    }

    QMutex m_mutex;
    QWaitCondition m_signal;
    QList<rfb::Region2D> m_changed;
    QList<Copy> m_copies;
    rfb::Region2D m_cached;
    QList<QList<int>> m_sizes;
    int m_formatUpdates = 0;
    int m_paletteNotices = 0;
    int m_killed = 0;
    rfb::Point m_screenOffset;
    rfb::Point m_origin;
    std::atomic_bool m_waiting{true};

private:
    void count(int& counter)
    {
        QMutexLocker locker(&m_mutex);
        ++counter;
        m_signal.wakeAll();
    }

    Recorder m_recorder;
};
