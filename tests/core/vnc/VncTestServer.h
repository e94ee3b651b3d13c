#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSize>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

struct _rfbScreenInfo;

// A LibVNCServer server on a free loopback port, served by one thread of its own inside the test
// process (the library's thread-per-client mode can lose an update request under load). It records
// the input and clipboard text it receives.
class VncTestServer
{
public:
    struct KeyEvent
    {
        quint32 key;
        bool down;
    };

    struct PointerEvent
    {
        int x;
        int y;
        int buttonMask;
    };

    // With a password the server asks for VNC authentication.
    explicit VncTestServer(QSize size, const QByteArray& password = {});
    ~VncTestServer();

    VncTestServer(const VncTestServer&) = delete;
    VncTestServer& operator=(const VncTestServer&) = delete;

    int port() const
    {
        return m_port;
    }

    QSize size() const
    {
        return m_size;
    }

    // Paints the whole screen in one colour (0xRRGGBB) and marks it as changed.
    void fill(quint32 rgb);

    // Paints a diagonal colour gradient shifted by the phase, so every call changes every pixel.
    void paintGradient(int phase);

    // Repaints the gradient by itself, framesPerSecond times a second from the phase on, each
    // picture shifted by 7 (0 stops it). For a screen nobody else paints: from the first call on, its
    // thread waits for clients until the next picture is due, or 100 ms while the screen stands
    // still, instead of 2 ms, so a bench with hundreds of screens wakes for their pictures and
    // clients only. A paint from outside then waits that long for its turn.
    void animate(int framesPerSecond, int phase = 0);

    // The pictures the animation has painted so far.
    qint64 picturesPainted() const
    {
        return m_picturesPainted;
    }

    // How long the server gathers changes before it sends an update (the library's deferral).
    void setDeferUpdateTime(int milliseconds);

    // Gives the screen a new size (black), which clients learn as a framebuffer size change.
    void resize(QSize size);

    // Ends the server and drops its clients.
    void shutdown();

    // Serves again after a shutdown, on the same port and with the same picture.
    void restart();

    QList<KeyEvent> keyEvents() const;
    QList<PointerEvent> pointerEvents() const;
    QByteArray cutText() const;

    // A loopback port nobody listens on right now.
    static int freeLoopbackPort();

private:
    void start();
    void paintGradientLocked(int phase);
    int animationStep();

    QSize m_size;
    // The library's list of passwords: the password and a null entry, or empty.
    QByteArray m_password;
    std::vector<char*> m_passwords;
    int m_port;
    bool m_keepPort{false};
    std::vector<quint32> m_framebuffer;
    _rfbScreenInfo* m_screen{nullptr};

    // Guards the screen between the serving thread and the painting calls of the test.
    std::mutex m_screenMutex;
    std::atomic<int> m_painters{0};
    std::atomic<bool> m_running{false};
    std::thread m_thread;

    // Below 0 until the first animate().
    std::atomic<int> m_framesPerSecond{-1};
    std::atomic<int> m_animationPhase{0};
    std::atomic<qint64> m_picturesPainted{0};
    // Owned by the serving thread.
    bool m_animating{false};
    int m_deferBeforeAnimation{0};
    std::chrono::steady_clock::time_point m_nextPicture;

    mutable QMutex m_mutex;
    QList<KeyEvent> m_keyEvents;
    QList<PointerEvent> m_pointerEvents;
    QByteArray m_cutText;
};
