#include <QImage>
#include <QThread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include <rfb/rfb.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "OffscreenVncServer.h"
#include "standin/Events.h"

namespace
{

// The service's request that the session's server end, which a session's VNC server answers by
// ending (and the server with it) before the service's grace time runs out.
constexpr char SessionStopEventName[] = "Global\\SessionEventCorlan";

}

OffscreenVncServer::OffscreenVncServer(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration())
{
}

OffscreenVncServer::~OffscreenVncServer() = default;

bool OffscreenVncServer::runServer(int serverPort, const crypto::SecureArray& password)
{
    rfbLog = rfbErr = CorlanCore::isDebugging() ? &OffscreenVncServer::rfbLogDebug : &OffscreenVncServer::rfbLogNone;

    QImage framebuffer(ScreenWidth, ScreenHeight, QImage::Format_RGB32);
    framebuffer.fill(m_configuration.backgroundColor());

    int argumentCount = 0;
    auto* screen = rfbGetScreen(&argumentCount, nullptr, framebuffer.width(), framebuffer.height(), 8, 3, 4);
    if (screen == nullptr) {
        return false;
    }

    // The password list the library's check takes: the password as a C string, then the end.
    crypto::SecureArray passwordText(password.size() + 1, 0);
    std::copy_n(password.constData(), password.size(), passwordText.data());
    char* passwords[] = {passwordText.data(), nullptr};

    screen->desktopName = "RuvodaVIZ";
    screen->frameBuffer = reinterpret_cast<char*>(framebuffer.bits());
    screen->port = serverPort;
    screen->ipv6port = serverPort;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    QByteArray ipv6Loopback("::1");
    screen->listen6Interface = ipv6Loopback.data();

    screen->serverFormat.bitsPerPixel = 32;
    screen->serverFormat.depth = 24;
    screen->serverFormat.trueColour = true;
    screen->serverFormat.redMax = 255;
    screen->serverFormat.greenMax = 255;
    screen->serverFormat.blueMax = 255;
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;

    screen->authPasswdData = passwords;
    screen->passwordCheck = rfbCheckPasswordByList;
    screen->alwaysShared = true;
    screen->handleEventsEagerly = true;
    screen->deferUpdateTime = 5;
    screen->cursor = nullptr;
    screen->screenData = this;

    rfbInitServer(screen);

    // The library only logs a port it cannot listen on; the proxy reaches the server over IPv4.
    const auto listening = screen->listenSock != RFB_INVALID_SOCKET;
    if (listening) {
        // The library listens with a short backlog; every master's proxy connection comes
        // through here, so many masters at once would otherwise wait for retransmitted SYNs.
        ::listen(screen->listenSock, SOMAXCONN);

        rfbMarkRectAsModified(screen, 0, 0, framebuffer.width(), framebuffer.height());

        // A stop request left over from an earlier server must not end this one. Without a service
        // (a server started by hand) there is no such event.
        const auto stopEvent = standin::events::Event::open(QString::fromLatin1(SessionStopEventName));
        if (!stopEvent.isNull()) {
            stopEvent.reset();
        }

        // Waits for the clients instead of sleeping, so that requests are answered as they come.
        while (!QThread::currentThread()->isInterruptionRequested()) {
            rfbProcessEvents(screen, EventInterval * 1000);
            if (!stopEvent.isNull() && stopEvent.wait(0) == standin::events::WaitResult::Signaled) {
                vDebug() << "the service asked the session's server to end";
                break;
            }
        }
    } else {
        vCritical() << "could not listen on port" << serverPort;
    }

    rfbShutdownServer(screen, true);
    rfbScreenCleanup(screen);

    return listening;
}

QByteArray OffscreenVncServer::formatLogMessage(const char* format, va_list arguments)
{
    char message[LogMessageSize];
    vsnprintf(message, sizeof(message), format, arguments);
    return QByteArray(message).trimmed();
}

void OffscreenVncServer::rfbLogDebug(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const auto message = formatLogMessage(format, arguments);
    va_end(arguments);

    vDebug() << message.constData();
}

void OffscreenVncServer::rfbLogNone(const char* format, ...)
{
    Q_UNUSED(format)
}
