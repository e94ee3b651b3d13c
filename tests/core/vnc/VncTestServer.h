#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSize>

#include <atomic>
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

    mutable QMutex m_mutex;
    QList<KeyEvent> m_keyEvents;
    QList<PointerEvent> m_pointerEvents;
    QByteArray m_cutText;
};
