#include <rfb/rfb.h>

#include <arpa/inet.h>

#include <chrono>

#include <QTcpServer>

#include "VncTestServer.h"

VncTestServer::VncTestServer(QSize size, const QByteArray& password) :
    m_size(size),
    m_password(password),
    m_port(freeLoopbackPort()),
    m_framebuffer(size_t(size.width()) * size_t(size.height()))
{
    rfbLogEnable(false);
    if (!m_password.isEmpty()) {
        m_passwords = {m_password.data(), nullptr};
    }
    start();
}

void VncTestServer::start()
{
    m_screen = rfbGetScreen(nullptr, nullptr, m_size.width(), m_size.height(), 8, 3, 4);
    m_screen->frameBuffer = reinterpret_cast<char*>(m_framebuffer.data());
    // pixels are 0xRRGGBB words, as the client asks for them
    m_screen->serverFormat.redShift = 16;
    m_screen->serverFormat.greenShift = 8;
    m_screen->serverFormat.blueShift = 0;
    m_screen->ipv6port = 0;
    m_screen->autoPort = false;
    m_screen->listenInterface = htonl(INADDR_LOOPBACK);
    m_screen->screenData = this;
    if (!m_passwords.empty()) {
        m_screen->authPasswdData = m_passwords.data();
        m_screen->passwordCheck = rfbCheckPasswordByList;
    }

    m_screen->kbdAddEvent = [](rfbBool down, rfbKeySym key, rfbClientPtr client) {
        auto server = static_cast<VncTestServer*>(client->screen->screenData);
        QMutexLocker locker(&server->m_mutex);
        server->m_keyEvents.append({quint32(key), bool(down)});
    };
    m_screen->ptrAddEvent = [](int buttonMask, int x, int y, rfbClientPtr client) {
        auto server = static_cast<VncTestServer*>(client->screen->screenData);
        QMutexLocker locker(&server->m_mutex);
        server->m_pointerEvents.append({x, y, buttonMask});
    };
    m_screen->setXCutText = [](char* text, int length, rfbClientPtr client) {
        auto server = static_cast<VncTestServer*>(client->screen->screenData);
        QMutexLocker locker(&server->m_mutex);
        server->m_cutText = QByteArray(text, length);
    };

    // A port found free can be taken by a parallel test before the server binds it; then the
    // client would talk to someone else's server. Only a port this server really listens on counts.
    for (int attempt = 0; attempt < (m_keepPort ? 100 : 20); ++attempt) {
        m_screen->port = m_port;
        m_screen->socketState = RFB_SOCKET_INIT;
        rfbInitServer(m_screen);
        if (m_screen->listenSock >= 0) {
            break;
        }
        if (m_keepPort) {
            // Clients come back to the port they knew: wait for it rather than move.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        m_port = freeLoopbackPort();
    }

    m_running = true;
    m_animating = false;
    m_thread = std::thread([this]() {
        while (m_running) {
            {
                std::lock_guard<std::mutex> lock(m_screenMutex);
                rfbProcessEvents(m_screen, animationStep());
            }
            // let a waiting painter in before serving again
            while (m_painters > 0) {
                std::this_thread::yield();
            }
        }
    });
}

VncTestServer::~VncTestServer()
{
    shutdown();
}

int VncTestServer::freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void VncTestServer::fill(quint32 rgb)
{
    ++m_painters;
    std::lock_guard<std::mutex> lock(m_screenMutex);
    --m_painters;
    std::fill(m_framebuffer.begin(), m_framebuffer.end(), rgb);
    rfbMarkRectAsModified(m_screen, 0, 0, m_size.width(), m_size.height());
}

void VncTestServer::paintGradient(int phase)
{
    ++m_painters;
    std::lock_guard<std::mutex> lock(m_screenMutex);
    --m_painters;
    paintGradientLocked(phase);
}

void VncTestServer::paintGradientLocked(int phase)
{
    auto pixel = m_framebuffer.begin();
    for (int y = 0; y < m_size.height(); ++y) {
        for (int x = 0; x < m_size.width(); ++x) {
            const auto value = quint32(x + y + phase);
            *pixel++ = ((value & 0xff) << 16) | (((value >> 1) & 0xff) << 8) | ((value >> 2) & 0xff);
        }
    }
    rfbMarkRectAsModified(m_screen, 0, 0, m_size.width(), m_size.height());
}

void VncTestServer::animate(int framesPerSecond, int phase)
{
    m_animationPhase = phase;
    m_framesPerSecond = qMax(0, framesPerSecond);
}

// In the serving thread, under the screen lock: paints the animation's picture when it is due and
// says how long to wait for clients (microseconds): not at all after a new picture, so that it goes
// out now, else until the next one is due.
int VncTestServer::animationStep()
{
    constexpr int ServingWait = 2000;
    constexpr int StillWait = 100000;
    const int framesPerSecond = m_framesPerSecond;
    if (framesPerSecond < 0) {
        return ServingWait;
    }
    const auto now = std::chrono::steady_clock::now();
    if (framesPerSecond > 0 && !m_animating) {
        // The library's deferral would hold each picture back until the next wake, a picture later.
        m_deferBeforeAnimation = m_screen->deferUpdateTime;
        m_screen->deferUpdateTime = 0;
        m_animating = true;
        m_nextPicture = now;
    } else if (framesPerSecond == 0 && m_animating) {
        m_screen->deferUpdateTime = m_deferBeforeAnimation;
        m_animating = false;
    }
    if (!m_animating) {
        return StillWait;
    }
    if (now >= m_nextPicture) {
        paintGradientLocked(m_animationPhase.fetch_add(7));
        ++m_picturesPainted;
        const std::chrono::microseconds interval(1000000 / framesPerSecond);
        m_nextPicture += interval;
        if (m_nextPicture <= now) {
            // Late pictures are not made up for.
            m_nextPicture = now + interval;
        }
        return 0;
    }
    return int(std::chrono::duration_cast<std::chrono::microseconds>(m_nextPicture - now).count());
}

void VncTestServer::setDeferUpdateTime(int milliseconds)
{
    m_screen->deferUpdateTime = milliseconds;
}

void VncTestServer::resize(QSize size)
{
    ++m_painters;
    std::lock_guard<std::mutex> lock(m_screenMutex);
    --m_painters;
    m_size = size;
    m_framebuffer.assign(size_t(size.width()) * size_t(size.height()), 0);
    rfbNewFramebuffer(m_screen, reinterpret_cast<char*>(m_framebuffer.data()), size.width(), size.height(), 8, 3, 4);
    m_screen->serverFormat.redShift = 16;
    m_screen->serverFormat.greenShift = 8;
    m_screen->serverFormat.blueShift = 0;
}

void VncTestServer::restart()
{
    shutdown();
    m_keepPort = true;
    start();
    m_keepPort = false;
}

void VncTestServer::shutdown()
{
    m_running = false;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_screen) {
        rfbShutdownServer(m_screen, true);
        rfbScreenCleanup(m_screen);
        m_screen = nullptr;
    }
}

QList<VncTestServer::KeyEvent> VncTestServer::keyEvents() const
{
    QMutexLocker locker(&m_mutex);
    return m_keyEvents;
}

QList<VncTestServer::PointerEvent> VncTestServer::pointerEvents() const
{
    QMutexLocker locker(&m_mutex);
    return m_pointerEvents;
}

QByteArray VncTestServer::cutText() const
{
    QMutexLocker locker(&m_mutex);
    return m_cutText;
}
