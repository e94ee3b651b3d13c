#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSize>

#include <vector>

struct _rfbScreenInfo;

// A LibVNCServer server on a free loopback port, running in its own thread inside the test
// process. It records the input and clipboard text it receives.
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

    explicit VncTestServer(QSize size);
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

    // Ends the server and drops its clients.
    void shutdown();

    QList<KeyEvent> keyEvents() const;
    QList<PointerEvent> pointerEvents() const;
    QByteArray cutText() const;

    // A loopback port nobody listens on right now.
    static int freeLoopbackPort();

private:
    QSize m_size;
    int m_port;
    std::vector<quint32> m_framebuffer;
    _rfbScreenInfo* m_screen{nullptr};

    mutable QMutex m_mutex;
    QList<KeyEvent> m_keyEvents;
    QList<PointerEvent> m_pointerEvents;
    QByteArray m_cutText;
};
