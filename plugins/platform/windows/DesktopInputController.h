#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// Types queued key events (keysyms) on the input desktop from a thread of its own, one event per
// key-press interval. The destructor waits until everything queued has been sent.
class DesktopInputController : public QObject
{
    Q_OBJECT
public:
    explicit DesktopInputController(int keyPressInterval);
    ~DesktopInputController() override;

    void pressKey(quint32 keysym);
    void releaseKey(quint32 keysym);
    void pressAndReleaseKey(quint32 keysym);

    // False once the input desktop could not be opened or a key could not be sent; final after
    // the destructor's wait, so callers ask through waitUntilDone().
    bool succeeded() const { return !m_failed; }
    // Sends what is queued and ends the worker; what succeeded() then says is final.
    void waitUntilDone();

private:
    void queue(quint32 keysym, bool pressed);
    void run();

    std::mutex m_queueMutex;
    std::deque<std::pair<quint32, bool>> m_queue;
    std::condition_variable m_queueChanged;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_failed{false};
    const int m_keyPressInterval;
    std::thread m_thread;
};
