/*
 * Acts as one clipboard-viewer window: a thread owns a message queue, records every message except
 * WmQuit under a mutex, and forwards WmDrawClipboard to the next window in the chain. The
 * constructor returns only once the thread has published its id, and the destructor posts WmQuit
 * and joins.
 */
#pragma once

#include <QMutex>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <thread>

#include "standin/Clipboard.h"
#include "standin/Messages.h"

// A window of the clipboard-viewer chain: a thread with a message queue that keeps what it is
// told and passes the chain's messages on as a viewer must.
class ViewerWindow
{
public:
    ViewerWindow()
    {
        // The id is stored only after the queue exists, so a nonzero id means messages posted to
        // it are kept.
        m_thread = std::thread([this] {
            standin::messages::createQueue();
            m_id = standin::messages::currentThreadId();
            while (auto message = standin::messages::getMessage(-1)) {
                if (message->message == standin::messages::WmQuit) {
                    break;
                }
                QMutexLocker locker(&m_mutex);
                m_received.append(*message);
                // Forwarding happens under the lock, so setNext cannot change the target while a
                // message is being sent on.
                if (message->message == standin::clipboard::WmDrawClipboard && m_next != 0) {
                    standin::clipboard::sendNotifyMessage(m_next, message->message, message->wParam, message->lParam);
                }
            }
            standin::messages::destroyQueue();
        });
        // Busy-waits so that id() is valid as soon as construction ends.
        while (m_id == 0) {
            QThread::msleep(1);
        }
    }

    ~ViewerWindow()
    {
        standin::messages::postThreadMessage(m_id, standin::messages::WmQuit, 0, 0);
        m_thread.join();
    }

    standin::clipboard::Window id() const { return m_id; }
    void setNext(standin::clipboard::Window next)
    {
        QMutexLocker locker(&m_mutex);
        m_next = next;
    }

    int count(quint32 message)
    {
        QMutexLocker locker(&m_mutex);
        return int(std::count_if(m_received.cbegin(), m_received.cend(),
                                 [message](const standin::messages::Message& m) { return m.message == message; }));
    }

    QList<standin::messages::Message> received()
    {
        QMutexLocker locker(&m_mutex);
        return m_received;
    }

    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_received.clear();
    }

private:
    std::thread m_thread;
    // Atomic because the thread writes it while the constructor polls it.
    std::atomic<standin::clipboard::Window> m_id{0};
    QMutex m_mutex;
    QList<standin::messages::Message> m_received;
    standin::clipboard::Window m_next = 0;
};
