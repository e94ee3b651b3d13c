// Plays arbitrary bytes as an authenticated master's messages through the proxy connection to a
// real VNC server of the library running in the same process: whatever the proxy passes on, the
// VNC server has to survive (an update request it cannot serve used to end the whole server).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <thread>

#include <rfb/rfb.h>

#include "FreePort.h"
#include "VncClientProtocol.h"
#include "VncProxyConnection.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

namespace
{
constexpr int ScreenWidth = 64;
constexpr int ScreenHeight = 48;
constexpr int MaxRunTime = 50;

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&)
{
}

// The master's side of the handshake is taken as done: the proxy goes straight to its handshake
// with the VNC server and then relays.
class AuthenticatedMaster : public VncServerProtocol
{
public:
    AuthenticatedMaster(QTcpSocket* socket, VncServerClient* client) :
        VncServerProtocol(socket, client)
    {
        setState(FramebufferInit);
    }

protected:
    AuthTypes supportedAuthTypes() const override
    {
        return {};
    }

    void processAuthenticationMessage(VariantArrayMessage&) override
    {
    }

    void performAccessControl() override
    {
    }
};

class FuzzProxyConnection : public VncProxyConnection
{
public:
    FuzzProxyConnection(QTcpSocket* masterSocket, int vncServerPort) :
        VncProxyConnection(masterSocket, vncServerPort, nullptr),
        m_serverProtocol(masterSocket, &m_client),
        m_clientProtocol(serverSocket(), crypto::SecureArray())
    {
    }

protected:
    VncClientProtocol& clientProtocol() override
    {
        return m_clientProtocol;
    }

    VncServerProtocol& serverProtocol() override
    {
        return m_serverProtocol;
    }

private:
    VncServerClient m_client;
    AuthenticatedMaster m_serverProtocol;
    VncClientProtocol m_clientProtocol;
};

int vncServerPort = 0;

void startVncServer()
{
    vncServerPort = FreePort::freePort();

    static QByteArray framebuffer(ScreenWidth * ScreenHeight * 4, '\x40');
    int argumentCount = 0;
    auto* screen = rfbGetScreen(&argumentCount, nullptr, ScreenWidth, ScreenHeight, 8, 3, 4);
    screen->frameBuffer = framebuffer.data();
    screen->port = vncServerPort;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->alwaysShared = true;
    screen->handleEventsEagerly = true;
    screen->deferUpdateTime = 0;
    rfbInitServer(screen);

    std::thread([screen]() {
        for (;;) {
            rfbProcessEvents(screen, 10000);
        }
    }).detach();
}
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qInstallMessageHandler(discardMessages);
    rfbLogEnable(0);
    static QCoreApplication application(*argc, *argv);
    startVncServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    QTcpSocket master;
    master.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    if (!master.waitForConnected(1000) || !listener.waitForNewConnection(1000)) {
        return 0;
    }

    auto* connection = new FuzzProxyConnection(listener.nextPendingConnection(), vncServerPort);
    connection->start();

    // The ClientInit that completes the handshake, then the input as the master's messages.
    master.putChar(1);
    master.write(reinterpret_cast<const char*>(data), qint64(size));
    master.flush();

    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < MaxRunTime && master.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        master.readAll();
    }

    delete connection;
    return 0;
}
